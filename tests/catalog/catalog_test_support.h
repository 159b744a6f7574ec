#pragma once
// Helpers shared by the catalog tests: temporary folders, catalogs of an
// older schema version, schema and content dumps, captured log lines.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_config.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/temp_dir.h"
#include "platform/folders.h"

namespace ostrel::catalog::testing {

using ostrel::test_support::TempDir;

// Application folders (configuration, data, cache, logs) under `root`.
platform::AppFolders app_folders_in(const std::filesystem::path& root);

// A new catalog's database, made once per test program (its migrations are
// slow): each test copies it into a catalog folder of its own.
const std::filesystem::path& template_catalog_database();

// Opens a new catalog (a copy of the template) in `folder` and hands it to
// `state`; on error fails the current test and answers false.
bool open_new_catalog(CatalogState& state, const std::filesystem::path& folder);

// Opens a catalog connection (flags and pragmas) and migrates it up to
// `version` only: a catalog as an older release left it.
Database catalog_at_version(const std::filesystem::path& db_path, std::uint32_t version);

// A catalog at version 58 as an earlier build of this release took it to 59
// (tests/catalog/earlier_v59.sql: the listing's change notes as a schema
// step). Fails the current test on error.
void take_to_earlier_59(Database& db);

// Runs SQL and fails the current test on error.
void exec(Database& db, std::string_view sql);
std::int64_t query_int(Database& db, std::string_view sql);
std::string query_text(Database& db, std::string_view sql);
// NULL reads as "<null>".
std::string query_text_or_null(Database& db, std::string_view sql);
std::uint32_t version_of(Database& db);

// The schema as a canonical text: tables with their columns in order,
// checks, foreign keys and unique constraints; indexes with their columns
// and conditions; triggers with their SQL (blanks collapsed).
std::string schema_dump(Database& db);
// Every row of every table, in rowid (or key) order.
std::string content_dump(Database& db);
// The CREATE statements of sqlite_master, blanks collapsed, sorted by name.
std::vector<std::string> master_sql(Database& db);

// The first line where two texts differ, for readable failures.
std::string first_difference(const std::string& a, const std::string& b);

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;

 private:
  TempDir dir_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::catalog::testing
