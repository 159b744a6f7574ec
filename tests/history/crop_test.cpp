// Crop maths, the crop entry's value and the two crop commands.
#include <gtest/gtest.h>

#include "core/json.h"
#include "history/crop.h"
#include "history/history_fixture.h"

namespace ostrel::history::testing {
namespace {

using nlohmann::json;

// The box is w·cos + h·sin by w·sin + h·cos, rounded up. At 2° that gives 1956.52 by 1146.35,
// hence 1957 x 1147; rounding to nearest would give 1146. At 90° the tiny remainder of 1920·cos is
// just enough to lift 1080 to the next double, so the width becomes 1081. A negative angle gives
// the same box as its positive twin.
TEST(CropMaths, RotatedBoundingBoxes) {
  struct Case {
    std::uint32_t w, h;
    double angle;
    std::uint32_t bw, bh;
  };
  for (const auto& c : std::vector<Case>{{1920, 1080, 2, 1957, 1147},
                                         {1920, 1080, 45, 2122, 2122},
                                         {1920, 1080, 90, 1081, 1920},  // cos 90° is not exactly 0
                                         {1920, 1080, -2, 1957, 1147},
                                         {1920, 1080, 0, 1920, 1080}}) {
    EXPECT_EQ(rot_bbox(c.w, c.h, c.angle), std::make_pair(c.bw, c.bh)) << c.angle;
  }
}

// Without padding, the edges may pass the frame by one pixel: x -1 with width 1922 ends at 1921
// and is accepted, while 1900 + 21.5 = 1921.5 is refused. With padding, the rectangle must share
// some area with the frame and be at most three times its size, so 6001 fails against 3 x 2000.
// The 9000-wide case breaks both rules and gets the overlap message, which fixes the order of the
// two checks.
TEST(CropMaths, FrameChecksAllowOnePixelOfSlackAndBoundPaddedCrops) {
  struct Case {
    CropData rect;
    std::uint32_t fw, fh;
    bool pad;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{-1, 0, 1922, 1080}, 1920, 1080, false, ""},
      {{-2, 0, 1922, 1080}, 1920, 1080, false, "CROP_OUT_OF_FRAME: rect (-2, 0, 1922x1080) hors du cadre 1920x1080"},
      {{0.5, 0, 100.25, 80}, 1920, 1080, false, ""},
      {{1900, 0, 21.5, 80}, 1920, 1080, false, "CROP_OUT_OF_FRAME: rect (1900, 0, 21.5x80) hors du cadre 1920x1080"},
      {{0, 0, 0, 80}, 1920, 1080, false, "CROP_OUT_OF_FRAME: rect vide (0x80)"},
      {{0, 0, 0, 80}, 1920, 1080, true, "CROP_OUT_OF_FRAME: rect vide (0x80)"},
      {{-3000, 0, 3500, 500}, 2000, 1000, true, ""},
      {{-3000, 0, 6001, 500}, 2000, 1000, true, "CROP_PAD_TOO_LARGE: rect 6001x500 plus de 3 fois le cadre 2000x1000"},
      {{2000, 0, 100, 100}, 2000, 1000, true,
       "CROP_OUT_OF_FRAME: rect (2000, 0, 100x100) sans zone commune avec le cadre 2000x1000"},
      {{2000, 0, 9000, 100}, 2000, 1000, true,
       "CROP_OUT_OF_FRAME: rect (2000, 0, 9000x100) sans zone commune avec le cadre 2000x1000"},
  };
  for (const auto& c : cases) {
    // An empty rectangle is refused with the same text by both functions, so padding does not
    // excuse a zero width.
    auto r = c.pad ? check_crop_overlaps_frame(c.rect, c.fw, c.fh) : check_crop_in_frame(c.rect, c.fw, c.fh);
    // The streamed r.error() is evaluated only when the expectation fails, so it is not called on
    // an accepted result.
    if (c.error.empty()) EXPECT_TRUE(r) << r.error();
    else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error);
  }
}

// A first crop is multiplied by original width / frame width: 4000 / 1280 = 3.125 turns x 100 into
// 312.5 and width 640 into 2000. The angle is carried over unscaled.
TEST(CropMaths, FirstCropScalesFromTheFrameAndLegacyCropsCompose) {
  // Orientation 6: the 6000 x 4000 original stands 4000 x 6000; frame 1280 x 1920.
  auto first = calculate_cumulative_crop({100, 40, 640, 960, 1.5}, 1280, 1920, 4000, 6000, std::nullopt, std::nullopt);
  EXPECT_EQ(first, (CropData{312.5, 125, 2000, 3000, 1.5}));
  // Only the width ratio counts.
  auto skewed = calculate_cumulative_crop({10, 10, 10, 10, 0}, 100, 50, 200, 400, std::nullopt, std::nullopt);
  // The ratios here are 200 / 100 = 2 across and 400 / 50 = 8 down; the 2 is applied to all four
  // values.
  EXPECT_EQ(skewed, (CropData{20, 20, 20, 20, 0}));
  // A stored crop of 3000 x 2000 seen on a 1500 x 1000 frame: scale 2, offset by the stored corner.
  auto composed = calculate_cumulative_crop({100, 50, 600, 400, 0}, 1500, 1000, 6000, 4000,
                                            CropData{600, 400, 3000, 2000, 7}, std::pair{1500u, 1000u});
  // x is 600 + 100·2 = 800 and y is 400 + 50·2 = 500. The angle is that of the new request, 0, and
  // the stored 7 is dropped.
  EXPECT_EQ(composed, (CropData{800, 500, 1200, 800, 0}));
  auto unscaled = calculate_cumulative_crop({100, 50, 600, 400, 0}, 1500, 1000, 6000, 4000,
                                            CropData{600, 400, 3000, 1000, 0}, std::nullopt);
  // Composing scales each axis by itself, unlike a first crop: 3000 / 1500 = 2 across but 1000 /
  // 1000 = 1 down, so y is 400 + 50 = 450 and the height stays 400. These ratios use the request's
  // frame, as no separate size is given.
  EXPECT_EQ(unscaled, (CropData{800, 450, 1200, 400, 0}));
}

// A missing angle reads as 0 in the object form and in the four-element array. Keys the reader
// does not know, such as refWidth, are skipped, which lets it read values that also record their
// frame.
TEST(CropMaths, EntryValuesReadBothAngleNamesAndTwoForms) {
  struct Case {
    std::string text;
    std::optional<CropData> crop;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({"x":1,"y":2,"width":3,"height":4,"rotationAngle":2.5,"refWidth":1920})", CropData{1, 2, 3, 4, 2.5}, ""},
      {R"({"x":1,"y":2,"width":3,"height":4,"rotation_angle":-1})", CropData{1, 2, 3, 4, -1}, ""},
      {R"({"x":1,"y":2,"width":3,"height":4})", CropData{1, 2, 3, 4, 0}, ""},
      {"[1, 2, 3, 4]", CropData{1, 2, 3, 4, 0}, ""},
      {"[1, 2, 3, 4, 5]", CropData{1, 2, 3, 4, 5}, ""},
      {R"({"x":1,"y":2,"width":3})", std::nullopt, "missing field `height`"},
      {R"({"x":"1","y":2,"width":3,"height":4})", std::nullopt, "invalid type: string \"1\", expected f64"},
      {"[1, 2, 3]", std::nullopt, "invalid length 3, expected struct CropData with 5 elements"},
      {"\"x\"", std::nullopt, "invalid type: string \"x\", expected struct CropData"},
  };
  for (const auto& c : cases) {
    // The parse result is used unchecked, so each text in the table must be valid JSON; malformed
    // text belongs in a different test.
    auto r = read_crop_data(parse_json(c.text)->value);
    if (c.crop) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.crop) << c.text;
    } else {
      EXPECT_EQ(r ? std::string("read") : r.error(), c.error) << c.text;
    }
  }
}

// The text is compared byte for byte, so member order and number style count: the sides are
// written as integers, the angle as a float even when it is 0.
TEST(CropMaths, TheEntryValueKeepsItsMembersInAscendingOrder) {
  CropParams p;
  p.photo_id = "p";
  p.x = 100;
  p.y = 50;
  p.width = 1200;
  p.height = 800;
  p.source_width = 1920;
  p.source_height = 1080;
  EXPECT_EQ(crop_entry_value(p),
            R"({"height":800,"refHeight":1080,"refWidth":1920,"rotationAngle":0.0,"width":1200,"x":100,"y":50})");
  // padOutside appears in the value just when it is true; the first expectation, with the default,
  // has no such member.
  p.pad_outside = true;
  p.x = -20;
  p.rotation_angle = 1.25;
  EXPECT_EQ(crop_entry_value(p),
            R"({"height":800,"padOutside":true,"refHeight":1080,"refWidth":1920,"rotationAngle":1.25,"width":1200,"x":-20,"y":50})");
}

// Photo p1 has a 1920 x 1280 proxy of a 6000 x 4000 original in orientation 1, so one frame pixel
// is 3.125 original pixels on both axes. The expected cumulative values below rest on that ratio.
class CropTest : public HistoryFixture {
 protected:
  CropTest() {
    add_photo("p1", 1920, 1280, 1);
    set("p1", "original_width = 6000, original_height = 4000");
  }
  json params(int x, int y, int w, int h, json extra = json::object()) {
    json p{{"photoId", "p1"}, {"x", x}, {"y", y}, {"width", w}, {"height", h},
           {"sourceWidth", 1920}, {"sourceHeight", 1280}};
    // Members of `extra` replace those already set, so a test can override the photo or the source
    // frame as well as add fields.
    p.update(extra);
    return {{"params", p}};
  }
  // The sides are not guarded against NULL, which SQLite's printf renders as 0.00. A cleared crop
  // would therefore look like zeros here, and tests for its absence query the column itself.
  std::string cumulative() {
    return text("SELECT printf('%.2f,%.2f,%.2f,%.2f,%.2f', cumulative_crop_x, cumulative_crop_y, "
                "cumulative_crop_width, cumulative_crop_height, COALESCE(cumulative_crop_rotation, 0)) "
                "FROM photos WHERE id = 'p1'");
  }
};

// The same crop is kept in two units: the photo row holds original pixels, while the history entry
// holds the frame pixels of the request plus the frame they refer to.
TEST_F(CropTest, ACropIsStoredInOriginalPixelsAndAppendedToTheHistory) {
  EXPECT_EQ(ok("photo_apply_crop", params(100, 50, 1200, 800)), 0);
  // 100, 50, 1200 and 800 are each multiplied by 3.125.
  EXPECT_EQ(cumulative(), "312.50,156.25,3750.00,2500.00,0.00");
  EXPECT_EQ(text("SELECT proxy_generation || ' ' || baked_transforms FROM photos WHERE id = 'p1'"),
            R"(2 {"crop":true})");
  auto e = entries("p1");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (Entry{"crop", "crop",
                         R"({"height":800,"refHeight":1280,"refWidth":1920,"rotationAngle":0.0,"width":1200,"x":100,"y":50})",
                         0}));
  // A second crop replaces the first, scaled from the full frame again.
  EXPECT_EQ(ok("photo_apply_crop", params(0, 0, 960, 640, {{"editType", "straighten"}, {"rotationAngle", 1.5}})), 1);
  // 960·3.125 = 3000. Had the second crop been composed with the first, the corner would have
  // stayed at 312.50,156.25 instead of returning to 0,0.
  EXPECT_EQ(cumulative(), "0.00,0.00,3000.00,2000.00,1.50");
  EXPECT_EQ(types("p1"), (std::vector<std::string>{"crop", "straighten"}));
  EXPECT_EQ(text("SELECT proxy_generation FROM photos WHERE id = 'p1'"), "3");
  // Any other edit type makes a crop entry.
  EXPECT_EQ(ok("photo_apply_crop", params(0, 0, 960, 640, {{"editType", "anything"}})), 2);
  EXPECT_EQ(types("p1").back(), "crop");
}

// A source size of 0 counts as missing. The claimed frame must also match the proxy, because
// coordinates drawn on a frame of another size would be scaled wrongly.
TEST_F(CropTest, RequestsThatCannotBePlacedAreRefused) {
  EXPECT_EQ(err("photo_apply_crop", {{"params", {{"photoId", "p1"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}}),
            "CROP_SOURCE_REQUIRED: dimensions du cadre source manquantes");
  EXPECT_EQ(err("photo_apply_crop", params(0, 0, 10, 10, {{"sourceWidth", 0}})),
            "CROP_SOURCE_REQUIRED: dimensions du cadre source manquantes");
  EXPECT_EQ(err("photo_apply_crop", params(0, 0, 10, 10, {{"sourceWidth", 1000}, {"sourceHeight", 666}})),
            "CROP_FRAME_MISMATCH: cadre reçu 1000x666 ≠ proxy local 1920x1280 (fiche 1920x1280)");
  EXPECT_EQ(err("photo_apply_crop", params(-2, 0, 1922, 1280)),
            "CROP_OUT_OF_FRAME: rect (-2, 0, 1922x1280) hors du cadre 1920x1280");
  EXPECT_EQ(err("photo_apply_crop", params(0, 0, 10, 10, {{"photoId", "ghost"}})),
            "Erreur récupération dimensions photo: Query returned no rows");
  // The refusals above must leave both the history and the crop columns untouched; the
  // straightened crop below then gets sequence 0.
  EXPECT_TRUE(entries("p1").empty());
  EXPECT_EQ(text("SELECT cumulative_crop_width FROM photos WHERE id = 'p1'"), "<null>");
  // A straightened frame is the turned bounding box: 1920 x 1280 at 2° is 1964 x 1347.
  EXPECT_EQ(ok("photo_apply_crop", params(0, 0, 1964, 1347, {{"rotationAngle", 2.0}})), 0);
  // At 0.1° the error still quotes the plain 1920 x 1280 frame, so so small an angle does not
  // enlarge it to the bounding box.
  EXPECT_EQ(err("photo_apply_crop", params(0, 0, 1964, 1347, {{"rotationAngle", 0.1}})),
            "CROP_OUT_OF_FRAME: rect (0, 0, 1964x1347) hors du cadre 1920x1280");
}

TEST_F(CropTest, LegacyPhotosComposeWithTheStoredCrop) {
  set("p1", "geometry_model = 'legacy_baked', cumulative_crop_x = 600, cumulative_crop_y = 400, "
            "cumulative_crop_width = 3000, cumulative_crop_height = 2000");
  // The 1500 x 1000 frame differs from the proxy's 1920 x 1280, yet is accepted under
  // legacy_baked. The stored crop is 3000 wide, so the scale is 2 and x becomes 600 + 100·2 = 800.
  EXPECT_EQ(ok("photo_apply_crop", params(100, 50, 600, 400, {{"sourceWidth", 1500}, {"sourceHeight", 1000}})), 0);
  EXPECT_EQ(cumulative(), "800.00,500.00,1200.00,800.00,0.00");
}

TEST_F(CropTest, OriginalSizesAreInitialisedWhenUnknown) {
  // Orientation 6 would swap the sides if the proxy's size were turned; the expected 1920x1280
  // shows it is copied as it stands.
  add_photo("p2", 1920, 1280, 6);
  json p{{"photoId", "p2"}, {"x", 0}, {"y", 0}, {"width", 100}, {"height", 100},
         {"sourceWidth", 1920}, {"sourceHeight", 1280}};
  EXPECT_EQ(ok("photo_apply_crop", {{"params", p}}), 0);
  // Without an original file the proxy's size stands in for it.
  EXPECT_EQ(text("SELECT original_width || 'x' || original_height FROM photos WHERE id = 'p2'"), "1920x1280");
}

// Clearing deletes the crop entry, closes the gap in the sequence and puts the cursor on the last
// remaining entry, here 1, although it stood at 0 before.
TEST_F(CropTest, ClearingTheCropRenumbersAndJournalsTheRemainingHistory) {
  add_entries("p1", {"adjustment", "crop", "adjustment"}, 0);
  set("p1", "cumulative_crop_x = 1, cumulative_crop_y = 2, cumulative_crop_width = 3, cumulative_crop_height = 4, "
            "baked_transforms = '{\"crop\":true}', proxy_generation = 5");
  EXPECT_EQ(ok("photo_clear_crop", {{"photoId", "p1"}}), 1);
  // The fixture gives each adjustment its original index as value, so "0" and "2" show which
  // entries survived, now numbered 0 and 1.
  EXPECT_EQ(entries("p1"), (std::vector<Entry>{{"adjustment", "exposure", "0", 0}, {"adjustment", "exposure", "2", 1}}));
  EXPECT_EQ(cursor("p1"), 1);
  // Clearing empties the crop columns and the baked flags but leaves proxy_generation at 5.
  EXPECT_EQ(text("SELECT COALESCE(cumulative_crop_width, 'none') || ' ' || baked_transforms || ' ' || proxy_generation "
                 "FROM photos WHERE id = 'p1'"),
            "none {} 5");
  auto j = journal("p1");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].first, "snapshot");
  EXPECT_EQ(j[0].second,
            R"([{"editType":"adjustment","parameterPath":"exposure","parameterValue":"0"},{"editType":"adjustment","parameterPath":"exposure","parameterValue":"2"}])");
  add_photo("p2");
  // With no history the new position is -1, the value for "before the first entry", and an empty
  // snapshot is still journaled.
  EXPECT_EQ(ok("photo_clear_crop", {{"photoId", "p2"}}), -1);
  EXPECT_EQ(journal("p2"), (std::vector<std::pair<std::string, std::string>>{{"snapshot", "[]"}}));
}

TEST_F(CropTest, TheCropInForceAtASequenceKeepsItsStraightenAngle) {
  add_entries("p1", {"adjustment"}, 0);
  // The row is inserted directly so that a straighten entry with a known angle follows the
  // adjustment at sequence 0.
  ASSERT_TRUE(db().execute("INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, sequence, "
                           "edit_type, edit_category) VALUES ('p1', 'straighten', "
                           "'{\"x\":10,\"y\":20,\"width\":300,\"height\":200,\"rotationAngle\":3.5}', 1, 'straighten', "
                           "'destructive')"));
  // Sequence 5 lies past the end; the lookup takes the latest crop or straighten at or before the
  // given position.
  auto crop = get_crop_at_sequence(db(), "p1", 5);
  // The outer result tells whether the lookup worked, the inner one whether a crop was found. Both
  // must hold before the double dereference.
  ASSERT_TRUE(crop && *crop);
  EXPECT_EQ(**crop, (CropData{10, 20, 300, 200, 3.5}));
  // Only the adjustment is in force at 0, and nothing is at -1; both are successful lookups
  // without a crop.
  EXPECT_FALSE(get_crop_at_sequence(db(), "p1", 0).value());
  EXPECT_FALSE(get_crop_at_sequence(db(), "p1", -1).value());
  ASSERT_TRUE(db().execute("UPDATE photo_adjustments_history SET parameter_value = 'nope' WHERE sequence = 1"));
  auto broken = get_crop_at_sequence(db(), "p1", 5);
  ASSERT_FALSE(broken);
  // An unreadable value is an error and not "no crop". Just the start of the text is compared,
  // since the rest comes from the parser.
  EXPECT_EQ(broken.error().rfind("Erreur parsing crop JSON: ", 0), 0u) << broken.error();
  // The cumulative crop needs all four sides.
  set("p1", "cumulative_crop_x = 1, cumulative_crop_y = 2, cumulative_crop_width = NULL, cumulative_crop_height = 4");
  EXPECT_FALSE(get_current_cumulative_crop(db(), "p1").value());
  set("p1", "cumulative_crop_width = 3, cumulative_crop_rotation = NULL");
  // Unlike a missing side, a NULL rotation does not void the crop; it reads as 0.
  EXPECT_EQ(get_current_cumulative_crop(db(), "p1").value(), (CropData{1, 2, 3, 4, 0}));
}

}  // namespace
}  // namespace ostrel::history::testing
