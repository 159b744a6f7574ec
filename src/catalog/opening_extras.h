#pragma once
// Schema pieces that are not migration steps: every opening and creation
// of a catalog ensures them, and a failure only costs a warning.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

// Adds photos.composition_sources (the sources of a composite board) when
// it is missing.
Status ensure_composition_sources_column(Database& db);

// The table export_settings (created when missing) and its tombstone
// trigger (dropped and created again, so it is always in this form); its
// stamp trigger is written with the others' at every opening
// (catalog/local_columns.h).
inline constexpr std::string_view kExportSettingsSchema = R"sql(
CREATE TABLE IF NOT EXISTS export_settings (
    id TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    sync_status TEXT DEFAULT 'pending'
);
DROP TRIGGER IF EXISTS trg_export_settings_tombstone;
CREATE TRIGGER trg_export_settings_tombstone AFTER DELETE ON export_settings
BEGIN
    INSERT OR IGNORE INTO sync_tombstones (table_name, record_id) VALUES ('export_settings', OLD.id);
END;
)sql";

Status ensure_export_settings_schema(Database& db);

// A step that another area adds to every opening and creation (the indexes
// its queries need, made with IF NOT EXISTS). Steps run in the order they
// were added, after the built-in ones; a failure only costs a warning.
using OpeningExtra = Status (*)(Database&);
// Adding the same step twice keeps one.
void add_opening_extra(std::string_view name, OpeningExtra extra);
// Runs the added steps; the name and error of each failure.
std::vector<std::pair<std::string, std::string>> run_opening_extras(Database& db);

}  // namespace ostrel::catalog
