// The replay of a photo's history into the develop record and the geometry
// of its thumbnail, on a real catalog.
#include <fmt/core.h>

#include "core/json.h"
#include "develop/adjustments_json.h"
#include "thumbnails/replay.h"
#include "thumbnails/replay_paths.h"
#include "thumbnails/thumbs_fixture.h"

namespace ostrel::thumbnails::testing {
namespace {

namespace fs = std::filesystem;

// `path` is nullopt for entries that concern the whole photo, such as rotation or flip. `value`
// goes into the history as written, so a case can also hold text that is not JSON.
struct Row {
  std::string type;
  std::optional<std::string> path;
  std::string value;
};

// develop() and geometry() replay the same rows through two separate functions, so one history can
// show that an entry reaches one side and leaves the other alone.
class Replay : public ThumbsFixture {
 protected:
  Replay() { add_photo("p", 64, 48); }
  // Replaces the photo's history with `rows` (sequences 0..n-1) and sets the cursor.
  void history(const std::vector<Row>& rows, std::optional<std::int64_t> cursor = std::nullopt) {
    // Sequences restart at 0 on each call, so rows left from an earlier call would mix with the
    // new ones. A failed assertion here ends only history(); the calling test goes on.
    ASSERT_TRUE(db().execute("DELETE FROM photo_adjustments_history WHERE photo_id = 'p'"));
    for (std::size_t i = 0; i < rows.size(); ++i)
      add_entry("p", rows[i].type, rows[i].path ? std::optional<std::string_view>(*rows[i].path) : std::nullopt,
                rows[i].value, static_cast<std::int64_t>(i));
    // Without a cursor the last row is the current one: four rows give 3. The size is cast to
    // signed before the subtraction, so an empty list gives -1 (nothing in force) instead of
    // wrapping around.
    set_cursor("p", cursor.value_or(static_cast<std::int64_t>(rows.size()) - 1));
  }
  FrontendAdjustments develop() { return edits_to_adjustments(db(), "p"); }
  ThumbnailTransforms geometry() { return load_transforms(db(), "p"); }
};

// A photo without a record and a cursor before the first entry must both give default values, not
// an error.
TEST_F(Replay, NothingInForceGivesTheStartingValues) {
  EXPECT_EQ(edits_to_adjustments(db(), "nobody"), FrontendAdjustments{});
  EXPECT_EQ(load_transforms(db(), "nobody"), ThumbnailTransforms{});
  // Cursor -1 lies before sequence 0, so both rows exist but neither counts.
  history({{"adjustment", "exposure", "1"}, {"rotation", std::nullopt, "90"}}, -1);
  EXPECT_EQ(develop(), FrontendAdjustments{});
  EXPECT_EQ(geometry(), ThumbnailTransforms{});
}

TEST_F(Replay, TheRedoTailIsNeverRead) {
  // Cursor 1 keeps sequences 0 and 1. The later exposure wins, giving 2, while the rotation at 2
  // and the flip at 3 lie beyond the cursor and leave the geometry at its defaults.
  history({{"adjustment", "exposure", "1"},
           {"adjustment", "exposure", "2"},
           {"rotation", std::nullopt, "90"},
           {"flip", std::nullopt, R"({"flipH":true})"}},
          1);
  EXPECT_EQ(develop().exposure, 2.0f);
  EXPECT_EQ(geometry(), ThumbnailTransforms{});
}

TEST_F(Replay, ResetDiscardsEarlierSettingsAndOnlyGeometryWithTransforms) {
  // The reset at sequence 2 wipes the exposure from sequence 0; the contrast at 3 comes after it
  // and stays.
  history({{"adjustment", "exposure", "1"},
           {"rotation", std::nullopt, "90"},
           {"reset", std::nullopt, "{}"},
           {"adjustment", "contrast", "5"}});
  auto d = develop();
  EXPECT_EQ(d.exposure, 0.0f);
  EXPECT_EQ(d.contrast, 5.0f);
  EXPECT_EQ(geometry().rotation, 90.0);  // a reset without "transforms" keeps the geometry

  // With "transforms" the reset replaces the geometry as a whole and does not merge: the missing
  // flipH becomes false, and the earlier crop goes together with its edit type. Quarter turns wrap
  // at four, so 6 becomes 2.
  history({{"rotation", std::nullopt, "90"},
           {"crop", std::nullopt, R"({"x":1,"y":2,"width":3,"height":4})"},
           {"reset", std::nullopt, R"({"transforms":{"rotation":-5,"flipV":true,"orientationQuarterTurns":6}})"}});
  auto g = geometry();
  EXPECT_EQ(g.rotation, -5.0);
  EXPECT_FALSE(g.flip_h);
  EXPECT_TRUE(g.flip_v);
  EXPECT_FALSE(g.crop);
  EXPECT_FALSE(g.crop_edit_type);
  EXPECT_EQ(g.orientation_quarter_turns, 2);
}

TEST_F(Replay, PresetsClearThePackedSettingsTheyCarryUnpacked) {
  // "wb" packs the white balance into one array. A preset that sets only the temperature must drop
  // that array, or the record would hold both 5000 and 5200.
  history({{"adjustment", "wb", "[5000, 3, 5500]"}, {"preset", std::nullopt, R"({"temperature":5200})"}});
  auto d = develop();
  EXPECT_FALSE(json_of(d.wb));
  EXPECT_EQ(d.temperature, 5200.0f);

  // Here the preset brings its own "wb", so the array is replaced and not cleared.
  history({{"adjustment", "wb", "[5000, 3, 5500]"}, {"preset", std::nullopt, R"({"wb":[4000,1,4500]})"}});
  ASSERT_TRUE(json_of(develop().wb));
  EXPECT_EQ(*json_of(develop().wb), Json::parse("[4000,1,4500]"));

  // An object under "toneCurves" only reaches its leaves (ignored); an array replaces it.
  history({{"adjustment", "toneCurves", "[[1]]"}, {"preset", std::nullopt, R"({"toneCurves":{"a":[2]}})"}});
  EXPECT_EQ(*json_of(develop().tone_curves), Json::parse("[[1]]"));
  history({{"adjustment", "toneCurves", "[[1]]"}, {"preset", std::nullopt, R"({"toneCurves":[[3]]})"}});
  EXPECT_EQ(*json_of(develop().tone_curves), Json::parse("[[3]]"));
  // Exposure in a preset without "tone" clears "tone"; nested objects arrive as leaf paths.
  history({{"adjustment", "tone", "[1,2,3,4]"}, {"preset", std::nullopt, R"({"exposure":0.5,"hsl":{"reds":{"hue":10}}})"}});
  d = develop();
  EXPECT_FALSE(json_of(d.tone));
  EXPECT_EQ(d.exposure, 0.5f);
  ASSERT_TRUE(d.hsl);
  EXPECT_EQ(d.hsl->red_hue, 10.0f);
  // Unparsable entries have no effect.
  history({{"adjustment", "exposure", "1"}, {"preset", std::nullopt, "{nope"}, {"adjustment", "exposure", "nope"}});
  // Neither "{nope" nor "nope" parses as JSON, so the value 1 from the first row survives both
  // later entries.
  EXPECT_EQ(develop().exposure, 1.0f);
}

TEST_F(Replay, AdjustmentPaths) {
  struct Case {
    std::string path;
    std::string value;
    // A predicate, since each path lands in a different field. Cases that compare the whole record
    // or part with a default one also show that nothing else was touched.
    std::function<bool(const FrontendAdjustments&)> check;
  };
  // Some paths without effect still leave a trace: "hsl.teal.hue" creates an hsl part with default
  // values, as do "colorGrading.shadows.hue" and "curves.rgb" for theirs, whereas "hsl.reds" and a
  // "curves.luma" that is not a list leave the part absent. Segments after the third are ignored,
  // so "hsl.reds.hue.extra" sets the red hue.
  const std::vector<Case> cases = {
      {"whitePoint", "12", [](const auto& a) { return a.whites == 12.0f; }},
      {"blackPoint", "-3", [](const auto& a) { return a.blacks == -3.0f; }},
      {"vignetteAmount", "40", [](const auto& a) { return a.vignette_intensity == 40.0f; }},
      {"vignetteSize", "7", [](const auto& a) { return a.vignette_midpoint == 7.0f; }},
      {"center", "5", [](const auto& a) { return a == FrontendAdjustments{}; }},
      {"centre", "5", [](const auto& a) { return a == FrontendAdjustments{}; }},
      {"exposure", "null", [](const auto& a) { return a == FrontendAdjustments{}; }},
      {"exposure", "\"1\"", [](const auto& a) { return a == FrontendAdjustments{}; }},
      {"hsl.reds.hue", "4", [](const auto& a) { return a.hsl && a.hsl->red_hue == 4.0f; }},
      {"hsl.red.hue", "4", [](const auto& a) { return a.hsl && a.hsl->red_hue == 4.0f; }},
      {"hsl.aquas.saturation", "6", [](const auto& a) { return a.hsl && a.hsl->cyan_saturation == 6.0f; }},
      {"hsl.teal.hue", "6", [](const auto& a) { return a.hsl && *a.hsl == FrontendHsl{}; }},
      {"hsl.reds", "6", [](const auto& a) { return !a.hsl; }},
      {"hsl.reds.hue.extra", "6", [](const auto& a) { return a.hsl && a.hsl->red_hue == 6.0f; }},
      {"colorGrading.shadowsHue", "30",
       [](const auto& a) { return a.color_grading && a.color_grading->shadows_hue == 30.0f; }},
      {"colorGrading.balance", "-20",
       [](const auto& a) { return a.color_grading && a.color_grading->balance == -20.0f; }},
      {"colorGrading.shadows.hue", "30",
       [](const auto& a) { return a.color_grading && *a.color_grading == FrontendColorGrading{}; }},
      {"curves.rgb", R"([{"x":0,"y":0},{"x":255,"y":200}])",
       [](const auto& a) { return a.curves && *a.curves == FrontendCurves{}; }},
      {"curves.luma", R"([{"x":0,"y":10}])",
       [](const auto& a) { return a.curves && a.curves->luma == std::vector<CurvePoint>{{0, 10}}; }},
      {"curves.luma", R"("no")", [](const auto& a) { return !a.curves; }},
      {"masks", R"({"not":"a list"})", [](const auto& a) { return a.masks.empty(); }},
      {"healing", R"([{"x":0.5,"y":0.5,"r":0.1,"sx":0.2,"sy":0.2}])",
       [](const auto& a) { return a.healing.size() == 1 && a.healing[0].r == 0.1f; }},
      {"levels.rgb.inBlack", "10", [](const auto& a) { return a.levels.has_value() && a.whites == 0; }},
      {"wb", "[5200, 4, 5500]", [](const auto& a) { return json_of(a.wb) != nullptr; }},
  };
  for (const auto& c : cases) {
    history({{"adjustment", c.path, c.value}});
    // A predicate cannot say which field was wrong, so the message prints the whole record.
    EXPECT_TRUE(c.check(develop())) << c.path << " = " << c.value << " -> " << write_frontend_adjustments(develop());
  }
  // A null removes a part; "masks" given something else empties the list.
  history({{"adjustment", "hsl.reds.hue", "4"}, {"adjustment", "hsl", "null"}});
  // The part must be absent again, not present with default values.
  EXPECT_FALSE(develop().hsl);
  history({{"adjustment", "healing", R"([{"x":0.5,"y":0.5,"r":0.1,"sx":0.2,"sy":0.2}])"},
           {"adjustment", "healing", "3"}});
  EXPECT_TRUE(develop().healing.empty());
}

TEST_F(Replay, GeometryEntries) {
  // `turns` is the expected count after wrapping, 0 to 3. Rotation and turns are both checked for
  // each case, so an entry of one kind that leaked into the other would show.
  struct Case {
    std::vector<Row> rows;
    double rotation;
    std::uint8_t turns;
  } cases[] = {
      {{{"rotation", std::nullopt, "90"}}, 90, 0},
      {{{"rotation", std::nullopt, R"({"rotation":-45})"}}, -45, 0},
      {{{"rotation", std::nullopt, R"({"rotation":"45"})"}}, 0, 0},
      {{{"orientation", std::nullopt, R"({"quarterTurns":5})"}}, 0, 1},
      {{{"orientation", std::nullopt, R"({"quarterTurns":-1})"}}, 0, 0},
      {{{"orientation", std::nullopt, R"({"quarterTurns":1.5})"}}, 0, 0},
      {{{"orientation", std::nullopt, R"("3)"}}, 0, 3},
      {{{"orientation", std::nullopt, "+6x"}}, 0, 0},
      {{{"orientation90", std::nullopt, R"({"quarterTurns":1})"}, {"zoom", std::nullopt, "2"}}, 0, 0},
  };
  // Quarter turns of 5 wrap to 1, but -1 and 1.5 are not accepted and leave 0. The raw literal in
  // the seventh case holds a quote and a 3 with no closing quote; it is not valid JSON, yet it
  // counts as 3 turns, while "+6x" counts as none. The types "orientation90" and "zoom" have no
  // effect.
  for (const auto& c : cases) {
    history(c.rows);
    auto g = geometry();
    EXPECT_EQ(g.rotation, c.rotation) << c.rows[0].value;
    EXPECT_EQ(g.orientation_quarter_turns, c.turns) << c.rows[0].value;
  }
  // Flips merge field by field: the second entry sets flipV, and its flipH is not a boolean, so
  // the true from the first entry stays.
  history({{"flip", std::nullopt, R"({"flipH":true})"}, {"flip", std::nullopt, R"({"flipV":true,"flipH":"no"})"}});
  EXPECT_TRUE(geometry().flip_h);
  EXPECT_TRUE(geometry().flip_v);
}

TEST_F(Replay, CropsAreReadFromObjectsOrStringsAndTheLastOneWins) {
  // The second value is a JSON string that itself contains JSON, so it has to be parsed twice.
  history({{"straighten", std::nullopt, R"({"x":1,"y":2,"width":3,"height":4,"rotationAngle":2.5})"},
           {"crop", std::nullopt, R"("{\"x\":10,\"y\":20,\"width\":30,\"height\":40,\"padOutside\":true}")"}});
  auto g = geometry();
  ASSERT_TRUE(g.crop);
  // The later crop replaces the earlier one entirely: it names no angle, so the angle is 0 and not
  // the 2.5 of the straighten entry.
  EXPECT_EQ(*g.crop, (CropData{10, 20, 30, 40, 0, true}));
  EXPECT_EQ(g.crop_edit_type, "crop");
  // A crop that is JSON but not a crop keeps the earlier one.
  history({{"straighten", std::nullopt, R"({"x":1,"y":2,"width":3,"height":4,"rotationAngle":2.5})"},
           {"crop", std::nullopt, R"({"x":1})"}});
  g = geometry();
  ASSERT_TRUE(g.crop);
  EXPECT_EQ(g.crop->rotation_angle, 2.5f);
  // The edit type must stay with the crop that was kept, because scale_crop_to_file_space decides
  // by it whether to scale.
  EXPECT_EQ(g.crop_edit_type, "straighten");
}

// The transforms are built by hand here; the history plays no part.
TEST_F(Replay, StraightenCropsAreScaledToTheProxyFile) {
  const fs::path proxy = dir_ / "proxy.jpg";
  make_jpeg(proxy, 1920, 1280, "xc:gray50");
  ThumbnailTransforms t;
  t.crop = CropData{100, 50, 1000, 800, 3, false};
  t.crop_edit_type = "straighten";
  // The recorded size is 3840x2560 and the file is 1920x1280, so x, y, width and height are
  // halved: 100, 50, 1000, 800 become 50, 25, 500, 400. The angle does not depend on scale and
  // stays 3.
  auto scaled = scale_crop_to_file_space(t, proxy, 3840, 2560);
  EXPECT_EQ(*scaled.crop, (CropData{50, 25, 500, 400, 3, false}));
  // From a "crop" entry, or with no recorded size, or a same-size file: unchanged.
  auto crop_entry = t;
  crop_entry.crop_edit_type = "crop";
  EXPECT_EQ(scale_crop_to_file_space(crop_entry, proxy, 3840, 2560), crop_entry);
  EXPECT_EQ(scale_crop_to_file_space(t, proxy, 0, 2560), t);
  EXPECT_EQ(scale_crop_to_file_space(t, proxy, 1920, 1280), t);
  // A file whose size cannot be read also leaves the crop as it was.
  EXPECT_EQ(scale_crop_to_file_space(t, dir_ / "missing.jpg", 3840, 2560), t);
}

}  // namespace
}  // namespace ostrel::thumbnails::testing
