// Develop state rebuilt from the edit history of a real catalog, and its JSON form.
#include <gtest/gtest.h>

#include "catalog/database.h"
#include "core/json.h"
#include "render/history.h"
#include "render/render_json.h"
#include "render/render_test_support.h"

namespace ostrel::render::testing {
namespace {

// One history row as replay() inserts it. A row written as {"exposure", "0.5"} leaves type at
// "adjustment", while an explicit std::nullopt stores a row without an edit type, which is a case
// of its own below.
struct Row {
  std::optional<std::string> path;
  std::string value;
  std::optional<std::string> type = "adjustment";
};

// The fixture has the same name as the struct under test, so inside it the struct must be spelled
// render::DevelopState; the bare name means the fixture class.
class DevelopState : public ::testing::Test {
 protected:
  // dir comes before cat because cat is built from its path, and members are destroyed in reverse
  // order, so the catalog goes before its folder.
  TempDir dir;
  catalog::CatalogManager cat = make_catalog(dir.path());

  // Loads the state that results from exactly these rows, in order. Rows of an earlier call are
  // removed first, so a test can call this repeatedly and no case sees the leftovers of another.
  render::DevelopState replay(const std::vector<Row>& rows) {
    exec(cat.db(), "DELETE FROM photo_adjustments_history; DELETE FROM photos;");
    add_photo(cat.db(), "ph");
    // add_history numbers the rows from 0 and moves the cursor onto each new one, so after the
    // loop the cursor stands on the last row and the whole list is in effect.
    for (const auto& r : rows) add_history(cat.db(), "ph", r.path, r.value, r.type);
    auto s = load_photo_adjustments(cat.db(), "ph");
    // ASSERT_TRUE needs a void function, so the failure is recorded here and a neutral state lets
    // the caller run on.
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : render::DevelopState{};
  }
};

TEST_F(DevelopState, PhotosWithoutHistoryOrRowLoadNeutral) {
  add_photo(cat.db(), "none");
  // An id without a photo row is not an error: the load succeeds with default records.
  auto missing = load_photo_adjustments(cat.db(), "not-in-catalog");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->adjustments, PhotoAdjustments{});
  EXPECT_EQ(missing->transforms, PhotoTransforms{});
  // Sets the cursor to NULL explicitly, so the check does not depend on what the column holds
  // after a plain insert.
  exec(cat.db(), "UPDATE photos SET current_sequence = NULL WHERE id = 'none'");
  auto none = load_photo_adjustments(cat.db(), "none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->adjustments, PhotoAdjustments{});
}

TEST_F(DevelopState, EntriesAfterTheCursorAreIgnored) {
  add_photo(cat.db(), "c");
  // The rows get sequences 0 to 3, and the cursor ends on 3.
  for (const char* v : {"0.1", "0.2", "0.3", "0.4"}) add_history(cat.db(), "c", "exposure", v);
  // The cursor is inclusive: with 2, the rows 0, 1 and 2 count and the last of them gives 0.3,
  // while the 0.4 at sequence 3 stays out.
  exec(cat.db(), "UPDATE photos SET current_sequence = 2 WHERE id = 'c'");
  auto s = load_photo_adjustments(cat.db(), "c");
  ASSERT_TRUE(s);
  EXPECT_FLOAT_EQ(s->adjustments.exposure, 0.3f);
}

TEST_F(DevelopState, SliderPathsAndTheirFallbacks) {
  struct Case {
    std::vector<Row> rows;
    // Picks the field to compare, which lets paths whose field has another name, such as "whites"
    // and white_point, share one table.
    std::function<float(const PhotoAdjustments&)> get;
    float expected;
  };
  // Text that is not JSON leaves the earlier value (0.5 stays), but valid JSON that is no number
  // sets a fallback. That fallback is 0 for exposure, 25 for grainSize and 50 for the vignette and
  // roughness paths here, although a fresh PhotoAdjustments holds 0 in those fields. An unknown
  // edit type is skipped, a missing one counts as an adjustment, paths are case-sensitive, and a
  // reset row drops what came before it.
  const std::vector<Case> cases = {
      {{{"exposure", "0.5"}}, [](auto& a) { return a.exposure; }, 0.5f},
      {{{"exposure", "0.5"}, {"exposure", "null"}}, [](auto& a) { return a.exposure; }, 0.0f},
      {{{"exposure", "0.5"}, {"exposure", "not json"}}, [](auto& a) { return a.exposure; }, 0.5f},
      {{{"whites", "12"}}, [](auto& a) { return a.white_point; }, 12.0f},
      {{{"blacks", "-7"}}, [](auto& a) { return a.black_point; }, -7.0f},
      {{{"grainSize", "\"x\""}}, [](auto& a) { return a.grain_size; }, 25.0f},
      {{{"vignetteFeather", "null"}}, [](auto& a) { return a.vignette_feather; }, 50.0f},
      {{{"vignetteMidpoint", "true"}}, [](auto& a) { return a.vignette_size; }, 50.0f},
      {{{"grainRoughness", "{}"}}, [](auto& a) { return a.grain_roughness; }, 50.0f},
      {{{"exposure", "1", std::string("zoom")}}, [](auto& a) { return a.exposure; }, 0.0f},
      {{{"exposure", "1", std::nullopt}}, [](auto& a) { return a.exposure; }, 1.0f},
      {{{"Exposure", "1"}}, [](auto& a) { return a.exposure; }, 0.0f},
      {{{"exposure", "1"}, {std::nullopt, "", "reset"}, {"exposure", "0.25"}}, [](auto& a) { return a.exposure; },
       0.25f},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = replay(cases[i].rows);
    EXPECT_FLOAT_EQ(cases[i].get(s.adjustments), cases[i].expected) << "case " << i;
  }
}

TEST_F(DevelopState, GroupsAreCreatedByTheirPaths) {
  // The unknown colour "nothing" is ignored without failing the load or disturbing the value set
  // for reds.
  auto s = replay({{"hsl.reds.hue", "12"}, {"hsl.nothing.hue", "3"}});
  ASSERT_TRUE(s.adjustments.hsl);
  EXPECT_FLOAT_EQ(s.adjustments.hsl->reds.hue, 12);
  EXPECT_FLOAT_EQ(s.adjustments.hsl->greens.hue, 0);

  // The "hsl." prefix is enough to create the group, even when the rest of the path matches no
  // field; the bare path "hsl" creates nothing.
  s = replay({{"hsl.bogus", "1"}});
  EXPECT_TRUE(s.adjustments.hsl);
  s = replay({{"hsl", "{}"}});
  EXPECT_FALSE(s.adjustments.hsl);

  // The point without y is dropped and the repeated point is kept, so four entries become three
  // points. Removing duplicates would break the comparison.
  s = replay({{"curves.red", R"([{"x":0,"y":0},{"x":10},{"x":255,"y":200},{"x":255,"y":200}])"}});
  ASSERT_TRUE(s.adjustments.curves);
  EXPECT_EQ(s.adjustments.curves->red, (std::vector<CurvePoint>{{0, 0}, {255, 200}, {255, 200}}));
  EXPECT_TRUE(s.adjustments.curves->luma.empty());

  // One path addresses a field inside a colour range, another a field of the group itself, and a
  // third row creates a second group next to the first.
  s = replay({{"colorGrading.midtones.saturation", "40"}, {"colorGrading.balance", "-5"},
              {"colorCalibration.blueHue", "9"}});
  ASSERT_TRUE(s.adjustments.color_grading && s.adjustments.color_calibration);
  EXPECT_FLOAT_EQ(s.adjustments.color_grading->midtones.saturation, 40);
  EXPECT_FLOAT_EQ(s.adjustments.color_grading->balance, -5);
  EXPECT_FLOAT_EQ(s.adjustments.color_calibration->blue_hue, 9);

  // A null leaves tone unset instead of storing a JSON null, and a number where masks expects a
  // list leaves the list empty.
  s = replay({{"wb", "[5500, 3, 5000]"}, {"tone", "null"}, {"masks", "42"}, {"healing", R"([{"x":1}])"}});
  EXPECT_TRUE(s.adjustments.wb.has_value());
  EXPECT_FALSE(s.adjustments.tone.has_value());
  EXPECT_TRUE(s.adjustments.masks.empty());
}

TEST_F(DevelopState, GeometryEntries) {
  // The edit type selects the handler here, since these rows have no path. The second crop has
  // width 0 and is refused, so the first one must survive with its width of 100.
  auto s = replay({{std::nullopt, R"({"x":10,"y":5,"width":100,"height":50,"rotationAngle":2.5})", "crop"},
                   {std::nullopt, R"({"x":1,"y":1,"width":0,"height":50})", "crop"}});
  ASSERT_TRUE(s.transforms.crop);
  EXPECT_FLOAT_EQ(s.transforms.crop->width, 100);
  EXPECT_DOUBLE_EQ(s.transforms.crop->rotation_angle, 2.5);
  EXPECT_FALSE(s.transforms.crop->pad_outside);

  // The value is a JSON string that itself contains the JSON object, so it has to be parsed twice.
  // The row also shows that "straighten" writes the same crop record as "crop".
  s = replay({{std::nullopt, R"("{\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"padOutside\":true}")", "straighten"}});
  ASSERT_TRUE(s.transforms.crop);
  EXPECT_TRUE(s.transforms.crop->pad_outside);
  EXPECT_FLOAT_EQ(s.transforms.crop->height, 4);

  struct Turn {
    const char* value;
    int expected;
  };
  // Turns are brought into 0 to 3: 6 becomes 2, and -1 becomes 3, where a plain C++ remainder
  // would give -1. A fraction or a quoted number is refused and leaves the default 0.
  for (auto [value, expected] : {Turn{R"({"quarterTurns":6})", 2}, Turn{R"({"quarterTurns":-1})", 3},
                                 Turn{R"({"quarterTurns":1.5})", 0}, Turn{R"({"quarterTurns":"1"})", 0}}) {
    s = replay({{std::nullopt, value, "orientation"}});
    EXPECT_EQ(s.transforms.orientation_quarter_turns, expected) << value;
  }

  // An angle may be stored as a number, as a quoted number or as an object with a rotation key;
  // all three must read the same.
  for (const char* value : {"12.5", "\"12.5\"", R"({"rotation":12.5})"}) {
    s = replay({{std::nullopt, value, "rotation"}});
    EXPECT_DOUBLE_EQ(s.transforms.rotation, 12.5) << value;
  }

  // The second object does not mention flipV, yet the flag set by the first must remain: an object
  // changes just the flags it names.
  s = replay({{std::nullopt, R"({"flipV":true})", "flip"}, {std::nullopt, R"({"flipH":true})", "flip"}});
  EXPECT_TRUE(s.transforms.flip_h);
  EXPECT_TRUE(s.transforms.flip_v);
  s = replay({{"flipH", "\"true", "flip"}, {"flipV", "yes", "flip"}});
  EXPECT_FALSE(s.transforms.flip_h);  // "\"true" is not JSON and, unquoted, is not "true"
  s = replay({{"flipH", "true", "flip"}});
  EXPECT_FALSE(s.transforms.flip_h);  // JSON true is no object: the flags stay

  // The reset clears the geometry set before it as well as the sliders, and rows after it apply to
  // the cleared state.
  s = replay({{std::nullopt, "45", "rotation"},
              {std::nullopt, R"({"x":0,"y":0,"width":5,"height":5})", "crop"},
              {std::nullopt, "", "reset"},
              {"exposure", "0.5"}});
  EXPECT_EQ(s.transforms, PhotoTransforms{});
  EXPECT_FLOAT_EQ(s.adjustments.exposure, 0.5f);
}

TEST_F(DevelopState, Presets) {
  // The first two rows give the preset something to change: a wb it has to clear and a luma curve
  // it has to replace.
  auto s = replay({{"wb", "[5000,0,5000]"},
                   {"curves.luma", R"([{"x":0,"y":10}])"},
                   {std::nullopt,
                    R"({"whites": 20, "temperature": 3, "saturation": "x",
                        "curves": {"luma": [{"x":1,"y":1}]}, "lumaCurve": [{"x":2,"y":2},{"x":3,"y":3}],
                        "hsl": {"reds": {"hue": 4}}, "colorGrading": null})",
                    "preset"}});
  EXPECT_FLOAT_EQ(s.adjustments.white_point, 20);
  EXPECT_FLOAT_EQ(s.adjustments.temperature, 3);
  EXPECT_FALSE(s.adjustments.wb.has_value());  // temperature without wb clears it
  ASSERT_TRUE(s.adjustments.curves && s.adjustments.hsl);
  // The preset carries luma points under both "curves" and "lumaCurve". The latter wins, and its
  // points replace the older ones instead of being added to them.
  EXPECT_EQ(s.adjustments.curves->luma, (std::vector<CurvePoint>{{2, 2}, {3, 3}}));
  EXPECT_FLOAT_EQ(s.adjustments.hsl->reds.hue, 4);
  // A null group in a preset does not create the group.
  EXPECT_FALSE(s.adjustments.color_grading);
}

TEST(DevelopStateJson, NeutralRecordsKeepTheirKeyOrder) {
  // The dumped text is compared, not the parsed value, because a comparison of parsed objects
  // could miss a changed key order.
  const std::string adjustments = to_json(PhotoAdjustments{}).dump();
  EXPECT_EQ(adjustments,
            R"({"healing":[],"wb":null,"tone":null,"toneCurves":null,"masks":[],"levels":null,"exposure":0.0,)"
            R"("brightness":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whitePoint":0.0,"blackPoint":0.0,)"
            R"("temperature":0.0,"tint":0.0,"vibrance":0.0,"saturation":0.0,"sharpness":0.0,"clarity":0.0,)"
            R"("dehaze":0.0,"structure":0.0,"lumaNoiseReduction":0.0,"colorNoiseReduction":0.0,)"
            R"("vignetteAmount":0.0,"vignetteSize":0.0,"vignetteRoundness":0.0,"vignetteFeather":0.0,)"
            R"("grainAmount":0.0,"grainSize":0.0,"grainRoughness":0.0,"hsl":null,"curves":null,)"
            R"("colorGrading":null,"colorCalibration":null})");
  EXPECT_EQ(to_json(PhotoTransforms{}).dump(),
            R"({"rotation":0.0,"flipH":false,"flipV":false,"crop":null,"orientationQuarterTurns":0,)"
            R"("sourceIsRaw":false,"exifOrientation":0,"colorSource":null})");
  PhotoAdjustments a;
  // A group that exists is written as an object even when all its values are defaults; null is
  // kept for an absent group.
  a.hsl.emplace();
  EXPECT_TRUE(to_json(a)["hsl"].is_object());
}

TEST(DevelopStateJson, FloatsAreWrittenAsTheirShortestText) {
  PhotoAdjustments a;
  // 0.1f widened to double is 0.10000000149011612, so writing floats through a plain conversion
  // would print those digits.
  a.exposure = 0.1f;
  a.contrast = 50;
  a.hsl.emplace();
  a.hsl->reds.hue = -0.3f;
  a.curves.emplace();
  a.curves->luma = {{0.2f, 0.7f}};
  const std::string text = to_json(a).dump();
  // The comma or bracket after a number is part of the search text. Without it, "0.1" would also
  // match the start of 0.10000000149011612.
  for (const char* part : {R"("exposure":0.1,)", R"("contrast":50.0,)", R"("reds":{"hue":-0.3,"saturation":0.0,)",
                           R"("luma":[{"x":0.2,"y":0.7}])"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  PhotoTransforms t;
  t.crop = CropData{0.1f, 0.2f, 10.5f, 3.3f, 1.5, true};
  EXPECT_EQ(to_json(t)["crop"].dump(),
            R"({"x":0.1,"y":0.2,"width":10.5,"height":3.3,"rotationAngle":1.5,"padOutside":true})");
  AnonymizeReq r;
  r.manual_regions = {NormRect{0.1f, 0.2f, 0.3f, 0.4f}};
  r.strength = 0.7f;
  // Unset regions are written as null, while manual regions are a list. The rectangle keys are "w"
  // and "h" here, not "width" and "height" as in a crop.
  EXPECT_EQ(to_json(r).dump(), R"({"regions":null,"manualRegions":[{"x":0.1,"y":0.2,"w":0.3,"h":0.4}],"strength":0.7})");
}

}  // namespace
}  // namespace ostrel::render::testing
