// Reading and writing the develop-settings records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "develop/adjustments_json.h"
#include "test_support.h"

namespace ostrel {
namespace {

using test::parse;
using test::read_ok;
using test::read_text;

// The neutral record as text, with its 36 keys in writing order. Sliders are written as 0.0, empty
// lists as [] and absent optional parts as null. The same order gives the index of each value in
// the positional form: healing is 0, brightness 5, hsl 32 and colorGrading 35.
const char kEmptyWritten[] =
    R"({"healing":[],"wb":null,"tone":null,"toneCurves":null,"masks":[],"brightness":0.0,"contrast":0.0,)"
    R"("exposure":0.0,"saturation":0.0,"vibrance":0.0,"temperature":0.0,"tint":0.0,"highlights":0.0,)"
    R"("shadows":0.0,"whites":0.0,"blacks":0.0,"sharpness":0.0,"clarity":0.0,"dehaze":0.0,"structure":0.0,)"
    R"("denoise":0.0,"lumaNoiseReduction":0.0,"colorNoiseReduction":0.0,"chromaticAberrationRedCyan":0.0,)"
    R"("chromaticAberrationBlueYellow":0.0,"vignetteIntensity":0.0,"vignetteMidpoint":0.0,"vignetteFeather":0.0,)"
    R"("vignetteRoundness":0.0,"grainAmount":0.0,"grainSize":0.0,"grainRoughness":0.0,"hsl":null,"curves":null,)"
    R"("levels":null,"colorGrading":null})";

// Either form may be empty because this record has no required part. The field checks stand beside
// the comparison with a default record, since that comparison alone would still pass if the
// defaults themselves changed.
TEST(FrontendAdjustmentsRead, EmptyObjectAndEmptyArrayAreTheNeutralRecord) {
  for (const char* text : {"{}", "[]"}) {
    auto a = read_ok<FrontendAdjustments>(text);
    EXPECT_EQ(a, FrontendAdjustments{}) << text;
    EXPECT_TRUE(a.healing.empty() && a.masks.empty());
    EXPECT_FALSE(a.wb || a.tone || a.tone_curves || a.hsl || a.curves || a.levels || a.color_grading);
    EXPECT_EQ(write_frontend_adjustments(a), kEmptyWritten);
  }
}

TEST(FrontendAdjustmentsRead, ValuesAndDefaults) {
  // null and absent optional parts read the same; integers become floats;
  // unknown keys and keys of another case are ignored.
  auto a = read_ok<FrontendAdjustments>(
      R"({"hsl":null,"wb":null,"brightness":12,"Brightness":40,"lutPath":"/x.cube","contrast":-3.5})");
  EXPECT_FALSE(a.hsl);
  EXPECT_FALSE(a.wb);
  // 12 and not 40: "Brightness" is a different key from "brightness" and is passed over like any
  // unknown one.
  EXPECT_EQ(a.brightness, 12.0f);
  EXPECT_EQ(a.contrast, -3.5f);

  // A free-form setting keeps any value unchanged, text included.
  auto b = read_ok<FrontendAdjustments>(R"({"wb":"chaud","tone":[1,0,0,0,99],"toneCurves":{"a":1}})");
  // Stops the test here if a part is absent, because the next lines dereference all three.
  ASSERT_TRUE(b.wb && b.tone && b.tone_curves);
  // Compares parsed values through json_of, so the check does not depend on how the setting is
  // kept inside the record.
  EXPECT_EQ(*json_of(b.wb), Json("chaud"));
  EXPECT_EQ(*json_of(b.tone), parse("[1,0,0,0,99]"));
  EXPECT_EQ(*json_of(b.tone_curves), parse(R"({"a":1})"));

  // Levels: an absent channel, or an absent value, takes the identity.
  auto c = read_ok<FrontendAdjustments>(R"({"levels":{"red":{"enabled":true}}})");
  ASSERT_TRUE(c.levels);
  // The values are enabled, inBlack, inGamma, inWhite, outBlack and outWhite. The flag stays true
  // although the rest is the identity: the reader takes it as given.
  EXPECT_EQ(c.levels->red, (FrontendLevelsChannel{true, 0, 1, 1, 0, 1}));
  for (const auto* ch : {&c.levels->rgb, &c.levels->green, &c.levels->blue}) EXPECT_EQ(*ch, FrontendLevelsChannel{});
  auto d = read_ok<FrontendAdjustments>(R"({"levels":{"red":{"inGamma":2}}})");
  // The opposite case: a gamma of 2 changes the picture, yet the flag stays false because the
  // input did not set it. Deriving it belongs to the levels path functions, not to reading a
  // record.
  EXPECT_EQ(d.levels->red, (FrontendLevelsChannel{false, 0, 2, 1, 0, 1}));

  // Curve points in either form; the order is kept.
  auto e = read_ok<FrontendAdjustments>(R"({"curves":{"luma":[[0,0],{"x":255,"y":255}],"red":[{"x":9,"y":1},[3,4]]}})");
  ASSERT_TRUE(e.curves);
  // Both forms of a point may stand in one list and read to the same type. The red list keeps x 9
  // before x 3, so the reader does not sort.
  EXPECT_EQ(e.curves->luma, (std::vector<CurvePoint>{{0, 0}, {255, 255}}));
  EXPECT_EQ(e.curves->red, (std::vector<CurvePoint>{{9, 1}, {3, 4}}));
  EXPECT_TRUE(e.curves->rgb.empty() && e.curves->green.empty());

  // A key given twice keeps its last value, without error.
  auto f = read_ok<FrontendAdjustments>(R"({"brightness":1,"brightness":2})");
  EXPECT_EQ(f.brightness, 2.0f);
}

// An array assigns its elements by index, in the order the keys are written. It may stop early,
// and what is left out takes its default.
TEST(FrontendAdjustmentsRead, PositionalForm) {
  // Five elements: healing .. masks, the rest defaulted.
  auto a = read_ok<FrontendAdjustments>(R"([[[0.5,0.5,0.02,0.4,0.4]],[6500,0,5000],null,null,[]])");
  ASSERT_EQ(a.healing.size(), 1u);
  EXPECT_EQ(a.healing[0], (HealSpot{0.5f, 0.5f, 0.02f, 0.4f, 0.4f}));
  EXPECT_EQ(*json_of(a.wb), parse("[6500,0,5000]"));
  EXPECT_FALSE(a.tone);
  EXPECT_EQ(a.brightness, 0.0f);

  // 36 elements: every slider at its position.
  Json full = Json::array({Json::array(), nullptr, nullptr, nullptr, Json::array()});
  // Each slider receives its own index as its value, so a field read from the wrong place shows at
  // once: brightness is 5, exposure 7, denoise 20 and grainRoughness 31.
  for (int i = 5; i < 32; ++i) full.push_back(i);
  // The last four places, 32 to 35, are hsl, curves, levels and colorGrading. They accept null
  // because they are optional; a slider would refuse it.
  for (int i = 32; i < 36; ++i) full.push_back(nullptr);
  auto b = read_json<FrontendAdjustments>(full);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->brightness, 5.0f);
  EXPECT_EQ(b->exposure, 7.0f);
  EXPECT_EQ(b->denoise, 20.0f);
  EXPECT_EQ(b->grain_roughness, 31.0f);
}

// One expected error. The read is held as a function returning text, so records of different types
// can share one table.
struct ErrorCase {
  const char* name;
  std::function<std::string()> read;
  std::string expected;
};

// Wraps a read of T that runs when the table is walked. The text is captured by value, as the
// function outlives this call. An input that reads without error gives "(no error)", so the case
// fails with a readable message and error() is not asked of a successful result.
template <class T>
std::function<std::string()> error_of(std::string text) {
  return [text] {
    auto r = read_text<T>(text);
    return r ? std::string("(no error)") : r.error();
  };
}

// A positional FrontendAdjustments (36 keys) or LegacyPreviewParams (41 keys)
// with valid values, and `extra` more elements.
std::string frontend_array(std::size_t extra) {
  // Five leading parts, 27 sliders and four optional parts make 36. Every element has a valid type
  // on purpose: a bad element is reported before the length, so it would hide the error that
  // `extra` is meant to cause.
  Json a = Json::array({Json::array(), nullptr, nullptr, nullptr, Json::array()});
  for (int i = 5; i < 32; ++i) a.push_back(0);
  for (int i = 32; i < 36; ++i) a.push_back(nullptr);
  for (std::size_t i = 0; i < extra; ++i) a.push_back(0);
  return a.dump();
}
// Builds the legacy counterpart. Its image path sits at index 5, so the sliders run from 6 to 32,
// one place later than in the frontend record. Seven places that accept null follow, then the
// histogram flag at 40, which has to be a boolean.
std::string legacy_array(std::size_t extra) {
  Json a = Json::array({Json::array(), nullptr, nullptr, nullptr, Json::array(), ""});
  for (int i = 6; i < 33; ++i) a.push_back(0);
  for (int i = 33; i < 40; ++i) a.push_back(nullptr);
  a.push_back(false);
  for (std::size_t i = 0; i < extra; ++i) a.push_back(0);
  return a.dump();
}

// Pins the exact wording and, where an input has several faults, which one is reported. Keys of an
// object are taken in byte order, not in the order of the text: with contrast and brightness both
// wrong, brightness is named, and "blacks" comes before "tint". In an array the elements are read
// first and the length is judged last, so ten numbers given as a mask fail on the first one, which
// should be a string.
TEST(DevelopRecordErrors, TextsOfTheReader) {
  using FA = FrontendAdjustments;
  using LP = LegacyPreviewParams;
  // A short array is an error only when a required element is missing, and the message then names
  // the full count: three elements for CropData give "with 6 elements", though four are enough.
  // Local adjustments have 15 sliders, then curves and hsl, so in the list 1 to 17 the 16 lands on
  // curves and is refused as a number. For u32, a fraction is a wrong type, while -1 and
  // 4294967296, one above the maximum, are wrong values.
  const std::vector<ErrorCase> cases = {
      {"null record", error_of<FA>("null"), "invalid type: null, expected struct FrontendAdjustments"},
      {"text record", error_of<FA>(R"("x")"), "invalid type: string \"x\", expected struct FrontendAdjustments"},
      {"null slider", error_of<FA>(R"({"brightness":null})"), "invalid type: null, expected f32"},
      {"text slider", error_of<FA>(R"({"brightness":"5"})"), "invalid type: string \"5\", expected f32"},
      {"bool slider", error_of<FA>(R"({"exposure":true})"), "invalid type: boolean `true`, expected f32"},
      {"hsl number", error_of<FA>(R"({"hsl":5})"), "invalid type: integer `5`, expected struct FrontendHsl"},
      {"curves text", error_of<FA>(R"({"curves":"a"})"), "invalid type: string \"a\", expected struct FrontendCurves"},
      {"curve null", error_of<FA>(R"({"curves":{"red":null}})"), "invalid type: null, expected a sequence"},
      {"point without y", error_of<FA>(R"({"curves":{"red":[{"x":1}]}})"), "missing field `y`"},
      {"short point", error_of<FA>(R"({"curves":{"red":[[1]]}})"),
       "invalid length 1, expected struct CurvePoint with 2 elements"},
      {"long point", error_of<FA>(R"({"curves":{"red":[[1,2,3]]}})"),
       "invalid length 3, expected fewer elements in array"},
      {"point type", error_of<FA>(R"({"curves":{"luma":[5]}})"), "invalid type: integer `5`, expected struct CurvePoint"},
      {"levels channel null", error_of<FA>(R"({"levels":{"red":null}})"),
       "invalid type: null, expected struct FrontendLevelsChannel"},
      {"levels enabled number", error_of<FA>(R"({"levels":{"rgb":{"enabled":1}}})"),
       "invalid type: integer `1`, expected a boolean"},
      {"levels type", error_of<FA>(R"({"levels":true})"), "invalid type: boolean `true`, expected struct FrontendLevels"},
      {"grading type", error_of<FA>(R"({"colorGrading":1.5})"),
       "invalid type: floating point `1.5`, expected struct FrontendColorGrading"},
      {"first bad key in byte order", error_of<FA>(R"({"wb":5,"contrast":"b","brightness":"a"})"),
       "invalid type: string \"a\", expected f32"},
      {"long array", error_of<FA>(frontend_array(1)), "invalid length 37, expected fewer elements in array"},
      {"healing not a list", error_of<FA>(R"({"healing":{}})"), "invalid type: map, expected a sequence"},
      {"spot without sx", error_of<FA>(R"({"healing":[{"x":1,"y":1,"r":1}]})"), "missing field `sx`"},
      {"short spot", error_of<FA>(R"({"healing":[[1,1,1]]})"),
       "invalid length 3, expected struct HealSpot with 5 elements"},
      {"long spot", error_of<FA>(R"({"healing":[[1,1,1,1,1,1]]})"),
       "invalid length 6, expected fewer elements in array"},
      {"spot type", error_of<FA>(R"({"healing":["a"]})"), "invalid type: string \"a\", expected struct HealSpot"},
      {"mask type", error_of<FA>(R"({"masks":[3]})"), "invalid type: integer `3`, expected struct LocalMask"},
      {"mask kind case", error_of<FA>(R"({"masks":[{"kind":"Brush"}]})"),
       "unknown variant `Brush`, expected `brush` or `color`"},
      {"mask kind ordinal", error_of<FA>(R"({"masks":[{"kind":0}]})"),
       "invalid type: integer `0`, expected string or map"},
      {"mask kind empty map", error_of<FA>(R"({"masks":[{"kind":{}}]})"),
       "invalid value: map, expected map with a single key"},
      {"mask kind two keys", error_of<FA>(R"({"masks":[{"kind":{"brush":null,"color":null}}]})"),
       "invalid value: map, expected map with a single key"},
      {"mask kind map value", error_of<FA>(R"({"masks":[{"kind":{"color":1}}]})"),
       "invalid type: integer `1`, expected unit"},
      {"mask id first", error_of<FA>(R"({"masks":[{"visible":1,"id":2}]})"),
       "invalid type: integer `2`, expected a string"},
      {"mask long array", error_of<FA>(R"({"masks":[["id","n","brush",true,false,[],null,{},100,1]]})"),
       "invalid length 10, expected fewer elements in array"},
      {"stroke long array", error_of<FA>(R"({"masks":[{"strokes":[[false,1,1,[],0,9]]}]})"),
       "invalid length 6, expected fewer elements in array"},
      {"stroke pts null", error_of<FA>(R"({"masks":[{"strokes":[{"pts":null}]}]})"),
       "invalid type: null, expected a sequence"},
      {"colour pick type", error_of<FA>(R"({"masks":[{"color":"red"}]})"),
       "invalid type: string \"red\", expected struct ColorPick"},
      {"mask adjustments null", error_of<FA>(R"({"masks":[{"adjustments":null}]})"),
       "invalid type: null, expected struct LocalAdjustments"},
      {"local curves in 16th place", error_of<FA>(R"({"masks":[{"adjustments":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]}]})"),
       "invalid type: integer `16`, expected struct LocalCurves"},
      {"local adjustments too long", error_of<FA>(R"({"masks":[{"adjustments":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,null,null,1]}]})"),
       "invalid length 18, expected fewer elements in array"},
      {"local curve null", error_of<FA>(R"({"masks":[{"adjustments":{"curves":{"luma":null}}}]})"),
       "invalid type: null, expected a sequence"},
      {"local band null", error_of<FA>(R"({"masks":[{"adjustments":{"hsl":{"reds":null}}}]})"),
       "invalid type: null, expected struct HslValue"},
      {"local hsl type", error_of<FA>(R"({"masks":[{"adjustments":{"hsl":3}}]})"),
       "invalid type: integer `3`, expected struct LocalHsl"},
      {"local blacks before tint", error_of<FA>(R"({"masks":[{"adjustments":{"tint":"a","blacks":"b"}}]})"),
       "invalid type: string \"b\", expected f32"},
      {"local point long", error_of<FA>(R"({"masks":[{"adjustments":{"curves":{"luma":[[1,2,3]]}}}]})"),
       "invalid length 3, expected fewer elements in array"},
      {"crop without height", error_of<CropData>(R"({"x":0,"y":0,"width":1})"), "missing field `height`"},
      {"crop without x and width", error_of<CropData>(R"({"y":0,"height":1})"), "missing field `x`"},
      {"crop short", error_of<CropData>("[0,0,1]"), "invalid length 3, expected struct CropData with 6 elements"},
      {"crop long", error_of<CropData>("[0,0,1,1,0,false,1]"), "invalid length 7, expected fewer elements in array"},
      {"crop text", error_of<CropData>(R"("a")"), "invalid type: string \"a\", expected struct CropData"},
      {"crop pad number", error_of<CropData>(R"({"x":0,"y":0,"width":1,"height":1,"padOutside":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"element error before length", error_of<FA>(R"({"masks":[[1,2,3,4,5,6,7,8,9,10]]})"),
       "invalid type: integer `1`, expected a string"},
      {"legacy null", error_of<LP>("null"), "invalid type: null, expected struct LegacyPreviewParams"},
      {"display fraction", error_of<LP>(R"({"displayWidth":1920.5})"),
       "invalid type: floating point `1920.5`, expected u32"},
      {"display negative", error_of<LP>(R"({"displayHeight":-1})"), "invalid value: integer `-1`, expected u32"},
      {"display too large", error_of<LP>(R"({"displayWidth":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"histogram number", error_of<LP>(R"({"computeHistogram":1})"), "invalid type: integer `1`, expected a boolean"},
      {"image path number", error_of<LP>(R"({"imagePath":5})"), "invalid type: integer `5`, expected a string"},
      {"image path null", error_of<LP>(R"({"imagePath":null})"), "invalid type: null, expected a string"},
      {"legacy long array", error_of<LP>(legacy_array(1)), "invalid length 42, expected fewer elements in array"},
      {"legacy point without x", error_of<LP>(R"({"curves":{"luma":[{"y":1}]}})"), "missing field `x`"},
      {"legacy short point", error_of<LP>(R"({"curves":{"luma":[[1]]}})"),
       "invalid length 1, expected struct LegacyCurvePoint with 2 elements"},
      {"legacy curves type", error_of<LP>(R"({"curves":2})"), "invalid type: integer `2`, expected struct LegacyCurves"},
      {"legacy zone null", error_of<LP>(R"({"colorGrading":{"shadows":null}})"),
       "invalid type: null, expected struct LegacyHslValue"},
      {"legacy grading type", error_of<LP>(R"({"colorGrading":"x"})"),
       "invalid type: string \"x\", expected struct LegacyColorGrading"},
      {"legacy band null", error_of<LP>(R"({"hsl":{"reds":null}})"), "invalid type: null, expected struct LegacyHslValue"},
      {"legacy hsl type", error_of<LP>(R"({"hsl":1})"), "invalid type: integer `1`, expected struct LegacyHsl"},
      {"legacy value too long", error_of<LP>(R"({"hsl":{"reds":[1,2,3,4]}})"),
       "invalid length 4, expected fewer elements in array"},
      {"calibration type", error_of<LP>(R"({"colorCalibration":"x"})"),
       "invalid type: string \"x\", expected struct LegacyColorCalibration"},
      {"legacy slider null", error_of<LP>(R"({"gamma":null})"), "invalid type: null, expected f32"},
  };
  // Each read runs here. EXPECT lets the walk continue after a mismatch, and the case name tells
  // which input failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;
}

// Four numbers are enough: x, y, width and height are required, while the rotation angle defaults
// to 0 and padOutside to false.
TEST(CropDataRead, FormsAndDebugText) {
  auto a = read_ok<CropData>("[0.1,0.2,0.5,0.5]");
  EXPECT_EQ(a, (CropData{0.1f, 0.2f, 0.5f, 0.5f, 0.0f, false}));
  auto b = read_ok<CropData>(R"({"x":1,"y":2,"width":3,"height":4,"rotationAngle":-1.5,"padOutside":true,"z":0})");
  // The unknown key "z" is ignored and does not cause an error.
  EXPECT_EQ(b, (CropData{1, 2, 3, 4, -1.5f, true}));
  // The debug text is not JSON: whole numbers appear without ".0", unlike in the record writers,
  // and the names are the camel-case keys, not the C++ fields.
  EXPECT_EQ(b.debug_text(), "CropData { x: 1, y: 2, width: 3, height: 4, rotationAngle: -1.5, padOutside: true }");
  auto none = read_json<std::optional<CropData>>(Json(nullptr));
  // There are two layers to check: the outer result says that the read succeeded, the inner
  // optional that null gave no crop.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Every part of the older record has a default as well, so {} is valid. The second half mixes the
// object and positional forms at several depths, since each nested record accepts either one
// independently of its parent.
TEST(LegacyPreviewParamsRead, EmptyAndValues) {
  auto a = read_ok<LegacyPreviewParams>("{}");
  EXPECT_EQ(a, LegacyPreviewParams{});
  EXPECT_EQ(a.image_path, "");
  EXPECT_EQ(a.gamma, 0.0f);
  EXPECT_EQ(a.white_point, 0.0f);
  EXPECT_FALSE(a.display_width || a.display_height || a.compute_histogram);

  auto b = read_ok<LegacyPreviewParams>(
      R"({"displayWidth":1920,"displayHeight":null,"imagePath":"/p/a.jpg","whitePoint":12,"vignetteSize":30,)"
      R"("hsl":{"reds":{"hue":10}},"colorCalibration":[4],)"
      R"("colorGrading":[[1,2,3],{"saturation":5},[],40,-20]})");
  EXPECT_EQ(b.display_width, 1920u);
  // A null display height means absent. The image path has no such freedom: null there is an
  // error, and leaving the key out gives an empty string.
  EXPECT_FALSE(b.display_height);
  EXPECT_EQ(b.image_path, "/p/a.jpg");
  EXPECT_EQ(b.white_point, 12.0f);
  EXPECT_EQ(b.vignette_size, 30.0f);
  ASSERT_TRUE(b.hsl);
  // A band that is named but incomplete gets 0 for its missing values, and a band that is not
  // named gets 0 for all three.
  EXPECT_EQ(b.hsl->reds, (LegacyHslValue{10, 0, 0}));
  EXPECT_EQ(b.hsl->magentas, LegacyHslValue{});
  ASSERT_TRUE(b.color_calibration);
  // The array [4] fills only the first of seven values.
  EXPECT_EQ(*b.color_calibration, (LegacyColorCalibration{4, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(b.color_grading);
  // The grading arrives as an array of shadows, midtones, highlights, blending and balance. Its
  // zones use three forms: a full array, an object with saturation alone, and an empty array that
  // leaves the zone at its default.
  EXPECT_EQ(b.color_grading->shadows, (LegacyHslValue{1, 2, 3}));
  EXPECT_EQ(b.color_grading->midtones, (LegacyHslValue{0, 5, 0}));
  EXPECT_EQ(b.color_grading->highlights, LegacyHslValue{});
  // Blending comes before balance here, so 40 is blending and -20 is balance. The frontend grading
  // is written the other way round, balance first; positions must not be carried over from one
  // record to the other.
  EXPECT_EQ(b.color_grading->blending, 40.0f);
  EXPECT_EQ(b.color_grading->balance, -20.0f);
}

// Checks the order of the 41 places, first with a short array that ends after tone, then with a
// full one.
TEST(LegacyPreviewParamsRead, PositionalForm) {
  // Three elements: healing, wb, tone; defaults for the rest.
  auto a = read_ok<LegacyPreviewParams>(R"([[], [6500, 0, 5000], [1, 0, 0, 0]])");
  EXPECT_EQ(*json_of(a.wb), parse("[6500,0,5000]"));
  EXPECT_EQ(*json_of(a.tone), parse("[1,0,0,0]"));
  EXPECT_FALSE(a.tone_curves);
  EXPECT_EQ(a.image_path, "");

  // 41 elements ending with true.
  Json full = Json::array({Json::array(), nullptr, nullptr, nullptr, Json::array(), "img.jpg"});
  // As in the frontend test, the value equals the index. Brightness is 6, one more than there,
  // because the image path stands before it.
  for (int i = 6; i < 33; ++i) full.push_back(i);
  // Places 33 to 37 are optional parts. The display width, display height and histogram flag
  // follow at 38, 39 and 40.
  for (int i = 33; i < 38; ++i) full.push_back(nullptr);
  full.push_back(800);
  full.push_back(600);
  full.push_back(true);
  auto b = read_json<LegacyPreviewParams>(full);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->image_path, "img.jpg");
  EXPECT_EQ(b->brightness, 6.0f);
  EXPECT_EQ(b->gamma, 11.0f);
  EXPECT_EQ(b->white_point, 16.0f);
  EXPECT_EQ(b->color_noise_reduction, 32.0f);
  EXPECT_EQ(b->display_width, 800u);
  EXPECT_EQ(b->display_height, 600u);
  EXPECT_TRUE(b->compute_histogram);
}

// A record with every part filled, masks and heal spots included.
const char kRichRecord[] = R"({
  "healing": [{"x": 0.25, "y": 0.5, "r": 0.02, "sx": 0.3, "sy": 0.55}, [0.1, 0.2, 0.03, 0.4, 0.5]],
  "wb": [6500, 5, 5000], "tone": [0.5, 10, -10, 20],
  "toneCurves": [[{"x": 0, "y": 10}, {"x": 255, "y": 240}], [], [], [], []],
  "masks": [{"id": "m1", "name": "Lèvres \"haut\"", "kind": {"color": null}, "visible": true, "invert": false,
             "strokes": [{"erase": false, "r": 0.05, "hardness": 0.5, "pts": [0.1, 0.2, 0.3], "tolerance": 0}],
             "color": [0.5, 0.5, 60, 10, -5, 8, 4],
             "adjustments": {"exposure": 0.5, "curves": {"luma": [[0, 0], {"x": 128, "y": 150}]},
                             "hsl": {"reds": {"hue": 10}}},
             "opacity": 80, "extra": 1},
            []],
  "brightness": 10, "contrast": -20.5, "exposure": 0.3, "saturation": 5, "vibrance": 15, "temperature": 12,
  "tint": -4, "highlights": -30, "shadows": 25, "whites": 7, "blacks": -8, "sharpness": 40, "clarity": 20,
  "dehaze": 15, "structure": 10, "denoise": 3, "lumaNoiseReduction": 20, "colorNoiseReduction": 25,
  "chromaticAberrationRedCyan": 5, "chromaticAberrationBlueYellow": -5, "vignetteIntensity": -30,
  "vignetteMidpoint": 50, "vignetteFeather": 50, "vignetteRoundness": 10, "grainAmount": 20, "grainSize": 25,
  "grainRoughness": 50,
  "hsl": {"redHue": 10, "cyanSaturation": -20, "magentaLuminance": 5},
  "curves": {"rgb": [{"x": 0, "y": 0}, {"x": 255, "y": 255}], "luma": [{"x": 0, "y": 5}, {"x": 128, "y": 140},
             {"x": 255, "y": 250}], "red": [], "green": [], "blue": [{"x": 10, "y": 0}, {"x": 255, "y": 255}]},
  "levels": {"rgb": {"enabled": true, "inBlack": 0.05, "inGamma": 1.2}, "blue": {"outWhite": 0.9}},
  "colorGrading": {"shadowsHue": 220, "shadowsSaturation": 20, "highlightsHue": 40, "highlightsLuminance": -10,
                   "balance": 10, "blending": 50}
})";

// Reads the rich record, writes it, reads it again and writes it once more. The records must be
// equal and the two texts identical; the input itself is not compared, because writing brings the
// mixed forms to a single one.
TEST(FrontendAdjustmentsWrite, RoundTripsAndIsStable) {
  auto a = read_ok<FrontendAdjustments>(kRichRecord);
  // Needed before the indexing below, which would otherwise go past the end of a shorter list.
  ASSERT_EQ(a.masks.size(), 2u);
  // The input gives the kind as a map with one key and a null value. It reads as the plain
  // variant, and the writer puts out the string "color".
  EXPECT_EQ(a.masks[0].kind, local_masks::MaskKind::Color);
  // An empty array in the list is a whole default mask, not a gap.
  EXPECT_EQ(a.masks[1], LocalMask{});
  std::string text = write_frontend_adjustments(a);
  auto b = read_ok<FrontendAdjustments>(text);
  EXPECT_EQ(a, b);
  // Equal records do not prove equal bytes, so the text is compared too. This fails if the
  // writer's number format or key order changes between two writes.
  EXPECT_EQ(write_frontend_adjustments(b), text);
  // Key order and the shape of the parts.
  EXPECT_EQ(text.rfind(R"({"healing":[{"x":0.25,"y":0.5,"r":0.02,"sx":0.3,"sy":0.55},)", 0), 0u) << text;
  // Free-form settings keep their numbers as they came, so 6500 stays 6500. Sliders are f32
  // values, and a whole number is written with ".0".
  EXPECT_NE(text.find(R"("wb":[6500,5,5000],"tone":[0.5,10,-10,20],"toneCurves":[[{"x":0,"y":10},)"),
            std::string::npos);
  // The stroke repeats its keys in a fixed order, and the pick, given as seven bare numbers, is
  // written with names. This is also where the order x, y, l, a, b, tolerance, feather is pinned.
  EXPECT_NE(text.find(R"({"id":"m1","name":"Lèvres \"haut\"","kind":"color","visible":true,"invert":false,)"
                      R"("strokes":[{"erase":false,"r":0.05,"hardness":0.5,"pts":[0.1,0.2,0.3],"tolerance":0.0}],)"
                      R"("color":{"x":0.5,"y":0.5,"l":60.0,"a":10.0,"b":-5.0,"tolerance":8.0,"feather":4.0},)"
                      R"("adjustments":{"exposure":0.5,"brightness":0.0,)"),
            std::string::npos)
      << text;
  // Mask curves have four lists and no "rgb", unlike the curves of the whole photo. The hsl part
  // named only the hue of one band, but every value is written, missing ones as 0.0.
  EXPECT_NE(text.find(R"("curves":{"luma":[{"x":0.0,"y":0.0},{"x":128.0,"y":150.0}],"red":[],"green":[],"blue":[]},)"
                      R"("hsl":{"reds":{"hue":10.0,"saturation":0.0,"luminance":0.0},"oranges":)"),
            std::string::npos);
  // The end of the first mask and the start of the second: the mask read from [] is written out in
  // full with its defaults.
  EXPECT_NE(text.find(R"("opacity":80.0},{"id":"","name":"","kind":"brush","visible":true,"invert":false,)"
                      R"("strokes":[],"color":null,"adjustments":{"exposure":0.0,)"),
            std::string::npos);
  // The unknown key was dropped on reading, so it is lost when the record is written again.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find(R"("contrast":-20.5,"exposure":0.3,)"), std::string::npos);
  // Levels are completed with the identity: the missing inWhite and outWhite become 1.0, and the
  // red channel, absent from the input, is written in full.
  EXPECT_NE(text.find(R"("levels":{"rgb":{"enabled":true,"inBlack":0.05,"inGamma":1.2,"inWhite":1.0,"outBlack":0.0,)"
                      R"("outWhite":1.0},"red":{"enabled":false,"inBlack":0.0,"inGamma":1.0,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("colorGrading":{"shadowsHue":220.0,"shadowsSaturation":20.0,"shadowsLuminance":0.0,)"),
            std::string::npos);
  // The two closing braces end the grading and the record, which shows that colorGrading is the
  // last key.
  EXPECT_NE(text.find(R"("balance":10.0,"blending":50.0}})"), std::string::npos);
  EXPECT_NE(text.find(R"("curves":{"rgb":[{"x":0.0,"y":0.0},{"x":255.0,"y":255.0}],"luma":[{"x":0.0,"y":5.0},)"),
            std::string::npos);
}

// The writers treat such numbers in two ways. Sliders become null, while masks and heal spots get
// a finite substitute, because the reader refuses null where it expects an f32 and stored parts
// have to read back.
TEST(FrontendAdjustmentsWrite, NumbersThatAreNotFinite) {
  FrontendAdjustments a;
  a.brightness = NAN;
  a.contrast = INFINITY;
  a.healing.push_back(HealSpot{NAN, 0.5f, 0.1f, 0.2f, 0.3f});
  LocalMask m;
  m.opacity = INFINITY;
  m.adjustments.exposure = NAN;
  a.masks.push_back(m);
  std::string text = write_frontend_adjustments(a);
  // Both NaN and infinity become null for a slider.
  EXPECT_NE(text.find(R"("brightness":null,"contrast":null,)"), std::string::npos);
  // Heal spots and masks are stored with the photo: they stay readable.
  EXPECT_NE(text.find(R"("healing":[{"x":0.0,"y":0.5,)"), std::string::npos) << text;
  // A stored mask always reads back: its numbers are kept finite.
  EXPECT_NE(text.find(R"("opacity":3.4028235e38})"), std::string::npos) << text;
  // NaN has no nearest number, so a mask value falls back to 0.0, while the infinite opacity above
  // takes the largest f32.
  EXPECT_NE(text.find(R"("adjustments":{"exposure":0.0,)"), std::string::npos);
  // The masks are written and read on their own, because the full text holds null sliders, which
  // the reader does not accept.
  auto masks = read_json<std::vector<LocalMask>>(parse(to_json_string(std::span<const LocalMask>(a.masks))));
  ASSERT_TRUE(masks.has_value()) << masks.error();
  HealSpot far{INFINITY, -INFINITY, 0.1f, 0.2f, 0.3f};
  auto spot = read_json<HealSpot>(parse(to_json_string(far)));
  ASSERT_TRUE(spot.has_value()) << spot.error();
  // The sign survives: positive infinity becomes the largest f32 and negative infinity the lowest.
  EXPECT_EQ(spot->x, std::numeric_limits<float>::max());
  EXPECT_EQ(spot->y, std::numeric_limits<float>::lowest());

  // A number beyond the f32 range reads as infinite.
  auto big = read_ok<FrontendAdjustments>(R"({"exposure":1e39})");
  // Reading does not fail on 1e39, so code that uses the value has to expect infinity; the mask
  // slot, for instance, turns such a contrast into 0.
  EXPECT_TRUE(std::isinf(big.exposure));
}

// A default mask is not all zeros: opacity is 100, it is visible and its kind is brush. The short
// arrays that follow show which field comes first in each nested record.
TEST(LocalMaskRecord, DefaultsAndForms) {
  for (const char* text : {"{}", "[]"}) {
    auto m = read_ok<LocalMask>(text);
    EXPECT_EQ(m, LocalMask{});
    EXPECT_EQ(m.opacity, 100.0f);
    EXPECT_TRUE(m.visible);
    EXPECT_EQ(m.kind, local_masks::MaskKind::Brush);
  }
  EXPECT_EQ(read_ok<LocalMask>(R"(["m7"])").id, "m7");
  EXPECT_EQ(read_ok<LocalMask>(R"({"opacity":50})").opacity, 50.0f);
  auto pick = read_ok<local_masks::ColorPick>("[1,2,3,4,5]");
  // The last two values, tolerance and feather, were left out and read as 0.
  EXPECT_EQ(pick, (local_masks::ColorPick{1, 2, 3, 4, 5, 0, 0}));
  auto adj = read_ok<local_masks::LocalAdjustments>("[1.5,2]");
  EXPECT_EQ(adj.exposure, 1.5f);
  EXPECT_EQ(adj.brightness, 2.0f);
  auto curves = read_ok<local_masks::LocalAdjustments>(R"({"curves":{},"hsl":[[10]]})");
  // An empty object makes the part present with empty lists, which is not the same as null. For
  // hsl the outer array counts bands and the inner one their values, so [[10]] is the hue of reds.
  ASSERT_TRUE(curves.curves && curves.hsl);
  EXPECT_TRUE(curves.curves->luma.empty());
  EXPECT_EQ(curves.hsl->reds, (local_masks::HslValue{10, 0, 0}));
  // The point type of the masks fills a missing y with 0. The photo curves use another CurvePoint,
  // which refuses [1] as too short and {"x":1} for its missing field.
  EXPECT_EQ(read_ok<local_masks::CurvePoint>("[4]"), (local_masks::CurvePoint{4, 0}));
  // Present-but-empty parts are written as objects, absent ones as null.
  EXPECT_NE(to_json_string(curves).find(R"("curves":{"luma":[],"red":[],"green":[],"blue":[]},"hsl":{"reds":)"),
            std::string::npos);
  // Curves and hsl are the last two keys, so the closing brace follows them directly.
  EXPECT_NE(to_json_string(adj).find(R"("curves":null,"hsl":null})"), std::string::npos);
  // An odd-length pts list is kept whole.
  auto odd = read_ok<LocalMask>(R"({"strokes":[{"pts":[1,2,3]}]})");
  EXPECT_EQ(odd.strokes[0].pts.size(), 3u);
}

// All five numbers of a spot are required in both forms; only surplus object keys, such as "w",
// are ignored.
TEST(HealSpotRecord, FormsAndEquality) {
  EXPECT_EQ(read_ok<HealSpot>("[0.5,0.5,0.02,0.4,0.4]"), (HealSpot{0.5f, 0.5f, 0.02f, 0.4f, 0.4f}));
  EXPECT_EQ(read_ok<HealSpot>(R"({"x":1,"y":2,"r":3,"sx":4,"sy":5,"w":9})"), (HealSpot{1, 2, 3, 4, 5}));
  HealSpot n{NAN, 0, 0, 0, 0};
  // Equality compares the floats, and NaN differs from itself, so a spot holding NaN is not even
  // equal to itself. A comparison of records therefore works only with values that are not NaN.
  EXPECT_FALSE(n == n);
  // A number is written with as few digits as its f32 needs, so 0.1 stays 0.1 and does not show
  // the longer expansion of a double.
  EXPECT_EQ(to_json_string(HealSpot{0.5f, 0.25f, 0.1f, 1, 0}), R"({"x":0.5,"y":0.25,"r":0.1,"sx":1.0,"sy":0.0})");
}

}  // namespace
}  // namespace ostrel
