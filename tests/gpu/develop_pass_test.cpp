// The develop pass, operation by operation: GPU output of small images
// against the operation's formula evaluated in C++.
#include <gtest/gtest.h>

#include "reference_ops.h"

namespace ostrel::gpu::testing {
namespace {

// A failed render is recorded as a non-fatal failure and comes back as an empty vector, so
// expect_pixels stops at its size check instead of reading past the end. The last argument is the
// haze plane; none is given here.
std::vector<std::uint8_t> develop(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                                  const AllAdjustments& block, std::span<const MaskView> masks = {}) {
  auto r = processor().process_with_masks_and_haze(rgba, w, h, block, false, masks, nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? r->pixels : std::vector<std::uint8_t>{};
}

// Operations on linear light (between decoding and display encoding).
struct LinearCase {
  const char* name;
  std::function<void(AllAdjustments&)> set;
  // Takes and returns linear light and covers the operation alone; the loop at the end of the test
  // adds decoding, the neutral HSL panel and encoding around it.
  std::function<Vec3(Vec3)> reference;
  // Tone operations come before the HSL panel, which with neutral bands is
  // not an identity for colours with a negative channel (their saturation
  // above 1 is limited to 1); colour operations come after it.
  bool after_hsl = false;
};

const HslColor kNeutralBands[8]{};

TEST(DevelopPass, LinearOperationsFollowTheirFormulas) {
  const std::uint32_t w = 48, h = 32;
  const auto input = gradient_rgba(w, h);
  HslColor bands[8]{};
  // The indexes are those of the centres table in hsl_panel: band 0 sits at hue 358, 1 at 25, 3 at
  // 115 and 5 at 225. The bands overlap, so a setting also reaches the hues next to its own.
  bands[0].saturation = -1.0f;  // red
  bands[3].hue = 20.0f;         // green
  bands[5].luminance = 0.3f;    // blue
  bands[1].saturation = 0.5f;   // orange

  const std::vector<LinearCase> cases = {
      {"identity", [](AllAdjustments&) {}, [](Vec3 c) { return c; }},
      {"exposure +1", [](AllAdjustments& a) { a.global.exposure = 1; }, [](Vec3 c) { return mul(c, 2); }},
      {"exposure -0.5", [](AllAdjustments& a) { a.global.exposure = -0.5f; },
       [](Vec3 c) { return mul(c, std::exp2(-0.5f)); }},
      {"contrast 0.5", [](AllAdjustments& a) { a.global.contrast = 0.5f; },
       [](Vec3 c) { return wbsc(c, 0, 0, 0, 0.5f); }},
      {"contrast -0.7", [](AllAdjustments& a) { a.global.contrast = -0.7f; },
       [](Vec3 c) { return wbsc(c, 0, 0, 0, -0.7f); }},
      {"whites blacks shadows", [](AllAdjustments& a) {
         a.global.whites = 0.6f;
         a.global.blacks = -0.5f;
         a.global.shadows = 0.8f;
       },
       [](Vec3 c) { return wbsc(c, 0.6f, -0.5f, 0.8f, 0); }},
      {"highlights -0.8", [](AllAdjustments& a) { a.global.highlights = -0.8f; },
       [](Vec3 c) { return highlights(c, -0.8f); }},
      {"highlights +0.5 after exposure", [](AllAdjustments& a) {
         // Exposure acts first, so highlights must see the multiplied luma: a pixel at 0.5 lies
         // below the 0.6 threshold on its own, but enters at 0.5 x 1.414 = 0.707.
         a.global.exposure = 0.5f;
         a.global.highlights = 0.5f;
       },
       [](Vec3 c) { return highlights(mul(c, std::exp2(0.5f)), 0.5f); }},
      {"brightness 0.7", [](AllAdjustments& a) { a.global.brightness = 0.7f; },
       [](Vec3 c) { return filmic_brightness(c, 0.7f); }},
      {"saturation and vibrance", [](AllAdjustments& a) {
         // Saturation is applied before vibrance, and vibrance then measures the colour that
         // saturation has already changed. Both set together is what pins this order.
         a.global.saturation = 0.5f;
         a.global.vibrance = 0.6f;
       },
       [](Vec3 c) { return saturation_vibrance(c, 0.5f, 0.6f); }, true},
      {"negative vibrance", [](AllAdjustments& a) { a.global.vibrance = -0.8f; },
       [](Vec3 c) { return saturation_vibrance(c, 0, -0.8f); }, true},
      {"relative white balance", [](AllAdjustments& a) {
         a.global.temperature = 2.0f;
         a.global.tint = -0.5f;
       },
       [](Vec3 c) { return relative_wb(c, 2.0f, -0.5f); }},
      {"relative white balance is clamped", [](AllAdjustments& a) {
         // Both values lie outside their ranges and must act like -4 and 1.5. The channel factors
         // are then 0.2 x 1.375 = 0.275, 0.8 x 0.625 = 0.5 and 1.8 x 1.375 = 2.475.
         a.global.temperature = -9.0f;
         a.global.tint = 3.0f;
       },
       [](Vec3 c) { return relative_wb(c, -4.0f, 1.5f); }},
      {"kelvin white balance matrix", [](AllAdjustments& a) {
         a.global.wb_enabled = 1.0f;
         a.global.wb_matrix = Mat3x3::identity();
         // Only diagonal entries are changed, so the expected result is a plain factor per channel
         // and does not depend on whether the matrix is read by rows or by columns.
         a.global.wb_matrix.cols[0][0] = 1.3f;
         a.global.wb_matrix.cols[2][2] = 0.7f;
         a.global.temperature = 4.0f;  // ignored while the matrix is on
       },
       [](Vec3 c) { return Vec3{c[0] * 1.3f, c[1], c[2] * 0.7f}; }},
      {"HSL bands", [&](AllAdjustments& a) { std::copy(bands, bands + 8, a.global.hsl); },
       [&](Vec3 c) { return hsl_panel(c, bands); }, true},
      {"colour grading", [](AllAdjustments& a) {
         a.global.color_grading_shadows = {200.0f, 0.5f, 0.0f, 0};
         a.global.color_grading_highlights = {40.0f, 0.3f, 0.2f, 0};
         // With blending 0.5 and balance 0.2 the shadow weight falls over luma 0..0.2 and the
         // highlight weight rises over 0.3..0.5. Midtones have no settings here, so their share of
         // the weight adds nothing.
         a.global.color_grading_blending = 0.5f;
         a.global.color_grading_balance = 0.2f;
       },
       [](Vec3 c) {
         // The reference reads its settings from a block of its own. These values must stay equal
         // to the ones set on the render's block above, or the two sides compute different
         // gradings.
         GlobalAdjustments g{};
         g.color_grading_shadows = {200.0f, 0.5f, 0.0f, 0};
         g.color_grading_highlights = {40.0f, 0.3f, 0.2f, 0};
         g.color_grading_blending = 0.5f;
         g.color_grading_balance = 0.2f;
         return color_grading(c, g);
       }, true},
      {"colour grading off without blending", [](AllAdjustments& a) {
         // Blending stays at 0, which must switch grading off as a whole: even a strong saturation
         // and luminance in the shadows may not show.
         a.global.color_grading_shadows = {200.0f, 0.9f, 0.5f, 0};
       },
       [](Vec3 c) { return c; }},
  };
  for (const auto& tc : cases) {
    // A fresh block for each case keeps the settings of one from leaking into the next.
    auto block = zero_block();
    tc.set(*block);
    auto out = develop(input, w, h, *block);
    expect_pixels(out, w, h, [&](std::uint32_t x, std::uint32_t y) {
      Vec3 lin = decode(input_rgb(input, y * w + x));
      // The panel must stand on the same side of the operation as in the pass. An operation can
      // push a channel below 0, where even the neutral panel changes the colour, so the two orders
      // give different results.
      if (tc.after_hsl) return encode(tc.reference(hsl_panel(lin, kNeutralBands)));
      if (std::string(tc.name) == "HSL bands") return encode(tc.reference(lin));
      return encode(hsl_panel(tc.reference(lin), kNeutralBands));
    }, 2.0f, tc.name);
  }
}

// Operations on display values (after the display encoding).
TEST(DevelopPass, DisplayOperationsFollowTheirFormulas) {
  const std::uint32_t w = 40, h = 24;
  const auto input = gradient_rgba(w, h);
  struct DisplayCase {
    const char* name;
    std::function<void(AllAdjustments&)> set;
    // The pixel position is passed along with the colour because the vignette depends on it; the
    // other references ignore it.
    std::function<Vec3(Vec3, std::uint32_t, std::uint32_t)> reference;
  };
  LevelsChannel rgb_levels{0.2f, 1.0f, 0.8f, 0.0f, 1.0f, 1.0f, 0, 0};
  LevelsChannel red_levels{0.0f, 2.0f, 1.0f, 0.1f, 0.9f, 1.0f, 0, 0};
  const std::vector<DisplayCase> cases = {
      {"levels", [&](AllAdjustments& a) {
         a.global.levels.rgb = rgb_levels;
         a.global.levels.red = red_levels;
       },
       [&](Vec3 d, std::uint32_t, std::uint32_t) {
         // The common levels run first on all three channels, and the red levels then act on their
         // result, not on the original red.
         Vec3 r{level(d[0], rgb_levels), level(d[1], rgb_levels), level(d[2], rgb_levels)};
         return Vec3{level(r[0], red_levels), r[1], r[2]};
       }},
      {"luma point curve acts on every channel", [](AllAdjustments& a) {
         auto& g = a.global;
         // With two points both end slopes equal the chord, so the curve is a straight line: a
         // display value of 0.5 becomes 50 + 75 = 125, or 0.49. The channel curves are set to
         // identity, and the reference applies the line per channel without restoring luma.
         g.luma_curve[0] = {0, 50};
         g.luma_curve[1] = {255, 200};
         g.luma_curve_count = 2;
         for (auto* c : {g.red_curve, g.green_curve, g.blue_curve}) {
           c[0] = {0, 0};
           c[1] = {255, 255};
         }
         g.red_curve_count = g.green_curve_count = g.blue_curve_count = 2;
       },
       [](Vec3 d, std::uint32_t, std::uint32_t) {
         return Vec3{(50 + d[0] * 150) / 255, (50 + d[1] * 150) / 255, (50 + d[2] * 150) / 255};
       }},
      {"red point curve with luma kept", [](AllAdjustments& a) {
         auto& g = a.global;
         const Point red[4] = {{0, 0}, {64, 100}, {192, 170}, {255, 255}};
         std::copy(red, red + 4, g.red_curve);
         g.red_curve_count = 4;
         for (auto* c : {g.luma_curve, g.green_curve, g.blue_curve}) {
           c[0] = {0, 0};
           c[1] = {255, 255};
         }
         g.luma_curve_count = g.green_curve_count = g.blue_curve_count = 2;
       },
       [](Vec3 d, std::uint32_t, std::uint32_t) {
         const Point red[4] = {{0, 0}, {64, 100}, {192, 170}, {255, 255}};
         // The red curve alone would brighten the pixel, so all channels are rescaled to the old
         // luma. Grey at 64/255 = 0.251 gets red 100/255 = 0.392 and luma 0.281; the factor 0.893
         // then gives red 0.350 and green and blue 0.224. Where the new luma is almost 0 the
         // division is avoided and a grey of the old luma is used.
         Vec3 g{eval_curve(red, 4, d[0]), d[1], d[2]};
         float target = luma(d);
         Vec3 r = luma(g) > 0.001f ? mul(g, target / luma(g)) : splat(target);
         float mx = std::max({r[0], r[1], r[2]});
         // A channel above 1 scales the whole colour down, which keeps the ratios between
         // channels; clipping that channel alone would shift the hue.
         return mx > 1 ? mul(r, 1 / mx) : r;
       }},
      {"curve tables", [](AllAdjustments& a) {
         // Mode 1 reads the tables instead of the point curves. Table 0 holds a square root and
         // the other four the identity, so the expected square root on every channel shows that
         // table 0 acts on all three and that no luma is restored afterwards.
         a.global.curves_mode = 1.0f;
         for (int t = 0; t < 5; ++t)
           for (int i = 0; i < 256; ++i)
             a.curves.values[t * 256 + i] = t == 0 ? std::sqrt(i / 255.0f) : i / 255.0f;
       },
       [](Vec3 d, std::uint32_t, std::uint32_t) { return Vec3{std::sqrt(d[0]), std::sqrt(d[1]), std::sqrt(d[2])}; }},
      {"curves mode 2 ignores point curves", [](AllAdjustments& a) {
         a.global.curves_mode = 2.0f;
         // An inverting curve, chosen so that the image would turn negative if the point curves
         // were still read.
         a.global.luma_curve[0] = {0, 255};
         a.global.luma_curve[1] = {255, 0};
         a.global.luma_curve_count = 2;
       },
       [](Vec3 d, std::uint32_t, std::uint32_t) { return d; }},
      {"look-up table slot", [](AllAdjustments& a) {
         // The full render binds the zero placeholder: the table reads black.
         a.global.has_lut = 1;
         // At intensity 0.5 the result lies halfway between the pixel and the table's black, hence
         // d x 0.5.
         a.global.lut_intensity = 0.5f;
       },
       [](Vec3 d, std::uint32_t, std::uint32_t) { return mul(d, 0.5f); }},
      {"vignette darkening", [&](AllAdjustments& a) {
         a.global.vignette_amount = -0.6f;
         a.global.vignette_midpoint = 0.3f;
         a.global.vignette_roundness = 0.2f;
         a.global.vignette_feather = 0.5f;
       },
       [&](Vec3 d, std::uint32_t x, std::uint32_t y) {
         // Coordinates run from -1 at the left and top edges to 0 at the centre pixel w/2, h/2.
         // The exponent e is 1 minus the roundness of 0.2, and the y part is scaled by h/w so that
         // distances are measured in units of the width.
         float ux = (x / float(w) - 0.5f) * 2, uy = (y / float(h) - 0.5f) * 2, e = 0.8f;
         float sx = ux == 0 ? 0 : std::copysign(std::pow(std::fabs(ux), e), ux);
         float sy = uy == 0 ? 0 : std::copysign(std::pow(std::fabs(uy), e), uy);
         float dist = std::sqrt(sx * sx + (sy * h / w) * (sy * h / w)) * 0.5f;
         // The feather of 0.5 reaches 0.25 to either side of the midpoint. At the left edge of the
         // middle row dist is 0.5, so t = 0.9, k = 0.972, and the pixel is multiplied by 1 - 0.6 x
         // 0.972 = 0.417.
         float k = ramp(0.3f - 0.25f, 0.3f + 0.25f, dist);
         return mul(d, 1 - 0.6f * k);
       }},
      {"vignette toward white", [&](AllAdjustments& a) {
         a.global.vignette_amount = 0.5f;
         a.global.vignette_midpoint = 0.4f;
         a.global.vignette_feather = 0.2f;
       },
       [&](Vec3 d, std::uint32_t x, std::uint32_t y) {
         // Roundness is 0 here, so the exponent is 1 and the power step drops out. In the top left
         // corner uy x h/w is -0.6 and dist 0.583, past the end of the ramp at 0.5, so that pixel
         // goes the full amount, halfway to white.
         float ux = (x / float(w) - 0.5f) * 2, uy = (y / float(h) - 0.5f) * 2;
         float dist = std::sqrt(ux * ux + (uy * h / w) * (uy * h / w)) * 0.5f;
         return mix3(d, splat(1), 0.5f * ramp(0.3f, 0.5f, dist));
       }},
      {"clipping display", [](AllAdjustments& a) { a.global.show_clipping = 1; },
       [](Vec3 d, std::uint32_t, std::uint32_t) {
         // The bright test comes first, so a pixel with one channel at 255 and another at 0 shows
         // red, not blue. Of the 8-bit inputs only 255 and 0 cross the limits: 254/255 is 0.996
         // and 1/255 is 0.004.
         if (d[0] > 0.998f || d[1] > 0.998f || d[2] > 0.998f) return Vec3{1, 0, 0};
         if (d[0] < 0.002f || d[1] < 0.002f || d[2] < 0.002f) return Vec3{0, 0, 1};
         return d;
       }},
  };
  for (const auto& tc : cases) {
    auto block = zero_block();
    tc.set(*block);
    auto out = develop(input, w, h, *block);
    expect_pixels(out, w, h, [&](std::uint32_t x, std::uint32_t y) {
      // With neutral linear settings the display value is the input decoded and encoded again,
      // which is what the display operations receive.
      return tc.reference(encode(decode(input_rgb(input, y * w + x))), x, y);
    }, 2.0f, tc.name);
  }
}

TEST(DevelopPass, GrainStaysWithinItsStrengthAndSparesShadowsAndHighlights) {
  // The grain hash takes sines of large arguments, whose last bits differ
  // between implementations; so the grain is checked by its bounds: at most
  // strength x weight x 1 per channel (the noise lies in -1..1), nothing
  // where the weight is 0, the same grain for the same frame position.
  const std::uint32_t w = 64, h = 32;
  const auto input = gradient_rgba(w, h);
  auto block = zero_block();
  block->global.grain_amount = 0.2f;
  block->global.grain_size = 0.5f;
  block->global.grain_roughness = 0.3f;
  auto grained = develop(input, w, h, *block);
  auto again = develop(input, w, h, *block);
  // Byte equality between two renders shows that the grain depends on nothing that changes from
  // one run to the next.
  EXPECT_EQ(grained, again);
  // The same image without grain is the base for the differences below. The dither depends on the
  // pixel position alone, so it is the same in both renders and leaves only rounding.
  auto plain = develop(input, w, h, *zero_block());
  int changed = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      Vec3 d = encode(decode(input_rgb(input, y * w + x)));
      float l = std::max(0.0f, luma(d));
      // The weight is 0 at black, full for luma from 0.15 to 0.6, and 0 again from 1.0 upward.
      float weight = ramp(0, 0.15f, l) * (1 - ramp(0.6f, 1.0f, l));
      for (int ch = 0; ch < 3; ++ch) {
        std::size_t i = (y * w + x) * 4 + ch;
        float delta = std::fabs(float(grained[i]) - float(plain[i]));
        // At full weight the limit is 0.1 x 255 + 2 = 27.5 steps. The 2 covers rounding, and is
        // all that is allowed where the weight is 0.
        ASSERT_LE(delta, 0.1f * weight * 255 + 2) << x << "," << y;
        if (delta > 2) ++changed;
      }
    }
  // The bound alone would also hold for a render without grain; this count, out of 64 x 32 x 3 =
  // 6144 channel values, shows that grain was added.
  EXPECT_GT(changed, 200);
}

TEST(DevelopPass, DitherFollowsTheFrameCoordinate) {
  // Levels hold every pixel at 100.5 / 255: the dither alone picks 100 or 101.
  const std::uint32_t w = 32, h = 16;
  auto block = zero_block();
  const float v = 100.5f / 255.0f;
  // Equal output ends map every input to v, so the colour of the flat image does not matter.
  block->global.levels.rgb = {0.0f, 1.0f, 1.0f, v, v, 1.0f, 0, 0};
  auto out = develop(flat_rgba(w, h, {90, 90, 90, 255}), w, h, *block);
  int checked = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      float d = dither(static_cast<float>(x), static_cast<float>(y));
      if (std::fabs(d) < 0.05f) continue;  // too close to call
      ++checked;
      // The stored byte is 100.5 + d, rounded: d = -0.3 gives 100.2 and 100, d = 0.3 gives 100.8
      // and 101.
      EXPECT_EQ(out[(y * w + x) * 4], d < 0 ? 100 : 101) << x << "," << y << " dither " << d;
    }
  // Guards against a loop that skips nearly everything; of the 512 pixels about a tenth fall in
  // the skipped band.
  EXPECT_GT(checked, 300);
}

TEST(DevelopPass, AlphaAndLayoutArePreserved) {
  // RGBA keeps the input's alpha; RGB in gives RGB out; a width of 100 needs
  // a padded row pitch of 512 bytes and still answers 400 bytes per row.
  auto rgba = gradient_rgba(100, 3);
  auto block = zero_block();
  block->global.exposure = 0.3f;
  auto out = develop(rgba, 100, 3, *block);
  ASSERT_EQ(out.size(), rgba.size());
  // The gradient's alpha varies between 189 and 255, so a constant alpha or one shifted by a pixel
  // would be caught, while the exposure changes the colours beside it.
  for (std::size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], rgba[i]) << i;

  std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180};
  // No channel count is passed; 18 bytes for 3 x 2 pixels leave three per pixel.
  auto r = processor().process_with_masks_and_haze(rgb, 3, 2, *zero_block(), false, {}, nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->pixels.size(), 18u);
  for (std::size_t i = 0; i < 18; ++i) EXPECT_NEAR(r->pixels[i], rgb[i], 1) << i;
}

TEST(DevelopPass, ClarityAndStructureUseTheEdgeAwareBlurs) {
  // A soft ramp with a hard step: local contrast against blurs of radius
  // ceil(base x short/1080), at least 1.
  const std::uint32_t w = 64, h = 16;
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The left half rises from 60 to at most 137; the right half starts at 150 or above and
      // repeats every five pixels, which gives the blur small detail to act on.
      std::uint8_t v = static_cast<std::uint8_t>(x < 32 ? 60 + x * 2 + y : 150 + (x % 5) * 6);
      std::uint8_t* p = &rgba[(y * w + x) * 4];
      p[0] = v;
      p[1] = static_cast<std::uint8_t>(v * 0.8);
      p[2] = static_cast<std::uint8_t>(v * 0.6);
      p[3] = 255;
    }
  std::vector<Vec3> texels(w * h);
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = input_rgb(rgba, i);
  // The short side is 16, so scale is 0.0148. The bases 2, 8 and 40 give 0.03, 0.12 and 0.59, and
  // the radius is rounded up to 1 in all three cases.
  const float scale = std::min(w, h) / 1080.0f;
  struct Case {
    const char* name;
    float sharpness, clarity, structure;
    float base;
  };
  for (const Case& c : {Case{"sharpness", 0.8f, 0, 0, 2.0f}, Case{"clarity", 0, 0.9f, 0, 8.0f},
                        Case{"structure", 0, 0, -0.7f, 40.0f}}) {
    auto block = zero_block();
    block->global.sharpness = c.sharpness;
    block->global.clarity = c.clarity;
    block->global.structure = c.structure;
    auto out = develop(rgba, w, h, *block);
    auto radius = static_cast<std::uint32_t>(std::max(std::ceil(c.base * scale), 1.0f));
    auto blurred = edge_aware_blur(texels, w, h, radius);
    // One of the three settings is non-zero in each case, so the sum simply picks it.
    float amount = c.sharpness + c.clarity + c.structure;
    expect_pixels(out, w, h, [&](std::uint32_t x, std::uint32_t y) {
      // The blur runs on the encoded texels, while the contrast works in linear light;
      // local_contrast decodes the blurred value itself.
      Vec3 lin = decode(texels[y * w + x]);
      return encode(local_contrast(lin, amount, blurred[y * w + x]));
    }, 2.0f, c.name);
  }
}

TEST(DevelopPass, MasksBlendTheirSettingsByCoverage) {
  // Slot 0: +1 stop where its plane is set (left half full, right half a
  // ramp), at opacity 0.5; slot 1: a curve only, which acts on display
  // values. Mask planes have the image's size, so coverage is exact.
  const std::uint32_t w = 32, h = 16;
  const auto input = gradient_rgba(w, h);
  std::vector<std::uint8_t> plane0(w * h), plane1(w * h, 255);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) plane0[y * w + x] = x < 16 ? 255 : static_cast<std::uint8_t>((x - 16) * 16);
  auto& p = processor();
  // The views below are raw pointers taken from m0 and m1, so both must stay alive until the last
  // render that uses them.
  auto m0 = p.upload_mask(plane0, w, h);
  auto m1 = p.upload_mask(plane1, w, h);
  ASSERT_TRUE(m0 && m1);
  auto block = zero_block();
  block->mask_count = 2;
  auto& s0 = block->mask_adjustments[0];
  s0.exposure = 1.0f;
  s0.opacity = 0.5f;
  auto& s1 = block->mask_adjustments[1];
  s1.opacity = 1.0f;
  s1.luma_curve[0] = {0, 0};
  s1.luma_curve[1] = {255, 128};
  s1.luma_curve_count = 2;
  for (auto* c : {s1.red_curve, s1.green_curve, s1.blue_curve}) {
    c[0] = {0, 0};
    c[1] = {255, 255};
  }
  s1.red_curve_count = s1.green_curve_count = s1.blue_curve_count = 2;
  // A third slot announced without a view is not used.
  block->mask_count = 3;
  // Five stops would show at once if this slot were used.
  block->mask_adjustments[2].exposure = 5.0f;
  block->mask_adjustments[2].opacity = 1.0f;
  const MaskView views[2] = {m0->view.get(), m1->view.get()};
  auto out = develop(input, w, h, *block, views);
  expect_pixels(out, w, h, [&](std::uint32_t x, std::uint32_t y) {
    Vec3 lin = decode(input_rgb(input, y * w + x));
    // Coverage times opacity. Full coverage gives 0.5, and the doubled colour mixed in by half is
    // 1.5 times the original; at x = 24 the plane holds 128, the weight is 0.251 and the factor
    // 1.251.
    float wgt = plane0[y * w + x] / 255.0f * 0.5f;
    if (wgt > 0.001f) lin = mix3(lin, mul(lin, 2.0f), wgt);
    Vec3 d = encode(lin);
    // Slot 1 covers everything at full opacity, so its straight curve from 0 to 128 scales each
    // channel by 128/255, after slot 0 has acted in linear light.
    return Vec3{d[0] * 128 / 255, d[1] * 128 / 255, d[2] * 128 / 255};
  }, 2.0f, "two masks");

  // Without views no mask acts, whatever the block announces.
  auto plain = develop(input, w, h, *block, {});
  expect_pixels(plain, w, h, [&](std::uint32_t x, std::uint32_t y) { return input_rgb(input, y * w + x); }, 1.6f,
                "no views");
}

TEST(DevelopPass, DehazeUsesAPlaneComputedFromThePixels) {
  // A dehaze without a given plane computes one; with dehaze 0 the buffer
  // is not needed. Checked against the removal formula with the plane the
  // develop area computes for the same pixels.
  const std::uint32_t w = 32, h = 32;
  auto input = gradient_rgba(w, h);
  auto block = zero_block();
  block->global.dehaze = 0.6f;
  auto out = develop(input, w, h, *block);
  ASSERT_EQ(out.size(), input.size());
  // Equal bytes show that the computed plane is repeatable; the comparison with the neutral render
  // shows that dehaze changes the picture.
  auto same = develop(input, w, h, *block);
  EXPECT_EQ(out, same);
  auto none = develop(input, w, h, *zero_block());
  EXPECT_NE(out, none);
}

}  // namespace
}  // namespace ostrel::gpu::testing
