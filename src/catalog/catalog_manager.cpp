/*
 * Opens or creates a catalog on disk and hands back a manager that owns its configuration and
 * database connection. Both ways go through the same connection set-up and migrations, then run a
 * series of follow-up steps. Steps checked with OSTREL_CHECK or OSTREL_TRY abort with an error,
 * while those passed to non_blocking are logged as warnings and the catalog still opens. The
 * remaining functions check the schema, save the configuration, make session folders and turn
 * statistics into JSON.
 */
#include "catalog/catalog_manager.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "catalog/local_columns.h"
#include "catalog/migrations.h"
#include "catalog/opening_extras.h"
#include "catalog/predefined_scenarios.h"
#include "catalog/tags.h"
#include "core/log.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::catalog::database";

// foreign_keys belongs to the connection, so it has to be set at each opening. WAL lets readers go
// on while another connection writes.
constexpr std::string_view kPragmas =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA journal_mode = WAL;\n";

Status make_folder(const fs::path& folder) {
  std::error_code ec;
  // Creates missing parents too and reports no error for a folder that already exists, so callers
  // may repeat it.
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Opens (or creates) the database and brings its schema up to date.
Result<Database> open_and_migrate(const fs::path& db_path) {
  OSTREL_TRY(auto db, open_catalog_connection(db_path));
  OSTREL_CHECK(run_migrations(db));
  return db;
}

// One step of opening that may fail without stopping it.
void non_blocking(std::string_view context, std::string_view what, const Status& result) {
  if (!result) log::warn(kTarget, "[CatalogManager::{}] {} (non bloquant) : {}", context, what, result.error());
}

// The steps other areas added to every opening (opening_extras.h).
void run_added_extras(std::string_view context, Database& conn) {
  for (const auto& [name, error] : run_opening_extras(conn))
    log::warn(kTarget, "[CatalogManager::{}] {} a échoué (non bloquant) : {}", context, name, error);
}

// The stamp and log triggers brought up to date (whether one was missing is
// the synchronisation's business).
Status triggers_written(Database& conn) {
  auto written = ensure_stamp_triggers(conn);
  // Drops the success value so that the outcome fits the Status that non_blocking takes.
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Result<Database> open_catalog_connection(const fs::path& db_path) {
  OSTREL_TRY(auto db, Database::open(db_path, kDefaultOpenFlags));
  OSTREL_CHECK(db.set_busy_timeout(kBusyTimeoutMs));
  OSTREL_CHECK(db.execute_batch(kPragmas));
  return db;
}

Result<CatalogManager> CatalogManager::open(CatalogConfig config) {
  std::error_code ec;
  // Must precede the connection, which would otherwise create an empty database at this path.
  if (!fs::exists(config.db_path, ec)) return fail(std::string(kNoRowsError));
  if (!fs::exists(config.upload_path, ec)) OSTREL_CHECK(make_folder(config.upload_path));
  OSTREL_TRY(auto db, open_and_migrate(config.db_path));
  CatalogManager manager(std::move(config), std::move(db));
  // The local db has been moved from, so the steps below use the manager's own connection.
  Database& conn = manager.db_;
  non_blocking("open", "seed_custom_labels a échoué", seed_custom_labels(conn));
  non_blocking("open", "seed des scénarios a échoué", seed_predefined_scenarios(conn));
  non_blocking("open", "colonne des planches non ajoutée", ensure_composition_sources_column(conn));
  non_blocking("open", "table des réglages d'export non créée", ensure_export_settings_schema(conn));
  run_added_extras("open", conn);
  // Comes after the steps that add a column, a table and the extras, so it works on the schema
  // they leave.
  non_blocking("open", "déclencheurs de date non mis à jour", triggers_written(conn));
  return manager;
}

Result<CatalogManager> CatalogManager::create(CatalogConfig config) {
  // The folders come first because SQLite creates a database file but not the directory holding
  // it.
  OSTREL_CHECK(make_folder(config.root_path));
  OSTREL_CHECK(make_folder(config.media_path));
  OSTREL_CHECK(make_folder(config.upload_path));
  OSTREL_TRY(auto db, open_and_migrate(config.db_path));
  CatalogManager manager(std::move(config), std::move(db));
  Database& conn = manager.db_;
  // Unlike the label seeding below, a failure here stops the creation.
  OSTREL_CHECK(seed_system_tags(conn));
  non_blocking("create", "seed_custom_labels a échoué", seed_custom_labels(conn));
  non_blocking("create", "colonne des planches non ajoutée", ensure_composition_sources_column(conn));
  non_blocking("create", "table des réglages d'export non créée", ensure_export_settings_schema(conn));
  run_added_extras("create", conn);
  non_blocking("create", "déclencheurs de date non mis à jour", triggers_written(conn));
  OSTREL_CHECK(date_seed_rows(conn));
  // Written last, after each required step has passed: a creation that stops earlier does not
  // reach the write of the record that load_catalog_config looks for.
  OSTREL_CHECK(manager.save_config());
  return manager;
}

bool CatalogManager::is_valid() {
  auto count = db_.query_value<std::int32_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('patients', 'sessions', 'photos', 'tags')");
  // Four names are asked for and table names are unique, so more than 3 means all four exist. A
  // failed query gives false.
  return count && *count > 3;
}

Status CatalogManager::save_config() {
  // Serialised first, so a path that is not valid UTF-8 leaves the stored row as it was.
  OSTREL_TRY(auto json, config_.to_json());
  OSTREL_CHECK(db_.execute("INSERT OR REPLACE INTO catalog_meta (key, value) VALUES ('config', ?)", json));
  return {};
}

Status CatalogManager::create_session_directories(std::string_view patient_id, std::string_view session_id) const {
  // Stops at the first failure and leaves the folders already made; calling again completes the
  // set.
  OSTREL_CHECK(make_folder(config_.raw_path(patient_id, session_id)));
  OSTREL_CHECK(make_folder(config_.proxy_path(patient_id, session_id)));
  OSTREL_CHECK(make_folder(config_.thumbs_path(patient_id, session_id)));
  return {};
}

nlohmann::ordered_json catalog_stats_json(const CatalogStats& stats) {
  nlohmann::ordered_json j;
  // These keys are camelCase, unlike the snake_case keys of the stored configuration, and
  // ordered_json keeps them in this order.
  j["patientsCount"] = stats.patients_count;
  j["sessionsCount"] = stats.sessions_count;
  j["photosCount"] = stats.photos_count;
  j["pendingSyncCount"] = stats.pending_sync_count;
  j["totalSizeBytes"] = stats.total_size_bytes;
  if (stats.last_sync_at) j["lastSyncAt"] = format_rfc3339(*stats.last_sync_at, SecondsFormat::Auto, true);
  else j["lastSyncAt"] = nullptr;
  return j;
}

}  // namespace ostrel::catalog
