// The version of each replicated row last exchanged with the office server.
#include <fmt/core.h>

#include "core/json.h"
#include "core/time.h"
#include "sync/sync.h"

namespace ostrel::sync {
namespace {

// Computes the digests that stand for a row's state in an exchange and keeps, per row, the digest
// and date last recorded. exchange_digest produces the prefixed form, and ExchangedVersion::holds
// uses that prefix to choose how a stored digest is compared. The find and record methods of
// ExchangedVersions go through find_version and write_version, which share prepared statements
// held in the object's slots. ensure_exchanged_table has to run before sync_row_exchanged or
// sync_row_package is used.
constexpr std::string_view kExchangeForm = "x1:";

}  // namespace

// Columns that catalog::derivable_columns names for the table are left out of the digest, so a
// difference in them alone does not change the result. The prefix is added even when nothing is
// removed, because holds relies on it to recognise this form.
std::string exchange_digest(std::string_view table, const Json& projection) {
  auto derivable = catalog::derivable_columns(table);
  if (derivable.empty() || !projection.is_object()) return std::string(kExchangeForm) + digest(projection);
  Json travelling = projection;
  for (auto column : derivable) travelling.erase(std::string(column));
  return std::string(kExchangeForm) + digest(travelling);
}

// A stored digest with the prefix is compared with the one the caller computed. One without it was
// taken over the full projection, so the same computation is repeated here. Both arguments must
// therefore describe the same row state.
bool ExchangedVersion::holds(std::string_view exchanged_digest, const Json& projection) const {
  if (digest.starts_with(kExchangeForm)) return digest == exchanged_digest;
  // The qualification is needed: inside this class plain `digest` is the stored text, which hides
  // the function.
  return digest == sync::digest(projection);
}

std::string one_second_after(std::string_view updated_at) {
  // Nineteen characters reach from the date through the seconds, so a fraction is dropped before
  // the addition: a time of 10:00:59.400 gives 10:01:00. Text that does not parse comes back
  // unchanged, and then the result is not later than the input.
  auto t = parse_catalog_datetime(updated_at.substr(0, 19));
  if (!t) return std::string(updated_at);
  return format_catalog_datetime(*t + std::chrono::seconds(1));
}

// IF NOT EXISTS lets this run again on a database that has the tables, leaving their rows alone.
// The (table_name, record_id) keys are also what the upserts resolve conflicts on; SQLite refuses
// ON CONFLICT columns without a matching unique constraint.
Status ensure_exchanged_table(catalog::Database& db) {
  return db.execute_batch(
      "CREATE TABLE IF NOT EXISTS sync_row_exchanged (table_name TEXT NOT NULL, record_id TEXT NOT NULL, "
      "digest TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (table_name, record_id));\n"
      "CREATE TABLE IF NOT EXISTS sync_row_package (table_name TEXT NOT NULL, record_id TEXT NOT NULL, "
      "digest TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (table_name, record_id));\n"
      "CREATE TABLE IF NOT EXISTS sync_push_position (receiver_fingerprint TEXT PRIMARY KEY, "
      "seq INTEGER NOT NULL)");
}

namespace {

// The statement of `slot`, prepared from the text `sql()` gives on first use.
template <class Sql>
Result<catalog::Statement*> prepared(catalog::Database& db, std::optional<catalog::Statement>& slot, Sql&& sql) {
  // The text is built only while the slot is empty, so a slot must be used with one table and one
  // set of columns; a different `versions` on a later call would be ignored.
  if (!slot) {
    OSTREL_TRY(auto stmt, db.prepare(sql()));
    slot.emplace(std::move(stmt));
  }
  // Ends the previous run, which may have stopped on an error, before new values are bound. The
  // returned pointer refers into the slot and lasts as long as its statement.
  slot->reset();
  return &*slot;
}

// The digest and date that `versions` (sync_row_exchanged or
// sync_row_package) holds for (table, id); none without one (or when the
// look-up fails).
std::optional<ExchangedVersion> find_version(catalog::Database& db, std::optional<catalog::Statement>& slot,
                                             std::string_view versions, std::string_view table, std::string_view id) {
  auto stmt = prepared(db, slot, [&] {
    return fmt::format("SELECT digest, updated_at FROM {} WHERE table_name = ?1 AND record_id = ?2", versions);
  });
  if (!stmt || !(*stmt)->bind_all(table, id)) return std::nullopt;
  auto has = (*stmt)->step();
  if (!has || !*has) return std::nullopt;
  // Both values are taken out as strings before the reset, which ends the current row.
  auto digest = (*stmt)->row().get<std::string>(0);
  auto updated_at = (*stmt)->row().get<std::string>(1);
  (*stmt)->reset();
  if (!digest || !updated_at) return std::nullopt;
  return ExchangedVersion{std::move(*digest), std::move(*updated_at)};
}

// Writes (table, id) into `versions` with the other values of its columns.
template <class... P>
Status write_version(catalog::Database& db, std::optional<catalog::Statement>& slot, std::string_view versions,
                     std::string_view values, std::string_view update, const P&... params) {
  OSTREL_TRY(auto stmt, prepared(db, slot, [&] {
    std::string places;
    // Numbers one place per parameter: the four that record passes give "?1, ?2, ?3, ?4". The
    // first two must be the table and the id, and the rest must follow the order of the names in
    // `values`.
    for (std::size_t i = 1; i <= sizeof...(P); ++i) places += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    return fmt::format("INSERT INTO {} (table_name, record_id, {}) VALUES ({}) "
                       "ON CONFLICT(table_name, record_id) DO UPDATE SET {}",
                       versions, values, places, update);
  }));
  OSTREL_CHECK(stmt->bind_all(params...));
  OSTREL_CHECK(stmt->execute());
  return {};
}

// In an upsert `excluded` is the row that was to be inserted, so a second write for the same row
// replaces both digest and date.
constexpr std::string_view kVersionUpdate = "digest = excluded.digest, updated_at = excluded.updated_at";

}  // namespace

std::optional<ExchangedVersion> ExchangedVersions::find(std::string_view table, std::string_view id) {
  return find_version(db_, find_, "sync_row_exchanged", table, id);
}

Status ExchangedVersions::record(std::string_view table, std::string_view id, std::string_view digest,
                                std::string_view updated_at) {
  return write_version(db_, version_, "sync_row_exchanged", "digest, updated_at", kVersionUpdate, table, id, digest,
                       updated_at);
}

Status ExchangedVersions::record_digest(std::string_view table, std::string_view id, std::string_view digest) {
  return write_version(db_, digest_, "sync_row_digest", "digest", "digest = excluded.digest", table, id, digest);
}

// Package versions have their own table and statements, so recording one leaves the exchanged
// version of the same row untouched.
std::optional<ExchangedVersion> ExchangedVersions::find_package(std::string_view table, std::string_view id) {
  return find_version(db_, find_package_, "sync_row_package", table, id);
}

Status ExchangedVersions::record_package(std::string_view table, std::string_view id, std::string_view digest,
                                         std::string_view updated_at) {
  return write_version(db_, package_, "sync_row_package", "digest, updated_at", kVersionUpdate, table, id, digest,
                       updated_at);
}

}  // namespace ostrel::sync
