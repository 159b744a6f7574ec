// The journal rebuilds every history: after each command, folding the
// photo's journal events (as office-server sync does) gives the entries
// and the number of entries in force that the catalog holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "history/history_fixture.h"

namespace ostrel::history::testing {
namespace {

using nlohmann::json;

// Leaves out the sequence, which the fold cannot know: after a clear, numbering may go on from the
// old cursor and not from 0.
struct Line {
  std::string type, path, value;
  bool operator==(const Line&) const = default;
};

// The first `applied` lines are in force and the rest are the redo tail, so `applied` never
// exceeds the number of lines.
struct Timeline {
  std::vector<Line> lines;
  std::size_t applied = 0;
};

class JournalTest : public HistoryFixture {
 protected:
  // Replays the events in time order, with rowid settling ties within a device. Kinds it does not
  // know leave the timeline unchanged.
  Timeline fold(std::string_view photo_id) {
    Timeline t;
    auto r = db().query_each(
        "SELECT kind, COALESCE(edit_type, '<null>'), COALESCE(parameter_path, '<null>'), "
        "COALESCE(parameter_value, '') FROM photo_edit_events WHERE photo_id = ? ORDER BY created_at, device_id, rowid",
        [&](const catalog::Row& row) -> Status {
          const std::string kind = row.get<std::string>(0).value();
          const std::string value = row.get<std::string>(3).value();
          // Called only for undo and redo, since the value of an edit may be JSON and not a
          // number. An event without a count means one step.
          auto steps = [&] { return value.empty() ? std::size_t{1} : std::size_t{std::stoul(value)}; };
          if (kind == "edit") {
            // An edit cuts the redo tail itself, which is why dropping that tail needs no event.
            t.lines.resize(t.applied);
            t.lines.push_back({row.get<std::string>(1).value(), row.get<std::string>(2).value(), value});
            t.applied = t.lines.size();
          } else if (kind == "undo") {
            // The count is unsigned, so it is clamped before subtracting: two steps with one line
            // applied give 0 and do not wrap.
            t.applied -= std::min(t.applied, steps());
          } else if (kind == "redo") {
            t.applied = std::min(t.lines.size(), t.applied + steps());
          } else if (kind == "clear") {
            t.lines.clear();
            t.applied = 0;
          } else if (kind == "snapshot") {
            t.lines.clear();
            for (const auto& e : json::parse(value)) {
              t.lines.push_back({e["editType"].is_string() ? e["editType"].get<std::string>() : "<null>",
                                 e["parameterPath"].is_string() ? e["parameterPath"].get<std::string>() : "<null>",
                                 e["parameterValue"].get<std::string>()});
            }
            // A snapshot puts all its lines in force, so a history that keeps a redo tail needs an
            // undo event after it.
            t.applied = t.lines.size();
          }
          return {};
        },
        photo_id);
    EXPECT_TRUE(r) << r.error();
    return t;
  }

  void expect_rebuildable(std::string_view photo_id, std::string_view after) {
    Timeline t = fold(photo_id);
    std::vector<Line> actual;
    std::size_t applied = 0;
    const std::int64_t c = cursor(photo_id);
    for (const auto& e : entries(photo_id)) {
      actual.push_back({e.type, e.path, e.value});
      // Compares sequences instead of using cursor + 1: a single entry at sequence 6 with cursor 6
      // is one applied entry, not seven.
      if (e.sequence <= c) ++applied;
    }
    EXPECT_EQ(t.lines, actual) << "after " << after;
    EXPECT_EQ(t.applied, applied) << "after " << after;
  }

  // Checks after each command, so a failure names the first one whose journal no longer matches.
  void step(std::string_view command, json args) {
    args["photoId"] = "p1";
    ok(command, args);
    expect_rebuildable("p1", command);
  }
};

TEST_F(JournalTest, EveryHistoryChangeCanBeRebuiltFromTheJournal) {
  add_photo("p1", 400, 300, 1);
  write_proxy("p1", 400, 300);
  set("p1", "original_width = 400, original_height = 300");
  for (int i = 0; i < 4; ++i)
    step("photo_add_edit", {{"editType", "adjustment"}, {"parameterPath", "exposure"}, {"parameterValue", std::to_string(i)}});
  step("photo_undo_adjustments", {{"count", 2}});
  // The undo left the cursor at 1, so this entry lands at sequence 4, inside the redo tail.
  step("photo_add_adjustment_to_history", {{"parameterPath", "tint"}, {"parameterValue", "9"}});
  // Removes entries 3 and 4 but keeps 2, which still lies above the cursor until the flip drops
  // it.
  step("photo_delete_edits_after", {{"afterSequence", 2}});
  step("photo_add_edit", {{"editType", "flip"}, {"parameterValue", "{}"}});
  // The crop's photo id is also given inside params, because step() adds it only at the top level.
  step("photo_apply_crop", {{"params", {{"photoId", "p1"}, {"x", 10}, {"y", 10}, {"width", 200}, {"height", 100},
                                        {"sourceWidth", 400}, {"sourceHeight", 300}}}});
  step("photo_add_edit", {{"editType", "adjustment"}, {"parameterPath", "tint"}, {"parameterValue", "5"}});
  step("photo_undo_adjustments", {{"count", 1}});
  step("photo_rotate_orientation", {{"direction", "left"}});
  step("photo_undo_adjustments", {{"count", 2}});
  step("photo_remove_last_transform", json::object());
  step("photo_redo_adjustments", {{"count", 5}});
  step("photo_clear_crop", json::object());
  step("photo_undo_adjustments", {{"count", 2}});
  step("photo_reset_adjustments", json::object());
  step("photo_navigate_history_with_regeneration", {{"direction", "undo"}, {"count", 2}});
  step("photo_clear_adjustments_history", json::object());
  // Gives the clear that follows an entry to remove.
  step("photo_add_edit", {{"editType", "zoom"}, {"parameterValue", "2"}});
  step("photo_clear_adjustments", json::object());
}

}  // namespace
}  // namespace ostrel::history::testing
