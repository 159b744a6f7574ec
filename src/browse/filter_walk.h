#pragma once
// The pieces of the filter statistics' photo walk that the walk itself
// (filter_stats.cpp) and the counts kept between calls (filter_counts.cpp)
// share: the typed counts, the id table, a photo's columns and the walk
// over photos in id order with their hashtag rows merged in.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/database.h"
#include "core/result.h"
#include "core/text.h"

namespace ostrel::browse::filter_walk {

using catalog::ColumnType;
using catalog::Database;
using catalog::Statement;

// Looked up by string_view. Not noexcept on purpose: libstdc++ then keeps
// each key's hash in its node instead of hashing the keys again while it
// walks a bucket (which made the session look-up most of the walk's time).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

inline ColumnType type_at(sqlite3_stmt* st, int col) { return catalog::to_column_type(sqlite3_column_type(st, col)); }

// The bytes of a TEXT or BLOB column, as stored.
inline std::string_view bytes_at(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  return p && n > 0 ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

inline std::string type_error(ColumnType type, std::string_view column) {
  return "Invalid column type " + std::string(catalog::column_type_name(type)) + " at index: 0, name: " +
         std::string(column);
}

// Counts per text key of one column, with the first key that could not be
// read as text. A column holds few distinct values (statuses, colours,
// labels): they are looked up in a short list first, in a hash map beyond.
struct TextCounts {
  static constexpr std::size_t kFew = 16;
  std::string_view column;  // the key column's name in the grouped statement, for errors
  std::vector<std::pair<std::string, std::int64_t>> few;
  TextMap<std::int64_t> many;
  std::optional<std::string> error;

  explicit TextCounts(std::string_view name) : column(name) {}

  void add(std::string_view key, std::int64_t n = 1) {
    if (many.empty()) {
      for (auto& [k, count] : few)
        if (k == key) {
          count += n;
          return;
        }
      if (few.size() < kFew) {
        few.emplace_back(std::string(key), n);
        return;
      }
      for (auto& [k, count] : few) many.emplace(std::move(k), count);
      few.clear();
    }
    auto it = many.find(key);
    if (it == many.end()) it = many.emplace(std::string(key), 0).first;
    it->second += n;
  }
  void add_raw(ColumnType type, std::string_view key, std::int64_t n = 1) {
    if (type == ColumnType::Text) add(key, n);
    else if (!error) error = type_error(type, column);
  }
  bool empty() const { return few.empty() && many.empty(); }
  // Adds the counts of a later part of the walk (its error counts only when
  // this part had none).
  void merge(const TextCounts& later) {
    if (!error && later.error) error = later.error;
    (void)later.each([&](const std::string& key, std::int64_t n) -> Status {
      add(key, n);
      return {};
    });
  }
  template <class F>
  Status each(F&& f) const {
    for (const auto& [key, n] : few) OSTREL_CHECK(f(key, n));
    for (const auto& [key, n] : many) OSTREL_CHECK(f(key, n));
    return {};
  }
  Status into(std::map<std::string, std::int32_t>& out) const {
    if (error) return fail(*error);
    return each([&](const std::string& key, std::int64_t n) -> Status {
      if (!is_valid_utf8(key)) return fail("Conversion error from type Text at index: 0, invalid utf-8 sequence");
      out[key] = static_cast<std::int32_t>(n);
      return {};
    });
  }
};

// What the walk counts per session, apart from the sessions' other fields
// so that the counters of all sessions stay in few cache lines.
struct SessionTally {
  std::int64_t photos = 0;          // qualifying photos
  std::int64_t photos_with_id = 0;  // of which with an id (the distinct-photo counts)
};

struct SessionInfo {
  ColumnType specialty_type = ColumnType::Null;
  std::string specialty;
  std::vector<std::string> classes;  // distinct class ids of the list
};

// Ids (of sessions, of patients) to their number (0, 1, 2… in order of
// insertion): open addressing over one array of 8-byte slots (32 bits of the
// hash, the number + 1), the ids' bytes one after another in one buffer.
class IdTable {
 public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  std::uint32_t size() const { return static_cast<std::uint32_t>(ends_.size()); }

  // The id's number, and whether it was added now.
  std::pair<std::uint32_t, bool> insert(std::string_view id) { return insert(id, hash(id)); }

  // The same with the id's hash() already computed.
  std::pair<std::uint32_t, bool> insert(std::string_view id, std::uint64_t h) {
    if ((size() + 1) * 2 > slots_.size()) grow();
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        const std::uint32_t n = size();
        bytes_.append(id);
        ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
        slots_[i] = (h & 0xFFFFFFFF00000000u) | (n + 1);
        return {n, true};
      }
      if ((slot >> 32) == (h >> 32) && key(static_cast<std::uint32_t>(slot) - 1) == id)
        return {static_cast<std::uint32_t>(slot) - 1, false};
    }
  }

  std::uint32_t find(std::string_view id) const { return find(id, hash(id)); }

  // The same with the id's hash() already computed.
  std::uint32_t find(std::string_view id, std::uint64_t h) const {
    if (slots_.empty()) return kAbsent;
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return kAbsent;
      if ((slot >> 32) == (h >> 32) && key(static_cast<std::uint32_t>(slot) - 1) == id)
        return static_cast<std::uint32_t>(slot) - 1;
    }
  }

  // Asks for the id's first slot to be brought into the cache.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }

  // Eight bytes at a time, finished as splitmix64 does.
  static std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15u ^ s.size();
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9u;
      h ^= h >> 29;
    }
    if (n) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * 0xBF58476D1CE4E5B9u;
    }
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBu;
    h ^= h >> 31;
    return h;
  }

  // The bytes of id number n.
  std::string_view key(std::uint32_t n) const {
    const std::uint32_t begin = n == 0 ? 0 : ends_[n - 1];
    return std::string_view(bytes_).substr(begin, ends_[n] - begin);
  }

 private:
  void grow() {
    const std::size_t capacity = std::max<std::size_t>(64, slots_.size() * 2);
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::uint32_t n = 0; n < size(); ++n) {
      const std::uint64_t h = hash(key(n));
      std::uint64_t i = h & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = (h & 0xFFFFFFFF00000000u) | (n + 1);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
  std::string bytes_;
  std::vector<std::uint32_t> ends_;  // end of each id's bytes
};

// Where a photo id sorts in an index: NULL, then numbers, then text, then
// blobs; texts and blobs by their bytes (the BINARY collation).
inline int sort_rank(ColumnType t) {
  switch (t) {
    case ColumnType::Null:
      return 0;
    case ColumnType::Integer:
    case ColumnType::Real:
      return 1;
    case ColumnType::Text:
      return 2;
    case ColumnType::Blob:
      return 3;
  }
  return 0;
}

inline int compare_ids(ColumnType ta, std::string_view a, ColumnType tb, std::string_view b) {
  const int ra = sort_rank(ta), rb = sort_rank(tb);
  if (ra != rb) return ra < rb ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The columns of one row of the photo walk (id, session, pick status,
// colour, rating, label), copied out of the statement.
struct PhotoRow {
  ColumnType id_type = ColumnType::Null, pick_type = ColumnType::Null, color_type = ColumnType::Null,
             rating_type = ColumnType::Null, label_type = ColumnType::Null;
  int session_type = SQLITE_NULL;
  std::string id, session, pick, color, label;  // bytes of texts and blobs; reused from row to row
  std::int64_t rating = 0;
  std::uint64_t session_hash = 0;

  void read(sqlite3_stmt* st) {
    id_type = copy(st, 0, id);
    session_type = sqlite3_column_type(st, 1);
    if (session_type == SQLITE_TEXT) assign(st, 1, session);
    pick_type = copy(st, 2, pick);
    color_type = copy(st, 3, color);
    rating_type = type_at(st, 4);
    if (rating_type == ColumnType::Integer) rating = sqlite3_column_int64(st, 4);
    label_type = copy(st, 5, label);
  }

 private:
  static void assign(sqlite3_stmt* st, int col, std::string& out) {
    const std::string_view b = bytes_at(st, col);
    out.assign(b.data(), b.size());
  }
  static ColumnType copy(sqlite3_stmt* st, int col, std::string& out) {
    const ColumnType t = type_at(st, col);
    if (t != ColumnType::Null) assign(st, col, out);
    else out.clear();
    return t;
  }
};

// What a walk over (a slice of) the live photos counts.
struct PhotoCounts {
  std::int64_t total = 0;
  std::int64_t pick_null = 0, color_null = 0;
  TextCounts by_pick{"COALESCE(p.pick_status, 'pending')"};
  TextCounts by_color{"COALESCE(p.color_label, 'none')"};
  std::array<std::int64_t, 6> rating_small{};  // 0..5
  std::unordered_map<std::int64_t, std::int64_t> rating_other;
  std::optional<std::string> rating_error;
  TextCounts by_label_id{"label_text"};
  TextCounts by_hashtag{"hashtag_id"};
  std::vector<SessionTally> tally;

  explicit PhotoCounts(std::size_t sessions) : tally(sessions) {}

  // Adds the counts of the next slice in id order.
  void merge(const PhotoCounts& later) {
    total += later.total;
    pick_null += later.pick_null;
    color_null += later.color_null;
    by_pick.merge(later.by_pick);
    by_color.merge(later.by_color);
    for (std::size_t r = 0; r < rating_small.size(); ++r) rating_small[r] += later.rating_small[r];
    for (const auto& [r, n] : later.rating_other) rating_other[r] += n;
    if (!rating_error) rating_error = later.rating_error;
    by_label_id.merge(later.by_label_id);
    by_hashtag.merge(later.by_hashtag);
    for (std::size_t i = 0; i < tally.size(); ++i) {
      tally[i].photos += later.tally[i].photos;
      tally[i].photos_with_id += later.tally[i].photos_with_id;
    }
  }
};

// The sessions whose photos count: live, not a board session, of a live
// (and, if asked, non-demo) patient, of the patient if one is given; with
// their specialty and the distinct text elements of their class list.
struct Qualifying {
  std::vector<SessionInfo> sessions;
  IdTable session_ids;  // numbered as `sessions`
};

// The live photos' columns the walk reads, in its order.
inline constexpr std::string_view kPhotoColumns =
    "SELECT p.id, p.session_id, p.pick_status, p.color_label, p.rating, p.label_id FROM photos p WHERE "
    "p.deleted_at IS NULL";

// Counts the walk into a PhotoCounts: the photos of the qualifying sessions
// (`session_ids`, numbered as the counts' tallies).
struct QualifyingCounter {
  const IdTable& session_ids;
  PhotoCounts& c;

  void prefetch(PhotoRow& row) const {
    row.session_hash = IdTable::hash(row.session);
    session_ids.prefetch(row.session_hash);
  }

  // Counts one photo's own columns; false when it is not counted. `n` is
  // its session's number.
  bool photo(const PhotoRow& row, std::uint32_t& n) {
    n = session_ids.find(row.session, row.session_hash);
    if (n == IdTable::kAbsent) return false;
    SessionTally& session = c.tally[n];
    ++c.total;
    ++session.photos;

    if (row.pick_type == ColumnType::Null) ++c.pick_null;
    else c.by_pick.add_raw(row.pick_type, row.pick);
    if (row.color_type == ColumnType::Null) ++c.color_null;
    else c.by_color.add_raw(row.color_type, row.color);
    if (row.rating_type == ColumnType::Null) ++c.rating_small[0];
    else if (row.rating_type == ColumnType::Integer) {
      if (row.rating >= 0 && row.rating <= 5) ++c.rating_small[static_cast<std::size_t>(row.rating)];
      else ++c.rating_other[row.rating];
    } else if (!c.rating_error) {
      c.rating_error = type_error(row.rating_type, "COALESCE(p.rating, 0)");
    }
    // A label id that is not text joins no custom label: its text reads as NULL.
    if (row.label_type == ColumnType::Text) c.by_label_id.add(row.label);
    else if (row.label_type != ColumnType::Null && !c.by_label_id.error)
      c.by_label_id.error = type_error(ColumnType::Null, "label_text");
    if (row.id_type != ColumnType::Null) ++session.photos_with_id;
    return true;
  }

  // One hashtag row of a counted photo with an id.
  void hashtag(std::uint32_t, ColumnType type, std::string_view value) { c.by_hashtag.add_raw(type, value); }
};

// Walks the photos of `photos` (live photos in id order: id, session, pick
// status, colour, rating, label) whose session is a text, the hashtag rows
// of `tags` (in photo id order) merged in, into `counter`:
//   counter.prefetch(row): the row's session is about to be counted;
//   counter.photo(row, n) -> bool: counts the photo, false when it does not
//     count (n: its session's number, for its hashtags);
//   counter.hashtag(n, type, value): a hashtag row of a counted photo that
//     has an id (photos without one are not among the distinct photos).
template <class Counter>
Status walk_photos(Counter& counter, Statement& photos, Statement* tags) {
  bool tag_row = false;
  if (tags) {
    OSTREL_TRY(tag_row, tags->step());
  }

  // Counts one photo (whose columns were copied out of the statement).
  auto count = [&](const PhotoRow& row) -> Status {
    if (row.session_type != SQLITE_TEXT) return {};
    std::uint32_t n = 0;
    if (!counter.photo(row, n)) return {};
    if (row.id_type == ColumnType::Null) return {};  // no id: not among the distinct photos
    while (tag_row) {
      sqlite3_stmt* ht = tags->handle();
      const ColumnType tag_photo_type = type_at(ht, 0);
      const int cmp = compare_ids(tag_photo_type, bytes_at(ht, 0), row.id_type, row.id);
      if (cmp > 0) break;
      if (cmp == 0 && tag_photo_type != ColumnType::Null) counter.hashtag(n, type_at(ht, 1), bytes_at(ht, 1));
      OSTREL_TRY(tag_row, tags->step());
    }
    return {};
  };

  // Each photo is counted once the next one is read: its session's slot is
  // asked for first and arrives from memory while SQLite steps.
  std::array<PhotoRow, 2> rows;
  bool pending = false;
  for (std::size_t k = 0;; k ^= 1) {
    OSTREL_TRY(bool has_row, photos.step());
    if (has_row) {
      PhotoRow& row = rows[k];
      row.read(photos.handle());
      if (row.session_type == SQLITE_TEXT) counter.prefetch(row);
    }
    if (pending) OSTREL_CHECK(count(rows[k ^ 1]));
    if (!has_row) break;
    pending = true;
  }
  return {};
}

// Slices of the whole catalog's walk: one below this many photos (by the
// table's largest rowid), else one per processor, at most four.
inline constexpr std::int64_t kSliceFrom = 40000;
inline constexpr std::size_t kMaxSlices = 4;

// Processors free now: all of them less the one-minute load average, this
// walk's own thread given back (the load counts it). On a machine already
// busier than its processors the slices would only wait for each other's
// turn: the walk then goes in one piece.
inline std::size_t idle_processors() {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  double load = 0;
  if (getloadavg(&load, 1) != 1) return n;
  const double idle = static_cast<double>(n) - load + 1;
  return idle < 2 ? 1 : std::min<std::size_t>(n, static_cast<std::size_t>(idle));
}
inline constexpr int kSamples = 512;

// Up to slices - 1 photo ids that cut the id order into parts of about as
// many photos, from ids sampled evenly across the rowids; none when too few
// ids are text (the walk then goes in one piece).
inline Result<std::vector<std::string>> slice_bounds(Database& db, std::size_t slices) {
  std::vector<std::string> sample;
  OSTREL_TRY(auto range, db.prepare("SELECT min(rowid), max(rowid) FROM photos"));
  OSTREL_TRY(bool has_range, range.step());
  if (!has_range || sqlite3_column_type(range.handle(), 0) == SQLITE_NULL) return sample;
  const std::int64_t lo = sqlite3_column_int64(range.handle(), 0), hi = sqlite3_column_int64(range.handle(), 1);
  OSTREL_TRY(auto at, db.prepare("SELECT id FROM photos WHERE rowid >= ?1 ORDER BY rowid LIMIT 1"));
  for (int i = 0; i < kSamples; ++i) {
    at.reset();
    OSTREL_CHECK(at.bind(1, lo + static_cast<std::int64_t>(static_cast<double>(hi - lo) * i / (kSamples - 1))));
    OSTREL_TRY(bool has_row, at.step());
    if (has_row && sqlite3_column_type(at.handle(), 0) == SQLITE_TEXT) sample.emplace_back(bytes_at(at.handle(), 0));
  }
  std::sort(sample.begin(), sample.end());
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  std::vector<std::string> bounds;
  if (sample.size() < slices * 8) return bounds;
  for (std::size_t j = 1; j < slices; ++j) bounds.push_back(sample[j * sample.size() / slices]);
  return bounds;
}

// The bounds of the slices the whole catalog's walk takes on `db` (none:
// one piece): `forced` slices (tests), else by the catalog's size and the
// processors free. Only a catalog file can be read by other connections.
inline Result<std::vector<std::string>> slice_plan(Database& db, std::size_t forced) {
  if (db.filename().empty()) return std::vector<std::string>{};
  std::size_t slices = forced ? forced : std::min<std::size_t>(kMaxSlices, idle_processors());
  if (!forced && slices > 1) {
    OSTREL_TRY(auto rows, db.query_optional<std::int64_t>("SELECT max(rowid) FROM photos"));
    if (rows.value_or(0) < kSliceFrom) slices = 1;
  }
  if (slices <= 1) return std::vector<std::string>{};
  return slice_bounds(db, slices);
}

// Walks slice j of the whole catalog's photos (bounds as slice_bounds gives
// them) on the connection `conn` into `counter`.
template <class Counter>
Status walk_slice(Database& conn, const std::vector<std::string>& bounds, std::size_t j, Counter& counter) {
  const bool first = j == 0, last = j == bounds.size();
  // Photos without an id come first in id order, before any bound.
  if (first) {
    OSTREL_TRY(auto no_id, conn.prepare(std::string(kPhotoColumns) + " AND p.id IS NULL"));
    OSTREL_CHECK(walk_photos(counter, no_id, nullptr));
  }
  std::string photo_range, tag_range;
  if (!first) {
    photo_range += " AND p.id >= ?1";
    tag_range += " AND ph.photo_id >= ?1";
  }
  if (!last) {
    photo_range += " AND p.id < ?2";
    tag_range += " AND ph.photo_id < ?2";
  }
  OSTREL_TRY(auto photos, conn.prepare(std::string(kPhotoColumns) + photo_range + " ORDER BY p.id"));
  OSTREL_TRY(auto tags, conn.prepare("SELECT ph.photo_id, ph.hashtag_id FROM photo_hashtags ph WHERE "
                                     "ph.photo_id IS NOT NULL" + tag_range + " ORDER BY ph.photo_id"));
  for (Statement* st : {&photos, &tags}) {
    if (!first) OSTREL_CHECK(st->bind(1, bounds[j - 1]));
    if (!last) OSTREL_CHECK(st->bind(2, bounds[j]));
  }
  return walk_photos(counter, photos, &tags);
}

// Walks the slices side by side: slice 0 on `db` into parts[0], each other
// on a read-only connection of its own into its part (walk(conn, j, part)
// -> Status). False when a slice could not be walked.
template <class Part, class Walk>
bool walk_in_slices(Database& db, std::vector<Part>& parts, Walk walk) {
  const std::filesystem::path path = db.filename();
  std::vector<Status> results(parts.size());
  {
    std::vector<std::jthread> others;
    for (std::size_t j = 1; j < parts.size(); ++j)
      others.emplace_back([&, j] {
        results[j] = [&]() -> Status {
          OSTREL_TRY(auto conn, Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
          // Pages read straight from the mapped file: no call per page.
          OSTREL_CHECK(conn.execute_batch("PRAGMA mmap_size = 1073741824;"));
          return walk(conn, j, parts[j]);
        }();
      });
    results[0] = walk(db, 0, parts[0]);
  }
  return std::all_of(results.begin(), results.end(), [](const Status& r) { return r.has_value(); });
}

}  // namespace ostrel::browse::filter_walk
