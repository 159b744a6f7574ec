/*
 * Reads the switch as JSON text, so a stored 1 or "true" in quotes does not turn it on.
 */
#include "catalog/classes.h"

#include "catalog/database.h"
#include "core/json.h"

namespace ostrel::catalog {

bool classes_enabled(Database& db) {
  auto value = db.query_optional<std::string>("SELECT value FROM cabinet_settings WHERE id = 'classes_enabled'");
  // The outer test catches a failed read, the inner one a missing row.
  if (!value || !*value) return false;
  auto parsed = parse_json(**value);
  return parsed && parsed->value.is_boolean() && parsed->value.get<bool>();
}

}  // namespace ostrel::catalog
