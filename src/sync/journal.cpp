// Rebuilding a photo's history from the merged edit journal of every
// workstation, carrying crop geometry into this workstation's display frame,
// and journaling history rows written before the journal existed.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "core/json.h"
#include "history/edit_journal.h"
#include "imaging/imaging.h"
#include "sync/sync.h"

namespace ostrel::sync {
namespace {

// Replays a photo's journal events, in one fixed order, into a list of edits and a cursor, and
// writes that result over the photo's history rows when it differs. materialize_photo reads the
// events, folds them into a Timeline and hands it to rewrite_history, which rescales crop and
// straighten values if a display frame is given. local_display_frame works out such a frame from
// the catalog. backfill_legacy_events goes the other way, giving history rows without an event id
// a journal event. The journal counts applied edits while the database stores the sequence of the
// last applied one, so the two differ by one.
struct Line {
  std::string event_id;
  std::string created_at;
  std::optional<std::string> edit_type;
  std::optional<std::string> parameter_path;
  std::string parameter_value;
};

// `cursor` is the number of applied lines, from 0 to lines.size(). Lines at or past it are undone
// but still available to a redo.
struct Timeline {
  std::vector<Line> lines;
  std::size_t cursor = 0;
};

// An undo or redo step count: unsigned decimal with an optional "+"; anything
// else (missing, empty, a sign alone, a minus, too large) counts as 1.
std::size_t step_count(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 1;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, so "3x" counts as 1 and not 3. A plain "0" is valid and moves
  // nothing.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 1;
  if (n > static_cast<std::uint64_t>(SIZE_MAX)) return 1;
  return static_cast<std::size_t>(n);
}

struct Event {
  std::string id, created_at, kind;
  std::optional<std::string> edit_type, parameter_path, parameter_value;
};

// Applies one event to the timeline. The result depends on the order of the calls, and a kind not
// listed here changes nothing.
void fold(Timeline& t, const Event& e) {
  if (e.kind == "edit") {
    // A new edit drops whatever was undone. With 5 lines and an undo of 2 the cursor is 3, so the
    // edit keeps 3 lines, becomes the fourth and leaves the cursor at 4.
    t.lines.resize(std::min(t.cursor, t.lines.size()));
    t.lines.push_back({e.id, e.created_at, e.edit_type, e.parameter_path, e.parameter_value.value_or("")});
    t.cursor = t.lines.size();
  } else if (e.kind == "undo") {
    std::size_t n = step_count(e.parameter_value);
    // The comparison comes before the subtraction because the values are unsigned: undoing 5 from
    // a cursor of 3 must stop at 0, not wrap round.
    t.cursor = n >= t.cursor ? 0 : t.cursor - n;
  } else if (e.kind == "redo") {
    std::size_t n = step_count(e.parameter_value);
    // The count is capped before it is added so that a huge one cannot overflow the sum; the outer
    // minimum then stops at the last line.
    t.cursor = std::min(t.lines.size(), t.cursor + std::min(n, t.lines.size()));
  } else if (e.kind == "clear") {
    t.lines.clear();
    t.cursor = 0;
  } else if (e.kind == "snapshot") {
    // A snapshot replaces everything before it. If its value is missing, unreadable or not an
    // array, the timeline is left empty with the cursor at 0.
    t.lines.clear();
    if (e.parameter_value) {
      if (auto parsed = parse_json(*e.parameter_value); parsed && parsed->value.is_array()) {
        for (const auto& element : parsed->value) {
          // Each element becomes a line with the id and date of the snapshot event, so several
          // lines can share one event id. An element that is not an object, or lacks a text field,
          // still takes its place in the list, which keeps the cursor count right.
          Line line{e.id, e.created_at, std::nullopt, std::nullopt, ""};
          if (element.is_object()) {
            if (auto it = element.find("editType"); it != element.end() && it->is_string())
              line.edit_type = it->get<std::string>();
            if (auto it = element.find("parameterPath"); it != element.end() && it->is_string())
              line.parameter_path = it->get<std::string>();
            if (auto it = element.find("parameterValue"); it != element.end() && it->is_string())
              line.parameter_value = it->get<std::string>();
          }
          t.lines.push_back(std::move(line));
        }
      }
    }
    t.cursor = t.lines.size();
  }
}

// Types not named here fall under "adjustment", so a new edit type that belongs elsewhere has to
// be added to this list.
std::string_view category_of(std::string_view edit_type) {
  if (edit_type == "pan" || edit_type == "zoom") return "view";
  if (edit_type == "flip" || edit_type == "rotation" || edit_type == "orientation" || edit_type == "orientation90")
    return "transform";
  if (edit_type == "crop" || edit_type == "reset" || edit_type == "straighten") return "destructive";
  return "adjustment";
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Deletes before it inserts and has no rollback of its own, so it must run inside the caller's
// savepoint; otherwise a refused insert would leave the photo with part of its history.
Status rewrite_history(catalog::Database& db, std::string_view photo_id, const Timeline& timeline,
                       const std::optional<DisplayFrame>& frame, std::int64_t target) {
  OSTREL_CHECK(db.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ?1", photo_id));
  OSTREL_TRY(auto insert, db.prepare("INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
                                     "parameter_value, sequence, edit_type, edit_category, event_id) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  std::int64_t sequence = 0;
  for (const auto& line : timeline.lines) {
    std::string edit_type = line.edit_type.value_or("adjustment");
    std::optional<std::string> path = line.parameter_path;
    // Annotations are stored as an adjustment whose path is "annotations", whatever path the event
    // carried. This comes before category_of, which sees the replaced type.
    if (edit_type == "annotations") {
      edit_type = "adjustment";
      path = "annotations";
    }
    std::string value = line.parameter_value;
    // Only these two types have their value passed to the rescaling; without a frame they too are
    // written as the journal holds them.
    if (frame && (edit_type == "crop" || edit_type == "straighten")) value = rescale_geometry(value, *frame);
    insert.reset();
    OSTREL_CHECK(insert.bind_all(photo_id, line.created_at, path, value, sequence, edit_type,
                                 category_of(edit_type), line.event_id));
    OSTREL_CHECK(insert.execute());
    ++sequence;
  }
  // The cursor is this workstation's own: the stamp trigger leaves the
  // photo's date as it is.
  OSTREL_CHECK(db.execute("UPDATE photos SET current_sequence = ?1 WHERE id = ?2", target, photo_id));
  return {};
}

// -1 means that no edit is applied. A NULL cursor, a photo that is not found and a failed query
// all give the same value.
std::int64_t read_cursor(catalog::Database& db, std::string_view photo_id) {
  auto c = db.query_optional<std::int64_t>("SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?1", photo_id);
  return c && *c ? **c : -1;
}

}  // namespace

// Scales a crop rectangle from the frame it was drawn in to `frame`. Text that is not the expected
// geometry comes back exactly as it was, so callers can pass values without checking them first.
std::string rescale_geometry(std::string_view value, const DisplayFrame& frame) {
  auto parsed = parse_json(value);
  if (!parsed) return std::string(value);
  Json object = std::move(parsed->value);
  bool wrapped = false;
  // The geometry may be a JSON object or a JSON string that itself contains the object. The second
  // form is remembered so that the result can be wrapped the same way again.
  if (object.is_string()) {
    auto inner = parse_json(object.get_ref<const std::string&>());
    if (!inner) return std::string(value);
    object = std::move(inner->value);
    wrapped = true;
  }
  if (!object.is_object()) return std::string(value);
  // All six numbers are checked before anything is changed, so a value is either scaled completely
  // or left alone, and the reads below can rely on them.
  for (auto key : {"refWidth", "refHeight", "x", "y", "width", "height"}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::string(value);
  }
  const double ref_w = object["refWidth"].get<double>();
  const double ref_h = object["refHeight"].get<double>();
  // Protects the divisions below from a zero or negative reference size.
  if (ref_w <= 0 || ref_h <= 0) return std::string(value);
  // A reference less than one pixel away on both sides counts as the same frame, and the original
  // text is kept rather than rewritten with rounding.
  if (std::abs(ref_w - frame.width) < 1 && std::abs(ref_h - frame.height) < 1) return std::string(value);
  const double sx = frame.width / ref_w;
  const double sy = frame.height / ref_h;
  // From a 2000 × 1000 reference to a 1000 × 500 frame both factors are 0.5, so an x of 333
  // becomes 166.5. The axes scale separately, and results keep two decimals.
  object["x"] = round2(object["x"].get<double>() * sx);
  object["y"] = round2(object["y"].get<double>() * sy);
  object["width"] = round2(object["width"].get<double>() * sx);
  object["height"] = round2(object["height"].get<double>() * sy);
  // The new reference must be stored with the scaled numbers; with the old one, a second pass
  // would scale them again.
  object["refWidth"] = frame.width;
  object["refHeight"] = frame.height;
  std::string text = canonical_json(object);
  return wrapped ? canonical_json(Json(text)) : text;
}

// The measured size of the proxy file comes first, and the catalog's original dimensions are the
// fallback. Returns nothing when the photo is not found or neither source gives usable dimensions.
std::optional<DisplayFrame> local_display_frame(catalog::Database& db, std::string_view photo_id,
                                                const std::filesystem::path& catalog_root, std::uint32_t long_edge) {
  auto stmt = db.prepare(
      "SELECT proxy_path, original_width, original_height, COALESCE(orientation, 1) FROM photos WHERE id = ?1");
  if (!stmt || !stmt->bind(1, photo_id)) return std::nullopt;
  auto has = stmt->step();
  if (!has || !*has) return std::nullopt;
  auto row = stmt->row();
  auto proxy = row.get<std::optional<std::string>>(0);
  auto ow = row.get<std::optional<std::int64_t>>(1);
  auto oh = row.get<std::optional<std::int64_t>>(2);
  auto orientation = row.get<std::int64_t>(3);
  if (proxy && *proxy && !(*proxy)->empty()) {
    std::filesystem::path p(**proxy);
    if (p.is_relative()) p = catalog_root / p;
    if (auto size = imaging::get_image_dimensions(p))
      return DisplayFrame{static_cast<double>(size->first), static_cast<double>(size->second)};
  }
  if (!ow || !oh || !*ow || !*oh || **ow <= 0 || **oh <= 0 || long_edge == 0) return std::nullopt;
  double w = static_cast<double>(**ow), h = static_cast<double>(**oh);
  // EXIF orientations 5 to 8 turn the picture by a quarter, so the displayed width is the stored
  // height.
  if (orientation && *orientation >= 5 && *orientation <= 8) std::swap(w, h);
  const double l = long_edge;
  // Only shrinks. With a long edge of 2048, 6000 × 4000 becomes 2048 × 1365, and with orientation
  // 6 it becomes 1365 × 2048. The minimum of 1 keeps a very narrow picture from rounding to zero,
  // and a picture that already fits keeps its size.
  if (w > l || h > l) {
    if (h < w) return DisplayFrame{l, std::max(1.0, std::round(l / (w / h)))};
    return DisplayFrame{std::max(1.0, std::round((w / h) * l)), l};
  }
  return DisplayFrame{w, h};
}

// Returns true only when the history was rewritten; false means that there were no events or that
// the history already matched.
Result<bool> materialize_photo(catalog::Database& db, std::string_view photo_id,
                               const std::optional<DisplayFrame>& frame) {
  std::vector<Event> events;
  // The device and the id settle equal dates, so databases holding the same events replay them in
  // the same order.
  OSTREL_CHECK(db.query_each(
      "SELECT id, created_at, kind, edit_type, parameter_path, parameter_value FROM photo_edit_events "
      "WHERE photo_id = ?1 ORDER BY created_at, device_id, id",
      [&](const catalog::Row& r) -> Status {
        Event e;
        OSTREL_TRY(e.id, r.get<std::string>(0));
        OSTREL_TRY(e.created_at, r.get<std::string>(1));
        OSTREL_TRY(e.kind, r.get<std::string>(2));
        OSTREL_TRY(e.edit_type, r.get<std::optional<std::string>>(3));
        OSTREL_TRY(e.parameter_path, r.get<std::optional<std::string>>(4));
        OSTREL_TRY(e.parameter_value, r.get<std::optional<std::string>>(5));
        events.push_back(std::move(e));
        return {};
      },
      photo_id));
  // A photo without events keeps its history rows; going on would replace them with an empty
  // timeline.
  if (events.empty()) return false;

  Timeline timeline;
  for (const auto& e : events) fold(timeline, e);

  std::vector<std::optional<std::string>> present;
  OSTREL_CHECK(db.query_each(
      "SELECT event_id, sequence FROM photo_adjustments_history WHERE photo_id = ?1 ORDER BY sequence",
      [&](const catalog::Row& r) -> Status {
        OSTREL_TRY(auto id, r.get<std::optional<std::string>>(0));
        present.push_back(std::move(id));
        return {};
      },
      photo_id));
  const std::int64_t cursor = read_cursor(db, photo_id);
  // Turns a count into the sequence of the last applied line: 3 applied lines give 2, and none
  // gives -1.
  const std::int64_t target = static_cast<std::int64_t>(timeline.cursor) - 1;

  // The match covers the number of lines, their event ids in order and the cursor. A history row
  // without an event id never matches, so it leads to a rewrite.
  bool same = present.size() == timeline.lines.size() && cursor == target;
  for (std::size_t i = 0; same && i < present.size(); ++i)
    same = present[i].has_value() && *present[i] == timeline.lines[i].event_id;
  if (same) return false;

  // One savepoint around the rewrite: a refused entry (an edit type the
  // history does not know) leaves the photo's history as it was.
  OSTREL_CHECK(db.execute_batch("SAVEPOINT sync_materialize"));
  auto rewritten = rewrite_history(db, photo_id, timeline, frame, target);
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
  // needed to close it.
  if (!rewritten) {
    (void)db.execute_batch("ROLLBACK TO sync_materialize; RELEASE sync_materialize");
    return fail(rewritten.error());
  }
  if (auto released = db.execute_batch("RELEASE sync_materialize"); !released) {
    (void)db.execute_batch("ROLLBACK TO sync_materialize; RELEASE sync_materialize");
    return fail(released.error());
  }
  return true;
}

// Returns the number of photos with such rows. Rows whose photo is not in the catalog are left out
// by the join.
Result<std::size_t> backfill_legacy_events(catalog::Database& db) {
  std::vector<std::string> photos;
  OSTREL_CHECK(db.query_each(
      "SELECT DISTINCT h.photo_id FROM photo_adjustments_history h JOIN photos p ON p.id = h.photo_id "
      "WHERE h.event_id IS NULL",
      [&](const catalog::Row& r) -> Status {
        OSTREL_TRY(auto id, r.get<std::string>(0));
        photos.push_back(std::move(id));
        return {};
      }));
  for (const auto& photo_id : photos) {
    struct Legacy {
      std::int64_t rowid, sequence;
      std::string timestamp;
      std::optional<std::string> edit_type, path;
      std::string value;
    };
    // The rows are gathered before the loop below, which updates the same table.
    std::vector<Legacy> rows;
    OSTREL_CHECK(db.query_each(
        "SELECT rowid, sequence, timestamp, edit_type, parameter_path, parameter_value "
        "FROM photo_adjustments_history WHERE photo_id = ?1 AND event_id IS NULL ORDER BY sequence",
        [&](const catalog::Row& r) -> Status {
          Legacy l;
          OSTREL_TRY(l.rowid, r.get<std::int64_t>(0));
          OSTREL_TRY(l.sequence, r.get<std::int64_t>(1));
          OSTREL_TRY(l.timestamp, r.get<std::string>(2));
          OSTREL_TRY(l.edit_type, r.get<std::optional<std::string>>(3));
          OSTREL_TRY(l.path, r.get<std::optional<std::string>>(4));
          OSTREL_TRY(l.value, r.get<std::string>(5));
          rows.push_back(std::move(l));
          return {};
        },
        photo_id));
    if (rows.empty()) continue;
    std::string last_created;
    for (const auto& l : rows) {
      std::string created = l.timestamp;
      // Rows written in the same second would tie when the journal is sorted by date, so the
      // sequence supplies the milliseconds: sequence 7 adds ".007". A timestamp that has a
      // fraction is kept, and a negative remainder becomes 0.
      if (created.find('.') == std::string::npos) {
        std::int64_t ms = l.sequence % 1000;
        created += fmt::format(".{:03}", ms < 0 ? 0 : ms);
      }
      OSTREL_TRY(auto event_id, edit_journal::record_event_at(db, photo_id, created, "edit", l.edit_type, l.path,
                                                              edit_journal::OptText(l.value)));
      // Ties the row to its new event, which also keeps it out of the selection on a later run.
      OSTREL_CHECK(db.execute("UPDATE photo_adjustments_history SET event_id = ?1 WHERE rowid = ?2", event_id, l.rowid));
      last_created = std::move(created);
    }
    const std::int64_t cursor = read_cursor(db, photo_id);
    const std::int64_t last_sequence = rows.back().sequence;
    // Replaying the new edits would leave them all applied, so an undo brings back the stored
    // position. With sequences 0 to 4 and a cursor of 1 it undoes 3: five lines minus 3 leaves 2
    // applied, which is cursor 1 again.
    if (cursor < last_sequence) {
      // The added "z" makes the date sort as text just after the last edit's, since a longer
      // string follows its own prefix. The undo is therefore replayed after the edits it applies
      // to.
      OSTREL_CHECK(edit_journal::record_event_at(db, photo_id, last_created + "z", "undo", std::nullopt, std::nullopt,
                                                 edit_journal::OptText(std::to_string(last_sequence - cursor))));
    }
  }
  return photos.size();
}

}  // namespace ostrel::sync
