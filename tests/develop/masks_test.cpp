// What the parameter block needs of the masks: which are active and their slots.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "develop/masks.h"
#include "test_support.h"

namespace ostrel {
namespace {

using test::read_ok;

// Goes through the JSON reader, so keys a case leaves out take the record's defaults: visible,
// opacity 100, a brush that is not inverted.
LocalMask mask(const std::string& json) { return read_ok<LocalMask>(json); }

// A mask is active when it is visible, has opacity above 0, changes something and covers
// something. A brush mask covers something through a stroke that does not erase, or through
// inversion; a colour mask needs its pick, and strokes do not replace it. Zero hsl values, a curve
// on the diagonal, a curve of one point and a setting as small as 0.0000001 all count as no
// change.
TEST(MaskActivity, Rules) {
  struct Case {
    const char* name;
    const char* mask;
    bool active;
  };
  const Case cases[] = {
      {"painted exposure", R"({"adjustments":{"exposure":0.5},"strokes":[{"pts":[0.5,0.5]}]})", true},
      {"no settings", R"({"strokes":[{"pts":[0.5,0.5]}]})", false},
      {"hsl present, all 0", R"({"adjustments":{"hsl":{}},"strokes":[{}]})", false},
      {"hsl value", R"({"adjustments":{"hsl":{"blues":{"saturation":-20}}},"strokes":[{}]})", true},
      {"identity curve", R"({"adjustments":{"curves":{"luma":[[0,0],[128,128],[255,255]]}},"strokes":[{}]})", false},
      {"one-point curve", R"({"adjustments":{"curves":{"red":[[0,50]]}},"strokes":[{}]})", false},
      {"lifted curve", R"({"adjustments":{"curves":{"red":[[0,50],[255,255]]}},"strokes":[{}]})", true},
      {"tiny setting", R"({"adjustments":{"tint":0.0000001},"strokes":[{}]})", false},
      {"opacity 0", R"({"adjustments":{"exposure":1},"strokes":[{}],"opacity":0})", false},
      {"invisible", R"({"adjustments":{"exposure":1},"strokes":[{}],"visible":false})", false},
      {"only erase strokes", R"({"adjustments":{"exposure":1},"strokes":[{"erase":true}]})", false},
      {"only erase strokes, inverted", R"({"adjustments":{"exposure":1},"strokes":[{"erase":true}],"invert":true})", true},
      {"no strokes, inverted", R"({"adjustments":{"exposure":0.5},"invert":true})", true},
      {"colour mask without pick", R"({"kind":"color","adjustments":{"exposure":1},"strokes":[{}]})", false},
      {"colour mask with pick", R"({"kind":"color","adjustments":{"exposure":1},"color":{}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.mask).is_active(), c.active) << c.name;
}

// Hiding 2 and 5 leaves twelve active masks out of fourteen, one more than the limit. The list
// keeps the input order, so index 2 holds "3", index 10 holds "12", and "13" is dropped.
TEST(MaskActivity, FirstElevenActiveMasks) {
  std::vector<LocalMask> masks;
  for (int i = 0; i < 14; ++i) {
    // Inversion makes the mask cover the picture without any stroke, so visibility is the one
    // thing that decides activity in this loop.
    LocalMask m = mask(R"({"adjustments":{"exposure":1},"invert":true})");
    m.id = std::to_string(i);
    if (i == 2 || i == 5) m.visible = false;
    masks.push_back(m);
  }
  auto active = local_masks::active_masks(masks);
  ASSERT_EQ(active.size(), 11u);
  EXPECT_EQ(active[0]->id, "0");
  EXPECT_EQ(active[2]->id, "3");
  EXPECT_EQ(active[10]->id, "12");
  EXPECT_TRUE(local_masks::active_masks({}).empty());
}

// Each setting has its own divisor, and limits apply before scaling. Exposure 2 and brightness -4
// are divided by 0.8, giving 2.5 and -5; highlights -75 by 150 gives -0.5; temperature 500 is
// first limited to 100, then divided by 25, giving 4. Noise reduction does not go below 0, and a
// contrast of 1e39, infinite as f32, becomes 0.
TEST(MaskSlot, Values) {
  struct Case {
    const char* setting;
    std::size_t offset;
    float expected;
  };
  // The hsl bands start at byte 160 and take 16 bytes each, with hue, saturation and luminance at
  // 0, 4 and 8. Aquas is the fifth band, so its saturation lies at 160 + 4 * 16 + 4. Hue is
  // multiplied by 0.3: 50 becomes 15.
  const Case cases[] = {
      {R"("contrast":250)", 8, 1.0f},          {R"("highlights":-75)", 12, -0.5f},
      {R"("blacks":30)", 24, 0.5f},            {R"("temperature":50)", 32, 2.0f},
      {R"("temperature":500)", 32, 4.0f},      {R"("tint":-50)", 36, -0.5f},
      {R"("exposure":2)", 0, 2.5f},            {R"("brightness":-4)", 4, -5.0f},
      {R"("shadows":50)", 16, 0.5f},           {R"("saturation":-100)", 28, -1.0f},
      {R"("sharpness":40)", 44, 0.5f},         {R"("lumaNoiseReduction":150)", 48, 1.0f},
      {R"("colorNoiseReduction":-5)", 52, 0.0f}, {R"("clarity":100)", 56, 0.5f},
      {R"("dehaze":-30)", 60, -0.3f},          {R"("structure":50)", 64, 0.25f},
      {R"("contrast":1e39)", 8, 0.0f},         {R"("hsl":{"reds":{"hue":50}})", 160, 15.0f},
      {R"("hsl":{"aquas":{"saturation":150}})", 160 + 64 + 4, 1.0f},
      {R"("hsl":{"magentas":{"luminance":-30}})", 160 + 112 + 8, -0.3f},
  };
  for (const auto& c : cases) {
    LocalMask m = mask(std::string(R"({"adjustments":{)") + c.setting + "}}");
    MaskAdjustments slot = m.to_gpu();
    // Reads by byte offset and not by field name, so the layout of the slot is checked together
    // with the scaling.
    EXPECT_FLOAT_EQ(test::f32_at(slot, c.offset), c.expected) << c.setting;
  }
  // Opacity, neutral grading, zero mapping.
  MaskAdjustments s = mask(R"({"opacity":150})").to_gpu();
  // 150 is limited to 100 before the division by 100, so opacity never passes 1 here.
  EXPECT_EQ(s.opacity, 1.0f);
  EXPECT_EQ(mask(R"({"opacity":40})").to_gpu().opacity, 0.4f);
  EXPECT_EQ(s.color_grading_blending, 1.0f);
  EXPECT_EQ(s.uv_sx + s.uv_sy + s.uv_ox + s.uv_oy, 0.0f);
  EXPECT_EQ(s.whites + s.vibrance, 0.0f);
}

// Checks how point lists become fixed arrays with a count: an absent or diagonal list is reduced
// to the two end points, a long one is cut at 16, and coordinates are limited to 0 to 255.
TEST(MaskSlot, Curves) {
  // Identity when on the diagonal, written as (0,0)-(255,255), count 2.
  MaskAdjustments a = mask(R"({"adjustments":{"curves":{"luma":[[0,0],[128,128],[255,255]]}}})").to_gpu();
  EXPECT_EQ(a.luma_curve_count, 2u);
  EXPECT_EQ(a.luma_curve[1].x, 255.0f);
  EXPECT_EQ(a.luma_curve[2].x, 0.0f);
  EXPECT_EQ(a.blue_curve_count, 2u);  // absent list

  std::string twenty = "[";
  // Twenty points with x at 0, 12, 24 and so on. The last one kept has index 15, so its x is 15 *
  // 12 = 180; the four after it are dropped.
  for (int i = 0; i < 20; ++i) twenty += (i ? "," : "") + std::string("[") + std::to_string(i * 12) + ",300]";
  twenty += "]";
  MaskAdjustments b = mask(R"({"adjustments":{"curves":{"red":)" + twenty + R"(,"green":[[-5,10],[40,1e39]]}}})").to_gpu();
  EXPECT_EQ(b.red_curve_count, 16u);
  EXPECT_EQ(b.red_curve[15].x, 180.0f);
  EXPECT_EQ(b.red_curve[15].y, 255.0f);  // clamped
  EXPECT_EQ(b.green_curve_count, 2u);
  // The -5 is raised to the lower limit.
  EXPECT_EQ(b.green_curve[0].x, 0.0f);
  EXPECT_EQ(b.green_curve[1].y, 0.0f);  // not finite: 0
  // Slot bytes: the red curve at 544, its count at 1316.
  EXPECT_EQ(test::f32_at(b, 544 + 16 * 15), 180.0f);
  EXPECT_EQ(test::u32_at(b, 1316), 16u);
}

}  // namespace
}  // namespace ostrel
