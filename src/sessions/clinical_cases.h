#pragma once
// Clinical cases: named, ordered selections of photos under a specialty.
// The photo list is stored in the case row; ids of photos that have not
// reached this workstation yet are kept through edits. Every function runs
// with the catalog lock held by its caller.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

namespace clinical_cases {

inline constexpr std::string_view kBlankTitle = "Le titre du cas clinique ne peut pas être vide";
inline constexpr std::string_view kNoPhoto = "Un cas clinique doit contenir au moins une photo";
inline constexpr std::string_view kNoSpecialty = "Une spécialité est requise";
inline constexpr std::string_view kGone = "Ce cas clinique n'existe plus";

// A row of photos has this id (whatever its trash state).
bool photo_exists(Database& db, std::string_view photo_id);
// The case's stored list, text elements only, in list order (empty when no
// case has the id).
Result<std::vector<std::string>> stored_photo_ids(Database& db, std::string_view case_id);
// Trimmed, without empty ids and without repeats, first occurrences in order.
std::vector<std::string> normalize_photo_ids(const std::vector<std::string>& ids);
// The compact JSON array text of the list.
std::string to_json(const std::vector<std::string>& ids);

// Creates a case; answers its id.
Result<std::string> create(Database& db, std::string_view title, std::string_view specialty_id,
                           const std::vector<std::string>& photo_ids);

// The case record {"createdAt", "id", "photoIds", "specialtyId", "title",
// "updatedAt"}, photoIds restricted to present photos.
Result<nlohmann::json> get(Database& db, std::string_view case_id);

// Applies the given values; answers the record read back.
Result<nlohmann::json> update(Database& db, std::string_view case_id, const std::optional<std::string>& title,
                              const std::optional<std::string>& specialty_id,
                              const std::optional<std::vector<std::string>>& photo_ids);

Status remove(Database& db, std::string_view case_id);

}  // namespace clinical_cases

// List rows of the cases, newest first; optionally one specialty and only
// the cases of a JSON array text of ids.
Result<nlohmann::json> query_clinical_cases(Database& db, const std::optional<std::string>& specialty_id,
                                            const std::optional<std::string>& case_ids);

}  // namespace ostrel::catalog
