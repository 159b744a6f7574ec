#pragma once
// Orthodontic classes: the practice's vocabulary that classifies sessions,
// with archiving and revival by name, the class lists of sessions, and the
// practice-wide switch. The caller holds the catalog lock, except for the
// name check, which needs no catalog.
#include "core/json_fwd.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::catalog {
class Database;
}

namespace ostrel::browse {

// The SQL expression that reads `alias`.class_ids as a JSON array, a NULL or
// malformed text counting as an empty one (for json_each).
std::string class_ids_sql(std::string_view alias);

// Blanks trimmed and runs of blanks made one space; 1 to 80 characters.
Result<std::string> clean_class_label(std::string_view label);

// Class id -> number of live sessions holding it. Elements of a class list
// that are not texts are skipped.
Result<std::map<std::string, std::int64_t>> session_class_counts(catalog::Database& db);

Result<bool> classes_set_enabled(catalog::Database& db, bool enabled);

// Active classes first, then archived ones, each with its session count.
Result<Json> class_list(catalog::Database& db);
// `label` is already cleaned. Revives an archived class of the same folded name.
Result<Json> class_create(catalog::Database& db, const std::string& label);
Status class_rename(catalog::Database& db, std::string_view id, const std::string& label);

struct ClassDeleteResult {
  bool archived = false;
  std::int64_t sessions_affected = 0;
};
// Archives a class that live sessions hold, deletes it otherwise.
Result<ClassDeleteResult> class_delete(catalog::Database& db, std::string_view id);

Result<std::vector<std::string>> session_get_classes(catalog::Database& db, std::string_view session_id);
Status session_set_classes(catalog::Database& db, std::string_view session_id, const std::vector<std::string>& ids);

}  // namespace ostrel::browse
