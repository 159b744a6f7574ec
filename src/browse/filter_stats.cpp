// The gallery's filter statistics in one pass over the live photos.
//
// The counts are those of eight grouped statements over photos joined to
// their session and patient (total, per pick status, colour label, rating,
// custom label, hashtag, specialty and class). Over a large catalog each of
// those statements walks every photo and looks up its session and patient,
// so the eight took seconds. Here the sessions that qualify are read once
// (a few thousand rows; their class lists in a second statement, over the
// sessions that have one), then the live photos are walked once in id order
// on a covering index (idx_photos_live_stats) and counted in memory; the
// hashtag rows, also in photo id order, are merged into that walk. The
// specialty and class counts are per-session photo counts summed over the
// sessions' specialties and class lists.
//
// The walk looks up each photo's session: with 200,000 photos in random
// session order, that look-up is mostly cache misses, so the sessions are
// found through a flat open-addressing table over their ids' bytes, and the
// counters the walk bumps are kept apart from the sessions' other fields.
//
// Over a large catalog the walk is cut into slices of the photo id order
// (as many as processors are free, at most four), walked side by side, each on a read-only connection of its own but the
// first (on the caller's), and their counts added in order. The slices'
// bounds are taken from ids sampled across the table, so that each slice
// holds about as many photos whatever the ids look like.
//
// The answer is the grouped statements' own, edge cases included: a NULL
// pick status, colour or rating counts under "pending", "none" or 0 (with
// the photos that hold that value), a key that is not text (or not an
// integer rating) fails the call with the same kind of column-type error,
// photos without an id are left out of the distinct-photo counts.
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
#include <vector>

#include "browse/classes.h"
#include "browse/gallery.h"
#include "catalog/database.h"
#include "core/text.h"

namespace ostrel::browse {

namespace {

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

ColumnType type_at(sqlite3_stmt* st, int col) { return catalog::to_column_type(sqlite3_column_type(st, col)); }

// The bytes of a TEXT or BLOB column, as stored.
std::string_view bytes_at(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  return p && n > 0 ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string type_error(ColumnType type, std::string_view column) {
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
  std::pair<std::uint32_t, bool> insert(std::string_view id) {
    if ((size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash(id);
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

 private:
  std::string_view key(std::uint32_t n) const {
    const std::uint32_t begin = n == 0 ? 0 : ends_[n - 1];
    return std::string_view(bytes_).substr(begin, ends_[n] - begin);
  }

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
int sort_rank(ColumnType t) {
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

int compare_ids(ColumnType ta, std::string_view a, ColumnType tb, std::string_view b) {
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

// Counts the photos of `photos` (live photos in id order: id, session, pick
// status, colour, rating, label), the hashtag rows of `tags` (in photo id
// order; none for photos without an id) merged into the walk.
Status walk_photos(const IdTable& session_ids, Statement& photos, Statement* tags, PhotoCounts& c) {
  bool tag_row = false;
  if (tags) {
    OSTREL_TRY(tag_row, tags->step());
  }

  // Counts one photo (whose columns were copied out of the statement).
  auto count = [&](const PhotoRow& row) -> Status {
    if (row.session_type != SQLITE_TEXT) return {};
    const std::uint32_t n = session_ids.find(row.session, row.session_hash);
    if (n == IdTable::kAbsent) return {};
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

    if (row.id_type == ColumnType::Null) return {};  // no id: not among the distinct photos
    ++session.photos_with_id;
    while (tag_row) {
      sqlite3_stmt* ht = tags->handle();
      const ColumnType tag_photo_type = type_at(ht, 0);
      const int cmp = compare_ids(tag_photo_type, bytes_at(ht, 0), row.id_type, row.id);
      if (cmp > 0) break;
      if (cmp == 0 && tag_photo_type != ColumnType::Null) c.by_hashtag.add_raw(type_at(ht, 1), bytes_at(ht, 1));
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
      if (row.session_type == SQLITE_TEXT) {
        row.session_hash = IdTable::hash(row.session);
        session_ids.prefetch(row.session_hash);
      }
    }
    if (pending) OSTREL_CHECK(count(rows[k ^ 1]));
    if (!has_row) break;
    pending = true;
  }
  return {};
}

constexpr std::string_view kPhotoColumns =
    "SELECT p.id, p.session_id, p.pick_status, p.color_label, p.rating, p.label_id FROM photos p WHERE "
    "p.deleted_at IS NULL";

// Slices of the whole catalog's walk: one below this many photos (by the
// table's largest rowid), else one per processor, at most four.
constexpr std::int64_t kSliceFrom = 40000;
constexpr std::size_t kMaxSlices = 4;

// Processors free now: all of them less the one-minute load average, this
// walk's own thread given back (the load counts it). On a machine already
// busier than its processors the slices would only wait for each other's
// turn: the walk then goes in one piece.
std::size_t idle_processors() {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  double load = 0;
  if (getloadavg(&load, 1) != 1) return n;
  const double idle = static_cast<double>(n) - load + 1;
  return idle < 2 ? 1 : std::min<std::size_t>(n, static_cast<std::size_t>(idle));
}
constexpr int kSamples = 512;

// Up to slices - 1 photo ids that cut the id order into parts of about as
// many photos, from ids sampled evenly across the rowids; none when too few
// ids are text (the walk then goes in one piece).
Result<std::vector<std::string>> slice_bounds(Database& db, std::size_t slices) {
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

// Walks slice j of the whole catalog's photos (bounds as slice_bounds gives
// them) on the connection `conn`.
Status walk_slice(Database& conn, const IdTable& session_ids, const std::vector<std::string>& bounds, std::size_t j,
                  PhotoCounts& c) {
  const bool first = j == 0, last = j == bounds.size();
  // Photos without an id come first in id order, before any bound.
  if (first) {
    OSTREL_TRY(auto no_id, conn.prepare(std::string(kPhotoColumns) + " AND p.id IS NULL"));
    OSTREL_CHECK(walk_photos(session_ids, no_id, nullptr, c));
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
  return walk_photos(session_ids, photos, &tags, c);
}

Status bind_patient(Statement& stmt, const std::optional<std::string>& patient_id) {
  if (patient_id) return stmt.bind(1, *patient_id);
  return {};
}

}  // namespace

Result<GalleryFilterStats> gallery_get_filter_stats(Database& db, const std::optional<std::string>& patient_id,
                                                    bool exclude_demo, std::size_t forced_slices) {
  // The sessions whose photos count: live, not a board session, of a live
  // (and, if asked, non-demo) patient, of the patient if one is given. The
  // join to the patients is made here, over the live patients read first:
  // SQLite would look each session's row up again through the patient
  // index, which took longer than the whole read of both tables.
  const std::string sessions_where =
      std::string(" WHERE s.deleted_at IS NULL AND COALESCE(s.title, '') NOT IN ('Planches patient', "
                  "'Planches exportées')") +
      (patient_id ? " AND s.patient_id = ?1" : "");

  // The live patients by id. Ids are compared as SQLite compares the two
  // TEXT columns: a text equals a text of the same bytes, a blob a blob,
  // NULL nothing.
  IdTable patient_texts, patient_blobs;
  {
    OSTREL_TRY(auto stmt, db.prepare(std::string("SELECT pat.id FROM patients pat WHERE pat.deleted_at IS NULL") +
                                     (exclude_demo ? " AND COALESCE(pat.is_demo, 0) = 0" : "")));
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* st = stmt.handle();
      const int t = sqlite3_column_type(st, 0);
      if (t == SQLITE_TEXT) patient_texts.insert(bytes_at(st, 0));
      else if (t == SQLITE_BLOB) patient_blobs.insert(bytes_at(st, 0));
    }
  }
  auto of_live_patient = [&](sqlite3_stmt* st, int col) {
    const int t = sqlite3_column_type(st, col);
    if (t == SQLITE_TEXT) return patient_texts.find(bytes_at(st, col)) != IdTable::kAbsent;
    if (t == SQLITE_BLOB) return patient_blobs.find(bytes_at(st, col)) != IdTable::kAbsent;
    return false;
  };

  // The qualifying sessions, then the text elements of their class lists
  // (elements that are not texts name no class and are skipped).
  std::vector<SessionInfo> sessions;
  IdTable session_ids;
  {
    OSTREL_TRY(auto stmt, db.prepare("SELECT s.id, s.patient_id, s.specialty_id FROM sessions s" + sessions_where));
    OSTREL_CHECK(bind_patient(stmt, patient_id));
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* st = stmt.handle();
      // A photo's session_id (a TEXT column) only ever matches a text id.
      if (type_at(st, 0) != ColumnType::Text || !of_live_patient(st, 1)) continue;
      if (!session_ids.insert(bytes_at(st, 0)).second) continue;
      SessionInfo& s = sessions.emplace_back();
      s.specialty_type = type_at(st, 2);
      if (s.specialty_type == ColumnType::Text || s.specialty_type == ColumnType::Blob)
        s.specialty = std::string(bytes_at(st, 2));
    }
  }
  {
    OSTREL_TRY(auto stmt, db.prepare("SELECT s.id, jc.value FROM sessions s, json_each(" + class_ids_sql("s") + ") jc" +
                                     sessions_where + " AND s.class_ids IS NOT NULL AND jc.type = 'text'"));
    OSTREL_CHECK(bind_patient(stmt, patient_id));
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* st = stmt.handle();
      if (type_at(st, 0) != ColumnType::Text) continue;
      const std::uint32_t n = session_ids.find(bytes_at(st, 0));
      if (n == IdTable::kAbsent) continue;
      auto& classes = sessions[n].classes;
      const std::string_view value = bytes_at(st, 1);
      if (std::find(classes.begin(), classes.end(), value) == classes.end()) classes.emplace_back(value);
    }
  }
  // The live photos in id order, and the hashtag rows in photo id order:
  // of one patient in one walk; of the whole catalog in slices side by side
  // when it is large.
  std::size_t slices = 1;
  std::vector<std::string> bounds;
  if (!patient_id && !db.filename().empty() && !db.in_transaction()) {
    slices = forced_slices ? forced_slices
                           : std::min<std::size_t>(kMaxSlices, idle_processors());
    if (!forced_slices && slices > 1) {
      OSTREL_TRY(auto rows, db.query_optional<std::int64_t>("SELECT max(rowid) FROM photos"));
      if (rows.value_or(0) < kSliceFrom) slices = 1;
    }
    if (slices > 1) {
      OSTREL_TRY(bounds, slice_bounds(db, slices));
    }
  }
  std::vector<PhotoCounts> parts(bounds.size() + 1, PhotoCounts(sessions.size()));
  bool walked = false;
  if (!bounds.empty()) {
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
            return walk_slice(conn, session_ids, bounds, j, parts[j]);
          }();
        });
      results[0] = walk_slice(db, session_ids, bounds, 0, parts[0]);
    }
    walked = std::all_of(results.begin(), results.end(), [](const Status& r) { return r.has_value(); });
    // A slice that could not be read (its connection refused) leaves the
    // walk to one piece on the caller's connection.
    if (!walked) parts.assign(1, PhotoCounts(sessions.size()));
  }
  if (!walked) {
    const std::string of_patient =
        patient_id ? " AND p.session_id IN (SELECT s.id FROM sessions s WHERE s.patient_id = ?1)" : "";
    OSTREL_TRY(auto photos, db.prepare(std::string(kPhotoColumns) + of_patient + " ORDER BY p.id"));
    OSTREL_CHECK(bind_patient(photos, patient_id));
    OSTREL_TRY(auto tags, db.prepare(patient_id ? "SELECT ph.photo_id, ph.hashtag_id FROM photo_hashtags ph WHERE "
                                                  "ph.photo_id IN (SELECT p.id FROM photos p WHERE p.deleted_at IS NULL" +
                                                      of_patient + ") ORDER BY ph.photo_id"
                                                : std::string("SELECT ph.photo_id, ph.hashtag_id FROM photo_hashtags ph "
                                                              "ORDER BY ph.photo_id")));
    OSTREL_CHECK(bind_patient(tags, patient_id));
    OSTREL_CHECK(walk_photos(session_ids, photos, &tags, parts[0]));
  }
  PhotoCounts& c = parts[0];
  for (std::size_t j = 1; j < parts.size(); ++j) c.merge(parts[j]);
  auto& [total, pick_null, color_null, by_pick, by_color, rating_small, rating_other, rating_error, by_label_id,
         by_hashtag, tally] = c;
  GalleryFilterStats stats;
  stats.total_photos = static_cast<std::int32_t>(total);
  if (pick_null) by_pick.add("pending", pick_null);
  OSTREL_CHECK(by_pick.into(stats.by_pick_status));
  if (color_null) by_color.add("none", color_null);
  OSTREL_CHECK(by_color.into(stats.by_color_label));

  if (rating_error) return fail(*rating_error);
  for (std::size_t r = 0; r < rating_small.size(); ++r)
    if (rating_small[r]) stats.by_rating[std::to_string(r)] = static_cast<std::int32_t>(rating_small[r]);
  for (const auto& [r, n] : rating_other) {
    if (r < INT32_MIN || r > INT32_MAX)
      return fail("Integer " + std::to_string(r) + " out of range at index: 0, name: COALESCE(p.rating, 0)");
    stats.by_rating[std::to_string(r)] = static_cast<std::int32_t>(n);
  }

  // Custom labels by their text.
  if (by_label_id.error) return fail(*by_label_id.error);
  if (!by_label_id.empty()) {
    TextCounts by_label("label_text");
    TextMap<std::pair<ColumnType, std::string>> label_text;
    OSTREL_TRY(auto labels, db.prepare("SELECT id, label_text FROM custom_labels"));
    for (;;) {
      OSTREL_TRY(bool has_row, labels.step());
      if (!has_row) break;
      sqlite3_stmt* st = labels.handle();
      if (type_at(st, 0) != ColumnType::Text) continue;
      const ColumnType t = type_at(st, 1);
      label_text.emplace(std::string(bytes_at(st, 0)),
                         std::pair{t, t == ColumnType::Text ? std::string(bytes_at(st, 1)) : std::string()});
    }
    OSTREL_CHECK(by_label_id.each([&](const std::string& label_id, std::int64_t n) -> Status {
      auto it = label_text.find(label_id);
      if (it == label_text.end()) by_label.add_raw(ColumnType::Null, "", n);
      else by_label.add_raw(it->second.first, it->second.second, n);
      return {};
    }));
    OSTREL_CHECK(by_label.into(stats.by_label));
  }

  OSTREL_CHECK(by_hashtag.into(stats.by_hashtag));

  TextCounts by_specialty("specialty_id");
  TextCounts by_class("value");
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionInfo& s = sessions[i];
    if (!tally[i].photos) continue;
    if (s.specialty_type != ColumnType::Null)
      by_specialty.add_raw(s.specialty_type, s.specialty, tally[i].photos_with_id);
    for (const auto& id : s.classes) by_class.add(id, tally[i].photos_with_id);
  }
  OSTREL_CHECK(by_specialty.into(stats.by_specialty));
  OSTREL_CHECK(by_class.into(stats.by_class));
  return stats;
}

}  // namespace ostrel::browse
