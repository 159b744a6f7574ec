// The push side: the rows and deletions changed since an office server's
// watermark whose content differs from what was last pushed, and the record
// of an accepted push.
#include <fmt/core.h>

#include "catalog/transaction.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "sync/sync.h"

namespace ostrel::sync {
namespace {

constexpr std::string_view kTarget = "ostrel_lib::receiver::worker";
// Deletions travel as rows of this pseudo-table.
constexpr std::string_view kTombstones = "tombstones";

std::string now_whole_seconds() { return format_catalog_datetime(ostrel::now_utc()); }

}  // namespace

Json tombstone_payload(std::string_view table, std::string_view id, std::string_view deleted_at) {
  Json payload = Json::object();
  payload["deleted_at"] = deleted_at;
  payload["record_id"] = id;
  payload["table_name"] = table;
  return payload;
}

Result<Collected> collect_changes(catalog::Database& db, std::string_view since) {
  auto backfilled = backfill_legacy_events(db);
  if (!backfilled) log::warn(kTarget, "[Sync] backfill du journal : {}", backfilled.error());
  else if (*backfilled > 0) log::info(kTarget, "[Sync] journal d'editions : {} photo(s) reprises", *backfilled);

  Collected out;
  std::string running(since);
  OSTREL_CHECK(ensure_exchanged_table(db));
  OSTREL_TRY(auto lookup, db.prepare("SELECT digest FROM sync_row_digest WHERE table_name = ?1 AND record_id = ?2"));
  // The stored digest of (table, id), or none (a failed look-up counts as none).
  auto stored_digest = [&](std::string_view table, std::string_view id) -> std::optional<std::string> {
    lookup.reset();
    if (!lookup.bind_all(table, id)) return std::nullopt;
    auto has = lookup.step();
    if (!has || !*has) return std::nullopt;
    auto value = lookup.row().get<std::string>(0);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  ExchangedVersions exchanged_versions(db);

  for (std::string_view table : replicated_tables()) {
    OSTREL_TRY(auto names, columns(db, table));
    std::string list;
    for (const auto& n : names) {
      if (!list.empty()) list += ", ";
      list += n;
    }
    const std::string_view filter =
        table == "export_recipes" || table == "export_templates" ? "COALESCE(is_builtin, 0) = 0" : "1";
    // At or after the watermark: a row stamped in the same second as the
    // last one pushed is examined again; the digest leaves it out when it
    // did not change. Rows dated anew are written once the query is done,
    // in the transaction of the read: a change another connection made
    // since fails the write rather than being dated back.
    Status table_read = catalog::run_transaction(db, [&]() -> Status {
      OSTREL_TRY(auto stmt,
                 db.prepare(fmt::format("SELECT {} FROM {} WHERE updated_at >= ?1 AND ({}) ORDER BY updated_at", list,
                                        table, filter)));
      OSTREL_CHECK(stmt.bind(1, since));
      std::vector<std::pair<std::string, std::string>> redated;
      for (;;) {
        OSTREL_TRY(bool has, stmt.step());
        if (!has) break;
        OSTREL_TRY(Json projection, row_to_json(stmt, names));
        std::string id;
        if (auto it = projection.find("id"); it != projection.end() && it->is_string()) id = it->get<std::string>();
        std::string updated_at;
        if (auto it = projection.find("updated_at"); it != projection.end() && it->is_string())
          updated_at = it->get<std::string>();
        if (id.empty() || updated_at.empty()) continue;
        if (updated_at > running) running = updated_at;
        std::string row_digest = exchange_digest(table, projection);
        auto exchanged = exchanged_versions.find(table, id);
        if (exchanged) {
          // Still the version last exchanged: the server holds it or a newer one.
          if (exchanged->holds(row_digest, projection)) continue;
          if (updated_at <= exchanged->updated_at) {
            // Changed in the second of its exchange, or by a value that came
            // with no date of its own: the server ignores what is not newer
            // than what it holds, so the change goes dated one second after.
            std::string later = one_second_after(exchanged->updated_at);
            redated.emplace_back(id, later);
            projection["updated_at"] = later;
            updated_at = std::move(later);
            if (updated_at > running) running = updated_at;
          }
        } else {
          // A seed row no one here changed, or a row exchanged by a build that
          // kept only its digest and still holding it.
          if (updated_at == catalog::kSeedDate) continue;
          if (auto stored = stored_digest(table, id); stored && *stored == digest(projection)) continue;
        }
        SyncRow row;
        row.table_name = std::string(table);
        row.record_id = id;
        row.row_updated_at = updated_at;
        row.payload_json = canonical_json(projection);
        if (table == "photos") {
          if (auto it = projection.find("raw_content_hash"); it != projection.end() && it->is_string() &&
                                                               !it->get_ref<const std::string&>().empty())
            row.media_hash = it->get<std::string>();
        }
        out.rows.push_back(std::move(row));
        out.digests.push_back({std::string(table), std::move(id), std::move(row_digest), std::move(updated_at)});
      }
      stmt.reset();
      for (const auto& [id, later] : redated)
        OSTREL_CHECK(db.execute(fmt::format("UPDATE {} SET updated_at = ?1 WHERE id = ?2", table), later, id));
      return {};
    });
    OSTREL_CHECK(table_read);
  }

  // Deletions. They are digested too (under the pseudo-table), so that a
  // tombstone stamped at the watermark is not sent again at every run.
  struct Tomb {
    std::string table, id, deleted_at;
  };
  std::vector<Tomb> tombs;
  OSTREL_CHECK(db.query_each(
      "SELECT table_name, record_id, deleted_at FROM sync_tombstones WHERE deleted_at >= ?1 ORDER BY deleted_at",
      [&](const catalog::Row& r) -> Status {
        OSTREL_TRY(auto t, r.get<std::string>(0));
        OSTREL_TRY(auto i, r.get<std::string>(1));
        OSTREL_TRY(auto d, r.get<std::string>(2));
        tombs.push_back({std::move(t), std::move(i), std::move(d)});
        return {};
      },
      since));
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
    out.digests.push_back({std::string(kTombstones), std::move(key), std::move(tomb_digest), t.deleted_at});
  }

  const std::string now = now_whole_seconds();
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

Result<Collected> collect_changes(CatalogState& state, std::string_view since) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  return collect_changes(open.db(), since);
}

Status commit_push(CatalogState& state, std::string_view fingerprint, std::string_view watermark,
                   std::span<const DigestRecord> digests) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  auto body = [&]() -> Status {
    OSTREL_CHECK(ensure_exchanged_table(db));
    OSTREL_CHECK(db.execute_batch("BEGIN DEFERRED"));
    ExchangedVersions recorder(db);
    // A row the server answered for is in step with it as pushed.
    for (const auto& d : digests)
      OSTREL_CHECK(d.table_name == kTombstones ? recorder.record_digest(d.table_name, d.record_id, d.digest)
                                               : recorder.record(d.table_name, d.record_id, d.digest, d.updated_at));
    OSTREL_CHECK(db.execute(
        "INSERT INTO receiver_sync_state (receiver_fingerprint, push_watermark, last_sync_at) "
        "VALUES (?1, ?2, datetime('now')) ON CONFLICT(receiver_fingerprint) DO UPDATE SET "
        "push_watermark = excluded.push_watermark, last_sync_at = excluded.last_sync_at, last_error = NULL",
        fingerprint, watermark));
    OSTREL_CHECK(db.execute_batch("COMMIT"));
    return {};
  };
  auto result = body();
  if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  return result;
}

}  // namespace ostrel::sync
