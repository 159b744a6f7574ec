#include "catalog/opening_extras.h"

#include "catalog/database.h"

namespace ostrel::catalog {

Status ensure_composition_sources_column(Database& db) {
  OSTREL_TRY(auto count, db.query_value<std::int64_t>(
                             "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'composition_sources'"));
  if (count == 0) OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN composition_sources TEXT"));
  return {};
}

Status ensure_export_settings_schema(Database& db) { return db.execute_batch(kExportSettingsSchema); }

}  // namespace ostrel::catalog
