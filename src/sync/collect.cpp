// The push side: the rows and deletions changed since an office server's
// push position whose content differs from what was last exchanged, and
// the record of an accepted push.
#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "catalog/local_columns.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "sync/sync.h"

namespace ostrel::sync {
namespace {

constexpr std::string_view kTarget = "ostrel_lib::receiver::worker";
// Deletions travel as rows of this pseudo-table.
constexpr std::string_view kTombstones = catalog::kTombstoneEntries;

std::string now_whole_seconds() { return format_catalog_datetime(ostrel::now_utc()); }

// A row read for the collection: its projection and its date.
struct Candidate {
  std::string id;
  std::string updated_at;
  Json projection;
};

// The rows the log of changed rows holds after `position`, by table (the
// deletions under the pseudo-table); `restarted` when the log was started
// again after it.
struct Logged {
  std::map<std::string, std::vector<std::string>, std::less<>> ids;
  bool restarted = false;
};

Result<Logged> logged_after(catalog::Database& db, std::int64_t position) {
  Logged out;
  OSTREL_CHECK(db.query_each(
      "SELECT table_name, record_id FROM sync_row_changes WHERE seq > ?1 ORDER BY seq",
      [&](const catalog::Row& r) -> Status {
        OSTREL_TRY(auto table, r.get<std::string>(0));
        OSTREL_TRY(auto id, r.get<std::string>(1));
        if (table == catalog::kLogRestart) out.restarted = true;
        else out.ids[table].push_back(std::move(id));
        return {};
      },
      position));
  return out;
}

// Reads the table's rows: every one (`ids` none), or those named.
Result<std::vector<Candidate>> read_rows(catalog::Database& db, std::string_view table,
                                         const std::vector<std::string>* ids) {
  OSTREL_TRY(auto names, columns(db, table));
  const std::string_view filter =
      table == "export_recipes" || table == "export_templates" ? "COALESCE(is_builtin, 0) = 0" : "1";
  std::vector<Candidate> out;
  auto take = [&](catalog::Statement& stmt) -> Status {
    OSTREL_TRY(Json projection, row_to_json(stmt, names));
    Candidate c;
    if (auto it = projection.find("id"); it != projection.end() && it->is_string()) c.id = it->get<std::string>();
    if (auto it = projection.find("updated_at"); it != projection.end() && it->is_string())
      c.updated_at = it->get<std::string>();
    // A row without its id or its date is no row to push.
    if (c.id.empty() || c.updated_at.empty()) return {};
    c.projection = std::move(projection);
    out.push_back(std::move(c));
    return {};
  };
  if (!ids) {
    OSTREL_TRY(auto stmt, db.prepare(fmt::format("SELECT {} FROM {} WHERE ({}) ORDER BY updated_at",
                                                 column_list(names), table, filter)));
    for (;;) {
      OSTREL_TRY(bool has, stmt.step());
      if (!has) break;
      OSTREL_CHECK(take(stmt));
    }
    return out;
  }
  OSTREL_TRY(auto stmt, db.prepare(fmt::format("SELECT {} FROM {} WHERE id = ?1 AND ({})", column_list(names), table,
                                               filter)));
  for (const auto& id : *ids) {
    stmt.reset();
    OSTREL_CHECK(stmt.bind(1, id));
    OSTREL_TRY(bool has, stmt.step());
    if (has) OSTREL_CHECK(take(stmt));
  }
  stmt.reset();
  // In each table, in the order of their dates.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.updated_at < b.updated_at; });
  return out;
}

struct Tomb {
  std::string table, id, deleted_at;
};

Result<std::vector<Tomb>> read_tombstones(catalog::Database& db, const std::vector<std::string>* keys) {
  std::vector<Tomb> tombs;
  auto take = [&](const catalog::Row& r) -> Status {
    OSTREL_TRY(auto t, r.get<std::string>(0));
    OSTREL_TRY(auto i, r.get<std::string>(1));
    OSTREL_TRY(auto d, r.get<std::string>(2));
    tombs.push_back({std::move(t), std::move(i), std::move(d)});
    return {};
  };
  if (!keys) {
    OSTREL_CHECK(db.query_each("SELECT table_name, record_id, deleted_at FROM sync_tombstones ORDER BY deleted_at", take));
    return tombs;
  }
  OSTREL_TRY(auto stmt, db.prepare("SELECT table_name, record_id, deleted_at FROM sync_tombstones "
                                   "WHERE table_name = ?1 AND record_id = ?2"));
  for (const auto& key : *keys) {
    auto slash = key.find('/');
    if (slash == std::string::npos) continue;
    stmt.reset();
    OSTREL_CHECK(stmt.bind_all(std::string_view(key).substr(0, slash), std::string_view(key).substr(slash + 1)));
    OSTREL_TRY(bool has, stmt.step());
    if (has) OSTREL_CHECK(take(stmt.row()));
  }
  stmt.reset();
  std::stable_sort(tombs.begin(), tombs.end(), [](const Tomb& a, const Tomb& b) { return a.deleted_at < b.deleted_at; });
  return tombs;
}

// The collection's reads, inside its read transaction.
// `after` is the position to read from, negative for the whole catalog.
Result<Collected> collect_in(catalog::Database& db, std::int64_t after, PushPhase phase) {
  Collected out;
  OSTREL_TRY(out.position, db.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM sync_row_changes"));
  std::optional<Logged> logged;
  if (after >= 0) {
    OSTREL_TRY(auto entries, logged_after(db, after));
    if (!entries.restarted) logged = std::move(entries);
  }
  const std::vector<std::string> none;
  auto named = [&](std::string_view table) -> const std::vector<std::string>* {
    if (!logged) return nullptr;
    auto it = logged->ids.find(table);
    return it == logged->ids.end() ? &none : &it->second;
  };

  OSTREL_TRY(auto lookup, db.prepare("SELECT digest FROM sync_row_digest WHERE table_name = ?1 AND record_id = ?2"));
  // The digest stored by an earlier build for (table, id), or none (a failed
  // look-up counts as none).
  auto stored_digest = [&](std::string_view table, std::string_view id) -> std::optional<std::string> {
    lookup.reset();
    if (!lookup.bind_all(table, id)) return std::nullopt;
    auto has = lookup.step();
    if (!has || !*has) return std::nullopt;
    auto value = lookup.row().get<std::string>(0);
    lookup.reset();
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  ExchangedVersions versions(db);
  const std::string now = now_whole_seconds();
  std::string running;
  auto hold = [&](std::string_view table, std::string_view id) { out.held.push_back({std::string(table), std::string(id)}); };

  for (std::string_view table : replicated_tables()) {
    const auto* ids = named(table);
    if (ids && ids->empty()) continue;
    OSTREL_TRY(auto rows, read_rows(db, table, ids));
    for (auto& c : rows) {
      if (c.updated_at > running) running = c.updated_at;
      std::string row_digest = exchange_digest(table, c.projection);
      auto exchanged = versions.find(table, c.id);
      // Still the version last exchanged: the server holds it or a newer one.
      if (exchanged && exchanged->holds(row_digest, c.projection)) continue;
      if (!exchanged) {
        // A seed row no one here changed, or a row exchanged by a build that
        // kept only its digest and still holding it.
        if (c.updated_at == catalog::kSeedDate) continue;
        if (auto stored = stored_digest(table, c.id); stored && *stored == digest(c.projection)) continue;
      }
      // A row a case package brought, never exchanged since: the server may
      // hold the practice's own version, which the pull brings (and which
      // the package's gives way to), or a colleague's copy of the package's
      // (which an edit made here beats). It goes after the pull.
      const bool package_first = !exchanged && versions.find_package(table, c.id).has_value();
      if (package_first && phase == PushPhase::BeforePull) {
        hold(table, c.id);
        continue;
      }
      std::string pushed_at = c.updated_at;
      std::string dated_from;
      if (exchanged && c.updated_at <= exchanged->updated_at) {
        // Changed in the second of its exchange, by a value that came with
        // no date of its own, or after a version dated by a clock ahead of
        // this one: the server ignores what is not newer than what it
        // holds, so the change goes dated one second after it, once that
        // second has come.
        pushed_at = one_second_after(exchanged->updated_at);
        if (pushed_at > now || pushed_at == exchanged->updated_at) {
          hold(table, c.id);
          continue;
        }
        dated_from = c.updated_at;
        c.projection["updated_at"] = pushed_at;
        if (pushed_at > running) running = pushed_at;
      }
      SyncRow row;
      row.table_name = std::string(table);
      row.record_id = c.id;
      row.row_updated_at = pushed_at;
      row.payload_json = canonical_json(c.projection);
      if (table == "photos") {
        if (auto it = c.projection.find("raw_content_hash"); it != c.projection.end() && it->is_string() &&
                                                               !it->get_ref<const std::string&>().empty())
          row.media_hash = it->get<std::string>();
      }
      out.rows.push_back(std::move(row));
      out.digests.push_back({std::string(table), std::move(c.id), std::move(row_digest), std::move(pushed_at),
                             std::move(dated_from), package_first});
    }
  }

  // Deletions. They are digested too (under the pseudo-table), so that a
  // tombstone is sent once.
  const auto* keys = named(kTombstones);
  if (!keys || !keys->empty()) {
    OSTREL_TRY(auto tombs, read_tombstones(db, keys));
    for (auto& t : tombs) {
      if (t.deleted_at > running) running = t.deleted_at;
      Json payload = tombstone_payload(t.table, t.id, t.deleted_at);
      std::string key = t.table + "/" + t.id;
      std::string tomb_digest = digest(payload);
      if (auto stored = stored_digest(kTombstones, key); stored && *stored == tomb_digest) continue;
      SyncRow row;
      row.table_name = std::string(kTombstones);
      row.record_id = key;
      row.row_updated_at = t.deleted_at;
      row.payload_json = canonical_json(payload);
      out.rows.push_back(std::move(row));
      out.digests.push_back({std::string(kTombstones), std::move(key), std::move(tomb_digest), t.deleted_at, {}, false});
    }
  }

  if (running > now) {
    log::warn(kTarget,
              "[Sync] repère plafonné à l'heure courante ({}) — un horodatage futur ({}) a été rencontré (horloge "
              "décalée sur un autre poste ?)",
              now, running);
    running = now;
  }
  out.watermark = std::move(running);
  return out;
}

}  // namespace

Json tombstone_payload(std::string_view table, std::string_view id, std::string_view deleted_at) {
  Json payload = Json::object();
  payload["deleted_at"] = deleted_at;
  payload["record_id"] = id;
  payload["table_name"] = table;
  return payload;
}

Result<Collected> collect_changes(catalog::Database& db, const CollectFrom& from) {
  auto backfilled = backfill_legacy_events(db);
  if (!backfilled) log::warn(kTarget, "[Sync] backfill du journal : {}", backfilled.error());
  else if (*backfilled > 0) log::info(kTarget, "[Sync] journal d'editions : {} photo(s) reprises", *backfilled);

  OSTREL_CHECK(ensure_exchanged_table(db));
  // The log must hold every change: a trigger missing since the opening is
  // written again, and the log read whole.
  OSTREL_TRY(bool restarted, catalog::ensure_stamp_triggers(db));
  const std::int64_t after = restarted || !from.position ? -1 : std::max<std::int64_t>(0, *from.position);

  // One read: the rows, the deletions and the position they come up to
  // belong to the same state of the catalog.
  OSTREL_CHECK(db.execute_batch("BEGIN DEFERRED"));
  auto collected = collect_in(db, after, from.phase);
  (void)db.execute_batch(collected ? "COMMIT" : "ROLLBACK");
  if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  return collected;
}

Result<Collected> collect_changes(CatalogState& state, const CollectFrom& from) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  return collect_changes(open.db(), from);
}

Result<std::optional<std::int64_t>> read_push_position(CatalogState& state, std::string_view fingerprint) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  OSTREL_CHECK(ensure_exchanged_table(open.db()));
  return open.db().query_optional<std::int64_t>(
      "SELECT seq FROM sync_push_position WHERE receiver_fingerprint = ?1", fingerprint);
}

Status commit_push(CatalogState& state, std::string_view fingerprint, const Collected& collected,
                   const PushAnswered& answered) {
  const auto& refused = answered.refused;
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  auto body = [&]() -> Status {
    OSTREL_CHECK(ensure_exchanged_table(db));
    OSTREL_CHECK(db.execute_batch("BEGIN IMMEDIATE"));
    ExchangedVersions recorder(db);
    for (const auto& d : collected.digests) {
      if (refused.contains(d.table_name) || answered.unconfirmed.contains({d.table_name, d.record_id})) {
        // Sent again once the server takes its table, or after the next pull.
        OSTREL_CHECK(catalog::note_changed(db, d.table_name, d.record_id));
        continue;
      }
      // A row the server answered for is in step with it as pushed.
      if (d.table_name == kTombstones) {
        OSTREL_CHECK(recorder.record_digest(d.table_name, d.record_id, d.digest));
        continue;
      }
      OSTREL_CHECK(recorder.record(d.table_name, d.record_id, d.digest, d.updated_at));
      // The date it went with, where the row is still as it was read (no
      // change was logged after the collection's position).
      if (!d.dated_from.empty())
        OSTREL_CHECK(db.execute(fmt::format("UPDATE {} SET updated_at = ?1 WHERE id = ?2 AND updated_at = ?3 AND NOT "
                                            "EXISTS (SELECT 1 FROM sync_row_changes WHERE table_name = ?4 AND "
                                            "record_id = ?2 AND seq > ?5)",
                                            d.table_name),
                                d.updated_at, d.record_id, d.dated_from, d.table_name, collected.position));
    }
    for (const auto& h : collected.held) OSTREL_CHECK(catalog::note_changed(db, h.table_name, h.record_id));
    OSTREL_CHECK(db.execute(
        "INSERT INTO sync_push_position (receiver_fingerprint, seq) VALUES (?1, ?2) "
        "ON CONFLICT(receiver_fingerprint) DO UPDATE SET seq = excluded.seq",
        fingerprint, collected.position));
    if (refused.empty())
      OSTREL_CHECK(db.execute(
          "INSERT INTO receiver_sync_state (receiver_fingerprint, push_watermark, last_sync_at) "
          "VALUES (?1, ?2, datetime('now')) ON CONFLICT(receiver_fingerprint) DO UPDATE SET "
          "push_watermark = excluded.push_watermark, last_sync_at = excluded.last_sync_at, last_error = NULL",
          fingerprint, collected.watermark));
    else
      OSTREL_CHECK(db.execute(
          "INSERT INTO receiver_sync_state (receiver_fingerprint, last_sync_at) VALUES (?1, datetime('now')) "
          "ON CONFLICT(receiver_fingerprint) DO UPDATE SET last_sync_at = excluded.last_sync_at, last_error = NULL",
          fingerprint));
    OSTREL_CHECK(db.execute_batch("COMMIT"));
    return {};
  };
  auto result = body();
  if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  return result;
}

}  // namespace ostrel::sync
