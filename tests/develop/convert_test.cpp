// From the develop records to the bytes of the parameter block.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "develop/convert.h"
#include "develop/haze.h"
#include "test_support.h"

namespace ostrel {
namespace {

using test::bits;
using test::f32_at;
using test::nonzero_words;
using test::read_ok;
using test::u32_at;

using Words = std::map<std::size_t, std::uint32_t>;

// The non-zero words of the GlobalAdjustments of a record with no settings.
Words neutral_global_words(float grain_size) {
  // Words missing from the map stand for zero bits, so comparing whole maps checks the listed
  // values and also that nothing else in the struct is set, not even a -0.0.
  Words w;
  w[76] = bits(0.5f);   // vignette_midpoint
  w[84] = bits(0.5f);   // vignette_feather
  w[92] = bits(grain_size);
  w[96] = bits(0.5f);   // grain_roughness
  w[132] = w[136] = w[140] = bits(1.0f);  // negative balances
  // A matrix is three columns of 16 bytes: three floats and a fourth word that stays 0. The
  // diagonal therefore steps by 16 + 4 = 20 bytes, to 192, 212 and 232 in the first matrix.
  for (std::size_t m : {192u, 240u, 288u})  // the three identity matrices
    for (std::size_t c = 0; c < 3; ++c) w[m + 16 * c + 4 * c] = bits(1.0f);
  // Each curve has 16 slots of 16 bytes, so the starts lie 256 bytes apart. Slot 0 holds (0, 0)
  // and adds no non-zero word; slot 1 has its x at +16 and its y at +20.
  for (std::size_t curve : {704u, 960u, 1216u, 1472u}) {  // (0, 0), (255, 255)
    w[curve + 16] = bits(255.0f);
    w[curve + 20] = bits(255.0f);
  }
  for (std::size_t count : {1728u, 1732u, 1736u, 1740u}) w[count] = 2;
  return w;
}

TEST(NeutralBlock, FrontendAndLegacyRecords) {
  EXPECT_EQ(nonzero_words(convert_to_global_adjustments(FrontendAdjustments{})), neutral_global_words(0.5f));
  EXPECT_EQ(nonzero_words(convert_legacy_to_global_adjustments(LegacyPreviewParams{})), neutral_global_words(1.0f));

  // The whole buffer: only the global part and mask_atlas_cols.
  Words all = neutral_global_words(0.5f);
  all[16556] = 1;
  EXPECT_EQ(nonzero_words(build_all_adjustments(read_ok<FrontendAdjustments>("{}"))), all);
  all[92] = bits(1.0f);
  EXPECT_EQ(nonzero_words(build_all_adjustments(read_ok<LegacyPreviewParams>("{}"))), all);
}

struct FieldCase {
  std::size_t offset;
  float expected;
  const char* field;
};

// Compares bit patterns, so there is no tolerance and 0.0 differs from -0.0. Expected values are
// written as float divisions where rounding matters: -20.5f / 100.0f and a sum done in another
// order could differ in the last bit.
void expect_fields(const GlobalAdjustments& g, const std::vector<FieldCase>& cases, const char* what = "") {
  for (const auto& c : cases)
    EXPECT_EQ(bits(f32_at(g, c.offset)), bits(c.expected))
        << what << " " << c.field << " @" << c.offset << ": " << f32_at(g, c.offset) << " vs " << c.expected;
}

TEST(FrontendConversion, KnownValuesLandAtTheirOffsets) {
  auto a = read_ok<FrontendAdjustments>(R"({
    "brightness": 10, "contrast": -20.5, "exposure": 0.3, "saturation": 5, "vibrance": 15, "temperature": 12,
    "tint": -4, "highlights": -30, "shadows": 25, "whites": 7, "blacks": -8, "sharpness": 40, "clarity": 20,
    "dehaze": 15, "structure": 10, "denoise": 3, "lumaNoiseReduction": 20, "colorNoiseReduction": 25,
    "chromaticAberrationRedCyan": 5, "chromaticAberrationBlueYellow": -5, "vignetteIntensity": -30,
    "vignetteMidpoint": 30, "vignetteFeather": 50, "vignetteRoundness": 10, "grainAmount": 20, "grainSize": 25,
    "grainRoughness": 40,
    "hsl": {"redHue": 10, "cyanSaturation": -20, "magentaLuminance": 5},
    "colorGrading": {"shadowsHue": 220, "shadowsSaturation": 20, "highlightsHue": 40, "highlightsLuminance": -10,
                     "balance": 10, "blending": 50},
    "levels": {"rgb": {"enabled": true, "inBlack": 0.05, "inGamma": 1.2}, "blue": {"outWhite": 0.9}},
    "curves": {"luma": [{"x": 0, "y": 5}, {"x": 128, "y": 140}, {"x": 255, "y": 250}],
               "blue": [{"x": 10, "y": 0}, {"x": 255, "y": 255}]},
    "wb": [6500, 5, 5000]})");
  const GlobalAdjustments g = convert_to_global_adjustments(a);
  // The divisor depends on the slider: highlights -30 / 150 is -0.2, sharpness 40 / 80 is 0.5,
  // clarity 20 / 200 is 0.1 and grain size 25 / 50 is 0.5. HSL hues are scaled by 0.3, so 10
  // becomes 3. Levels groups lie 32 bytes apart and HSL groups 16. Blue levels keep their 0.9
  // although their enabled flag was not given and stays 0.
  expect_fields(g,
                {
                    {0, 0.3f / 0.8f, "exposure"},
                    {4, 10.0f / 0.8f, "brightness"},
                    {8, -20.5f / 100.0f, "contrast"},
                    {12, -30.0f / 150.0f, "highlights"},
                    {16, 0.25f, "shadows"},
                    {20, 7.0f / 30.0f, "whites"},
                    {24, -8.0f / 60.0f, "blacks"},
                    {28, 0.05f, "saturation"},
                    {32, 12.0f / 25.0f, "temperature"},
                    {36, -0.04f, "tint"},
                    {40, 0.15f, "vibrance"},
                    {44, 0.5f, "sharpness"},
                    {48, 0.2f, "luma_noise_reduction"},
                    {52, 0.25f, "color_noise_reduction"},
                    {56, 0.1f, "clarity"},
                    {60, 0.15f, "dehaze"},
                    {64, 0.05f, "structure"},
                    {68, 0.0f, "centre"},
                    {72, -0.3f, "vignette_amount"},
                    {76, 0.3f, "vignette_midpoint"},
                    {80, 0.1f, "vignette_roundness"},
                    {84, 0.5f, "vignette_feather"},
                    {88, 0.1f, "grain_amount"},
                    {92, 0.5f, "grain_size"},
                    {96, 0.4f, "grain_roughness"},
                    {100, 5.0f / 10000.0f, "chromatic_aberration_red_cyan"},
                    {104, -5.0f / 10000.0f, "chromatic_aberration_blue_yellow"},
                    {132, 1.0f, "negative_red_balance"},
                    {180, 1.0f, "wb_enabled"},
                    {352, 220.0f, "color_grading_shadows.hue"},
                    {356, 20.0f / 500.0f, "color_grading_shadows.saturation"},
                    {384, 40.0f, "color_grading_highlights.hue"},
                    {392, -10.0f / 500.0f, "color_grading_highlights.luminance"},
                    {400, 0.5f, "color_grading_blending"},
                    {404, 0.05f, "color_grading_balance"},
                    {416, 0.0f, "color_calibration.shadows_tint"},
                    {448, 0.05f, "levels.rgb.in_black"},
                    {452, 1.2f, "levels.rgb.in_gamma"},
                    {456, 1.0f, "levels.rgb.in_white"},
                    {464, 1.0f, "levels.rgb.out_white"},
                    {468, 1.0f, "levels.rgb.enabled"},
                    {484, 1.0f, "levels.red.in_gamma"},
                    {500, 0.0f, "levels.red.enabled"},
                    {560, 0.9f, "levels.blue.out_white"},
                    {564, 0.0f, "levels.blue.enabled"},
                    {576, 3.0f, "hsl.red.hue"},
                    {644, -0.2f, "hsl.aqua.saturation (cyan)"},
                    {696, 0.05f, "hsl.magenta.luminance"},
                    {704, 0.0f, "luma_curve[0].x"},
                    {708, 5.0f, "luma_curve[0].y"},
                    {720, 128.0f, "luma_curve[1].x"},
                    {724, 140.0f, "luma_curve[1].y"},
                    {736, 255.0f, "luma_curve[2].x"},
                    {740, 250.0f, "luma_curve[2].y"},
                    {976, 255.0f, "red_curve[1].x (identity)"},
                    {1472, 10.0f, "blue_curve[0].x"},
                    {1488, 255.0f, "blue_curve[1].x"},
                    {1744, 0.0f, "curves_mode"},
                });
  // The counts follow the order luma, red, green, blue. Red and green were not given and fall back
  // to the two-point identity; blue's 2 are its own points.
  EXPECT_EQ(u32_at(g, 1728), 3u);
  EXPECT_EQ(u32_at(g, 1732), 2u);
  EXPECT_EQ(u32_at(g, 1736), 2u);
  EXPECT_EQ(u32_at(g, 1740), 2u);
  // Kelvin white balance [6500, 5, 5000]: diagonal gains, the smallest 1.
  const double tf = 1.0 + 5 * 0.012;
  // Worked by hand: the 5 raises red and blue by the factor 1.06, so r = 1.48506 and b = 1.06,
  // while green stays at 1.019. Green is the smallest, and dividing by it gives about 1.4574, 1
  // and 1.0402.
  const double r = 1.401 * tf, gg = 1.019, b = 1.0 * tf;
  EXPECT_FLOAT_EQ(f32_at(g, 288), static_cast<float>(r / gg));
  EXPECT_EQ(f32_at(g, 308), 1.0f);
  EXPECT_FLOAT_EQ(f32_at(g, 328), static_cast<float>(b / gg));
  // The nine remaining words of the 48-byte matrix, the fourth word of each column included. Read
  // as integers, they must have no bit set.
  for (std::size_t off : {292u, 296u, 300u, 304u, 312u, 316u, 320u, 324u, 332u}) EXPECT_EQ(u32_at(g, off), 0u) << off;
}

TEST(LegacyConversion, KnownValuesLandAtTheirOffsets) {
  // colorGrading is a list here: shadows, midtones, highlights, blending, balance. Its empty
  // second entry leaves the midtones unset. Curve points are [x, y] pairs, and the HSL groups have
  // plural names.
  auto a = read_ok<LegacyPreviewParams>(R"({
    "whitePoint": 15, "blackPoint": -30, "vignetteAmount": 20, "vignetteSize": 0, "vignetteFeather": 30,
    "grainSize": 0, "centre": 40, "gamma": 2.2, "texture": 50, "exposure": 2, "temperature": 150, "tint": -130,
    "colorCalibration": {"shadowsTint": 40, "redHue": 20, "redSaturation": 60, "greenHue": -40,
                         "greenSaturation": 12, "blueHue": 4, "blueSaturation": -120},
    "hsl": {"aquas": {"saturation": 50}, "reds": {"hue": -10}},
    "colorGrading": [[10, 20, 30], [], [0, 0, -15], 40, -20],
    "curves": {"luma": [[0, 0], [100, 120], [255, 255]], "red": [[5, 0]]}})");
  const GlobalAdjustments g = convert_legacy_to_global_adjustments(a);
  // Limits apply before the scaling: temperature 150 is cut to 100, and 100 / 25 gives 4 where 150
  // would give 6. Calibration hues and the shadows tint are divided by 400 (20 becomes 0.05),
  // calibration saturations by 120 (60 becomes 0.5).
  expect_fields(g,
                {
                    {0, 2.5f, "exposure"},
                    {20, 0.5f, "whites (whitePoint)"},
                    {24, -0.5f, "blacks (blackPoint)"},
                    {32, 4.0f, "temperature (limited to 100)"},
                    {36, -1.0f, "tint (limited to -100)"},
                    {68, 0.0f, "centre"},
                    {72, 0.2f, "vignette_amount (vignetteAmount)"},
                    {76, 0.5f, "vignette_midpoint (vignetteSize 0)"},
                    {84, 0.3f, "vignette_feather"},
                    {92, 1.0f, "grain_size (0 in the legacy record)"},
                    {100, 0.0f, "chromatic_aberration_red_cyan"},
                    {352, 10.0f, "color_grading_shadows.hue"},
                    {356, 0.04f, "color_grading_shadows.saturation"},
                    {360, 0.06f, "color_grading_shadows.luminance"},
                    {392, -0.03f, "color_grading_highlights.luminance"},
                    {400, 0.4f, "color_grading_blending"},
                    {404, -0.1f, "color_grading_balance"},
                    {416, 0.1f, "color_calibration.shadows_tint"},
                    {420, 0.05f, "color_calibration.red_hue"},
                    {424, 0.5f, "color_calibration.red_saturation"},
                    {428, -0.1f, "color_calibration.green_hue"},
                    {432, 0.1f, "color_calibration.green_saturation"},
                    {436, 0.01f, "color_calibration.blue_hue"},
                    {440, -1.0f, "color_calibration.blue_saturation"},
                    {576, -3.0f, "hsl.red.hue"},
                    {644, 0.5f, "hsl.aqua.saturation"},
                    {724, 120.0f, "luma_curve[1].y"},
                    {960, 5.0f, "red_curve[0].x"},
                });
  EXPECT_EQ(u32_at(g, 1728), 3u);
  EXPECT_EQ(u32_at(g, 1732), 1u);  // one point: the shader draws no curve
  // "gamma", "texture" and "centre" change nothing.
  LegacyPreviewParams plain = a;
  // The copy differs from the record in just these three fields, and the whole block is compared,
  // so an effect on any other word would show too.
  plain.gamma = plain.texture = plain.centre = 0;
  EXPECT_EQ(nonzero_words(convert_legacy_to_global_adjustments(plain)), nonzero_words(g));
  EXPECT_EQ(u32_at(g, 1736), 2u);
  EXPECT_EQ(f32_at(g, 1232), 255.0f);
}

TEST(Conversion, SliderRules) {
  struct Case {
    const char* record;
    std::size_t offset;
    float expected;
  };
  // 1e39 is above the largest float, about 3.4e38, and gives 0 instead of the limit, so an
  // infinite value must be caught before the limiting. Not every slider has a limit: contrast 250
  // ends at 1, but luma noise reduction 150 gives 1.5. A midpoint or grain roughness of 0 gives
  // 0.5. White balance needs three numbers; with two, or with a string among them, its flag stays
  // 0.
  const Case cases[] = {
      {R"({"contrast":250})", 8, 1.0f},
      {R"({"contrast":-250})", 8, -1.0f},
      {R"({"contrast":1e39})", 8, 0.0f},  // not finite
      {R"({"temperature":150})", 32, 4.0f},
      {R"({"temperature":-1e39})", 32, 0.0f},
      {R"({"tint":-130})", 36, -1.0f},
      {R"({"exposure":2})", 0, 2.5f},
      {R"({"exposure":-10})", 0, -12.5f},  // not limited
      {R"({"highlights":-300})", 12, -1.0f},
      {R"({"vignetteMidpoint":0})", 76, 0.5f},
      {R"({"vignetteMidpoint":50})", 76, 0.5f},
      {R"({"vignetteMidpoint":30})", 76, 0.3f},
      {R"({"vignetteFeather":20})", 84, 0.2f},
      {R"({"grainSize":50})", 92, 1.0f},
      {R"({"grainRoughness":0})", 96, 0.5f},
      {R"({"lumaNoiseReduction":150})", 48, 1.5f},
      {R"({"hsl":{"blueHue":-100}})", 576 + 5 * 16, -30.0f},
      {R"({"colorGrading":{"midtonesLuminance":50}})", 376, 0.1f},
      {R"({"wb":[5000,0,5000]})", 180, 1.0f},
      {R"({"wb":[5000,0,5000]})", 288, 1.0f},
      {R"({"wb":[12000,10]})", 180, 0.0f},
      {R"({"wb":[12000,"10",5000]})", 180, 0.0f},
      {R"({"wb":"x"})", 180, 0.0f},
      {R"({"wb":[6500,0,5000]})", 288, 1.401f},
      {R"({"wb":[6500,0,5000]})", 308, 1.019f},
      {R"({"wb":[6500,0,5000]})", 328, 1.0f},
      {R"({"wb":[3000,0,5000]})", 288, 1.0f},
      {R"({"wb":[3000,0,5000]})", 308, 1.022f},
      {R"({"wb":[3000,0,5000]})", 328, 1.278f},
  };
  for (const auto& c : cases) {
    auto g = convert_to_global_adjustments(read_ok<FrontendAdjustments>(c.record));
    EXPECT_FLOAT_EQ(f32_at(g, c.offset), c.expected) << c.record << " @" << c.offset;
  }
}

TEST(Conversion, PointCurves) {
  std::vector<CurvePoint> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(CurvePoint{static_cast<float>(i * 10), static_cast<float>(200 - i)});
  PointSlots s = convert_curves_points(twenty);
  EXPECT_EQ(s.count, 16u);
  // The sixteenth input point: 15 * 10 = 150 and 200 - 15 = 185. The four surplus points are cut
  // from the end; the curve is not resampled.
  EXPECT_EQ(s.points[15].x, 150.0f);
  EXPECT_EQ(s.points[15].y, 185.0f);
  EXPECT_EQ(s.points[3]._pad1, 0.0f);

  PointSlots empty = convert_curves_points({});
  EXPECT_EQ(empty.count, 2u);
  EXPECT_EQ(empty.points[1].x, 255.0f);

  // Neither sorted nor de-duplicated.
  std::vector<LegacyCurvePoint> unsorted = {{200, 10}, {50, 60}, {50, 60}};
  PointSlots l = convert_legacy_curve_points(unsorted);
  // The repeated (50, 60) takes a slot of its own, and 200 stays in front of 50.
  EXPECT_EQ(l.count, 3u);
  EXPECT_EQ(l.points[0].x, 200.0f);
  EXPECT_EQ(l.points[2].x, 50.0f);
}

TEST(BlockAssembly, ToneCurvesAndMasks) {
  auto a = read_ok<FrontendAdjustments>(R"({
    "exposure": 1, "brightness": 20, "contrast": 10, "saturation": 30, "vibrance": 10,
    "tone": [1, 0, 0, 50],
    "toneCurves": [[{"x": 0, "y": 20}, {"x": 255, "y": 255}]],
    "masks": [{"id": "off", "adjustments": {"exposure": 1}, "visible": false, "invert": true},
              {"id": "on", "adjustments": {"exposure": 0.5, "dehaze": 50}, "invert": true}]})");
  const AllAdjustments block = build_all_adjustments(a);
  // The tone setting replaces the older four sliders.
  EXPECT_EQ(f32_at(block, 0), 0.0f);
  // Without the tone setting, brightness would be 20 / 0.8 = 25, contrast 0.1 and saturation 0.3.
  EXPECT_EQ(f32_at(block, 4), 0.0f);
  EXPECT_EQ(f32_at(block, 8), 0.0f);
  EXPECT_EQ(f32_at(block, 28), 0.0f);
  EXPECT_EQ(f32_at(block, 40), 0.1f);  // vibrance stays
  EXPECT_EQ(f32_at(block, 16560 + 768), 1.0f);  // tone.mode
  EXPECT_EQ(f32_at(block, 16560 + 772), 1.0f);  // exposure_on
  EXPECT_EQ(f32_at(block, 16560 + 776), 0.0f);  // contrast_on
  // The fourth tone entry, 50, goes through a quadratic: 1 + 0.565 - 0.095 = 1.47.
  EXPECT_FLOAT_EQ(f32_at(block, 16560 + 784), 1.0f + 0.0113f * 50 - 0.000038f * 2500);
  // Tone curves: the RGB table lifted, mode 1.
  EXPECT_EQ(f32_at(block, 1744), 1.0f);
  // The one curve given starts at (0, 20), so entry 0 is 20 / 255, about 0.078. A table is 256
  // floats long, which puts the luma table 4 * 256 bytes further on; it was given no curve, so
  // entry i is i / 255.
  EXPECT_FLOAT_EQ(f32_at(block, 17360), 20.0f / 255.0f);
  EXPECT_FLOAT_EQ(f32_at(block, 17360 + 4 * 256), 0.0f);  // luma table: identity, entry 0
  EXPECT_FLOAT_EQ(f32_at(block, 17360 + 4 * 257), 1.0f / 255.0f);
  // The one active mask fills slot 0; the renderer sets mask_count.
  EXPECT_EQ(f32_at(block, 1760), 0.5f / 0.8f);
  EXPECT_EQ(f32_at(block, 1760 + 60), 0.5f);
  EXPECT_EQ(f32_at(block, 1760 + 144), 1.0f);  // colour grading blending
  EXPECT_EQ(u32_at(block, 1760 + 1312), 2u);
  // The hidden mask leaves no gap: the second mask of the record moves up into slot 0, and slot 1
  // stays zero throughout.
  EXPECT_EQ(nonzero_words(block.mask_adjustments[1]), Words{});
  EXPECT_EQ(u32_at(block, 16544), 0u);
  EXPECT_EQ(u32_at(block, 16556), 1u);
  EXPECT_EQ(active_mask_count(a.masks), 1u);

  // Without tone setting the sliders stay.
  auto b = build_all_adjustments(read_ok<FrontendAdjustments>(R"({"exposure":1,"tone":[1,0,0]})"));
  // Three entries do not make a tone setting. The list is passed over as a whole: exposure keeps 1
  // / 0.8 = 1.25 and the tone part stays zero.
  EXPECT_EQ(f32_at(b, 0), 1.25f);
  EXPECT_EQ(nonzero_words(b.tone), Words{});
}

TEST(BlockAssembly, LegacyRecordTakesTheSameRoad) {
  // The tone list counts as set although three of its four entries are 0, so contrast 40 is
  // dropped. An empty toneCurves list differs from a missing one: it gives mode 2, where a record
  // without the key has mode 0. The mask has no visible key and still counts as active.
  auto a = read_ok<LegacyPreviewParams>(R"({"tone":[0,20,0,0],"toneCurves":[],"contrast":40,
    "masks":[{"adjustments":{"exposure":1},"strokes":[{"pts":[0.5,0.5],"r":0.1}]}]})");
  const AllAdjustments block = build_all_adjustments(a);
  EXPECT_EQ(f32_at(block, 8), 0.0f);
  EXPECT_EQ(f32_at(block, 16560 + 776), 1.0f);
  EXPECT_EQ(f32_at(block, 1744), 2.0f);  // five identity curves
  EXPECT_EQ(f32_at(block, 1760), 1.25f);
}

TEST(BlockAssembly, LegacyKeyedAndPositionalFormsGiveTheSameBytes) {
  auto keyed = read_ok<LegacyPreviewParams>(R"({"wb":[4000,10,5000],"contrast":30,"vignetteAmount":-20,
    "hsl":{"greens":{"hue":20}},"colorGrading":{"midtones":{"saturation":40},"blending":60,"balance":-10}})");
  // Position alone gives a value its meaning: white balance is at 1 and contrast at 7. The null,
  // empty and 0 entries must read as not set, or the comparison with the keyed record fails.
  Json positional = Json::array({Json::array(), Json::array({4000, 10, 5000}), nullptr, nullptr, Json::array(), "", 0, 30});
  // Ten zeros for positions 8 to 17, so that the next push lands at 18. The second loop fills 19
  // to 32, which puts curves at 33, levels at 34, colour grading at 35 and HSL at 36. One entry
  // too many or too few shifts everything after it.
  for (int i = 8; i < 18; ++i) positional.push_back(0);
  positional.push_back(-20);  // vignetteAmount, position 18
  for (int i = 19; i < 33; ++i) positional.push_back(0);
  positional.push_back(nullptr);  // curves
  positional.push_back(nullptr);  // levels
  positional.push_back(Json::array({Json::array(), Json::array({0, 40}), Json::array(), 60, -10}));
  positional.push_back(Json::array({Json::array(), Json::array(), Json::array(), Json::array({20})}));
  auto from_array = read_json<LegacyPreviewParams>(positional);
  // ASSERT and not EXPECT, because the result is dereferenced next.
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, keyed);
  const AllAdjustments a = build_all_adjustments(keyed);
  const AllAdjustments b = build_all_adjustments(*from_array);
  // Equal bytes would also come out if both blocks had lost the same setting, hence the fixed
  // values below: green hue 20 * 0.3 = 6, midtone saturation 40 / 500 = 0.08, balance -10 / 200 =
  // -0.05.
  EXPECT_EQ(nonzero_words(a), nonzero_words(b));
  EXPECT_EQ(f32_at(a, 180), 1.0f);
  EXPECT_FLOAT_EQ(f32_at(a, 576 + 3 * 16), 6.0f);
  EXPECT_FLOAT_EQ(f32_at(a, 372), 0.08f);
  EXPECT_FLOAT_EQ(f32_at(a, 400), 0.6f);
  EXPECT_FLOAT_EQ(f32_at(a, 404), -0.05f);
  EXPECT_FLOAT_EQ(f32_at(a, 72), -0.2f);
}

TEST(FullImageRender, FrameMaskAndHazeMapping) {
  FrameParams f = full_image_frame_params(4000, 3000);
  EXPECT_EQ(f.virtual_w, 4000.0f);
  EXPECT_EQ(f.virtual_h, 3000.0f);
  EXPECT_EQ(f.origin_x, 0.0f);
  EXPECT_EQ(f.apron_x, 0u);

  AllAdjustments block{};
  block.mask_count = 2;
  // mask_count has to be set before this call, since it decides how many slots get the mapping:
  // with 2, slots 0 and 1 are filled.
  set_full_image_mask_mapping(block, 4000, 0);
  EXPECT_EQ(block.mask_adjustments[1].uv_sx, 1.0f / 4000.0f);
  EXPECT_EQ(block.mask_adjustments[1].uv_sy, 1.0f);  // a height of 0 is taken as 1
  EXPECT_EQ(block.mask_adjustments[1].uv_ox, 0.5f / 4000.0f);
  EXPECT_EQ(block.mask_adjustments[2].uv_sx, 0.0f);  // slot not in use

  haze::Plane plane{{0.1f, 0.2f}, 2, 1, 0.3f};
  HazeParams h = haze::full_image_params(plane, 200, 100);
  EXPECT_EQ(h.air, 0.3f);
  EXPECT_EQ(h.plane_w, 2.0f);
  EXPECT_EQ(h.plane_h, 1.0f);
  // The same mapping as for the masks, over an image height of 100: a step of 1 / 100 and half a
  // pixel, 0.5 / 100, as offset. The plane's own height does not enter into it.
  EXPECT_EQ(h.uv_sy, 0.01f);
  EXPECT_EQ(h.uv_oy, 0.005f);
  HazePlane buffer = haze::to_buffer(plane);
  EXPECT_EQ(test::f32_at(buffer, 4), 0.2f);
  EXPECT_EQ(nonzero_words(buffer).size(), 2u);
}

TEST(DebugLogs, ThreeLinesEach) {
  auto a = read_ok<FrontendAdjustments>(R"({"exposure":0.4,"contrast":-25,"denoise":3,"lumaNoiseReduction":10})");
  testing::internal::CaptureStderr();
  log_frontend_adjustments("thumbnail input", a);
  log_global_adjustments("thumbnail converted", convert_to_global_adjustments(a));
  std::string err = testing::internal::GetCapturedStderr();
  // The text must match exactly, so order, spacing and number format count. The input lines show
  // slider values, the converted lines block values: 0.4 / 0.8 = 0.5, -25 / 100 = -0.25 and 10 /
  // 100 = 0.1.
  EXPECT_EQ(err,
            "[GPU Debug] thumbnail input | UI basic: exp=0.4 bright=0 contrast=-25 sat=0 vib=0 temp=0 tint=0\n"
            "[GPU Debug] thumbnail input | UI tonal: highlights=0 shadows=0 whites=0 blacks=0\n"
            "[GPU Debug] thumbnail input | UI detail: sharpness=0 clarity=0 structure=0 denoise=3 lumaNR=10 colorNR=0\n"
            "[GPU Debug] thumbnail converted | GPU basic: exp=0.5 bright=0 contrast=-0.25 sat=0 vib=0 temp=0 tint=0\n"
            "[GPU Debug] thumbnail converted | GPU tonal: highlights=0 shadows=0 whites=0 blacks=0\n"
            "[GPU Debug] thumbnail converted | GPU detail: sharpness=0 clarity=0 structure=0 dehaze=0 lumaNR=0.1 "
            "colorNR=0 centre=0\n");
}

}  // namespace
}  // namespace ostrel
