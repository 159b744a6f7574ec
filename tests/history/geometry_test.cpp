// Quarter turns, removal of the last transform, navigation with the crop in
// step, full clearing and reset, on real catalogs with JPEG files written
// by the tests.
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "history/crop.h"
#include "history/geometry.h"
#include "history/history_fixture.h"
#include "imaging/imaging.h"

namespace ostrel::history::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Codes 1, 3, 6 and 8 turn into one another, and so do the mirrored codes 2, 4, 5 and 7. Values
// outside 1 to 8, here 0 and 9, are treated as 1.
TEST(Orientation, TurnsKeepTheMirrorFlag) {
  const std::vector<std::array<std::int32_t, 4>> table{
      // code, right, left, 180
      {1, 6, 8, 3}, {2, 5, 7, 4}, {3, 8, 6, 1}, {4, 7, 5, 2}, {5, 4, 2, 7},
      {6, 3, 1, 8}, {7, 2, 4, 5}, {8, 1, 3, 6}, {0, 6, 8, 3}, {9, 6, 8, 3}};
  for (const auto& [code, right, left, half] : table) {
    EXPECT_EQ(compute_rotated_orientation(code, "right"), right) << code;
    EXPECT_EQ(compute_rotated_orientation(code, "left"), left) << code;
    EXPECT_EQ(compute_rotated_orientation(code, "180"), half) << code;
  }
  // Four right turns must return to the start and a left turn must undo a right one. The loop
  // stays within 1 to 8 because 0 or 9 would come back as 1.
  for (std::int32_t code = 1; code <= 8; ++code) {
    std::int32_t c = code;
    for (int i = 0; i < 4; ++i) c = compute_rotated_orientation(c, "right");
    EXPECT_EQ(c, code);
    EXPECT_EQ(compute_rotated_orientation(compute_rotated_orientation(code, "right"), "left"), code);
  }
}

class GeometryTest : public HistoryFixture {
 protected:
  // `columns` is pasted into the query as SQL, so a caller can join several columns into one text
  // and compare them in a single expectation. A NULL joined with || makes the whole text NULL,
  // hence the COALESCE calls in some tests.
  std::string row(std::string_view id, std::string_view columns) {
    return text("SELECT " + std::string(columns) + " FROM photos WHERE id = '" + std::string(id) + "'");
  }
};

// A turn changes the JPEG file, the photo row and the history together; the test checks each of
// them, since a row that disagrees with the file would misplace later crops.
TEST_F(GeometryTest, AQuarterTurnRewritesTheProxyAndSwapsTheStoredSize) {
  add_photo("p1", 400, 300, 1);
  set("p1", "original_width = 400, original_height = 300, proxy_generation = NULL");
  write_proxy("p1", 400, 300);
  auto answer = ok("photo_rotate_orientation", {{"photoId", "p1"}, {"direction", "right"}});
  EXPECT_EQ(answer, json::parse(R"({"newOrientation":6,"width":300,"height":400,"cropCleared":false})"));
  // Both the proxy's and the original's stored sizes are swapped. The generation starts as NULL
  // and becomes 1, so NULL counts as 0.
  EXPECT_EQ(row("p1", "orientation || ' ' || width || 'x' || height || ' ' || original_width || 'x' || "
                      "original_height || ' gen ' || proxy_generation"),
            "6 300x400 300x400 gen 1");
  auto size = imaging::get_image_dimensions(proxy_file("p1"));
  ASSERT_TRUE(size);
  // The size is read back from the written file, which shows that the pixels were turned and not
  // just the row.
  EXPECT_EQ(*size, std::make_pair(300u, 400u));
  // The proxy's EXIF holds orientation 1 alone, so that no reader turns it again.
  auto header = imaging::color_profile::read_jpeg_header_file(proxy_file("p1"));
  ASSERT_TRUE(header.exif);
  auto exif = imaging::exif_from_tiff_bytes(*header.exif);
  ASSERT_TRUE(exif);
  EXPECT_EQ(exif->orientation, 1);
  // The turn is in the history, journaled, and the thumbnail follows.
  EXPECT_EQ(entries("p1"), (std::vector<Entry>{{"orientation90", "<null>", R"({"direction":"right"})", 0}}));
  // A single event is enough here because the turn was appended to an unchanged history; the
  // cropped case below needs a snapshot first.
  EXPECT_EQ(journal("p1").size(), 1u);
  EXPECT_EQ(recorded_.take_thumbnails().size(), 1u);

  ok("photo_rotate_orientation", {{"photoId", "p1"}, {"direction", "180"}});
  // A half turn from code 6 gives 8 and keeps the sides as they are, while the generation still
  // rises.
  EXPECT_EQ(row("p1", "orientation || ' ' || width || 'x' || height || ' gen ' || proxy_generation"), "8 300x400 gen 2");
}

// On the 2000 x 1000 frame the crop is (100, 50, 800 x 600). A right turn gives x = 1000 - 50 -
// 600 = 350 and y = 100 with the sides swapped. A left turn gives x = 50 and y = 2000 - 100 - 800
// = 1100. A half turn gives x = 1100 and y = 350. The original is twice the proxy, so the
// cumulative values are double these.
TEST_F(GeometryTest, TurnsCarryTheAppliedCropIntoTheTurnedFrameInOriginalPixels) {
  struct Case {
    std::string direction;
    std::string entry;       // the re-inserted crop entry
    std::string cumulative;  // x, y, width, height in original pixels (original 4000 x 2000)
  };
  const std::vector<Case> cases{
      {"right",
       R"({"height":800.0,"rotationAngle":0.0,"sourceHeight":2000,"sourceWidth":1000,"width":600.0,"x":350.0,"y":100.0})",
       "700,200,1200,1600"},
      {"180",
       R"({"height":600.0,"rotationAngle":0.0,"sourceHeight":1000,"sourceWidth":2000,"width":800.0,"x":1100.0,"y":350.0})",
       "2200,700,1600,1200"},
      {"left",
       R"({"height":800.0,"rotationAngle":0.0,"sourceHeight":2000,"sourceWidth":1000,"width":600.0,"x":50.0,"y":1100.0})",
       "100,2200,1200,1600"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each direction gets its own photo, so the histories, journals and proxy files of the cases
    // do not mix.
    const std::string id = "t" + std::to_string(n++);
    add_photo(id, 2000, 1000, 1);
    set(id, "original_width = 4000, original_height = 2000, proxy_generation = 7, cumulative_crop_x = 200, "
            "cumulative_crop_y = 100, cumulative_crop_width = 1600, cumulative_crop_height = 1200");
    write_proxy(id, 2000, 1000);
    // The cursor is on 2, which leaves the last adjustment above it as a redo tail.
    add_entries(id, {"adjustment", "crop", "adjustment", "adjustment"}, 2);
    // The fixture's standard crop value is replaced so that it agrees with the cumulative columns:
    // (100, 50, 800 x 600) doubled is (200, 100, 1600 x 1200).
    ASSERT_TRUE(db().execute("UPDATE photo_adjustments_history SET parameter_value = "
                             "'{\"x\":100,\"y\":50,\"width\":800,\"height\":600}' WHERE photo_id = ? AND sequence = 1",
                             id));
    auto answer = ok("photo_rotate_orientation", {{"photoId", id}, {"direction", c.direction}});
    // The flag is true although a turned crop entry is put back into the history, so a caller must
    // not read it as "no crop remains".
    EXPECT_EQ(answer["cropCleared"], true) << c.direction;
    auto e = entries(id);
    // The crop left its place; the entries that stood after the cursor are in force again.
    ASSERT_EQ(e.size(), 5u) << c.direction;
    // The crop moves from sequence 1 to 3, behind the three adjustments and directly before the
    // turn at 4.
    EXPECT_EQ(e[3].type, "crop");
    EXPECT_EQ(e[3].value, c.entry) << c.direction;
    EXPECT_EQ(e[4].type, "orientation90");
    EXPECT_EQ(cursor(id), 4);
    EXPECT_EQ(row(id, "printf('%g,%g,%g,%g', cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, "
                      "cumulative_crop_height) || ' gen ' || proxy_generation"),
              c.cumulative + " gen 8")
        << c.direction;
    // The re-inserted crop carries this fixed event id, which sets it apart from the turn,
    // journaled as an edit of its own.
    EXPECT_EQ(text("SELECT event_id FROM photo_adjustments_history WHERE photo_id = '" + id + "' AND sequence = 3"),
              "local-repair");
    // The journal can rebuild the rewritten history: snapshot, then the turn.
    auto j = journal(id);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].first, "snapshot");
    // The snapshot holds the three adjustments and the turned crop but not the turn, which follows
    // as a separate event. Including it would apply the turn twice on replay.
    EXPECT_EQ(json::parse(j[0].second).size(), 4u);
    EXPECT_EQ(j[1].first, "edit");
  }
}

// The failures are met in order: a bad direction is refused even though no proxy file exists yet,
// then the missing file is reported, then one that does not decode.
TEST_F(GeometryTest, TurnsThatCannotBeMadeChangeNothing) {
  add_photo("p1", 400, 300, 1);
  // With the cursor on 0, the second entry is a redo tail that a turn touching the history too
  // early would disturb.
  add_entries("p1", {"adjustment", "adjustment"}, 0);
  EXPECT_EQ(err("photo_rotate_orientation", {{"photoId", "p1"}, {"direction", "up"}}),
            "Direction de rotation invalide: up");
  EXPECT_EQ(err("photo_rotate_orientation", {{"photoId", "p1"}, {"direction", "left"}}).rfind(
                "Impossible de lire le proxy: ", 0),
            0u);
  // The file now exists, so reading succeeds and the failure moves on to decoding.
  ASSERT_TRUE(write_file_atomic(proxy_file("p1"), "pas un jpeg"));
  EXPECT_EQ(err("photo_rotate_orientation", {{"photoId", "p1"}, {"direction", "left"}}).rfind(
                "Erreur décodage proxy JPEG: ", 0),
            0u);
  // Nothing moved: the redo tail, the row and the journal are as they were.
  EXPECT_EQ(entries("p1").size(), 2u);
  EXPECT_EQ(row("p1", "orientation || ' ' || width || 'x' || height"), "1 400x300");
  EXPECT_TRUE(journal("p1").empty());
  EXPECT_EQ(err("photo_rotate_orientation", {{"photoId", "ghost"}, {"direction", "left"}}),
            "Photo non trouvée: Query returned no rows");
}

// With skipHistory the turn still changes the orientation, here from 1 to 8, and still asks for a
// thumbnail. The crop entry, the cursor, the crop columns and the journal stay as they were, even
// with a crop in force.
TEST_F(GeometryTest, SkippingTheHistoryLeavesItAndTheCropAlone) {
  add_photo("p1", 400, 300, 1);
  write_proxy("p1", 400, 300);
  add_entries("p1", {"adjustment", "crop", "adjustment"}, 1);
  set("p1", "cumulative_crop_x = 1, cumulative_crop_y = 2, cumulative_crop_width = 3, cumulative_crop_height = 4");
  auto answer = ok("photo_rotate_orientation", {{"photoId", "p1"}, {"direction", "left"}, {"skipHistory", true}});
  EXPECT_EQ(answer["cropCleared"], false);
  EXPECT_EQ(answer["newOrientation"], 8);
  EXPECT_EQ(entries("p1").size(), 3u);
  EXPECT_EQ(cursor("p1"), 1);
  EXPECT_EQ(row("p1", "cumulative_crop_width"), "3");
  EXPECT_TRUE(journal("p1").empty());
  EXPECT_EQ(recorded_.take_thumbnails(), (std::vector<std::pair<std::string, bool>>{{"p1", false}}));
}

// The search runs back from the cursor at 2, so it finds the crop at 1 and not the later flip at
// 3. Removing an entry below the cursor shifts the cursor down by one, which keeps it on the same
// adjustment.
TEST_F(GeometryTest, RemovingTheLastTransformClosesTheGap) {
  add_photo("p1");
  add_entries("p1", {"adjustment", "crop", "adjustment", "flip"}, 2);
  auto answer = ok("photo_remove_last_transform", {{"photoId", "p1"}});
  EXPECT_EQ(answer, json::parse(R"({"removedType":"crop","newSequence":1,"hasRemainingCrop":false})"));
  EXPECT_EQ(types("p1"), (std::vector<std::string>{"adjustment", "adjustment", "flip"}));
  EXPECT_EQ(cursor("p1"), 1);
  // Journaled as the history now stands, the flip lying above the cursor.
  auto j = journal("p1");
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].first, "snapshot");
  // The snapshot holds three entries, the last at 2; undoing one step from there gives the
  // cursor's position, 1.
  EXPECT_EQ(j[1], (std::pair<std::string, std::string>{"undo", "1"}));
  EXPECT_EQ(recorded_.take_thumbnails().size(), 1u);
  // Nothing left to remove at or before the cursor.
  EXPECT_EQ(ok("photo_remove_last_transform", {{"photoId", "p1"}}),
            json::parse(R"({"removedType":null,"newSequence":1,"hasRemainingCrop":false})"));
  // Taking the recorded thumbnails empties the list, so this covers just the second call, which
  // removed nothing and requested none.
  EXPECT_TRUE(recorded_.take_thumbnails().empty());
}

// Moving through the history recomputes the crop columns from the entry in force at the new
// position. The rotation column is left as it is: 2 before the moves and still 2 after them.
TEST_F(GeometryTest, NavigationKeepsTheCumulativeCropInOriginalPixels) {
  add_photo("p1", 1920, 1280, 1);
  set("p1", "original_width = 6000, original_height = 4000, cumulative_crop_rotation = 2");
  // The cursor starts at the last entry, 2, so undoing 3 steps goes to -1, before the first entry.
  add_entries("p1", {"adjustment", "crop", "adjustment"}, 2);
  // The crop entry (10, 20, 300 x 200) was drawn on a 1920 x 1080 frame.
  auto nav = [&](std::string direction, std::int64_t count) {
    return ok("photo_navigate_history_with_regeneration",
              {{"photoId", "p1"}, {"direction", direction}, {"count", count}});
  };
  auto crop = [&] {
    return row("p1", "printf('%g,%g,%g,%g', cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, "
                     "cumulative_crop_height) || ' rot ' || cumulative_crop_rotation");
  };
  EXPECT_EQ(nav("undo", 3), json::parse(R"({"newSequence":-1,"regenerated":false})"));
  EXPECT_EQ(journal("p1").back(), (std::pair<std::string, std::string>{"undo", "3"}));
  // COALESCE returns 'none' only if all four sides are NULL, so one query covers them together.
  EXPECT_EQ(row("p1", "COALESCE(cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, cumulative_crop_height, 'none')"), "none");
  EXPECT_EQ(nav("redo", 2), json::parse(R"({"newSequence":1,"regenerated":false})"));
  // The factor is 3.125: 10 becomes 31.25, 20 becomes 62.5, 300 becomes 937.5 and 200 becomes 625.
  EXPECT_EQ(crop(), "31.25,62.5,937.5,625 rot 2.0");  // scale 6000 / 1920
  // A count of 0 journals nothing but still rewrites the crop columns.
  set("p1", "cumulative_crop_x = 0");
  const auto events = journal("p1").size();
  EXPECT_EQ(nav("redo", 0)["newSequence"], 1);
  EXPECT_EQ(journal("p1").size(), events);
  // x had been set to 0 by hand, so its return to 31.25 proves that the columns were rewritten
  // without a move.
  EXPECT_EQ(crop(), "31.25,62.5,937.5,625 rot 2.0");
  // Only the two directions of the editor are understood.
  for (std::string bad : {"forward", "Undo", ""}) {
    // The direction is matched exactly: a capital letter or an empty text is refused, and the text
    // received is quoted at the end of the message.
    EXPECT_EQ(err("photo_navigate_history_with_regeneration", {{"photoId", "p1"}, {"direction", bad}, {"count", 1}}),
              "Direction de navigation invalide: " + bad);
  }
  EXPECT_EQ(cursor("p1"), 1);
}

// The proxy starts at 200 x 100 while the original is 640 x 400. With the first setting at 320, a
// rebuild from the original gives 320 x 200, so the new size shows that the old proxy was not
// reused.
TEST_F(GeometryTest, FullClearingRestoresAFullFrameProxyWhenCropped) {
  set_proxy_settings(320, 80);
  add_photo("p1", 200, 100, 1);
  write_proxy("p1", 200, 100);
  write_original("p1", 640, 400);
  add_entries("p1", {"adjustment", "crop"}, 1);
  set("p1", "proxy_generation = 4, cumulative_crop_x = 0, cumulative_crop_y = 0, cumulative_crop_width = 320, "
            "cumulative_crop_height = 200, baked_transforms = '{\"crop\":true}', baked_fine_rotation = 1.5");
  // Success is answered with null, so callers must get the new state from the row or the event.
  EXPECT_EQ(ok("photo_clear_adjustments_history", {{"photoId", "p1"}}), json(nullptr));
  EXPECT_TRUE(entries("p1").empty());
  EXPECT_EQ(row("p1", "current_sequence || ' ' || width || 'x' || height || ' gen ' || proxy_generation || ' ' || "
                      "baked_transforms || ' ' || baked_fine_rotation || ' ' || COALESCE(cumulative_crop_width, 'none')"),
            "-1 320x200 gen 5 {} 0.0 none");
  // The file must agree with the size in the row, as later crops are measured against that frame.
  EXPECT_EQ(imaging::get_image_dimensions(proxy_file("p1")).value(), std::make_pair(320u, 200u));
  auto events = recorded_.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "proxy-regenerated");
  // The event carries the new generation, 5, the same number as the row.
  EXPECT_EQ(events[0].second, json::parse(R"({"photoId":"p1","generation":5,"reason":"history_cleared"})"));
  EXPECT_EQ(journal("p1").back(), (std::pair<std::string, std::string>{"snapshot", "[]"}));

  // Without a crop only the history goes; a cropped photo without original is refused.
  add_photo("p2", 200, 100, 1);
  add_entries("p2", {"adjustment"}, 0);
  ok("photo_clear_adjustments_history", {{"photoId", "p2"}});
  EXPECT_EQ(row("p2", "current_sequence || ' ' || width || 'x' || height || ' gen ' || proxy_generation"),
            "-1 200x100 gen 1");
  // The earlier events were already taken, so an empty list means that clearing p2 rewrote no
  // proxy; its size and generation are unchanged too.
  EXPECT_TRUE(recorded_.take_events().empty());
  add_photo("p3");
  add_entries("p3", {"crop"}, 0);
  set("p3", "cumulative_crop_x = 0, cumulative_crop_y = 0, cumulative_crop_width = 1, cumulative_crop_height = 1");
  EXPECT_EQ(err("photo_clear_adjustments_history", {{"photoId", "p3"}}), "RAW path manquant pour cette photo");
  // The refusal comes before anything is deleted. Otherwise the photo would lose its history while
  // its proxy stayed cropped.
  EXPECT_EQ(entries("p3").size(), 1u);
}

// The proxy is both wider than the 320 setting and marked with a fine rotation, so the first reset
// rebuilds it. Afterwards neither holds, and the second reset just adds its entry.
TEST_F(GeometryTest, ResetAppendsItsEntryAndRewritesOversizedOrBakedProxies) {
  set_proxy_settings(320, 80);
  add_photo("p1", 640, 400, 1);
  write_proxy("p1", 640, 400);
  write_original("p1", 640, 400);
  add_entries("p1", std::vector<std::string>(7, "adjustment"), 2);
  set("p1", "cumulative_crop_x = 1, cumulative_crop_y = 1, cumulative_crop_width = 1, cumulative_crop_height = 1, "
            "cumulative_crop_rotation = 3, baked_fine_rotation = 2, proxy_generation = 2");
  // Seven entries occupy 0 to 6, so the reset goes to 7 although the cursor was at 2. The entries
  // above the cursor are kept, and the deleted count is 0.
  EXPECT_EQ(ok("photo_reset_adjustments", {{"photoId", "p1"}}), json::parse(R"({"deletedCount":0,"newSequence":7})"));
  auto last = entries("p1").back();
  EXPECT_EQ(last.type, "reset");
  EXPECT_EQ(last.path, "reset_all");
  // The value lists each neutral setting in full and is compared as text, so a new adjustment or a
  // different member order changes it.
  EXPECT_EQ(last.value,
            R"({"adjustments":{"blacks":0,"brightness":0,"clarity":0,"contrast":0,"exposure":0,"grain":0,"highlights":0,"noiseReduction":0,"saturation":0,"shadows":0,"sharpness":0,"temperature":0,"tint":0,"vibrance":0,"vignette":0,"whites":0},"transforms":{"crop":null,"flipH":false,"flipV":false,"rotation":0}})");
  // The crop sides become NULL, while both rotation columns become 0.0. The generation rises once,
  // from 2 to 3.
  EXPECT_EQ(row("p1", "current_sequence || ' ' || width || 'x' || height || ' gen ' || proxy_generation || ' ' || "
                      "COALESCE(cumulative_crop_x, 'none') || ' ' || cumulative_crop_rotation || ' ' || baked_fine_rotation"),
            "7 320x200 gen 3 none 0.0 0.0");
  std::vector<std::string> names;
  for (const auto& [name, payload] : recorded_.take_events()) names.push_back(name);
  // The order matters to listeners: the start of the rebuild is announced before its end, and the
  // history change comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"proxy-regenerating", "proxy-regenerated", "photo-history-changed"}));
  EXPECT_EQ(recorded_.take_thumbnails(), (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
  // A parametric proxy within the settings is left alone.
  EXPECT_EQ(ok("photo_reset_adjustments", {{"photoId", "p1"}})["newSequence"], 8);
  // Taking the events emptied the list, so these names belong to the second reset alone.
  std::vector<std::string> quiet;
  for (const auto& [name, payload] : recorded_.take_events()) quiet.push_back(name);
  EXPECT_EQ(quiet, (std::vector<std::string>{"photo-history-changed"}));
  // Stepping back once after a reset puts every older entry in force.
  EXPECT_EQ(ok("photo_undo_adjustments", {{"photoId", "p1"}, {"count", 1}}), 7);
  // A photo without original is reset without a rewrite.
  add_photo("p2");
  // An empty history puts the reset at sequence 0, and the missing original is no error here,
  // unlike when a cropped photo's history is cleared.
  EXPECT_EQ(ok("photo_reset_adjustments", {{"photoId", "p2"}})["newSequence"], 0);
}

}  // namespace
}  // namespace ostrel::history::testing
