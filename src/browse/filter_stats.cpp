// The gallery's filter statistics in one pass over the live photos.
//
// The counts are those of eight grouped statements over photos joined to
// their session and patient (total, per pick status, colour label, rating,
// custom label, hashtag, specialty and class). Over a large catalog each of
// those statements walks every photo and looks up its session and patient,
// so the eight took seconds. Here the sessions that qualify are read once
// (a few thousand rows), then the live photos are walked once in id order on
// a covering index (idx_photos_live_stats) and counted in memory; the
// hashtag rows, also in photo id order, are merged into that walk. The
// specialty and class counts are per-session photo counts summed over the
// sessions' specialties and class lists.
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
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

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
  template <class F>
  Status each(F&& f) const {
    for (const auto& [key, n] : few) OSTREL_CHECK(f(key, n));
    for (const auto& [key, n] : many) OSTREL_CHECK(f(key, n));
    return {};
  }
  Status into(std::map<std::string, std::int32_t>& out) const {
    if (error) return fail(*error);
    return each([&](const std::string& key, std::int64_t n) -> Status {
      if (!valid_utf8(key)) return fail("Conversion error from type Text at index: 0, invalid utf-8 sequence");
      out[key] = static_cast<std::int32_t>(n);
      return {};
    });
  }
};

struct SessionCounts {
  std::int64_t photos = 0;          // qualifying photos
  std::int64_t photos_with_id = 0;  // of which with an id (the distinct-photo counts)
  ColumnType specialty_type = ColumnType::Null;
  std::string specialty;
  std::vector<std::string> classes;  // distinct class ids of the list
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

Status bind_patient(Statement& stmt, const std::optional<std::string>& patient_id) {
  if (patient_id) return stmt.bind(1, *patient_id);
  return {};
}

}  // namespace

Result<GalleryFilterStats> gallery_get_filter_stats(Database& db, const std::optional<std::string>& patient_id,
                                                    bool exclude_demo) {
  // The sessions whose photos count: live, not a board session, of a live
  // (and, if asked, non-demo) patient, of the patient if one is given.
  std::string sessions_where =
      " WHERE s.deleted_at IS NULL AND pat.deleted_at IS NULL AND COALESCE(s.title, '') NOT IN ('Planches patient', "
      "'Planches exportées')";
  if (patient_id) sessions_where += " AND s.patient_id = ?1";
  if (exclude_demo) sessions_where += " AND COALESCE(pat.is_demo, 0) = 0";
  const std::string sessions_from = " FROM sessions s INNER JOIN patients pat ON s.patient_id = pat.id";

  // One row per session, or per element of its class list. Elements of a
  // class list that are not texts name no class and are skipped.
  std::vector<SessionCounts> sessions;
  TextMap<std::size_t> session_slot;
  {
    OSTREL_TRY(auto stmt, db.prepare("SELECT s.id, s.specialty_id, s.class_ids IS NOT NULL, jc.type, jc.value" +
                                     sessions_from + " LEFT JOIN json_each(" + class_ids_sql("s") + ") jc" +
                                     sessions_where));
    OSTREL_CHECK(bind_patient(stmt, patient_id));
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* st = stmt.handle();
      // A photo's session_id (a TEXT column) only ever matches a text id.
      if (type_at(st, 0) != ColumnType::Text) continue;
      auto [slot, added] = session_slot.try_emplace(std::string(bytes_at(st, 0)), sessions.size());
      if (added) {
        SessionCounts& s = sessions.emplace_back();
        s.specialty_type = type_at(st, 1);
        if (s.specialty_type == ColumnType::Text || s.specialty_type == ColumnType::Blob)
          s.specialty = std::string(bytes_at(st, 1));
      }
      if (sqlite3_column_int(st, 2) == 0 || bytes_at(st, 3) != "text") continue;
      auto& classes = sessions[slot->second].classes;
      const std::string_view value = bytes_at(st, 4);
      if (std::find(classes.begin(), classes.end(), value) == classes.end()) classes.emplace_back(value);
    }
  }

  // The live photos in id order, and the hashtag rows in photo id order.
  const std::string of_patient = patient_id ? " AND p.session_id IN (SELECT s.id FROM sessions s WHERE s.patient_id = ?1)" : "";
  OSTREL_TRY(auto photos, db.prepare("SELECT p.id, p.session_id, p.pick_status, p.color_label, p.rating, p.label_id FROM "
                                     "photos p WHERE p.deleted_at IS NULL" +
                                     of_patient + " ORDER BY p.id"));
  OSTREL_CHECK(bind_patient(photos, patient_id));
  OSTREL_TRY(auto tags, db.prepare(patient_id ? "SELECT ph.photo_id, ph.hashtag_id FROM photo_hashtags ph WHERE "
                                                "ph.photo_id IN (SELECT p.id FROM photos p WHERE p.deleted_at IS NULL" +
                                                    of_patient + ") ORDER BY ph.photo_id"
                                              : std::string("SELECT ph.photo_id, ph.hashtag_id FROM photo_hashtags ph "
                                                            "ORDER BY ph.photo_id")));
  OSTREL_CHECK(bind_patient(tags, patient_id));
  OSTREL_TRY(bool tag_row, tags.step());

  std::int64_t total = 0;
  std::int64_t pick_null = 0, color_null = 0;
  TextCounts by_pick("COALESCE(p.pick_status, 'pending')");
  TextCounts by_color("COALESCE(p.color_label, 'none')");
  std::array<std::int64_t, 6> rating_small{};  // 0..5
  std::unordered_map<std::int64_t, std::int64_t> rating_other;
  std::optional<std::string> rating_error;
  TextCounts by_label_id("label_text");
  TextCounts by_hashtag("hashtag_id");

  for (;;) {
    OSTREL_TRY(bool has_row, photos.step());
    if (!has_row) break;
    sqlite3_stmt* st = photos.handle();
    if (type_at(st, 1) != ColumnType::Text) continue;
    auto slot = session_slot.find(bytes_at(st, 1));
    if (slot == session_slot.end()) continue;
    SessionCounts& session = sessions[slot->second];
    ++total;
    ++session.photos;

    if (const auto t = type_at(st, 2); t == ColumnType::Null) ++pick_null;
    else by_pick.add_raw(t, bytes_at(st, 2));
    if (const auto t = type_at(st, 3); t == ColumnType::Null) ++color_null;
    else by_color.add_raw(t, bytes_at(st, 3));
    if (const auto t = type_at(st, 4); t == ColumnType::Null) ++rating_small[0];
    else if (t == ColumnType::Integer) {
      const std::int64_t r = sqlite3_column_int64(st, 4);
      if (r >= 0 && r <= 5) ++rating_small[static_cast<std::size_t>(r)];
      else ++rating_other[r];
    } else if (!rating_error) {
      rating_error = type_error(t, "COALESCE(p.rating, 0)");
    }
    // A label id that is not text joins no custom label: its text reads as NULL.
    if (const auto t = type_at(st, 5); t == ColumnType::Text) by_label_id.add(bytes_at(st, 5));
    else if (t != ColumnType::Null && !by_label_id.error) by_label_id.error = type_error(ColumnType::Null, "label_text");

    const ColumnType id_type = type_at(st, 0);
    if (id_type == ColumnType::Null) continue;  // no id: not among the distinct photos
    ++session.photos_with_id;
    const std::string_view id = bytes_at(st, 0);
    while (tag_row) {
      sqlite3_stmt* ht = tags.handle();
      const ColumnType tag_photo_type = type_at(ht, 0);
      const int c = compare_ids(tag_photo_type, bytes_at(ht, 0), id_type, id);
      if (c > 0) break;
      if (c == 0 && tag_photo_type != ColumnType::Null) by_hashtag.add_raw(type_at(ht, 1), bytes_at(ht, 1));
      OSTREL_TRY(tag_row, tags.step());
    }
  }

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
  for (const auto& s : sessions) {
    if (!s.photos) continue;
    if (s.specialty_type != ColumnType::Null) by_specialty.add_raw(s.specialty_type, s.specialty, s.photos_with_id);
    for (const auto& c : s.classes) by_class.add(c, s.photos_with_id);
  }
  OSTREL_CHECK(by_specialty.into(stats.by_specialty));
  OSTREL_CHECK(by_class.into(stats.by_class));
  return stats;
}

}  // namespace ostrel::browse
