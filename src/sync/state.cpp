// Where the last push and the last pull stopped, per office server (keyed by
// its certificate fingerprint), and under which rules they were made.
#include <fmt/core.h>

#include "core/log.h"
#include "sync/sync.h"

namespace ostrel::sync {
namespace {
// Keeps one receiver_sync_state row per server. The positions that read_state answers each have a
// check to pass through: check_table_set for the pull cursor, check_digest_version for the push
// watermark. A check returns the position to use, and resets the stored one when the rule it was
// made under has changed. Writes to that row are upserts that touch only the columns they name, so
// the pull side leaves the push watermark alone and the reverse.
constexpr std::string_view kTarget = "ostrel_lib::receiver::worker";
// Part of the tag: a new value here makes the next check_table_set for each known server start its
// pull again from 0.
constexpr std::string_view kPullVersion = "pull-v2";
}  // namespace

std::string table_set_tag() {
  std::string tag;
  for (auto t : replicated_tables()) {
    if (!tag.empty()) tag += ',';
    tag += t;
  }
  tag += '|';
  tag += kPullVersion;
  return tag;
}

Result<ServerState> read_state(CatalogState& state, std::string_view fingerprint) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  ServerState out;
  auto stmt = open.db().prepare(
      "SELECT push_watermark, pull_cursor FROM receiver_sync_state WHERE receiver_fingerprint = ?1");
  // From here on a failed or empty read answers the defaults, an empty watermark and cursor 0;
  // only a catalog that cannot be locked is an error.
  if (!stmt || !stmt->bind(1, fingerprint)) return out;
  auto has = stmt->step();
  if (!has || !*has) return out;
  auto watermark = stmt->row().get<std::string>(0);
  auto cursor = stmt->row().get<std::int64_t>(1);
  if (!watermark || !cursor) return out;
  out.push_watermark = std::move(*watermark);
  out.pull_cursor = *cursor;
  return out;
}

Status write_cursor(CatalogState& state, std::string_view fingerprint, std::int64_t cursor) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  OSTREL_CHECK(open.db().execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, pull_cursor, last_sync_at) "
      "VALUES (?1, ?2, datetime('now')) ON CONFLICT(receiver_fingerprint) DO UPDATE SET "
      "pull_cursor = excluded.pull_cursor, last_sync_at = excluded.last_sync_at",
      fingerprint, cursor));
  return {};
}

Result<std::int64_t> check_table_set(CatalogState& state, std::string_view fingerprint, std::int64_t cursor) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  const std::string tag = table_set_tag();
  auto stored = open.db().query_optional<std::string>(
      "SELECT COALESCE(known_tables, '') FROM receiver_sync_state WHERE receiver_fingerprint = ?1", fingerprint);
  // No row, a null and a failed look-up all read as empty, which never equals the tag because that
  // holds at least the separator and the version.
  std::string before = stored && *stored ? **stored : std::string();
  if (before == tag) return cursor;
  // Cursor and tag change in one statement, so the new tag is never stored beside the old cursor.
  OSTREL_CHECK(open.db().execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, pull_cursor, known_tables) VALUES (?1, 0, ?2) "
      "ON CONFLICT(receiver_fingerprint) DO UPDATE SET pull_cursor = 0, known_tables = excluded.known_tables",
      fingerprint, tag));
  if (!before.empty())
    log::info(kTarget, "[Sync] tables répliquées étendues ({} -> {}) : re-pull complet", before, tag);
  return 0;
}

Result<std::string> check_digest_version(CatalogState& state, std::string_view fingerprint,
                                         std::string watermark) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto stored = open.db().query_optional<std::string>(
      "SELECT COALESCE(digest_version, '') FROM receiver_sync_state WHERE receiver_fingerprint = ?1", fingerprint);
  std::string before = stored && *stored ? **stored : std::string();
  // The same version keeps the watermark; digest-v6 stored against digest-v7, for example, goes on
  // to the reset.
  if (before == kDigestVersion) return watermark;
  OSTREL_CHECK(open.db().execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, push_watermark, digest_version) VALUES (?1, '', ?2) "
      "ON CONFLICT(receiver_fingerprint) DO UPDATE SET push_watermark = '', digest_version = excluded.digest_version",
      fingerprint, kDigestVersion));
  // Every row is looked at again under the new rule.
  OSTREL_CHECK(ensure_exchanged_table(open.db()));
  // Only this server's position goes; the table was ensured just above, as the DELETE would fail
  // without it.
  OSTREL_CHECK(open.db().execute("DELETE FROM sync_push_position WHERE receiver_fingerprint = ?1", fingerprint));
  if (!before.empty())
    log::info(kTarget, "[Sync] version d'empreinte changée ({} -> {}) : re-balayage complet d'envoi", before,
              kDigestVersion);
  return std::string();
}

}  // namespace ostrel::sync
