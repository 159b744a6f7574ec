// Rebuilding histories from the merged journal, carrying crops between
// display frames, and journaling history written before the journal.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "history/edit_journal.h"
#include "sync/sync_fixture.h"

namespace ostrel::sync::testing {
namespace {

// Inserts raw rows into photo_edit_events, has materialize_photo replay them, then compares
// photo_adjustments_history and photos.current_sequence with a compact string. The cursor is
// zero-based, and -1 stands before the first row. Events pile up within a test and replay follows
// their text timestamps, not insertion order, so an event added later can land earlier. Other
// tests call rescale_geometry and local_display_frame directly, and backfill_legacy_events goes
// the opposite way, from history rows to events.
struct Ev {
  std::string id, created_at, device, kind;
  std::optional<std::string> type, path, value;
};

class SyncJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    w.add_patient("P1");
    w.add_session("S1", "P1");
    w.add_photo("F1", "S1");
  }
  void add(const Ev& e) {
    // ?2 is bound to both created_at and updated_at, so an event looks untouched since its
    // creation. The photo is fixed to F1; events for another photo need their own INSERT.
    auto r = w.db().execute(
        "INSERT INTO photo_edit_events (id, photo_id, created_at, device_id, kind, edit_type, parameter_path, "
        "parameter_value, updated_at) VALUES (?1, 'F1', ?2, ?3, ?4, ?5, ?6, ?7, ?2)",
        e.id, e.created_at, e.device, e.kind, e.type, e.path, e.value);
    ASSERT_TRUE(r) << r.error();
  }
  // The milliseconds are padded to three digits so that text order equals time order; keep ms
  // within 0 to 999.
  void edit(std::string id, int ms, std::string value = "v", std::string type = "adjustment") {
    add({id, fmt::format("2020-01-01 10:00:00.{:03}", ms), "D", "edit", type, "p", value});
  }
  // The id is built from kind and ms ("undo4"), so two steps of one kind in a test need different
  // ms values. The count n stays text, which lets tests pass malformed ones.
  void step(std::string kind, int ms, std::optional<std::string> n) {
    add({kind + std::to_string(ms), fmt::format("2020-01-01 10:00:00.{:03}", ms), "D", kind, {}, {}, n});
  }
  // "e1,e4|1": the event ids of the history rows, then the cursor.
  std::string history() {
    std::string out;
    auto r = w.db().query_each("SELECT event_id FROM photo_adjustments_history WHERE photo_id = 'F1' ORDER BY sequence",
                               [&](const catalog::Row& row) -> Status {
                                 if (!out.empty()) out += ',';
                                 out += row.get<std::string>(0).value();
                                 return {};
                               });
    EXPECT_TRUE(r);
    return out + "|" + std::to_string(query_int(w.db(), "SELECT current_sequence FROM photos WHERE id = 'F1'"));
  }
  // Drops the flag that tells whether anything was rewritten; tests that care about it call
  // materialize_photo themselves.
  std::string materialize() {
    auto r = materialize_photo(w.db(), "F1", std::nullopt);
    EXPECT_TRUE(r) << r.error();
    return history();
  }
  Workstation w;
};

TEST_F(SyncJournal, FoldingUndoRedo) {
  edit("e1", 1);
  edit("e2", 2);
  edit("e3", 3);
  // Three edits leave the cursor at 2 and this undo brings it to 0. The next edit, e4, then
  // discards the undone e2 and e3 and takes sequence 1.
  step("undo", 4, "2");
  edit("e4", 5);
  EXPECT_EQ(materialize(), "e1,e4|1");
  // Nothing new: nothing rewritten.
  EXPECT_FALSE(*materialize_photo(w.db(), "F1", std::nullopt));
  // Undoing 5 from cursor 1 stops at -1, and both rows stay available for redo.
  step("undo", 6, "5");
  EXPECT_EQ(materialize(), "e1,e4|-1");
  // A redo without a count moves one step, from -1 to 0.
  step("redo", 7, std::nullopt);
  EXPECT_EQ(materialize(), "e1,e4|0");
  struct Count {
    std::optional<std::string> value;
    int cursor;
  };
  // From cursor 2 of 2 lines: counts that read as one step, or as written.
  const Count counts[] = {{"abc", 0}, {"-1", 0}, {"", 0}, {std::nullopt, 0}, {"+2", -1}, {"0", 1}, {"99999999999999999999", 0}};
  // Starts above the earlier timestamps so these steps replay last, and advances on each use to
  // keep order and ids distinct.
  int ms = 100;
  for (const auto& c : counts) {
    // Redoing 9 stops at the last row, cursor 1, wherever the previous pass ended, so each count
    // is tried from the same place. "+2" then gives 1 - 2 = -1, while "abc" counts as one step and
    // gives 0.
    step("redo", ms++, "9");
    step("undo", ms++, c.value);
    auto h = materialize();
    EXPECT_EQ(h, "e1,e4|" + std::to_string(c.cursor)) << c.value.value_or("<absent>");
  }
}

TEST_F(SyncJournal, OrderAcrossDevicesSnapshotsAndClear) {
  // All three share one timestamp and are inserted in reverse: ties are settled by device, then by
  // event id, giving a1, a2, b.
  add({"b", "2020-01-01 10:00:00.000", "DEV-B", "edit", "adjustment", "p", "1"});
  add({"a2", "2020-01-01 10:00:00.000", "DEV-A", "edit", "adjustment", "p", "2"});
  add({"a1", "2020-01-01 10:00:00.000", "DEV-A", "edit", "adjustment", "p", "3"});
  EXPECT_EQ(materialize(), "a1,a2,b|2");
  // A snapshot replaces the rows before it. Its three entries become three rows sharing the event
  // id s, with the cursor on the last one.
  add({"s", "2020-01-01 10:00:01.000", "DEV-A", "snapshot", {}, {},
       R"([{"editType":"crop","parameterPath":"crop","parameterValue":"{}"},{"editType":7},{}])"});
  EXPECT_EQ(materialize(), "s,s,s|2");
  // parameter_value has no COALESCE here: a NULL would make its whole entry vanish from
  // group_concat, so the match also shows that missing values are stored as empty text. A numeric
  // or absent editType becomes adjustment.
  EXPECT_EQ(query_text_or_null(w.db(), "SELECT group_concat(COALESCE(edit_type,'-') || ':' || COALESCE(parameter_path,'-') || ':' "
                                       "|| parameter_value || ':' || edit_category, ' ') FROM photo_adjustments_history"),
            "crop:crop:{}:destructive adjustment:-::adjustment adjustment:-::adjustment");
  // A snapshot that cannot be parsed still replaces what came before, leaving an empty history.
  add({"t", "2020-01-01 10:00:02.000", "DEV-A", "snapshot", {}, {}, "not json"});
  EXPECT_EQ(materialize(), "|-1");
  edit("e9", 999, "x", "annotations");  // stamped 10:00:00.999: before the snapshots
  add({"c", "2020-01-01 10:00:03.000", "DEV-A", "clear", {}, {}, {}});
  EXPECT_EQ(materialize(), "|-1");
}

TEST_F(SyncJournal, AnnotationsAndCategories) {
  // The annotations type is stored as an adjustment whose path is "annotations", in place of the
  // "p" given here.
  edit("e1", 1, "x", "annotations");
  edit("e2", 2, "y", "zoom");
  edit("e3", 3, "z", "orientation90");
  materialize();
  EXPECT_EQ(query_text(w.db(), "SELECT group_concat(edit_type || ':' || parameter_path || ':' || edit_category, ' ') "
                               "FROM (SELECT * FROM photo_adjustments_history ORDER BY sequence)"),
            "adjustment:annotations:adjustment zoom:p:view orientation90:p:transform");
}

TEST_F(SyncJournal, UnknownEditTypeLeavesTheHistoryAsItWas) {
  edit("e1", 1);
  materialize();
  const std::string before = history();
  // The journal table accepts this type; the CHECK constraint fires later, when the history row is
  // written.
  edit("e2", 2, "v", "bogus");
  auto r = materialize_photo(w.db(), "F1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos) << r.error();
  EXPECT_EQ(history(), before);
  // The failed call must also end its transaction, or later writes on this connection would fall
  // inside it.
  EXPECT_FALSE(w.db().in_transaction());
}

TEST_F(SyncJournal, PhotoWithoutEventsOrRow) {
  // A history row with no event behind it: with an empty journal, materialising must report no
  // change and keep the row rather than clear it.
  exec(w.db(), "INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence) VALUES ('F1', 'v', 0)");
  exec(w.db(), "UPDATE photo_adjustments_history SET event_id = 'kept'");
  EXPECT_FALSE(*materialize_photo(w.db(), "F1", std::nullopt));
  EXPECT_EQ(history(), "kept|-1");
  // The event itself can be stored without a photo row; the foreign key fails once materialising
  // writes for that photo.
  exec(w.db(), "INSERT INTO photo_edit_events (id, photo_id, created_at, device_id, kind, updated_at) "
               "VALUES ('x', 'NOPHOTO', '2020', 'D', 'edit', '2020')");
  auto r = materialize_photo(w.db(), "NOPHOTO", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
}

TEST_F(SyncJournal, CropsFollowTheDisplayFrame) {
  const std::string crop = R"({"height":300,"refHeight":750,"refWidth":1000,"width":400.555,"x":10.005,"y":20,"z":"k"})";
  // Both axes double (1000 to 2000, 750 to 1500), so width 400.555 becomes 801.11. Scaled integers
  // come back as floating point, and the unrelated key z is carried over.
  EXPECT_EQ(rescale_geometry(crop, {2000, 1500}),
            R"({"height":600.0,"refHeight":1500.0,"refWidth":2000.0,"width":801.11,"x":20.01,"y":40.0,"z":"k"})");
  // Less than half a pixel from the crop's reference size counts as the same frame: the text
  // returns unchanged, with its integers intact.
  EXPECT_EQ(rescale_geometry(crop, {1000.4, 749.6}), crop);
  // Without height the geometry is incomplete, so nothing is scaled.
  EXPECT_EQ(rescale_geometry(R"({"refHeight":750,"refWidth":1000,"width":4,"x":1,"y":2})", {2000, 1500}),
            R"({"refHeight":750,"refWidth":1000,"width":4,"x":1,"y":2})");
  EXPECT_EQ(rescale_geometry("not json", {2000, 1500}), "not json");
  // Here the JSON is itself held in a JSON string; it is unwrapped, scaled and wrapped again with
  // its escapes.
  EXPECT_EQ(rescale_geometry(R"("{\"height\":1,\"refHeight\":1,\"refWidth\":2,\"width\":1,\"x\":1,\"y\":1}")", {4, 2}),
            R"("{\"height\":2.0,\"refHeight\":2.0,\"refWidth\":4.0,\"width\":2.0,\"x\":2.0,\"y\":2.0}")");
  // Through materialisation, crop entries only.
  edit("e1", 1, crop, "crop");
  // Same value under another edit type: it must stay as written even though it has reference
  // sizes.
  edit("e2", 2, crop, "adjustment");
  ASSERT_TRUE(*materialize_photo(w.db(), "F1", DisplayFrame{2000, 1500}));
  EXPECT_EQ(query_text(w.db(), "SELECT parameter_value FROM photo_adjustments_history WHERE sequence = 0"),
            R"({"height":600.0,"refHeight":1500.0,"refWidth":2000.0,"width":801.11,"x":20.01,"y":40.0,"z":"k"})");
  EXPECT_EQ(query_text(w.db(), "SELECT parameter_value FROM photo_adjustments_history WHERE sequence = 1"), crop);
}

TEST_F(SyncJournal, LocalDisplayFrame) {
  auto frame = [&](std::uint32_t edge) { return local_display_frame(w.db(), "F1", w.root(), edge); };
  // Orientation 6 is a quarter turn, so the image displays as 4000x6000. Fitting the long edge to
  // 2560 gives 4000 * 2560 / 6000 = 1706.67, rounded to 1707.
  exec(w.db(), "UPDATE photos SET original_width = 6000, original_height = 4000, orientation = 6 WHERE id = 'F1'");
  auto f = frame(2560);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1707);
  EXPECT_EQ(f->height, 2560);
  EXPECT_FALSE(frame(0));
  // Already smaller than the requested edge, so the size is kept and not enlarged; a NULL
  // orientation swaps nothing.
  exec(w.db(), "UPDATE photos SET original_width = 1200, original_height = 800, orientation = NULL WHERE id = 'F1'");
  f = frame(2560);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1200);
  EXPECT_EQ(f->height, 800);
  // A proxy file on disk gives its own size; an unreadable one falls back.
  exec(w.db(), "UPDATE photos SET proxy_path = 'missing.jpg' WHERE id = 'F1'");
  EXPECT_EQ(frame(2560)->width, 1200);
  EXPECT_FALSE(local_display_frame(w.db(), "NOPHOTO", w.root(), 2560));
}

TEST_F(SyncJournal, BackfillOfLegacyHistory) {
  for (int i = 0; i < 5; ++i)
    exec(w.db(), fmt::format("INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, parameter_value, "
                             "sequence, edit_type) VALUES ('F1', '2020-01-01 10:00:00', 'p{}', 'v{}', {}, 'adjustment')",
                             i, i, i));
  // Cursor 2 with a last sequence of 4 means two undone edits, which the backfill must express as
  // an undo of 2.
  exec(w.db(), "UPDATE photos SET current_sequence = 2 WHERE id = 'F1'");
  auto n = backfill_legacy_events(w.db());
  ASSERT_TRUE(n) << n.error();
  // The result is 1 for this one photo, although six events are written.
  EXPECT_EQ(*n, 1u);
  // substr from 20 skips the date and seconds. The five rows share one timestamp, so their
  // sequence supplies the milliseconds; the undo's ".004z" sorts as text just after ".004".
  EXPECT_EQ(query_text(w.db(), "SELECT group_concat(kind || substr(created_at, 20) || '=' || COALESCE(parameter_value, ''), ' ') "
                               "FROM (SELECT * FROM photo_edit_events ORDER BY created_at)"),
            "edit.000=v0 edit.001=v1 edit.002=v2 edit.003=v3 edit.004=v4 undo.004z=2");
  EXPECT_EQ(query_text(w.db(), "SELECT device_id FROM photo_edit_events LIMIT 1"), edit_journal::device_id());
  // The journal now says what the history holds: nothing to rewrite.
  EXPECT_FALSE(*materialize_photo(w.db(), "F1", std::nullopt));
  // A second run finds this photo already journaled and adds nothing.
  EXPECT_EQ(*backfill_legacy_events(w.db()), 0u);
}

}  // namespace
}  // namespace ostrel::sync::testing
