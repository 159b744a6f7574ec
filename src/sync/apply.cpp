// Merging rows received from elsewhere (a pull page, the lines of a case
// package) into the catalog: one transaction per call, parents first,
// deletions, journal events, the keep-local rule, refused rows parked and
// retried, duplicate labels and specialities folded; files of deleted rows
// removed after the commit.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "bridge/bridge.h"
#include "catalog/name_folding.h"
#include "core/json.h"
#include "core/record.h"
#include "core/log.h"
#include "core/time.h"
#include "catalog/local_columns.h"
#include "history/edit_journal.h"
#include "sync/sync.h"
#include "system_info/network.h"

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "ostrel_lib::receiver::worker";
constexpr std::string_view kTombstones = "tombstones";

enum class Outcome { Applied, NotApplied };

// A path queued for removal after the commit, and the folder it must stay in.
struct Removal {
  fs::path path;
  fs::path within;
};

struct ApplyCtx {
  fs::path root;
  fs::path media;
  std::string hardware_id;
  std::vector<Removal> removals;
  std::set<std::string> touched_photos;
  std::map<std::string, std::set<std::string>, std::less<>> column_cache;
  // The projection of each table's rows: its columns and its statement.
  std::map<std::string, std::pair<std::vector<std::string>, catalog::Statement>, std::less<>> projection_cache;
  std::optional<ExchangedVersions> exchanges;
  std::set<std::pair<std::string, std::string>> warned;
  // This workstation's clock, in whole seconds, when the call began.
  std::string now;
  // Statements run for every row, prepared once per call.
  std::optional<catalog::Statement> tombstoned, forget_change;
  std::map<std::string, catalog::Statement, std::less<>> local_dates;
  // The upsert of each table and column list.
  std::map<std::string, catalog::Statement, std::less<>> upserts;
};

// Parents a parked row may be waiting for (child table, column, parent table).
struct Dependency {
  std::string_view child, column, parent;
};
constexpr Dependency kDependencies[] = {
    {"sessions", "patient_id", "patients"},
    {"photos", "session_id", "sessions"},
    {"photos", "duplicate_of", "photos"},
    {"photos", "parent_id", "photos"},
    {"photos", "label_id", "custom_labels"},
    {"photo_edit_events", "photo_id", "photos"},
    {"shooting_scenario_steps", "scenario_id", "shooting_scenarios"},
    {"shooting_scenario_steps", "label_id", "custom_labels"},
};

// The pending count last written to the log, and when.
struct PendingLog {
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> last;
};
PendingLog& pending_log() {
  static PendingLog log;
  return log;
}

// One name of a file or folder: no separator, not "." or "..", not empty.
bool is_one_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The stored path joined to the catalog root (an absolute one stands for itself).
fs::path resolve(const fs::path& root, const std::string& stored) {
  fs::path p(stored);
  return p.is_absolute() ? p : root / p;
}

// True when `path`, with its links and ".." resolved, lies strictly inside `folder`.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  if (fi != f.end()) return false;
  // Strictly below: something must remain (not the folder itself).
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) return true;
  return false;
}

Status bind_json(catalog::Statement& stmt, int index, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: return stmt.bind(index, nullptr);
    case value_t::boolean: return stmt.bind(index, std::int64_t{v.get<bool>() ? 1 : 0});
    case value_t::number_integer: return stmt.bind(index, v.get<std::int64_t>());
    case value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return stmt.bind(index, static_cast<std::int64_t>(u));
      return stmt.bind(index, static_cast<double>(u));
    }
    case value_t::number_float: return stmt.bind(index, v.get<double>());
    case value_t::string: return stmt.bind(index, v.get_ref<const std::string&>());
    default: return stmt.bind(index, canonical_json(v));
  }
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<const std::set<std::string>*> local_columns(catalog::Database& db, ApplyCtx& ctx, const std::string& table) {
  if (auto it = ctx.column_cache.find(table); it != ctx.column_cache.end()) return &it->second;
  std::set<std::string> names;
  OSTREL_CHECK(db.query_each(fmt::format("PRAGMA table_info({})", table), [&](const catalog::Row& r) -> Status {
    OSTREL_TRY(auto name, r.get<std::string>(1));
    names.insert(std::move(name));
    return {};
  }));
  return &ctx.column_cache.emplace(table, std::move(names)).first->second;
}

void merge_incoming_pvs_sent(catalog::Database& db, const PulledRow& row) {
  auto parsed = parse_json(row.payload_json);
  if (!parsed || !parsed->value.is_object()) return;
  auto text = text_member(parsed->value, "pvs_sent");
  if (!text) return;
  bridge::SentMap incoming = bridge::read_sent(*text);
  if (incoming.empty()) return;
  auto stored = db.query_optional<std::optional<std::string>>("SELECT pvs_sent FROM photos WHERE id = ?1", row.record_id);
  if (!stored) return;
  bridge::SentMap local = *stored && **stored ? bridge::read_sent(***stored) : bridge::SentMap{};
  bridge::SentMap merged = bridge::merge_sent(local, incoming);
  if (merged == local) return;
  auto updated = db.execute("UPDATE photos SET pvs_sent = ?2 WHERE id = ?1", row.record_id, bridge::sent_to_json(merged));
  if (!updated)
    log::warn(kTarget, "[Sync] marque d'envoi au logiciel de gestion non réunie pour {} : {}", row.record_id,
              updated.error());
}

void queue(ApplyCtx& ctx, fs::path path, const fs::path& within) { ctx.removals.push_back({std::move(path), within}); }

// The projection of the row as this catalog holds it; none when the row is
// missing.
Result<std::optional<Json>> held_projection(catalog::Database& db, ApplyCtx& ctx, const std::string& table,
                                            const std::string& id) {
  auto it = ctx.projection_cache.find(table);
  if (it == ctx.projection_cache.end()) {
    OSTREL_TRY(auto names, columns(db, table));
    OSTREL_TRY(auto stmt, db.prepare(fmt::format("SELECT {} FROM {} WHERE id = ?1", column_list(names), table)));
    it = ctx.projection_cache.emplace(table, std::pair{std::move(names), std::move(stmt)}).first;
  }
  auto& [names, stmt] = it->second;
  stmt.reset();
  OSTREL_CHECK(stmt.bind(1, id));
  OSTREL_TRY(bool has, stmt.step());
  if (!has) return std::optional<Json>();
  auto projection = row_to_json(stmt, names);
  stmt.reset();
  if (!projection) return fail(projection.error());
  return std::optional<Json>(std::move(*projection));
}

ExchangedVersions& exchanges_of(catalog::Database& db, ApplyCtx& ctx) {
  if (!ctx.exchanges) ctx.exchanges.emplace(db);
  return *ctx.exchanges;
}

// A row of the office server now held here as it came: in step with it.
// Not recording it only costs that protection, never the row.
// `as_received` holds the values the row came with where this workstation
// kept its own: the exchanged version is the server's. A row of a case
// package is no exchange: the version it brought is noted as such. True
// when the exchange was recorded.
bool note_exchanged(catalog::Database& db, ApplyCtx& ctx, const PulledRow& row, const std::string& table,
                    const std::string& id, const Json& as_received = Json::object()) {
  const bool package = row.origin_device_id.starts_with(kPackageOrigin);
  auto held = held_projection(db, ctx, table, id);
  Status recorded;
  if (!held) {
    recorded = fail(held.error());
  } else if (*held) {
    for (const auto& [column, value] : as_received.items()) (**held)[column] = value;
    const std::string held_digest = exchange_digest(table, **held);
    recorded = package ? exchanges_of(db, ctx).record_package(table, id, held_digest, row.row_updated_at)
                       : exchanges_of(db, ctx).record(table, id, held_digest, row.row_updated_at);
  } else {
    return false;
  }
  if (!recorded) log::warn(kTarget, "[Sync] version reçue de {}/{} non notée : {}", table, id, recorded.error());
  return recorded && !package;
}

// The row held here as the server holds it needs no push: its entry in the
// log of changed rows, written by the merge's own write, goes.
void forget_change(catalog::Database& db, ApplyCtx& ctx, std::string_view table, std::string_view id) {
  if (!ctx.forget_change) {
    auto stmt = db.prepare("DELETE FROM sync_row_changes WHERE table_name = ?1 AND record_id = ?2");
    if (!stmt) return;
    ctx.forget_change.emplace(std::move(*stmt));
  }
  ctx.forget_change->reset();
  if (ctx.forget_change->bind_all(table, id)) (void)ctx.forget_change->execute();
  ctx.forget_change->reset();
}

// True when the local row holds the version it last exchanged with the
// office server, exchanged before `incoming` (or at its date, with another
// content: the server took that one instead of this workstation's):
// whatever moved its date since was no change of what travels, and the row
// is not newer. Not so of this workstation's own push coming back that it
// never saw taken (its answer was cut): it held what it pushed then, and
// holds the version exchanged before it again only by an edit made since.
bool in_step_before(catalog::Database& db, ApplyCtx& ctx, const PulledRow& incoming) {
  if (incoming.origin_device_id == ctx.hardware_id) return false;
  const std::string& table = incoming.table_name;
  auto exchanged = exchanges_of(db, ctx).find(table, incoming.record_id);
  if (!exchanged || exchanged->updated_at > incoming.row_updated_at) return false;
  auto held = held_projection(db, ctx, table, incoming.record_id);
  if (!held || !*held) return false;
  const std::string held_digest = exchange_digest(table, **held);
  if (!exchanged->holds(held_digest, **held)) return false;
  if (exchanged->updated_at < incoming.row_updated_at) return true;
  auto parsed = parse_json(incoming.payload_json);
  return parsed && parsed->value.is_object() && exchange_digest(table, parsed->value) != held_digest;
}

Result<Outcome> apply_tombstone(catalog::Database& db, const PulledRow& row, ApplyCtx& ctx) {
  auto slash = row.record_id.find('/');
  if (slash == std::string::npos) return Outcome::NotApplied;
  std::string table = row.record_id.substr(0, slash);
  std::string id = row.record_id.substr(slash + 1);
  if (!is_replicated_table(table)) return Outcome::NotApplied;
  // Patient and session ids name folders of the media tree: only a plain
  // name is taken.
  if ((table == "patients" || table == "sessions") && !is_one_component(id)) {
    log::warn(kTarget, "[Sync] suppression {}/{} refusée : identifiant invalide", table, id);
    return Outcome::NotApplied;
  }
  auto recorded = db.execute(
      "INSERT OR IGNORE INTO sync_tombstones (table_name, record_id, deleted_at) VALUES (?1, ?2, ?3)", table, id,
      row.row_updated_at);
  // A deletion received is held by the server: it does not go back.
  if (recorded && *recorded > 0 &&
      exchanges_of(db, ctx).record_digest(kTombstones, row.record_id,
                                          digest(tombstone_payload(table, id, row.row_updated_at))))
    forget_change(db, ctx, kTombstones, row.record_id);
  (void)db.execute("DELETE FROM sync_pending_rows WHERE table_name = ?1 AND record_id = ?2", table, id);

  std::vector<Removal> files;
  if (table == "photos") {
    auto stmt = db.prepare("SELECT raw_path, proxy_path, thumb_path FROM photos WHERE id = ?1");
    if (stmt && stmt->bind(1, id)) {
      auto has = stmt->step();
      if (has && *has) {
        auto raw = stmt->row().get<std::optional<std::string>>(0);
        auto proxy = stmt->row().get<std::optional<std::string>>(1);
        auto thumb = stmt->row().get<std::optional<std::string>>(2);
        if (raw && *raw && !(*raw)->empty()) {
          auto others = db.query_value<std::int64_t>("SELECT COUNT(*) FROM photos WHERE raw_path = ?1 AND id <> ?2",
                                                     **raw, id);
          if (others && *others == 0) files.push_back({resolve(ctx.root, **raw), ctx.root});
          else if (others) log::info(kTarget, "[Sync] RAW conservé (partagé par {} autre(s) photo(s)) : {}", *others, **raw);
        }
        if (proxy && *proxy && !(*proxy)->empty()) files.push_back({resolve(ctx.root, **proxy), ctx.root});
        if (thumb && *thumb && !(*thumb)->empty()) files.push_back({resolve(ctx.root, **thumb), ctx.root});
      }
    }
  } else if (table == "patients") {
    // Only the folder of a patient this catalog holds.
    auto exists = db.query_optional<std::int64_t>("SELECT 1 FROM patients WHERE id = ?1", id);
    if (exists && *exists) files.push_back({ctx.media / "patients" / id, ctx.media});
  } else if (table == "sessions") {
    auto patient = db.query_optional<std::string>("SELECT patient_id FROM sessions WHERE id = ?1", id);
    if (patient && *patient && is_one_component(**patient))
      files.push_back({ctx.media / "patients" / **patient / "sessions" / id, ctx.media});
  }

  auto deleted = db.execute(fmt::format("DELETE FROM {} WHERE id = ?1", table), id);
  if (!deleted) {
    // The row stays, and so do its files.
    log::warn(kTarget, "[Sync] suppression {}/{} non appliquée : {}", table, id, deleted.error());
    return Outcome::NotApplied;
  }
  for (auto& f : files) queue(ctx, std::move(f.path), f.within);
  return *deleted > 0 ? Outcome::Applied : Outcome::NotApplied;
}

Result<Outcome> apply_event(catalog::Database& db, const PulledRow& row, ApplyCtx& ctx) {
  if (row.origin_device_id == ctx.hardware_id) return Outcome::NotApplied;
  auto parsed = parse_json(row.payload_json);
  if (!parsed) {
    log::warn(kTarget, "[Sync] evenement illisible {} : {}", row.record_id, parsed.error());
    return Outcome::NotApplied;
  }
  if (!parsed->value.is_object()) {
    log::warn(kTarget, "[Sync] evenement illisible {} : {}", row.record_id, describe_json_value(parsed->value));
    return Outcome::NotApplied;
  }
  const Json& p = parsed->value;
  auto photo_id = text_member(p, "photo_id");
  auto created_at = text_member(p, "created_at");
  auto device = text_member(p, "device_id");
  auto kind = text_member(p, "kind");
  if (!photo_id || !created_at || !device || !kind) return Outcome::NotApplied;
  auto updated_at = text_member(p, "updated_at").value_or(*created_at);
  OSTREL_TRY(auto inserted,
             // Only an event already present is passed over: OR IGNORE would
             // also swallow a kind the table's check refuses.
             db.execute("INSERT INTO photo_edit_events (id, photo_id, created_at, device_id, kind, edit_type, "
                        "parameter_path, parameter_value, target_event_id, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO NOTHING",
                        row.record_id, *photo_id, *created_at, *device, *kind, text_member(p, "edit_type"),
                        text_member(p, "parameter_path"), text_member(p, "parameter_value"),
                        text_member(p, "target_event_id"), updated_at));
  if (inserted == 0) return Outcome::NotApplied;
  ctx.touched_photos.insert(*photo_id);
  if (note_exchanged(db, ctx, row, row.table_name, row.record_id))
    forget_change(db, ctx, row.table_name, row.record_id);
  return Outcome::Applied;
}

// Whether (table, id) was deleted on this workstation.
bool tombstoned(catalog::Database& db, ApplyCtx& ctx, const std::string& table, const std::string& id) {
  if (!ctx.tombstoned) {
    auto stmt = db.prepare("SELECT 1 FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2");
    if (!stmt) return false;
    ctx.tombstoned.emplace(std::move(*stmt));
  }
  auto& stmt = *ctx.tombstoned;
  stmt.reset();
  if (!stmt.bind_all(table, id)) return false;
  auto has = stmt.step();
  stmt.reset();
  return has && *has;
}

// The local row's date: none for no row; a row with none (NULL) answers an
// empty optional inside.
Result<std::optional<std::optional<std::string>>> local_date(catalog::Database& db, ApplyCtx& ctx,
                                                             const std::string& table, const std::string& id) {
  auto it = ctx.local_dates.find(table);
  if (it == ctx.local_dates.end()) {
    OSTREL_TRY(auto stmt, db.prepare(fmt::format("SELECT updated_at FROM {} WHERE id = ?1", table)));
    it = ctx.local_dates.emplace(table, std::move(stmt)).first;
  }
  auto& stmt = it->second;
  stmt.reset();
  OSTREL_CHECK(stmt.bind(1, id));
  OSTREL_TRY(bool has, stmt.step());
  std::optional<std::optional<std::string>> out;
  if (has) {
    auto date = stmt.row().get<std::optional<std::string>>(0);
    stmt.reset();
    if (!date) return fail(date.error());
    out = std::move(*date);
  }
  stmt.reset();
  return out;
}

// What the local row holds of the version a case package brought of it.
struct PackageCopy {
  std::optional<ExchangedVersion> version;  // the package's, none when no package brought one
  bool unchanged = false;                   // the row still holds it
};

PackageCopy package_copy(catalog::Database& db, ApplyCtx& ctx, const std::string& table, const std::string& id) {
  PackageCopy out;
  out.version = exchanges_of(db, ctx).find_package(table, id);
  if (!out.version) return out;
  auto held = held_projection(db, ctx, table, id);
  out.unchanged = held && *held && exchange_digest(table, **held) == out.version->digest;
  return out;
}

// Whether the local row holds what `incoming` brings of what travels.
bool holds_incoming(catalog::Database& db, ApplyCtx& ctx, const PulledRow& incoming) {
  auto held = held_projection(db, ctx, incoming.table_name, incoming.record_id);
  if (!held || !*held) return false;
  auto parsed = parse_json(incoming.payload_json);
  return parsed && parsed->value.is_object() &&
         exchange_digest(incoming.table_name, parsed->value) == exchange_digest(incoming.table_name, **held);
}

// The local row, kept against `incoming`, is pushed again dated after it:
// the server holds `incoming` (noted as the version exchanged), and the
// collection dates what differs from it one second later.
Status redate_after(catalog::Database& db, ApplyCtx& ctx, const PulledRow& incoming) {
  auto parsed = parse_json(incoming.payload_json);
  if (!parsed || !parsed->value.is_object()) return {};
  OSTREL_CHECK(exchanges_of(db, ctx).record(incoming.table_name, incoming.record_id,
                                            exchange_digest(incoming.table_name, parsed->value),
                                            incoming.row_updated_at));
  return catalog::note_changed(db, incoming.table_name, incoming.record_id);
}

Result<Outcome> apply_table_row(catalog::Database& db, const PulledRow& pulled, ApplyCtx& ctx) {
  const std::string& table = pulled.table_name;
  if (tombstoned(db, ctx, table, pulled.record_id)) return Outcome::NotApplied;
  const bool from_package = pulled.origin_device_id.starts_with(kPackageOrigin);
  // A date of another practice's clock is no later than this one's.
  PulledRow clamped;
  if (from_package && pulled.row_updated_at > ctx.now) {
    clamped = pulled;
    clamped.row_updated_at = ctx.now;
  }
  const PulledRow& row = clamped.table_name.empty() ? pulled : clamped;
  OSTREL_TRY(auto local, local_date(db, ctx, table, row.record_id));
  const bool has_local_row = local.has_value();
  const bool local_newer = has_local_row && *local && **local >= row.row_updated_at;
  const bool exchanged_before = has_local_row && exchanges_of(db, ctx).find(table, row.record_id).has_value();
  if (has_local_row && from_package) {
    // A package changes only what no one here changed since: a row a
    // package brought before, still as it came, for a later version of it
    // (by the clock of the practice that sent both), or a seed row.
    const PackageCopy copy = package_copy(db, ctx, table, row.record_id);
    const bool seed = *local == std::optional<std::string>(std::string(catalog::kSeedDate)) && !exchanged_before;
    const bool later_copy = copy.unchanged && pulled.row_updated_at > copy.version->updated_at;
    if (!later_copy && !(seed && !local_newer)) return Outcome::NotApplied;
  } else if (has_local_row) {
    const PackageCopy copy = package_copy(db, ctx, table, row.record_id);
    bool take = false;
    if (copy.version && !copy.unchanged && !exchanged_before) {
      // A colleague's copy of the package's version, while this workstation
      // changed the row since it opened the package, and before it exchanged
      // it: the edit made here stays, and goes to the server dated after
      // that copy.
      auto parsed = parse_json(row.payload_json);
      if (parsed && parsed->value.is_object() && exchange_digest(table, parsed->value) == copy.version->digest) {
        OSTREL_CHECK(redate_after(db, ctx, row));
        return Outcome::NotApplied;
      }
    } else if (copy.unchanged) {
      // The package's version as it came, never exchanged since, gives way
      // to the server's. Once the row was exchanged, holding the package's
      // version again is an edit made here since (a photo put in the trash
      // and taken out again), weighed by its date like any other.
      take = !exchanged_before;
    }
    // A local row at least as recent is kept, unless what it holds is still
    // the version it exchanged before this one: then only this workstation's
    // own columns moved its date.
    if (!take && local_newer && !in_step_before(db, ctx, row)) {
      if (table == "photos") merge_incoming_pvs_sent(db, row);
      // An edit made here in the very second of the server's version: the
      // server would take no push at that date, so the edit goes dated
      // after the version the server holds. Likewise an edit made since
      // this workstation's own push that comes back (an edit back to the
      // version exchanged before it would look in step). A push coming back
      // that holds what the row holds needs nothing.
      if ((**local == row.row_updated_at || row.origin_device_id == ctx.hardware_id) && !holds_incoming(db, ctx, row))
        OSTREL_CHECK(redate_after(db, ctx, row));
      return Outcome::NotApplied;
    }
  }
  auto parsed = parse_json(row.payload_json);
  if (!parsed) return fail(fmt::format("charge utile illisible : {}", parsed.error()));
  if (!parsed->value.is_object())
    return fail(fmt::format("charge utile illisible : {}", invalid_type(parsed->value, "an object")));
  Json payload = std::move(parsed->value);
  if (!clamped.table_name.empty())
    if (auto it = payload.find("updated_at"); it != payload.end() && it->is_string() && it->get<std::string>() > ctx.now)
      *it = ctx.now;

  // What never travels never comes in either: the local-only columns (media
  // paths, caches, the edit cursor) keep this workstation's values.
  for (auto column : local_only_columns(table)) payload.erase(std::string(column));

  Json kept_own = Json::object();
  if (table == "photos" && has_local_row) {
    // The original's size and content hash known here stay when the row
    // comes without them: no one can read them again but from the original,
    // and they go to the server with the row's next push.
    constexpr std::pair<std::string_view, std::string_view> kOwnValues[] = {
        {"raw_content_hash", "COALESCE(raw_content_hash, '') <> ''"}, {"byte_size", "COALESCE(byte_size, 0) > 0"}};
    for (auto [column, known_here] : kOwnValues) {
      auto it = payload.find(column);
      if (it == payload.end() || !(it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                                   (it->is_number_integer() && it->get<std::int64_t>() == 0)))
        continue;
      auto known = db.query_optional<std::int64_t>(fmt::format("SELECT {} FROM photos WHERE id = ?1", known_here),
                                                   row.record_id);
      if (!known || !*known || **known == 0) continue;
      kept_own[std::string(column)] = *it;
      payload.erase(it);
    }
    auto has_proxy = db.query_optional<std::int64_t>("SELECT COALESCE(proxy_path, '') != '' FROM photos WHERE id = ?1",
                                                     row.record_id);
    if (has_proxy && *has_proxy && **has_proxy != 0) {
      payload.erase("width");
      payload.erase("height");
    }
  }

  OSTREL_TRY(const std::set<std::string>* known, local_columns(db, ctx, table));
  for (auto it = payload.begin(); it != payload.end();) {
    if (known->contains(it.key())) {
      ++it;
      continue;
    }
    if (ctx.warned.emplace(table, it.key()).second)
      log::info(kTarget,
                "[Sync] {}.{} : colonne inconnue de ce poste (émetteur plus récent), ignorée — mettre le poste à jour",
                table, it.key());
    it = payload.erase(it);
  }
  if (!payload.contains("id")) return fail("ligne sans identifiant");
  if (table == "export_recipes" || table == "export_templates") {
    if (auto it = payload.find("is_builtin"); it != payload.end()) {
      bool builtin = (it->is_number_integer() && it->get<std::int64_t>() != 0) ||
                     (it->is_number_unsigned() && it->get<std::uint64_t>() != 0 &&
                      it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
      if (builtin) return Outcome::NotApplied;
    }
  }

  std::string names, places, assignments;
  int index = 0;
  for (const auto& [key, value] : payload.items()) {
    (void)value;
    ++index;
    if (!names.empty()) {
      names += ", ";
      places += ", ";
    }
    names += key;
    places += fmt::format("?{}", index);
    if (key != "id") {
      if (!assignments.empty()) assignments += ", ";
      assignments += fmt::format("{} = excluded.{}", key, key);
    }
  }
  // Rows of a table mostly come with the same columns: their statement
  // (and the triggers compiled into it) is prepared once per call.
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})\n         ON CONFLICT(id) DO UPDATE SET {}", table,
                                      names, places, assignments);
  auto cached = ctx.upserts.find(sql);
  if (cached == ctx.upserts.end()) {
    OSTREL_TRY(auto prepared, db.prepare(sql));
    cached = ctx.upserts.emplace(sql, std::move(prepared)).first;
  }
  catalog::Statement& stmt = cached->second;
  stmt.reset();
  index = 0;
  for (const auto& [key, value] : payload.items()) {
    (void)key;
    OSTREL_CHECK(bind_json(stmt, ++index, value));
  }
  auto upserted = stmt.execute();
  stmt.reset();
  if (!upserted) return fail(upserted.error());
  // A row that came with the local row's very date left that date as it
  // was, which the stamp trigger takes for an edit made here: it keeps the
  // date it came with.
  if (has_local_row && *local == std::optional<std::string>(row.row_updated_at))
    OSTREL_CHECK(db.execute(fmt::format("UPDATE {} SET updated_at = ?1 WHERE id = ?2", table), row.row_updated_at,
                            row.record_id));
  // Held as the server holds it: nothing to push. A value kept here that the
  // row came without goes to the server with the row's next push (noted
  // here: the merge may have changed nothing else of what travels). A
  // package's version is noted with the date it came with, of the clock of
  // the practice that sent it.
  if (note_exchanged(db, ctx, pulled, table, row.record_id, kept_own)) {
    if (kept_own.empty()) forget_change(db, ctx, table, row.record_id);
    else OSTREL_CHECK(catalog::note_changed(db, table, row.record_id));
  }
  return Outcome::Applied;
}

Result<Outcome> apply_one(catalog::Database& db, const PulledRow& row, ApplyCtx& ctx) {
  if (row.table_name == kTombstones) return apply_tombstone(db, row, ctx);
  if (row.table_name == "photo_edit_events") return apply_event(db, row, ctx);
  if (!is_replicated_table(row.table_name)) return Outcome::NotApplied;
  return apply_table_row(db, row, ctx);
}

void sort_rows(std::vector<PulledRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const PulledRow& a, const PulledRow& b) {
    int ra = apply_rank(a.table_name), rb = apply_rank(b.table_name);
    if (ra != rb) return ra < rb;
    return a.server_seq < b.server_seq;
  });
}

Status park(catalog::Database& db, const PulledRow& row, const std::string& error) {
  OSTREL_CHECK(db.execute(
      "INSERT INTO sync_pending_rows (table_name, record_id, server_seq, row_updated_at, payload_json, "
      "origin_device_id, last_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(table_name, record_id) DO UPDATE SET "
      "server_seq = CASE WHEN excluded.row_updated_at >= row_updated_at THEN excluded.server_seq ELSE server_seq END, "
      "payload_json = CASE WHEN excluded.row_updated_at >= row_updated_at THEN excluded.payload_json ELSE payload_json END, "
      "origin_device_id = CASE WHEN excluded.row_updated_at >= row_updated_at THEN excluded.origin_device_id "
      "ELSE origin_device_id END, "
      "row_updated_at = MAX(row_updated_at, excluded.row_updated_at), "
      "attempts = attempts + 1, last_error = excluded.last_error",
      row.table_name, row.record_id, row.server_seq, row.row_updated_at, row.payload_json, row.origin_device_id,
      error));
  return {};
}

Result<std::vector<PulledRow>> load_pending(catalog::Database& db) {
  std::vector<PulledRow> rows;
  OSTREL_CHECK(db.query_each(
      "SELECT server_seq, table_name, record_id, row_updated_at, payload_json, origin_device_id FROM sync_pending_rows",
      [&](const catalog::Row& r) -> Status {
        PulledRow p;
        OSTREL_TRY(p.server_seq, r.get<std::int64_t>(0));
        OSTREL_TRY(p.table_name, r.get<std::string>(1));
        OSTREL_TRY(p.record_id, r.get<std::string>(2));
        OSTREL_TRY(p.row_updated_at, r.get<std::string>(3));
        OSTREL_TRY(p.payload_json, r.get<std::string>(4));
        OSTREL_TRY(p.origin_device_id, r.get<std::string>(5));
        rows.push_back(std::move(p));
        return {};
      }));
  sort_rows(rows);
  return rows;
}

struct PassResult {
  std::uint64_t resolved = 0;
  std::uint64_t remaining = 0;
};

Result<PassResult> retry_parked(catalog::Database& db, ApplyCtx& ctx) {
  PassResult out;
  for (;;) {
    OSTREL_TRY(auto parked, load_pending(db));
    if (parked.empty()) {
      out.remaining = 0;
      return out;
    }
    bool progress = false;
    std::uint64_t failures = 0;
    for (const auto& row : parked) {
      auto outcome = apply_one(db, row, ctx);
      if (outcome) {
        auto removed = db.execute("DELETE FROM sync_pending_rows WHERE table_name = ?1 AND record_id = ?2",
                                  row.table_name, row.record_id);
        log::info(kTarget, "[Sync] ligne {}/{} rattrapée", row.table_name, row.record_id);
        ++out.resolved;
        // A parked row that could not be removed is not progress: the
        // passes must end.
        if (removed && *removed > 0) progress = true;
      } else {
        (void)db.execute(
            "UPDATE sync_pending_rows SET attempts = attempts + 1, last_error = ?3 WHERE table_name = ?1 AND record_id = ?2",
            row.table_name, row.record_id, outcome.error());
        ++failures;
      }
    }
    if (!progress) {
      out.remaining = failures;
      return out;
    }
  }
}

void report_pending(catalog::Database& db, std::uint64_t n) {
  auto& memory = pending_log();
  std::lock_guard lock(memory.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (n == 0) {
    if (memory.last) log::info(kTarget, "[Sync] plus aucune ligne en attente");
    memory.last.reset();
    return;
  }
  if (!memory.last || memory.last->first != n) {
    log::warn(kTarget, "[Sync] {} ligne(s) en attente", n);
    for (const auto& line : describe_pending(db)) log::warn(kTarget, "[Sync]   {}", line);
    memory.last = {n, now};
    return;
  }
  if (now - memory.last->second >= std::chrono::seconds(3600)) {
    log::info(kTarget, "[Sync] rappel : {} ligne(s) toujours en attente", n);
    for (const auto& line : describe_pending(db)) log::info(kTarget, "[Sync]   {}", line);
    memory.last = {n, now};
  }
}

void merge_duplicate_labels(catalog::Database& db) {
  auto run = [&]() -> Result<std::int64_t> {
    std::vector<std::string> texts;
    OSTREL_CHECK(db.query_each(
        "SELECT label_text FROM custom_labels WHERE deleted_at IS NULL GROUP BY label_text HAVING COUNT(*) > 1",
        [&](const catalog::Row& r) -> Status {
          OSTREL_TRY(auto t, r.get<std::string>(0));
          texts.push_back(std::move(t));
          return {};
        }));
    std::int64_t merged = 0;
    for (const auto& text : texts) {
      OSTREL_TRY(auto kept, db.query_value<std::string>(
                                "SELECT MIN(id) FROM custom_labels WHERE deleted_at IS NULL AND label_text = ?1", text));
      OSTREL_CHECK(db.execute("UPDATE photos SET label_id = ?1 WHERE label_id IN (SELECT id FROM custom_labels WHERE "
                              "deleted_at IS NULL AND label_text = ?2 AND id <> ?1)",
                              kept, text));
      OSTREL_TRY(auto n, db.execute("UPDATE custom_labels SET deleted_at = datetime('now') WHERE deleted_at IS NULL AND "
                                    "label_text = ?2 AND id <> ?1",
                                    kept, text));
      merged += n;
    }
    return merged;
  };
  auto merged = run();
  if (!merged) log::warn(kTarget, "[Sync] fusion des libellés en double : {}", merged.error());
  else if (*merged != 0) log::info(kTarget, "[Sync] {} libellé(s) en double rattaché(s) au libellé conservé", *merged);
}

void merge_duplicate_specialities(catalog::Database& db) {
  auto run = [&]() -> Result<std::int64_t> {
    struct Member {
      std::string id;
      bool archived;
    };
    std::map<std::string, std::vector<Member>> groups;
    OSTREL_CHECK(db.query_each(
        "SELECT id, label, is_archived FROM specialities WHERE deleted_at IS NULL ORDER BY id",
        [&](const catalog::Row& r) -> Status {
          OSTREL_TRY(auto id, r.get<std::string>(0));
          OSTREL_TRY(auto label, r.get<std::string>(1));
          OSTREL_TRY(auto archived, r.get<bool>(2));
          groups[catalog::fold_name(label)].push_back({std::move(id), archived});
          return {};
        }));
    std::int64_t merged = 0;
    for (const auto& [key, members] : groups) {
      if (members.size() < 2) continue;
      const std::string& kept = members.front().id;
      bool any_active = false;
      for (const auto& m : members) any_active = any_active || !m.archived;
      for (std::size_t i = 1; i < members.size(); ++i) {
        const std::string& dup = members[i].id;
        OSTREL_CHECK(db.execute("UPDATE sessions SET specialty_id = ?1 WHERE specialty_id = ?2", kept, dup));
        OSTREL_CHECK(db.execute("UPDATE shooting_scenarios SET specialty_id = ?1 WHERE specialty_id = ?2", kept, dup));
        OSTREL_CHECK(db.execute("UPDATE patients SET last_specialty_id = ?1 WHERE last_specialty_id = ?2", kept, dup));
        OSTREL_CHECK(db.execute("UPDATE clinical_cases SET specialty_id = ?1 WHERE specialty_id = ?2", kept, dup));
        OSTREL_TRY(auto n, db.execute("UPDATE specialities SET deleted_at = datetime('now') WHERE id = ?1", dup));
        merged += n;
      }
      if (any_active)
        OSTREL_CHECK(db.execute("UPDATE specialities SET is_archived = 0 WHERE id = ?1 AND is_archived <> 0", kept));
    }
    return merged;
  };
  auto merged = run();
  if (!merged) log::warn(kTarget, "[Sync] fusion des spécialités en double : {}", merged.error());
  else if (*merged != 0)
    log::info(kTarget, "[Sync] {} spécialité(s) en double rattachée(s) à la spécialité conservée", *merged);
}

void remove_queued(const std::vector<Removal>& removals) {
  for (const auto& r : removals) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(r.path, ec))) continue;
    if (!inside(r.path, r.within)) {
      log::warn(kTarget, "[Sync] média non supprimé ({}) : hors du dossier du catalogue", r.path.string());
      continue;
    }
    if (fs::is_directory(fs::symlink_status(r.path, ec))) fs::remove_all(r.path, ec);
    else fs::remove(r.path, ec);
    if (ec && fs::exists(fs::symlink_status(r.path)))
      log::warn(kTarget, "[Sync] média non supprimé ({}) : {}", r.path.string(), ec.message());
  }
}

constexpr std::string_view kCreatePending =
    "CREATE TABLE IF NOT EXISTS sync_pending_rows ("
    "table_name TEXT NOT NULL, record_id TEXT NOT NULL, server_seq INTEGER NOT NULL, "
    "row_updated_at TEXT NOT NULL, payload_json TEXT NOT NULL, origin_device_id TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 1, first_seen_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "last_error TEXT, PRIMARY KEY (table_name, record_id))";

}  // namespace

int apply_rank(std::string_view table) {
  if (table == kTombstones) return 0;
  if (table == "specialities" || table == "classes") return 1;
  if (table == "custom_labels") return 2;
  if (table == "shooting_scenarios") return 3;
  if (table == "shooting_scenario_steps") return 4;
  if (table == "export_templates") return 5;
  if (table == "lab_contacts") return 6;
  if (table == "export_recipes") return 7;
  if (table == "smtp_configs" || table == "export_settings" || table == "cabinet_settings") return 8;
  if (table == "patients") return 9;
  if (table == "sessions") return 10;
  if (table == "photos") return 11;
  if (table == "clinical_cases" || table == "photo_edit_events") return 12;
  return 13;
}

std::vector<std::string> describe_pending(catalog::Database& db) {
  struct Parked {
    std::string table, id, first_seen, error, payload;
    std::int64_t attempts;
  };
  std::vector<Parked> parked;
  auto read = db.query_each(
      "SELECT table_name, record_id, attempts, first_seen_at, last_error, payload_json FROM sync_pending_rows "
      "ORDER BY first_seen_at, table_name, record_id LIMIT 20",
      [&](const catalog::Row& r) -> Status {
        Parked p;
        OSTREL_TRY(p.table, r.get<std::string>(0));
        OSTREL_TRY(p.id, r.get<std::string>(1));
        OSTREL_TRY(p.attempts, r.get<std::int64_t>(2));
        OSTREL_TRY(p.first_seen, r.get<std::string>(3));
        OSTREL_TRY(auto e, r.get<std::optional<std::string>>(4));
        p.error = e.value_or("");
        OSTREL_TRY(p.payload, r.get<std::string>(5));
        parked.push_back(std::move(p));
        return {};
      });
  if (!read) return {};
  std::vector<std::string> lines;
  for (const auto& p : parked) {
    Json payload = Json::object();
    if (auto parsed = parse_json(p.payload); parsed && parsed->value.is_object()) payload = std::move(parsed->value);
    std::vector<std::string> missing;
    for (const auto& dep : kDependencies) {
      if (dep.child != p.table) continue;
      auto value = text_member(payload, dep.column);
      if (!value) continue;
      auto first = value->find_first_not_of(" \t\r\n");
      if (first == std::string::npos) continue;
      const std::string& parent_id = *value;
      auto present = db.query_optional<std::int64_t>(fmt::format("SELECT 1 FROM {} WHERE id = ?1", dep.parent), parent_id);
      if (present && *present) continue;
      auto tomb = db.query_optional<std::int64_t>(
          "SELECT 1 FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2", dep.parent, parent_id);
      if (tomb && *tomb) missing.push_back(fmt::format("{}/{} supprimé sur ce poste (ne passera jamais)", dep.parent, parent_id));
      else missing.push_back(fmt::format("{}/{} absent", dep.parent, parent_id));
    }
    std::string parents = "aucun parent manquant";
    if (!missing.empty()) {
      parents = "parent ";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) parents += ", ";
        parents += missing[i];
      }
    }
    lines.push_back(fmt::format("{}/{} : {} ; {} essai(s) depuis {} ; erreur : {}", p.table, p.id, parents, p.attempts,
                                p.first_seen, p.error));
  }
  return lines;
}

Result<ApplyReport> apply_rows(CatalogState& state, std::span<const PulledRow> incoming, std::uint32_t proxy_long_edge,
                               const ApplyOptions& options) {
  return apply_rows(state, incoming, proxy_long_edge, options, {});
}

Result<ApplyReport> apply_rows(CatalogState& state, std::span<const PulledRow> incoming, std::uint32_t proxy_long_edge,
                               const ApplyOptions& options,
                               const std::function<Status(catalog::Database&)>& before_commit) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  OSTREL_CHECK(db.execute_batch(kCreatePending));
  OSTREL_CHECK(ensure_exchanged_table(db));
  // The write lock first: the merge reads before it writes.
  OSTREL_CHECK(db.execute_batch("BEGIN IMMEDIATE"));

  ApplyCtx ctx;
  ctx.now = format_catalog_datetime(ostrel::now_utc());
  ctx.root = open->config().root_path;
  ctx.media = open->config().media_path;
  if (options.hardware_id) {
    ctx.hardware_id = *options.hardware_id;
  } else if (auto hw = network::get_hardware_id()) {
    ctx.hardware_id = *hw;
  }

  std::vector<PulledRow> rows(incoming.begin(), incoming.end());
  sort_rows(rows);
  ApplyReport report;
  std::uint64_t refused = 0;
  for (const auto& row : rows) {
    auto outcome = apply_one(db, row, ctx);
    if (outcome) {
      if (*outcome == Outcome::Applied) ++report.applied;
      else ++report.kept_local;
      continue;
    }
    log::warn(kTarget, "[Sync] ligne {}/{} en attente (refusée : {})", row.table_name, row.record_id, outcome.error());
    ++refused;
    if (auto parked = park(db, row, outcome.error()); !parked)
      log::error(kTarget, "[Sync] ligne {}/{} refusée ET impossible à garder en attente : {}", row.table_name,
                 row.record_id, parked.error());
  }

  auto passes = retry_parked(db, ctx);
  if (!passes) {
    if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
    return fail(passes.error());
  }
  report_pending(db, passes->remaining);
  if (refused != 0 || passes->resolved != 0)
    log::info(kTarget, "[Sync] lignes différées : {} mise(s) en attente, {} rattrapée(s), {} restante(s)", refused,
              passes->resolved, passes->remaining);

  merge_duplicate_labels(db);
  merge_duplicate_specialities(db);

  if (before_commit) {
    if (auto placed = before_commit(db); !placed) {
      if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
      return fail(placed.error());
    }
  }
  auto committed = db.execute_batch("COMMIT");
  if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  if (!committed) return fail(committed.error());

  for (const auto& photo_id : ctx.touched_photos) {
    auto frame = local_display_frame(db, photo_id, ctx.root, proxy_long_edge);
    auto changed = materialize_photo(db, photo_id, frame);
    if (!changed) log::warn(kTarget, "[Sync] rematérialisation {} : {}", photo_id, changed.error());
    else if (*changed) report.edited_photo_ids.push_back(photo_id);
  }
  remove_queued(ctx.removals);

  report.applied += passes->resolved;
  report.pending = passes->remaining;
  return report;
}

}  // namespace ostrel::sync
