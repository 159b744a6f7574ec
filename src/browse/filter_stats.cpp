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
// The whole catalog's statistics (the page's usual call) do not walk the
// photos each time: their counts per session are kept with the connection
// and brought up to date as photos change, with the qualifying sessions
// read until a session or patient changes (filter_counts.cpp), and a call
// adds up the counts of its qualifying sessions. One patient's photos are few:
// they are walked.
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
#include "browse/filter_counts.h"
#include "browse/filter_walk.h"
#include "browse/gallery.h"
#include "catalog/database.h"
#include "core/text.h"

namespace ostrel::browse {

namespace {

using namespace filter_walk;

Status bind_patient(Statement& stmt, const std::optional<std::string>& patient_id) {
  if (patient_id) return stmt.bind(1, *patient_id);
  return {};
}

// The sessions whose photos count (Qualifying).
Result<Qualifying> read_sessions(Database& db, const std::optional<std::string>& patient_id, bool exclude_demo) {
  // The join to the patients is made here, over the live patients read
  // first: SQLite would look each session's row up again through the
  // patient index, which took longer than the whole read of both tables.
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
  Qualifying q;
  {
    OSTREL_TRY(auto stmt, db.prepare("SELECT s.id, s.patient_id, s.specialty_id FROM sessions s" + sessions_where));
    OSTREL_CHECK(bind_patient(stmt, patient_id));
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* st = stmt.handle();
      // A photo's session_id (a TEXT column) only ever matches a text id.
      if (type_at(st, 0) != ColumnType::Text || !of_live_patient(st, 1)) continue;
      if (!q.session_ids.insert(bytes_at(st, 0)).second) continue;
      SessionInfo& s = q.sessions.emplace_back();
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
      const std::uint32_t n = q.session_ids.find(bytes_at(st, 0));
      if (n == IdTable::kAbsent) continue;
      auto& classes = q.sessions[n].classes;
      const std::string_view value = bytes_at(st, 1);
      if (std::find(classes.begin(), classes.end(), value) == classes.end()) classes.emplace_back(value);
    }
  }
  return q;
}

// Walks the live photos in id order, and the hashtag rows in photo id
// order: of one patient in one walk; of the whole catalog in slices side by
// side when it is large. The counts end up in the first part.
Result<std::vector<PhotoCounts>> walk_catalog(Database& db, const std::optional<std::string>& patient_id,
                                              const Qualifying& q, std::size_t forced_slices) {
  std::vector<std::string> bounds;
  if (!patient_id && !db.in_transaction()) {
    OSTREL_TRY(bounds, slice_plan(db, forced_slices));
  }
  const IdTable& session_ids = q.session_ids;
  std::vector<PhotoCounts> parts(bounds.size() + 1, PhotoCounts(q.sessions.size()));
  bool walked = false;
  if (!bounds.empty()) {
    walked = walk_in_slices(db, parts, [&](Database& conn, std::size_t j, PhotoCounts& part) {
      QualifyingCounter counter{session_ids, part};
      return walk_slice(conn, bounds, j, counter);
    });
    // A slice that could not be read (its connection refused) leaves the
    // walk to one piece on the caller's connection.
    if (!walked) parts.assign(1, PhotoCounts(q.sessions.size()));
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
    QualifyingCounter counter{session_ids, parts[0]};
    OSTREL_CHECK(walk_photos(counter, photos, &tags));
  }
  for (std::size_t j = 1; j < parts.size(); ++j) parts[0].merge(parts[j]);
  return parts;
}

// The answer from the photo counts of the qualifying sessions.
Result<GalleryFilterStats> assemble(Database& db, PhotoCounts& c, const std::vector<SessionInfo>& sessions) {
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

// The whole catalog's answer from the kept photo counts and the kept
// qualifying sessions (read again when a session or patient changed), all
// brought up to date in one transaction; none when the kept counts cannot
// give it (a failure, or a flag the walk refuses: the walk then names the
// error as it always has).
std::optional<GalleryFilterStats> from_kept_counts(Database& db, bool exclude_demo) {
  if (!db.execute_batch("BEGIN")) return std::nullopt;
  auto answer = [&]() -> Result<std::optional<GalleryFilterStats>> {
    OSTREL_TRY(Kept * kept, kept_counts(db));
    std::optional<Qualifying>& q = kept_sessions(*kept, exclude_demo);
    if (!q) {
      OSTREL_TRY(q, read_sessions(db, std::nullopt, exclude_demo));
    }
    PhotoCounts c(q->sessions.size());
    if (!add_kept_counts(*kept, q->session_ids, c)) return std::nullopt;
    auto stats = assemble(db, c, q->sessions);
    if (!stats) return std::nullopt;
    return std::move(*stats);
  }();
  // Only reads (and this connection's TEMP triggers) to commit. Should the
  // commit fail, the triggers may be gone: the counts are made again then.
  if (!db.execute_batch("COMMIT")) {
    (void)db.execute_batch("ROLLBACK");
    gallery_forget_filter_counts(db);
    return std::nullopt;
  }
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

Result<GalleryFilterStats> gallery_get_filter_stats(Database& db, const std::optional<std::string>& patient_id,
                                                    bool exclude_demo, std::size_t forced_slices) {
  if (!patient_id && !forced_slices && !db.in_transaction()) {
    if (auto stats = from_kept_counts(db, exclude_demo)) return std::move(*stats);
  }
  OSTREL_TRY(auto q, read_sessions(db, patient_id, exclude_demo));
  OSTREL_TRY(auto parts, walk_catalog(db, patient_id, q, forced_slices));
  return assemble(db, parts[0], q.sessions);
}

}  // namespace ostrel::browse
