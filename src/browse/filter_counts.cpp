// The filter statistics' photo counts, kept between calls.
//
// The live photos (hundreds of thousands) are counted once and kept per
// session id: photos, photos with an id, and per pick status, colour,
// rating, label id and hashtag. Which sessions count (live, not a board, of
// a live and, if asked, non-demo patient), with their specialty and
// classes, is kept too, read again once a session or patient changed. A
// call adds up the kept counts of its qualifying sessions.
//
// The counts stay those of the rows:
// - writes through this connection: TEMP triggers on photos and
//   photo_hashtags (made on this connection only; the catalog file is not
//   changed) name, through a function of this connection, the sessions a
//   photo leaves or enters, the ids rows take and the photos whose
//   hashtags change; the next call finds the sessions of those photos as
//   last counted and counts the named sessions again from their rows.
//   Those on sessions and patients (the columns the statistics read) drop
//   the kept qualifying sessions. A session named needlessly (nothing
//   counted changed, the write was rolled back) costs a recount, never a
//   wrong count. A row that REPLACE removes fires no delete trigger: the
//   row that took its id names it, and its session is the one it was last
//   counted in (or one a write since named).
// - writes through any other connection (another program, a tool): PRAGMA
//   data_version moves, and everything is counted again.
// - triggers gone (their table dropped or renamed): made again, and
//   everything counted again.
// - more sessions or photos named than a recount is worth: everything
//   counted again.
// The counts belong to the connection: the function registered on it holds
// them, and SQLite frees them when the connection closes.
#include "browse/filter_counts.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "browse/gallery.h"

namespace ostrel::browse {

namespace filter_walk {

namespace {

// What a session's photos hold, by kind: a value's number among the kept
// values of its kind, in the low bits of a key.
enum Kind : std::uint32_t { kPick, kColor, kRating, kLabel, kHashtag, kPickNull, kColorNull, kRatingNull, kKinds };
constexpr std::uint32_t kKindShift = 28;
constexpr std::uint32_t kIndexMask = (1u << kKindShift) - 1;
constexpr std::size_t kValueKinds = kHashtag + 1;

std::uint32_t key_of(Kind kind, std::uint32_t index) { return static_cast<std::uint32_t>(kind) << kKindShift | index; }

struct KeptSession {
  std::int64_t photos = 0;
  std::int64_t photos_with_id = 0;
  // A flag the walk refuses (a pick status that is not text…): the walk's
  // error names the first such photo in id order, which is not kept.
  bool odd = false;
  std::vector<std::pair<std::uint32_t, std::int64_t>> counts;  // key, photos

  void add(std::uint32_t key, std::int64_t photos = 1) {
    for (auto& [k, n] : counts)
      if (k == key) {
        n += photos;
        return;
      }
    counts.emplace_back(key, photos);
  }
};

// A photo id as the kept counts know it: the letter of its type, then its
// bytes; false for a type a photo id cannot hold as a key (NULL).
bool photo_key(int sqlite_type, std::string_view bytes, std::string& out) {
  if (sqlite_type != SQLITE_TEXT && sqlite_type != SQLITE_BLOB) return false;
  out.assign(1, sqlite_type == SQLITE_TEXT ? 'T' : 'B');
  out.append(bytes);
  return true;
}

// More sessions named than this since the last call: counting everything
// again is as quick as recounting them one by one. Named photos only cost a
// look-up each (an import of thousands of photos names them all): more
// of them than this, and everything is counted again.
constexpr std::size_t kMaxNamed = 2000;
constexpr std::size_t kMaxNamedPhotos = 100000;

}  // namespace

struct Kept {
  std::uint64_t connection = 0;
  bool counted = false;
  std::int64_t data_version = -1;
  // Sessions named by the triggers since the last call, and photo ids
  // (their type's letter first) that a row took or whose hashtags changed.
  std::unordered_set<std::string> named;
  std::unordered_set<std::string> named_photos;
  bool too_many_named = false;
  IdTable session_ids;
  std::vector<KeptSession> sessions;  // by number in session_ids
  // The session each counted photo was in when it was last counted (by
  // number in photo_ids: its id, its type's letter first).
  IdTable photo_ids;
  std::vector<std::uint32_t> photo_session;
  std::array<IdTable, kValueKinds> values;  // texts; ratings as their 8 bytes
  // The qualifying sessions last read, demo patients left in [0] or out [1].
  std::array<std::optional<Qualifying>, 2> qualifying;

  bool room_to_name() {
    if (!counted || too_many_named) return false;
    if (named.size() < kMaxNamed && named_photos.size() < kMaxNamedPhotos) return true;
    too_many_named = true;
    named.clear();
    named_photos.clear();
    return false;
  }
  void name(std::string_view session) {
    if (room_to_name()) named.emplace(session);
  }
  void name_photo(std::string_view key) {
    if (room_to_name()) named_photos.emplace(key);
  }

  void counted_in(std::string_view photo_key, std::uint32_t session) {
    const auto [p, added] = photo_ids.insert(photo_key);
    if (added) photo_session.push_back(session);
    else photo_session[p] = session;
  }

  // Adds the counts of another part of the catalog's photos (a slice of
  // the id order), renumbering its sessions and values.
  void absorb(const Kept& part) {
    std::array<std::vector<std::uint32_t>, kValueKinds> value;
    for (std::size_t k = 0; k < kValueKinds; ++k)
      for (std::uint32_t i = 0; i < part.values[k].size(); ++i)
        value[k].push_back(values[k].insert(part.values[k].key(i)).first);
    std::vector<std::uint32_t> session(part.sessions.size());
    for (std::uint32_t n = 0; n < part.sessions.size(); ++n) {
      const std::string_view id = part.session_ids.key(n);
      session[n] = session_number(id, IdTable::hash(id));
      const KeptSession& from = part.sessions[n];
      KeptSession& to = sessions[session[n]];
      to.photos += from.photos;
      to.photos_with_id += from.photos_with_id;
      to.odd = to.odd || from.odd;
      for (const auto& [key, count] : from.counts) {
        const auto kind = key >> kKindShift;
        const std::uint32_t ours =
            kind < kValueKinds ? key_of(static_cast<Kind>(kind), value[kind][key & kIndexMask]) : key;
        to.add(ours, count);
      }
    }
    for (std::uint32_t p = 0; p < part.photo_ids.size(); ++p)
      counted_in(part.photo_ids.key(p), session[part.photo_session[p]]);
  }

  std::uint32_t session_number(std::string_view id, std::uint64_t hash) {
    const auto [n, added] = session_ids.insert(id, hash);
    if (added) sessions.emplace_back().counts.reserve(16);
    return n;
  }

  void forget() {
    counted = false;
    named.clear();
    named_photos.clear();
    too_many_named = false;
    session_ids = {};
    sessions.clear();
    photo_ids = {};
    photo_session.clear();
    values = {};
    qualifying = {};
  }
};

namespace {

// Counts a walk into the kept sessions: every text session (the whole
// catalog), or the one session `only` (its recount).
struct KeptCounter {
  Kept& kept;
  std::optional<std::uint32_t> only;
  std::string key;  // the photo's key, reused from photo to photo

  void prefetch(PhotoRow& row) const {
    row.session_hash = IdTable::hash(row.session);
    if (!only) kept.session_ids.prefetch(row.session_hash);
  }

  std::uint32_t value(Kind kind, std::string_view bytes) { return key_of(kind, kept.values[kind].insert(bytes).first); }

  bool photo(const PhotoRow& row, std::uint32_t& n) {
    n = only ? *only : kept.session_number(row.session, row.session_hash);
    KeptSession& s = kept.sessions[n];
    ++s.photos;
    if (row.id_type != ColumnType::Null) ++s.photos_with_id;
    if (row.pick_type == ColumnType::Null) s.add(key_of(kPickNull, 0));
    else if (row.pick_type == ColumnType::Text) s.add(value(kPick, row.pick));
    else s.odd = true;
    if (row.color_type == ColumnType::Null) s.add(key_of(kColorNull, 0));
    else if (row.color_type == ColumnType::Text) s.add(value(kColor, row.color));
    else s.odd = true;
    if (row.rating_type == ColumnType::Null) {
      s.add(key_of(kRatingNull, 0));
    } else if (row.rating_type == ColumnType::Integer && row.rating >= INT32_MIN && row.rating <= INT32_MAX) {
      char bytes[sizeof row.rating];
      std::memcpy(bytes, &row.rating, sizeof bytes);
      s.add(value(kRating, std::string_view(bytes, sizeof bytes)));
    } else {
      s.odd = true;  // not an integer, or one the answer cannot hold (its error names it)
    }
    if (row.label_type == ColumnType::Text) s.add(value(kLabel, row.label));
    else if (row.label_type != ColumnType::Null) s.odd = true;
    const int id_type = row.id_type == ColumnType::Text ? SQLITE_TEXT
                        : row.id_type == ColumnType::Blob ? SQLITE_BLOB
                                                           : SQLITE_NULL;
    if (photo_key(id_type, row.id, key)) kept.counted_in(key, n);
    return true;
  }

  void hashtag(std::uint32_t n, ColumnType type, std::string_view bytes) {
    if (type == ColumnType::Text) kept.sessions[n].add(value(kHashtag, bytes));
    else kept.sessions[n].odd = true;
  }
};

constexpr std::string_view kTouch = "ostrel_filter_counts_touch";
constexpr std::string_view kSessionsChanged = "ostrel_filter_counts_sessions_changed";

// The triggers: name, then what follows "CREATE TEMP TRIGGER <name>". On
// photos and photo_hashtags they name the sessions a photo leaves or
// enters and the ids a row takes (a row that REPLACE removes fires no
// delete trigger: its session is found through its id among the photos
// last counted), and the photos whose hashtags change. They read no table:
// a statement that writes photos compiles them, and the sync prepares one
// per row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTriggers = {{
    {"filter_counts_photo_insert",
     "AFTER INSERT ON main.photos BEGIN SELECT ostrel_filter_counts_touch(NEW.id, NEW.session_id); END"},
    {"filter_counts_photo_update",
     "AFTER UPDATE OF id, session_id, deleted_at, pick_status, color_label, rating, label_id ON main.photos "
     "BEGIN SELECT ostrel_filter_counts_touch(CASE WHEN NEW.id IS NOT OLD.id THEN NEW.id END, OLD.session_id, "
     "NEW.session_id); END"},
    {"filter_counts_photo_delete",
     "AFTER DELETE ON main.photos BEGIN SELECT ostrel_filter_counts_touch(NULL, OLD.session_id); END"},
    {"filter_counts_tag_insert",
     "AFTER INSERT ON main.photo_hashtags BEGIN SELECT ostrel_filter_counts_touch(NEW.photo_id); END"},
    {"filter_counts_tag_update",
     "AFTER UPDATE OF photo_id, hashtag_id ON main.photo_hashtags "
     "BEGIN SELECT ostrel_filter_counts_touch(OLD.photo_id), ostrel_filter_counts_touch(NEW.photo_id); END"},
    {"filter_counts_tag_delete",
     "AFTER DELETE ON main.photo_hashtags BEGIN SELECT ostrel_filter_counts_touch(OLD.photo_id); END"},
    // What makes a session qualify, and what the statistics read of it.
    {"filter_counts_session_insert",
     "AFTER INSERT ON main.sessions BEGIN SELECT ostrel_filter_counts_sessions_changed(); END"},
    {"filter_counts_session_update",
     "AFTER UPDATE OF id, patient_id, title, specialty_id, class_ids, deleted_at ON main.sessions "
     "BEGIN SELECT ostrel_filter_counts_sessions_changed(); END"},
    {"filter_counts_session_delete",
     "AFTER DELETE ON main.sessions BEGIN SELECT ostrel_filter_counts_sessions_changed(); END"},
    {"filter_counts_patient_insert",
     "AFTER INSERT ON main.patients BEGIN SELECT ostrel_filter_counts_sessions_changed(); END"},
    {"filter_counts_patient_update",
     "AFTER UPDATE OF id, deleted_at, is_demo ON main.patients "
     "BEGIN SELECT ostrel_filter_counts_sessions_changed(); END"},
    {"filter_counts_patient_delete",
     "AFTER DELETE ON main.patients BEGIN SELECT ostrel_filter_counts_sessions_changed(); END"},
}};

std::string drop_triggers_sql() {
  std::string sql;
  for (const auto& trigger : kTriggers) sql += "DROP TRIGGER IF EXISTS temp." + std::string(trigger.first) + ";\n";
  return sql;
}

// Each trigger dropped first: one that followed its table into another name
// would keep its own from being made again.
std::string make_triggers_sql() {
  std::string sql = drop_triggers_sql();
  for (const auto& [name, body] : kTriggers)
    sql += "CREATE TEMP TRIGGER " + std::string(name) + " " + std::string(body) + ";\n";
  return sql;
}

constexpr std::string_view kTriggersInPlace =
    "SELECT COUNT(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name LIKE 'filter\\_counts\\_%' ESCAPE '\\' "
    "AND tbl_name IN ('photos', 'photo_hashtags', 'sessions', 'patients')";

// touch(photo id, sessions…): a photo id (NULL: none), then sessions.
void touch(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* kept = static_cast<Kept*>(sqlite3_user_data(ctx));
  thread_local std::string key;
  for (int i = 0; i < argc; ++i) {
    const int type = sqlite3_value_type(argv[i]);
    // A photo's session only ever matches a text id.
    if (i > 0 && type != SQLITE_TEXT) continue;
    const void* blob = sqlite3_value_blob(argv[i]);
    const int bytes = sqlite3_value_bytes(argv[i]);
    const std::string_view value(static_cast<const char*>(blob), blob ? static_cast<std::size_t>(bytes) : 0);
    if (i > 0) kept->name(value);
    else if (photo_key(type, value, key)) kept->name_photo(key);
  }
}

// A session or patient changed: the qualifying sessions are read again.
void sessions_changed(sqlite3_context* ctx, int, sqlite3_value**) {
  static_cast<Kept*>(sqlite3_user_data(ctx))->qualifying = {};
}

// The kept counts of each open connection, by its serial number.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Kept*> by_connection;
};
// Never destroyed: a connection may close after the program's statics are.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void release(void* p) {
  auto* kept = static_cast<Kept*>(p);
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().by_connection.find(kept->connection);
    if (it != registry().by_connection.end() && it->second == kept) registry().by_connection.erase(it);
  }
  delete kept;
}

Kept* find_kept(const Database& db) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().by_connection.find(db.serial());
  return it == registry().by_connection.end() ? nullptr : it->second;
}

Result<Kept*> kept_for(Database& db) {
  if (Kept* kept = find_kept(db)) return kept;
  auto* kept = new Kept;
  kept->connection = db.serial();
  // SQLite owns it from here: released when the connection closes, or now
  // if the function cannot be registered. Direct use only: no view or
  // trigger of a catalog file may call it.
  const int rc = sqlite3_create_function_v2(db.handle(), kTouch.data(), -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, kept,
                                            &touch, nullptr, nullptr, &release);
  if (rc != SQLITE_OK) return fail(db.last_error());
  // The second function does not own them (the first one frees them).
  if (sqlite3_create_function_v2(db.handle(), kSessionsChanged.data(), 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, kept,
                                 &sessions_changed, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string error = db.last_error();
    // Unregistering the first function frees the counts.
    sqlite3_create_function_v2(db.handle(), kTouch.data(), -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    return fail(error);
  }
  std::lock_guard lock(registry().mutex);
  registry().by_connection[kept->connection] = kept;
  return kept;
}

std::atomic<std::size_t> forced_count_slices{0};

// Counts every live photo of the catalog again: over a large catalog in
// slices of the id order side by side, as the walk does, their counts
// added in.
Status count_all(Database& db, Kept& kept) {
  kept.forget();
  OSTREL_TRY(auto bounds, slice_plan(db, forced_count_slices.load()));
  if (!bounds.empty()) {
    std::vector<Kept> parts(bounds.size() + 1);
    const bool walked = walk_in_slices(db, parts, [&](Database& conn, std::size_t j, Kept& part) {
      KeptCounter counter{part, std::nullopt, {}};
      return walk_slice(conn, bounds, j, counter);
    });
    if (walked) {
      const std::uint64_t connection = kept.connection;
      kept = std::move(parts[0]);
      kept.connection = connection;
      for (std::size_t j = 1; j < parts.size(); ++j) kept.absorb(parts[j]);
      kept.counted = true;
      return {};
    }
    kept.forget();  // a slice could not be read: one piece
  }
  OSTREL_TRY(auto photos, db.prepare(std::string(kPhotoColumns) + " ORDER BY p.id"));
  OSTREL_TRY(auto tags, db.prepare("SELECT ph.photo_id, ph.hashtag_id FROM photo_hashtags ph ORDER BY ph.photo_id"));
  KeptCounter counter{kept, std::nullopt, {}};
  OSTREL_CHECK(walk_photos(counter, photos, &tags));
  kept.counted = true;
  return {};
}

// Counts the named sessions again from their rows, with the sessions the
// named photos were in when last counted.
Status recount_named(Database& db, Kept& kept) {
  for (const std::string& key : kept.named_photos) {
    const std::uint32_t p = kept.photo_ids.find(key);
    if (p != IdTable::kAbsent) kept.named.emplace(kept.session_ids.key(kept.photo_session[p]));
  }
  kept.named_photos.clear();
  if (kept.named.size() > kMaxNamed) return count_all(db, kept);
  OSTREL_TRY(auto photos, db.prepare(std::string(kPhotoColumns) + " AND p.session_id = ?1 ORDER BY p.id"));
  OSTREL_TRY(auto tags, db.prepare("SELECT ph.photo_id, ph.hashtag_id FROM photos p CROSS JOIN photo_hashtags ph "
                                   "ON ph.photo_id = p.id WHERE p.deleted_at IS NULL AND p.session_id = ?1 "
                                   "ORDER BY ph.photo_id"));
  for (const std::string& id : kept.named) {
    const std::uint32_t n = kept.session_number(id, IdTable::hash(id));
    kept.sessions[n] = {};
    photos.reset();
    tags.reset();
    OSTREL_CHECK(photos.bind(1, id));
    OSTREL_CHECK(tags.bind(1, id));
    KeptCounter counter{kept, n, {}};
    OSTREL_CHECK(walk_photos(counter, photos, &tags));
  }
  kept.named.clear();
  return {};
}

Status bring_up_to_date(Database& db, Kept& kept) {
  OSTREL_TRY(std::int64_t version, db.query_value<std::int64_t>("PRAGMA data_version"));
  OSTREL_TRY(std::int64_t triggers, db.query_value<std::int64_t>(kTriggersInPlace));
  if (triggers != static_cast<std::int64_t>(kTriggers.size())) {
    kept.forget();
    OSTREL_CHECK(db.execute_batch(make_triggers_sql()));
  }
  if (!kept.counted || version != kept.data_version || kept.too_many_named) {
    OSTREL_CHECK(count_all(db, kept));
  } else if (!kept.named.empty() || !kept.named_photos.empty()) {
    OSTREL_CHECK(recount_named(db, kept));
  }
  kept.data_version = version;
  return {};
}

}  // namespace

Result<Kept*> kept_counts(Database& db) {
  OSTREL_TRY(Kept * kept, kept_for(db));
  if (auto up = bring_up_to_date(db, *kept); !up) {
    kept->forget();
    return std::unexpected(std::move(up).error());
  }
  return kept;
}

std::optional<Qualifying>& kept_sessions(Kept& kept, bool exclude_demo) { return kept.qualifying[exclude_demo ? 1 : 0]; }

bool add_kept_counts(const Kept& kept_counts, const IdTable& session_ids, PhotoCounts& c) {
  const Kept* kept = &kept_counts;
  std::array<std::vector<std::int64_t>, kKinds> sums;
  for (std::size_t k = 0; k < kValueKinds; ++k) sums[k].assign(kept->values[k].size(), 0);
  for (std::size_t k = kValueKinds; k < kKinds; ++k) sums[k].assign(1, 0);
  for (std::uint32_t i = 0; i < session_ids.size(); ++i) {
    const std::uint32_t n = kept->session_ids.find(session_ids.key(i));
    if (n == IdTable::kAbsent) continue;
    const KeptSession& s = kept->sessions[n];
    if (!s.photos) continue;
    if (s.odd) return false;
    c.tally[i].photos += s.photos;
    c.tally[i].photos_with_id += s.photos_with_id;
    c.total += s.photos;
    for (const auto& [key, count] : s.counts) sums[key >> kKindShift][key & kIndexMask] += count;
  }
  c.pick_null += sums[kPickNull][0];
  c.color_null += sums[kColorNull][0];
  c.rating_small[0] += sums[kRatingNull][0];
  auto each = [&](Kind kind, auto&& f) {
    for (std::uint32_t i = 0; i < sums[kind].size(); ++i)
      if (sums[kind][i]) f(kept->values[kind].key(i), sums[kind][i]);
  };
  each(kPick, [&](std::string_view v, std::int64_t n) { c.by_pick.add(v, n); });
  each(kColor, [&](std::string_view v, std::int64_t n) { c.by_color.add(v, n); });
  each(kLabel, [&](std::string_view v, std::int64_t n) { c.by_label_id.add(v, n); });
  each(kHashtag, [&](std::string_view v, std::int64_t n) { c.by_hashtag.add(v, n); });
  each(kRating, [&](std::string_view v, std::int64_t n) {
    std::int64_t r = 0;
    std::memcpy(&r, v.data(), sizeof r);
    if (r >= 0 && r <= 5) c.rating_small[static_cast<std::size_t>(r)] += n;
    else c.rating_other[r] += n;
  });
  return true;
}

void force_count_slices(std::size_t slices) { forced_count_slices = slices; }

}  // namespace filter_walk

void gallery_forget_filter_counts(catalog::Database& db) {
  if (filter_walk::Kept* kept = filter_walk::find_kept(db)) kept->forget();
  (void)db.execute_batch(filter_walk::drop_triggers_sql());
}

}  // namespace ostrel::browse
