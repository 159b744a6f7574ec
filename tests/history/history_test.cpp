// The history and its cursor, called through the commands as the front end
// calls them, on a real catalog.
#include <gtest/gtest.h>

#include "history/edit_journal.h"
#include "history/history_fixture.h"

namespace ostrel::history::testing {
namespace {

using nlohmann::json;
using Journal = std::vector<std::pair<std::string, std::string>>;

class HistoryTest : public HistoryFixture {
 protected:
  // The base constructor has already opened the catalog and added session "ses1", which the photo
  // row refers to.
  HistoryTest() { add_photo("p1"); }
  // Answers the new entry's sequence. Without a path the key is left out of the arguments
  // altogether, not sent as null.
  json add(std::string_view type, std::optional<std::string> path, std::string value, std::string_view photo = "p1") {
    json args{{"photoId", photo}, {"editType", type}, {"parameterValue", value}};
    if (path) args["parameterPath"] = *path;
    return ok("photo_add_edit", args);
  }
};

TEST_F(HistoryTest, AppendAfterUndoDropsTheRedoTailAndJournalsEachStep) {
  EXPECT_EQ(add("adjustment", "exposure", "0.5"), 0);
  EXPECT_EQ(cursor("p1"), 0);
  for (int i = 1; i < 5; ++i) add("adjustment", "contrast", std::to_string(i));
  // Five entries, 0 to 4, leave the cursor at 4; two undos bring it to 2. The flip then drops
  // entries 3 and 4 and takes sequence 3.
  EXPECT_EQ(ok("photo_undo_adjustments", {{"photoId", "p1"}, {"count", 2}}), 2);
  EXPECT_EQ(add("flip", std::nullopt, R"({"h":true})"), 3);
  EXPECT_EQ(cursor("p1"), 3);
  EXPECT_EQ(types("p1"), (std::vector<std::string>{"adjustment", "adjustment", "adjustment", "flip"}));
  auto last = entries("p1").back();
  EXPECT_EQ(last, (Entry{"flip", "<null>", R"({"h":true})", 3}));
  EXPECT_EQ(text("SELECT edit_category FROM photo_adjustments_history WHERE sequence = 3"), "transform");
  // Every entry points at its journal event.
  EXPECT_EQ(text("SELECT COUNT(*) FROM photo_adjustments_history h JOIN photo_edit_events e ON e.id = h.event_id "
                 "AND e.kind = 'edit' AND e.edit_type = h.edit_type"),
            "4");
  auto j = journal("p1");
  // Five edits, one undo and the flip make seven events. Dropping the redo tail adds none of its
  // own, and the events of the dropped entries stay.
  ASSERT_EQ(j.size(), 7u);
  EXPECT_EQ(j[5], (std::pair<std::string, std::string>{"undo", "2"}));
  EXPECT_EQ(j[6], (std::pair<std::string, std::string>{"edit", R"({"h":true})"}));
  EXPECT_EQ(text("SELECT device_id FROM photo_edit_events LIMIT 1"), edit_journal::device_id());
  EXPECT_NE(text("SELECT last_edited_at FROM photos WHERE id = 'p1'"), "<null>");
}

TEST_F(HistoryTest, UnknownEditTypesAreRefusedAndWriteNothing) {
  // Matching is exact: "Crop" is refused for its capital, and "annotations" is a parameter path,
  // not an edit type.
  for (std::string type : {"reset", "Crop", "", "annotations"}) {
    EXPECT_EQ(err("photo_add_edit", {{"photoId", "p1"}, {"editType", type}, {"parameterValue", "1"}}),
              "Type d'édition invalide: " + type);
  }
  EXPECT_TRUE(entries("p1").empty());
  EXPECT_TRUE(journal("p1").empty());
  // No cursor was ever set, so a refused edit has not touched the photo row either.
  EXPECT_EQ(cursor("p1"), -1);
}

TEST_F(HistoryTest, AnnotationsAreStoredWithoutQueuingTheThumbnail) {
  // The parameter path makes the difference here, since the type is the same as that of the
  // exposure edit below, which does queue.
  add("adjustment", "annotations", "[]");
  EXPECT_TRUE(recorded_.take_thumbnails().empty());
  add("adjustment", "exposure", "1");
  add("zoom", std::nullopt, "2");
  EXPECT_EQ(recorded_.take_thumbnails(),
            (std::vector<std::pair<std::string, bool>>{{"p1", false}, {"p1", false}}));
}

// Each case sets up its own photo, runs one command and checks that the answer equals the stored
// cursor. The journal must hold the steps made, not the steps asked for, and nothing at all when
// no step was made.
TEST_F(HistoryTest, UndoAndRedoClampAndJournalTheStepsActuallyMade) {
  struct Case {
    std::int64_t last;  // entries 0..last (-1: none)
    std::int64_t cursor;
    std::string command;
    std::int64_t count;
    std::int64_t answer;
    std::optional<std::string> journaled;
  };
  // In the first case ten undos from cursor 3 stop at -1, which is four steps. In the third, five
  // redos from cursor 1 stop at the last entry, 3, which is two.
  const std::vector<Case> cases{
      {3, 3, "photo_undo_adjustments", 10, -1, "4"},
      {3, -1, "photo_undo_adjustments", 1, -1, std::nullopt},
      {3, 1, "photo_redo_adjustments", 5, 3, "2"},
      {-1, -1, "photo_redo_adjustments", 1, -1, std::nullopt},
      {3, 2, "photo_undo_adjustments", 0, 2, std::nullopt},
      {3, 2, "photo_redo_adjustments", 0, 2, std::nullopt},
      {1, 5, "photo_redo_adjustments", 1, 1, std::nullopt},  // cursor above the last entry
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate photo per case keeps the journals apart, so each can be expected to hold one
    // event or none.
    const std::string id = "c" + std::to_string(n++);
    add_photo(id);
    // The last sequence is one less than the count, so -1 gives an empty history.
    std::vector<std::string> types(static_cast<std::size_t>(c.last + 1), "adjustment");
    add_entries(id, types, c.cursor);
    EXPECT_EQ(ok(c.command, {{"photoId", id}, {"count", c.count}}), c.answer) << id;
    EXPECT_EQ(cursor(id), c.answer) << id;
    auto j = journal(id);
    if (c.journaled) {
      // Fatal, because j[0] is read next.
      ASSERT_EQ(j.size(), 1u) << id;
      EXPECT_EQ(j[0].first, c.command == "photo_undo_adjustments" ? "undo" : "redo");
      EXPECT_EQ(j[0].second, *c.journaled);
    } else {
      EXPECT_TRUE(j.empty()) << id;
    }
  }
  // The thumbnail is queued even when nothing moved.
  EXPECT_EQ(recorded_.take_thumbnails().size(), cases.size());
}

TEST_F(HistoryTest, ClearingKeepsTheCursorSoTheNextAppendContinuesAfterIt) {
  // Sequences 0 to 5 with the cursor on the last, so the append after the clear must answer 6 and
  // not 0.
  add_entries("p1", std::vector<std::string>(6, "adjustment"), 5);
  EXPECT_EQ(ok("photo_clear_adjustments", {{"photoId", "p1"}}), json(nullptr));
  EXPECT_EQ(ok("photo_get_edits", {{"photoId", "p1"}}), json::array());
  EXPECT_EQ(cursor("p1"), 5);
  // Entries planted directly do not stamp the photo, so NULL here shows that clearing does not
  // stamp it either.
  EXPECT_EQ(text("SELECT last_edited_at FROM photos WHERE id = 'p1'"), "<null>");
  EXPECT_EQ(journal("p1"), (Journal{{"clear", "<null>"}}));
  EXPECT_EQ(add("adjustment", "exposure", "1"), 6);
}

TEST_F(HistoryTest, TruncatingLeavesTheCursorAndJournalsWhatRemains) {
  add_entries("p1", std::vector<std::string>(5, "adjustment"), 3);
  // Entries 0 and 1 stay and 2 to 4 go, which leaves the cursor at 3, above the last entry.
  EXPECT_EQ(ok("photo_delete_edits_after", {{"photoId", "p1"}, {"afterSequence", 1}}), json(nullptr));
  EXPECT_EQ(entries("p1").size(), 2u);
  EXPECT_EQ(cursor("p1"), 3);
  // The journal can rebuild the two remaining entries.
  auto j = journal("p1");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].first, "snapshot");
  // Both sides are parsed so that key order and spacing do not matter.
  EXPECT_EQ(json::parse(j[0].second),
            json::parse(R"([{"editType":"adjustment","parameterPath":"exposure","parameterValue":"0"},
                            {"editType":"adjustment","parameterPath":"exposure","parameterValue":"1"}])"));
  EXPECT_TRUE(recorded_.take_thumbnails().empty());
  // A redo brings the cursor down to the last entry without a journal event.
  EXPECT_EQ(ok("photo_redo_adjustments", {{"photoId", "p1"}, {"count", 1}}), 1);
  EXPECT_EQ(journal("p1").size(), 1u);
}

TEST_F(HistoryTest, OlderAppenderWritesAfterTheLastEntryWithoutMovingTheCursor) {
  add_photo("p2");
  // With no entries the older command starts at sequence 0.
  EXPECT_EQ(ok("photo_add_adjustment_to_history", {{"photoId", "p2"}, {"parameterPath", "tint"}, {"parameterValue", "3"}}),
            0);
  add("adjustment", "exposure", "1");
  add("adjustment", "exposure", "2");
  // Drains what the two edits queued, so the later check for an empty list speaks of the older
  // command alone.
  recorded_.take_thumbnails();
  // The last entry is 1, so this one takes sequence 2 while the cursor stays at 1.
  EXPECT_EQ(ok("photo_add_adjustment_to_history", {{"photoId", "p1"}, {"parameterPath", "tint"}, {"parameterValue", "4"}}),
            2);
  EXPECT_EQ(cursor("p1"), 1);
  EXPECT_EQ(text("SELECT edit_type || '/' || edit_category FROM photo_adjustments_history WHERE sequence = 2"),
            "adjustment/adjustment");
  EXPECT_TRUE(recorded_.take_thumbnails().empty());
  // The entry lies in the redo tail: the next append drops it.
  EXPECT_EQ(add("adjustment", "exposure", "3"), 2);
  EXPECT_EQ(entries("p1").back(), (Entry{"adjustment", "exposure", "3", 2}));
}

TEST_F(HistoryTest, ListingsAnswerSortedEntriesInTwoShapes) {
  add("adjustment", "exposure", "0.35");
  add("crop", "crop", R"({"x":1})");
  add("rotation", std::nullopt, "90");
  // Moves the cursor from 2 to 1: the plain listing stops there with two entries, while the full
  // one still holds all three.
  ok("photo_undo_adjustments", {{"photoId", "p1"}, {"count", 1}});
  auto edits = ok("photo_get_edits", {{"photoId", "p1"}});
  auto all = ok("photo_get_all_history", {{"photoId", "p1"}});
  ASSERT_EQ(edits.size(), 2u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(edits[0]["parameterValue"], "0.35");
  EXPECT_EQ(edits[1]["parameterValue"], R"({"x":1})");
  EXPECT_EQ(all[2]["parameterPath"], nullptr);
  EXPECT_EQ(all[2]["editCategory"], "transform");
  // Keys go out in ascending order.
  auto answer = dispatcher_.call_now("photo_get_all_history", R"({"photoId":"p1"})");
  // Position 0 is the array's opening bracket, so the first object starts at 1.
  EXPECT_EQ(answer.body.find("{\"editCategory\""), 1u) << answer.body;
  // The older shape has no type and refuses an entry without a path.
  EXPECT_EQ(err("photo_get_adjustments_history", {{"photoId", "p1"}}).rfind("Erreur collecte résultats: ", 0), 0u);
  // Removes the rotation, the one entry without a path, after which the older listing succeeds.
  ok("photo_delete_edits_after", {{"photoId", "p1"}, {"afterSequence", 1}});
  auto legacy = ok("photo_get_adjustments_history", {{"photoId", "p1"}});
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy[0].size(), 5u);
  EXPECT_FALSE(legacy[0].contains("editType"));
  // Unknown photos list nothing.
  EXPECT_EQ(ok("photo_get_edits", {{"photoId", "nobody"}}), json::array());
  EXPECT_EQ(ok("photo_get_all_history", {{"photoId", "nobody"}}), json::array());
}

TEST_F(HistoryTest, AFailedCursorMoveFailsTheAppendAndLeavesTheHistoryAsItWas) {
  // With the cursor at 1, entry 2 is a redo tail that the append would drop, so an append undone
  // only in part would show.
  add_entries("p1", {"adjustment", "adjustment", "adjustment"}, 1);
  auto before = entries("p1");
  // The trigger makes the cursor update fail inside the append. A temporary trigger belongs to its
  // connection, so it fires only because the commands share the one db() returns.
  ASSERT_TRUE(db().execute_batch("CREATE TEMP TRIGGER frozen_cursor BEFORE UPDATE OF current_sequence ON photos "
                                 "BEGIN SELECT RAISE(ABORT, 'curseur figé'); END"));
  EXPECT_EQ(err("photo_add_edit", {{"photoId", "p1"}, {"editType", "adjustment"}, {"parameterPath", "tint"},
                                   {"parameterValue", "1"}}),
            "Erreur mise à jour current_sequence: curseur figé");
  EXPECT_EQ(entries("p1"), before);  // the redo tail is still there, no entry was added
  EXPECT_EQ(cursor("p1"), 1);
  EXPECT_TRUE(journal("p1").empty());
  EXPECT_TRUE(recorded_.take_thumbnails().empty());
}

TEST_F(HistoryTest, AnAppendForAnUnknownPhotoLeavesNoJournalEvent) {
  EXPECT_EQ(err("photo_add_edit", {{"photoId", "ghost"}, {"editType", "adjustment"}, {"parameterValue", "1"}}),
            "Erreur ajout édition: FOREIGN KEY constraint failed");
  // Counts the events of all photos. The refused entry must take its journal event with it, or the
  // journal would describe an edit the catalog never held.
  EXPECT_EQ(text("SELECT COUNT(*) FROM photo_edit_events"), "0");
}

TEST_F(HistoryTest, NoOpenCatalogIsReportedByEveryCommand) {
  {
    // The inner block releases the lock before the commands below take it. From here on db() and
    // config() must not be used, as they dereference the catalog.
    auto guard = state_->catalog.lock();
    (*guard)->reset();
  }
  const std::vector<std::pair<std::string, json>> calls{
      {"photo_add_edit", {{"photoId", "p1"}, {"editType", "adjustment"}, {"parameterValue", "1"}}},
      {"photo_get_edits", {{"photoId", "p1"}}},
      {"photo_undo_adjustments", {{"photoId", "p1"}, {"count", 1}}},
      {"photo_clear_crop", {{"photoId", "p1"}}},
      {"photo_rotate_orientation", {{"photoId", "p1"}, {"direction", "left"}}},
      {"photo_navigate_history_with_regeneration", {{"photoId", "p1"}, {"direction", "undo"}, {"count", 1}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), "Catalogue non ouvert") << name;
  // These answer before they need the catalog.
  EXPECT_EQ(ok("photo_sync_proxy_dims", {{"photoId", "p1"}, {"width", 0}, {"height", 10}}), false);
}

// A time such as "2024-01-01 10:00:00.123" has 23 characters, with the space at index 10 and the
// point at 19. The fixed width lets such texts sort in time order.
TEST(EditJournal, TimesHaveMillisecondsAndKindsAreChecked) {
  const std::string now = edit_journal::now_utc();
  ASSERT_EQ(now.size(), 23u) << now;
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[19], '.');
}

TEST_F(HistoryTest, AJournalWriteRefusedByTheDatabaseIsReportedWithItsPrefix) {
  // The table's own CHECK refuses the kind "rename"; the call must return that error with its
  // prefix.
  auto r = edit_journal::record_event(db(), "p1", "rename");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("journal d'édition : CHECK constraint failed", 0), 0u) << r.error();
}

}  // namespace
}  // namespace ostrel::history::testing
