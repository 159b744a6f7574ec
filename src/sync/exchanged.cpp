// The version of each replicated row last exchanged with the office server.
#include "core/json.h"
#include "core/time.h"
#include "sync/sync.h"

namespace ostrel::sync {
namespace {

constexpr std::string_view kExchangeForm = "x1:";

}  // namespace

std::string exchange_digest(std::string_view table, const Json& projection) {
  auto derivable = catalog::derivable_columns(table);
  if (derivable.empty() || !projection.is_object()) return std::string(kExchangeForm) + digest(projection);
  Json travelling = projection;
  for (auto column : derivable) travelling.erase(std::string(column));
  return std::string(kExchangeForm) + digest(travelling);
}

bool ExchangedVersion::holds(std::string_view exchanged_digest, const Json& projection) const {
  if (digest.starts_with(kExchangeForm)) return digest == exchanged_digest;
  return digest == sync::digest(projection);
}

std::string one_second_after(std::string_view updated_at) {
  auto t = parse_catalog_datetime(updated_at.substr(0, 19));
  if (!t) return std::string(updated_at);
  return format_catalog_datetime(*t + std::chrono::seconds(1));
}

Status ensure_exchanged_table(catalog::Database& db) {
  return db.execute_batch(
      "CREATE TABLE IF NOT EXISTS sync_row_exchanged (table_name TEXT NOT NULL, record_id TEXT NOT NULL, "
      "digest TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (table_name, record_id));\n"
      "CREATE TABLE IF NOT EXISTS sync_row_package (table_name TEXT NOT NULL, record_id TEXT NOT NULL, "
      "digest TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (table_name, record_id));\n"
      "CREATE TABLE IF NOT EXISTS sync_push_position (receiver_fingerprint TEXT PRIMARY KEY, "
      "seq INTEGER NOT NULL)");
}

std::optional<ExchangedVersion> ExchangedVersions::find(std::string_view table, std::string_view id) {
  if (!find_) {
    auto stmt =
        db_.prepare("SELECT digest, updated_at FROM sync_row_exchanged WHERE table_name = ?1 AND record_id = ?2");
    if (!stmt) return std::nullopt;
    find_.emplace(std::move(*stmt));
  }
  find_->reset();
  if (!find_->bind_all(table, id)) return std::nullopt;
  auto has = find_->step();
  if (!has || !*has) return std::nullopt;
  auto digest = find_->row().get<std::string>(0);
  auto updated_at = find_->row().get<std::string>(1);
  find_->reset();
  if (!digest || !updated_at) return std::nullopt;
  return ExchangedVersion{std::move(*digest), std::move(*updated_at)};
}

Status ExchangedVersions::record(std::string_view table, std::string_view id, std::string_view digest,
                                std::string_view updated_at) {
  if (!version_) {
    OSTREL_TRY(auto stmt, db_.prepare("INSERT INTO sync_row_exchanged (table_name, record_id, digest, updated_at) "
                                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(table_name, record_id) DO UPDATE SET "
                                      "digest = excluded.digest, updated_at = excluded.updated_at"));
    version_.emplace(std::move(stmt));
  }
  version_->reset();
  OSTREL_CHECK(version_->bind_all(table, id, digest, updated_at));
  OSTREL_CHECK(version_->execute());
  return {};
}

Status ExchangedVersions::record_digest(std::string_view table, std::string_view id, std::string_view digest) {
  if (!digest_) {
    OSTREL_TRY(auto stmt, db_.prepare("INSERT INTO sync_row_digest (table_name, record_id, digest) VALUES (?1, ?2, ?3) "
                                      "ON CONFLICT(table_name, record_id) DO UPDATE SET digest = excluded.digest"));
    digest_.emplace(std::move(stmt));
  }
  digest_->reset();
  OSTREL_CHECK(digest_->bind_all(table, id, digest));
  OSTREL_CHECK(digest_->execute());
  return {};
}

std::optional<ExchangedVersion> ExchangedVersions::find_package(std::string_view table, std::string_view id) {
  if (!find_package_) {
    auto stmt =
        db_.prepare("SELECT digest, updated_at FROM sync_row_package WHERE table_name = ?1 AND record_id = ?2");
    if (!stmt) return std::nullopt;
    find_package_.emplace(std::move(*stmt));
  }
  find_package_->reset();
  if (!find_package_->bind_all(table, id)) return std::nullopt;
  auto has = find_package_->step();
  if (!has || !*has) return std::nullopt;
  auto digest = find_package_->row().get<std::string>(0);
  auto updated_at = find_package_->row().get<std::string>(1);
  find_package_->reset();
  if (!digest || !updated_at) return std::nullopt;
  return ExchangedVersion{std::move(*digest), std::move(*updated_at)};
}

Status ExchangedVersions::record_package(std::string_view table, std::string_view id, std::string_view digest,
                                         std::string_view updated_at) {
  if (!package_) {
    OSTREL_TRY(auto stmt, db_.prepare("INSERT INTO sync_row_package (table_name, record_id, digest, updated_at) "
                                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(table_name, record_id) DO UPDATE SET "
                                      "digest = excluded.digest, updated_at = excluded.updated_at"));
    package_.emplace(std::move(stmt));
  }
  package_->reset();
  OSTREL_CHECK(package_->bind_all(table, id, digest, updated_at));
  OSTREL_CHECK(package_->execute());
  return {};
}

}  // namespace ostrel::sync
