// The CPU forms of the shader's exposure, white balance, whites/blacks,
// vibrance, grain and vignette: values worked out by hand from the shader's
// formulas, and the 8-bit passes over small images.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "develop/colour.h"
#include "develop/global_cpu.h"

namespace ostrel::global_cpu {
namespace {

TEST(GlobalCpuStages, PixelFormulas) {
  // temperature 1 (tf = 1.2, 1.05, 0.8) and tint 1 (nf = 1.25, 0.75, 1.25).
  Rgb wb = relative_white_balance({0.5f, 0.5f, 0.5f}, 1.0f, 1.0f);
  EXPECT_NEAR(wb[0], 0.5f * 1.2f * 1.25f, 1e-6);
  EXPECT_NEAR(wb[1], 0.5f * 1.05f * 0.75f, 1e-6);
  EXPECT_NEAR(wb[2], 0.5f * 0.8f * 1.25f, 1e-6);
  // Limited to -4..4 and the factors to at least 0.05.
  EXPECT_NEAR(relative_white_balance({1, 1, 1}, 9.0f, 0.0f)[2], 0.2f, 1e-6);

  // Whites 1 divides by 0.75; blacks change only luma below 0.15.
  EXPECT_NEAR(whites_blacks({0.3f, 0.3f, 0.3f}, 1.0f, 0.0f)[0], 0.4f, 1e-6);
  EXPECT_EQ(whites_blacks({0.5f, 0.5f, 0.5f}, 0.0f, 1.0f)[0], 0.5f);
  // Grey 0.03: t = 0.2, gamma = 1 / 2.5 for blacks 1; ramp(0.55, 0.85, 0.2) = 0.
  EXPECT_NEAR(whites_blacks({0.03f, 0.03f, 0.03f}, 0.0f, 1.0f)[1], std::pow(0.2f, 0.4f) * 0.15f, 1e-6);
  EXPECT_NEAR(whites_blacks({0.03f, 0.03f, 0.03f}, 0.0f, -1.0f)[1], std::pow(0.2f, 5.0f) * 0.15f, 1e-7);

  // Vibrance leaves greys alone, spreads a muted blue and pulls it back for a negative value.
  EXPECT_EQ(vibrance({0.4f, 0.4f, 0.41f}, 1.0f)[2], 0.41f);
  const Rgb muted{0.2f, 0.25f, 0.4f};
  const float l = 0.2126f * 0.2f + 0.7152f * 0.25f + 0.0722f * 0.4f;
  // sigma = 0.5: w = 1 - ramp(0.4, 0.9, 0.5); hue 225 is far from skin.
  const float t = 0.2f, w = 1.0f - t * t * (3.0f - 2.0f * t);
  EXPECT_NEAR(vibrance(muted, 0.5f)[2], l + (0.4f - l) * (1.0f + 0.5f * w * 3.0f), 1e-5);
  EXPECT_LT(vibrance(muted, -0.5f)[2], 0.4f);

  GlobalAdjustments g{};
  g.vignette_amount = -0.5f;
  g.vignette_midpoint = 0.5f;
  g.vignette_feather = 0.5f;
  // Centre untouched; the corner is at d = sqrt(2) / 2, k = ramp(0.25, 0.75, d).
  EXPECT_EQ(vignette({0.8f, 0.8f, 0.8f}, 50, 50, 100, 100, g)[0], 0.8f);
  const float kt = (std::sqrt(2.0f) / 2.0f - 0.25f) / 0.5f, k = kt * kt * (3.0f - 2.0f * kt);
  EXPECT_NEAR(vignette({0.8f, 0.8f, 0.8f}, 0, 0, 100, 100, g)[0], 0.8f * (1.0f - 0.5f * k), 1e-6);
  g.vignette_amount = 0.5f;
  EXPECT_NEAR(vignette({0.8f, 0.8f, 0.8f}, 0, 0, 100, 100, g)[0], 0.8f + 0.2f * 0.5f * k, 1e-6);

  // Gradient noise is 0 on the lattice and bounded between.
  EXPECT_EQ(gradient_noise(3.0f, 7.0f), 0.0f);
  for (float x = 0.05f; x < 4.0f; x += 0.37f) EXPECT_LT(std::fabs(gradient_noise(x, x * 0.7f)), 1.0f);
  GlobalAdjustments grainy{};
  grainy.grain_amount = 0.5f;
  grainy.grain_size = 1.0f;
  // No grain in the deep shadows or the highlights, some in the midtones.
  EXPECT_EQ(grain({0.0f, 0.0f, 0.0f}, 3.3f, 4.4f, 1.0f, grainy)[0], 0.0f);
  EXPECT_EQ(grain({1.0f, 1.0f, 1.0f}, 3.3f, 4.4f, 1.0f, grainy)[0], 1.0f);
  EXPECT_NE(grain({0.4f, 0.4f, 0.4f}, 3.3f, 4.4f, 1.0f, grainy)[0], 0.4f);
}

std::vector<std::uint8_t> flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
  return px;
}

TEST(GlobalCpuStages, EightBitPasses) {
  struct Case {
    const char* name;
    void (*set)(GlobalAdjustments&);
    int dr, dg, db;  // expected sign of the change of the centre pixel
  };
  const Case cases[] = {
      {"exposure", [](GlobalAdjustments& g) { g.exposure = 0.5f; }, 1, 1, 1},
      {"temperature", [](GlobalAdjustments& g) { g.temperature = 0.5f; }, 1, 1, -1},
      {"tint", [](GlobalAdjustments& g) { g.tint = 0.5f; }, 1, -1, 1},
      {"whites", [](GlobalAdjustments& g) { g.whites = 0.5f; }, 1, 1, 1},
      {"vibrance", [](GlobalAdjustments& g) { g.vibrance = 0.5f; }, -1, 0, 1},
  };
  for (const auto& c : cases) {
    GlobalAdjustments g{};
    c.set(g);
    auto px = flat(8, 8, 110, 120, 150);
    apply_linear_stages(px, g);
    const std::uint8_t* p = &px[(4 * 8 + 4) * 3];
    const int d[3] = {p[0] - 110, p[1] - 120, p[2] - 150};
    const int want[3] = {c.dr, c.dg, c.db};
    for (int k = 0; k < 3; ++k) {
      if (want[k] > 0) {
        EXPECT_GT(d[k], 0) << c.name << " channel " << k;
      } else if (want[k] < 0) {
        EXPECT_LT(d[k], 0) << c.name << " channel " << k;
      }
    }
  }
  // Exposure +1 stop doubles linear light.
  GlobalAdjustments stop{};
  stop.exposure = 1.0f;
  auto grey = flat(2, 2, 60, 60, 60);
  apply_linear_stages(grey, stop);
  EXPECT_EQ(grey[0], std::lround(srgb_encode(2.0f * srgb_decode(60.0f / 255.0f)) * 255.0f));
  // Blacks lift the shadows.
  GlobalAdjustments blacks{};
  blacks.blacks = 0.5f;
  auto dark = flat(2, 2, 20, 20, 20);
  apply_linear_stages(dark, blacks);
  EXPECT_GT(dark[0], 20);
  // Nothing set: the bytes stay as they are.
  auto same = flat(3, 3, 1, 2, 3);
  apply_linear_stages(same, GlobalAdjustments{});
  apply_display_stages(same, 3, 3, GlobalAdjustments{});
  EXPECT_EQ(same, flat(3, 3, 1, 2, 3));

  // Vignette darkens the corners only; grain varies the midtones.
  GlobalAdjustments v{};
  v.vignette_amount = -0.6f;
  v.vignette_midpoint = 0.5f;
  v.vignette_feather = 0.5f;
  auto frame = flat(40, 30, 128, 128, 128);
  apply_display_stages(frame, 40, 30, v);
  EXPECT_EQ(frame[(15 * 40 + 20) * 3], 128);
  EXPECT_LT(frame[0], 70);
  GlobalAdjustments gr{};
  gr.grain_amount = 0.3f;
  gr.grain_size = 1.0f;
  gr.grain_roughness = 0.5f;
  auto mid = flat(40, 30, 100, 100, 100);
  apply_display_stages(mid, 40, 30, gr);
  int changed = 0;
  for (std::size_t i = 0; i < mid.size(); i += 3) changed += mid[i] != 100;
  EXPECT_GT(changed, 40 * 30 / 2);
}

}  // namespace
}  // namespace ostrel::global_cpu
