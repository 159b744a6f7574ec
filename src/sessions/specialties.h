#pragma once
// Specialties (dental disciplines) that classify sessions: their list with
// counts, creation (or revival of an archived twin), renaming and deletion
// (archiving while sessions carry them), and the listing of sessions by
// specialty. The caller of each function holds the catalog lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

inline constexpr std::string_view kSpecialtyBlankLabel = "Le nom de la spécialité ne peut pas être vide";
inline constexpr std::string_view kSpecialtyBadColor = "Couleur invalide (attendu: #RRGGBB)";
inline constexpr std::string_view kSpecialtyTaken = "Une spécialité avec ce nom existe déjà";

// The trimmed label, or the blank-label text.
Result<std::string> specialty_label(std::string_view raw);
// "#" and six more bytes, or the colour text.
Status check_specialty_color(std::string_view color);

// Whether another specialty (archived ones included, merged-away ones not)
// has a label of the same folded form.
bool specialty_label_taken(Database& db, std::string_view label, std::optional<std::string_view> excluded_id);

// The listed specialties with their patient, session and favourite counts.
Result<nlohmann::json> specialty_list(Database& db);

struct NewSpecialty {
  std::string label;  // trimmed (specialty_label)
  std::string color;  // checked (check_specialty_color)
  std::optional<std::int32_t> sort_order;
  std::optional<std::string> on_archived;  // "restore", "empty" or none
};
// The specialty record, or the restore question ({"label", "needsChoice",
// "sessionCount"}) when an archived twin is still carried by sessions.
Result<nlohmann::json> specialty_create(Database& db, const NewSpecialty& specialty);

Status specialty_rename(Database& db, std::string_view id, std::string_view trimmed_label);

// {"archived", "sessionsAffected"}
Result<nlohmann::json> specialty_delete(Database& db, std::string_view id);

// Live sessions that carry a specialty, of live patients, with the patient
// and the counts; optionally one specialty and only the sessions of a JSON
// array text of ids.
Result<nlohmann::json> query_sessions_by_specialty(Database& db, const std::optional<std::string>& specialty_id,
                                                   const std::optional<std::string>& session_ids);

}  // namespace ostrel::catalog
