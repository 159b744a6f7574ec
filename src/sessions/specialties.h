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
#include <vector>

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

// One entry of the sessions-by-specialty listing.
struct SpecialtySession {
  std::string id;
  std::optional<std::string> title;
  std::string captured_at;
  std::string created_at;
  std::optional<std::string> specialty_id;
  std::string patient_id;
  std::string patient_nom;
  std::string patient_prenom;
  std::optional<std::string> patient_date_naissance;
  std::int32_t photos_count = 0;
  std::int32_t sessions_count = 0;
  std::optional<std::string> last_photo_at;
  std::optional<std::string> scenario_id;
};

// Live sessions that carry a specialty, of live patients, with the patient
// and the counts; optionally one specialty and only the sessions of a JSON
// array text of ids. Newest first.
Result<std::vector<SpecialtySession>> read_sessions_by_specialty(Database& db,
                                                                 const std::optional<std::string>& specialty_id,
                                                                 const std::optional<std::string>& session_ids);
// The statements of the whole listing (index tests read their plans).
std::vector<std::string_view> specialty_listing_statements();
// Whether `a` comes before `b` in the listing: newest creation first, then
// newest capture, then the id ascending (text compared byte by byte).
bool listing_order_before(const SpecialtySession& a, const SpecialtySession& b);
// The entries' JSON text (keys in byte order), written without a JSON tree:
// the caller writes it after releasing the catalog lock. With `only`, the
// entries of that specialty alone.
std::string specialty_sessions_text(const std::vector<SpecialtySession>& rows,
                                    const std::optional<std::string>& only = std::nullopt);
// The same entries as JSON values (the home search's pages).
Result<nlohmann::json> query_sessions_by_specialty(Database& db, const std::optional<std::string>& specialty_id,
                                                   const std::optional<std::string>& session_ids);

// The indexes the listing walks, made at every opening: the live photos of
// a session with their date, the live sessions of a patient by specialty,
// and the live patients' identities.
inline constexpr std::string_view kSpecialtyListingIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_live_session_last
  ON photos(session_id, COALESCE(captured_at_exif, created_at)) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_live_patient_specialty
  ON sessions(patient_id, specialty_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_patients_live_identity
  ON patients(id, nom, prenom, date_naissance) WHERE deleted_at IS NULL;
)sql";
Status ensure_specialty_listing_indexes(Database& db);

}  // namespace ostrel::catalog
