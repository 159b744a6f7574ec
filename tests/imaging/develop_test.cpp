// The RAW import preset and the CPU develop of an adjusted render, on small
// buffers whose expected values are worked out by hand.
#include <gtest/gtest.h>

#include "imaging/imaging.h"

namespace ostrel::imaging {
namespace {

// Builds n pixels whose three channels all hold v, so grey(50) is {50, 50, 50}.
Pixels grey(std::uint8_t v, std::size_t n = 1) { return Pixels(n * 3, v); }

// Takes its own copy, which the preset edits in place, and treats it as a single row of size / 3
// pixels; samples must therefore come in multiples of three.
Pixels preset_on(Pixels px, const RawDevelopPreset& p) {
  apply_preset_to_rgb(px, static_cast<std::uint32_t>(px.size() / 3), 1, p);
  return px;
}

TEST(RawPreset, StagesWorkOnStoredValues) {
  const Pixels ramp{0, 1, 2, 100, 128, 200, 253, 254, 255};
  // Luma on a 0..1 scale with the Rec. 709 weights: 117.65 / 255, about 0.461. Scaled back by 255
  // and cut to an integer, it gives the 117 expected for full desaturation.
  const float l = 0.2126f * 200 / 255 + 0.7152f * 100 / 255 + 0.0722f * 50 / 255;
  struct Row {
    const char* what;
    RawDevelopPreset preset;
    Pixels in, out;
  };
  // Starts from a default preset and lets the row change one field, so the expected values depend
  // on that stage alone.
  auto with = [](auto set) {
    RawDevelopPreset p;
    set(p);
    return p;
  };
  // Results are clamped and cut, not rounded: one stop down takes 101 to 50.5 and stores 50, and
  // brightness 10 adds 25.5, so 0 becomes 25 and 240 stops at 255. A single curve point leaves the
  // image alone. Below the first point a curve is flat: 0, 30 and 51 (0.2 of 255) all take 0.1,
  // stored as 25.
  const Row rows[] = {
      {"neutral", {}, ramp, ramp},
      {"exposure +1", with([](auto& p) { p.exposure = 1; }), {100, 200, 0}, {200, 255, 0}},
      {"exposure -1", with([](auto& p) { p.exposure = -1; }), {101, 101, 101}, grey(50)},
      {"brightness 10", with([](auto& p) { p.brightness = 10; }), {0, 100, 240}, {25, 125, 255}},
      {"contrast -100", with([](auto& p) { p.contrast = -100; }), {0, 77, 255}, grey(128)},
      {"curve", with([](auto& p) { p.luma_curve = {{0, 0}, {0.25f, 0.22f}, {0.5f, 0.5f}, {0.75f, 0.78f}, {1, 1}}; }),
       {0, 64, 128, 191, 255, 255}, {0, 56, 128, 198, 255, 255}},
      {"one-point curve", with([](auto& p) { p.luma_curve = {{0.5f, 0.9f}}; }), ramp, ramp},
      {"late curve", with([](auto& p) { p.luma_curve = {{0.2f, 0.1f}, {1, 1}}; }), {0, 51, 30}, grey(25)},
      {"saturation -100", with([](auto& p) { p.saturation = -100; }), {200, 100, 50},
       grey(static_cast<std::uint8_t>(l * 255))},
  };
  for (const auto& row : rows) EXPECT_EQ(preset_on(row.in, row.preset), row.out) << row.what;

  Pixels empty;
  apply_preset_to_rgb(empty, 0, 0, rows[1].preset);  // no pixel, no change, no crash
}

Pixels develop(Pixels px, std::uint32_t w, std::uint32_t h, const ImageAdjustments& a) {
  cpu_develop(px, w, h, a);
  return px;
}

TEST(CpuDevelop, ToneTableAndSaturation) {
  const Pixels ramp{0, 1, 127, 128, 200, 255};
  EXPECT_EQ(develop(ramp, 2, 1, ImageAdjustments{}), ramp);

  ImageAdjustments white;
  // Brightness 100 adds the full scale, so even black ends at 255; 50 adds 127.5, stored as 127.
  white.brightness = 100;
  EXPECT_EQ(develop(ramp, 2, 1, white), grey(255, 2));
  ImageAdjustments half;
  half.brightness = 50;
  EXPECT_EQ(develop(Pixels{0, 0, 0}, 1, 1, half), grey(127));
  ImageAdjustments flat;
  flat.contrast = -100;
  EXPECT_EQ(develop(ramp, 2, 1, flat), grey(128, 2));

  // Gamma at zero or below must act as 0.1. The results are compared with that setting rather than
  // with fixed numbers.
  ImageAdjustments zero_gamma, negative_gamma, tenth;
  zero_gamma.gamma = 0;
  negative_gamma.gamma = -2;
  tenth.gamma = 0.1f;
  EXPECT_EQ(develop(ramp, 2, 1, zero_gamma), develop(ramp, 2, 1, tenth));
  EXPECT_EQ(develop(ramp, 2, 1, negative_gamma), develop(ramp, 2, 1, tenth));

  ImageAdjustments desaturate;
  desaturate.saturation = -100;
  // This path weighs luma with the Rec. 601 factors on the 0..255 scale: 124.2, stored as 124,
  // where the preset gives 117 for the same pixel.
  const float l = 0.299f * 200 + 0.587f * 100 + 0.114f * 50;
  EXPECT_EQ(develop(Pixels{200, 100, 50}, 1, 1, desaturate), grey(static_cast<std::uint8_t>(l)));
  ImageAdjustments tiny;
  tiny.saturation = 0.005f;
  EXPECT_EQ(develop(Pixels{200, 100, 50}, 1, 1, tiny), (Pixels{200, 100, 50}));
}

TEST(CpuDevelop, HighlightsAndShadowsStayWithinHalfAndTwice) {
  constexpr std::uint32_t w = 40, h = 30;
  Pixels px;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Dark left half, bright right half, with blue at half the value (20 or 110), so both
      // controls have tones to act on and a hard edge to cross.
      const auto v = static_cast<std::uint8_t>(x < w / 2 ? 40 : 220);
      px.insert(px.end(), {v, v, std::uint8_t(v / 2)});
    }
  px[0] = px[1] = px[2] = 0;  // a black pixel keeps its gain
  ImageAdjustments lift;
  lift.shadows = 80;
  lift.highlights = -60;
  Pixels out = develop(px, w, h, lift);
  EXPECT_EQ(out[0], 0);
  // Without this flag an untouched image would satisfy both bounds below.
  bool changed = false;
  for (std::size_t i = 0; i < px.size(); ++i) {
    // The gain lies between one half and two: 40 may become 20 to 80, and 220 may become 110 to
    // 255, where the byte range stops it.
    EXPECT_LE(out[i], std::min(255, px[i] * 2)) << i;
    EXPECT_GE(out[i], px[i] / 2) << i;
    changed |= out[i] != px[i];
  }
  EXPECT_TRUE(changed);
  ImageAdjustments negligible;
  negligible.highlights = 0.005f;
  EXPECT_EQ(develop(px, w, h, negligible), px);
}

TEST(CpuDevelop, CurveTables) {
  auto lut = [](std::vector<CurvePoint> pts) { return generate_curve_lut(pts); };
  auto identity = lut({});
  for (int v = 0; v < 256; ++v) EXPECT_EQ(identity[v], v);
  EXPECT_EQ(lut({{0, 0}, {255, 255}}), identity);
  // A lone point makes the whole table constant, unlike the import preset, which ignores a
  // one-point curve.
  auto one = lut({{128, 200}});
  for (auto v : one) EXPECT_EQ(v, 200);
  auto inverted = lut({{0, 255}, {255, 0}});
  EXPECT_EQ(inverted[0], 255);
  EXPECT_EQ(inverted[255], 0);
  // A falling curve must not rise anywhere between its two end points.
  for (int v = 1; v < 256; ++v) EXPECT_LE(inverted[v], inverted[v - 1]);
  auto lifted = lut({{0, 0}, {128, 200}, {255, 255}});
  EXPECT_EQ(lifted[128], 200);
  EXPECT_EQ(lifted[255], 255);

  // Only the first list is bent; one such curve is enough for the set not to be an identity.
  ImageCurves luma_only{{{0, 0}, {128, 200}, {255, 255}}, {{0, 0}, {255, 255}}, {{0, 0}, {255, 255}},
                        {{0, 0}, {255, 255}}};
  EXPECT_FALSE(luma_only.is_identity());
  ImageAdjustments a;
  a.curves = luma_only;
  Pixels out = develop(Pixels{100, 50, 20, 0, 0, 0}, 2, 1, a);
  // One factor for all three channels; a black pixel takes the curve's value at 0.
  EXPECT_NEAR(double(out[0]) / 100, double(out[1]) / 50, 0.03);
  EXPECT_EQ(out[3], 0);
  ImageCurves all_identity{{{0, 0}, {255, 255}}, {{0, 0}, {255, 255}}, {{0, 0}, {255, 255}}, {{0, 0}, {255, 255}}};
  EXPECT_TRUE(all_identity.is_identity());
}

TEST(CpuDevelop, BoxMeans) {
  // The border values matter here: dividing by the full window size there would pull the mean
  // below 0.25.
  std::vector<float> constant(7 * 5, 0.25f);
  for (float v : box_filter(constant, 7, 5, 3)) EXPECT_NEAR(v, 0.25f, 1e-6f);
  // A one-pixel-wide plane averages along its column only.
  std::vector<float> column{0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto m = box_filter(column, 1, 9, 3);
  // Radius 3 spans up to seven samples, and the divisor counts only those inside the plane: 6 / 4
  // at the top, 28 / 7 in the middle, 26 / 4 at the bottom.
  EXPECT_FLOAT_EQ(m[0], (0 + 1 + 2 + 3) / 4.0f);
  EXPECT_FLOAT_EQ(m[4], (1 + 2 + 3 + 4 + 5 + 6 + 7) / 7.0f);
  EXPECT_FLOAT_EQ(m[8], (5 + 6 + 7 + 8) / 4.0f);
}

}  // namespace
}  // namespace ostrel::imaging
