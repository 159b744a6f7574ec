#pragma once
// An open catalog: one SQLite connection to its "catalog.db" and its
// configuration record. Opening and creating lay out the folders, set the
// pragmas, migrate the schema to the current version and seed the built-in
// rows.
//
// The connection is not shared by threads on its own: the catalog state
// (catalog/catalog_state.h) keeps the one open catalog behind one mutex.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "catalog/catalog_config.h"
#include "catalog/database.h"
#include "core/result.h"
#include "core/time.h"

namespace ostrel::catalog {

// Opens a catalog's database file with the catalog flags and runs the
// pragma batch: foreign keys on, WAL journal, 5000 ms busy time-out.
Result<Database> open_catalog_connection(const std::filesystem::path& db_path);

class CatalogManager {
 public:
  CatalogManager(CatalogManager&&) noexcept = default;
  CatalogManager& operator=(CatalogManager&&) noexcept = default;

  // Opens the catalog of an existing "catalog.db" (fails with
  // "Query returned no rows" when there is none, creating nothing).
  static Result<CatalogManager> open(CatalogConfig config);
  // Makes the folders, opens or creates the database, migrates, seeds the
  // system tags and saves the configuration record.
  static Result<CatalogManager> create(CatalogConfig config);

  // The catalog has its core tables (patients, sessions, photos, tags).
  bool is_valid();
  // Stores the record as JSON in catalog_meta under 'config'.
  Status save_config();

  std::filesystem::path get_photos_dir() const { return config_.media_path; }
  // Makes the session's "raw", "proxy" and "thumbs" folders.
  Status create_session_directories(std::string_view patient_id, std::string_view session_id) const;

  const CatalogConfig& config() const { return config_; }
  CatalogConfig& config() { return config_; }
  Database& db() { return db_; }

 private:
  CatalogManager(CatalogConfig config, Database db) : config_(std::move(config)), db_(std::move(db)) {}

  CatalogConfig config_;
  Database db_;
};

// Statistics of the open catalog as the front end receives them.
struct CatalogStats {
  std::int32_t patients_count = 0;
  std::int32_t sessions_count = 0;
  std::int32_t photos_count = 0;
  std::int32_t pending_sync_count = 0;
  std::int64_t total_size_bytes = 0;
  std::optional<Instant> last_sync_at;
};

// {"patientsCount", "sessionsCount", "photosCount", "pendingSyncCount",
//  "totalSizeBytes", "lastSyncAt"} in that order.
nlohmann::ordered_json catalog_stats_json(const CatalogStats& stats);

}  // namespace ostrel::catalog
