// The computation of one target: thinning, gains, fit, reach and rounding,
// on synthetic pairs with a known colour cast.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/look_match/compute.h"
#include "develop/white_balance.h"
#include "look_match/scenes.h"

namespace ostrel::look_match {
namespace {

using testing::scene;
using testing::with_linear_gains;

Pairs numbered_pairs(std::size_t n) {
  Pairs p;
  for (std::size_t i = 0; i < n; ++i) {
    p.target.push_back({static_cast<float>(i), 0, 0});
    p.reference.push_back({0, static_cast<float>(i), 0});
    p.weights.push_back(static_cast<float>(i % 2 ? 3 : 1));
  }
  return p;
}

TEST(Thinning, KeepsAtMostSixThousandPairsAtRegularPositions) {
  struct Case {
    std::size_t n, step, kept;
  };
  const Case cases[] = {{12001, 3, 4001}, {6000, 1, 6000}, {6001, 2, 3001}, {500, 1, 500}, {18000, 3, 6000}};
  for (const auto& c : cases) {
    EXPECT_EQ(thinning_step(c.n), c.step) << c.n;
    const Pairs kept = thin(numbered_pairs(c.n));
    ASSERT_EQ(kept.size(), c.kept) << c.n;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The three lists stay together.
      EXPECT_EQ(kept.target[i][0], static_cast<float>(i * c.step));
      EXPECT_EQ(kept.reference[i][1], static_cast<float>(i * c.step));
    }
  }
  const Pairs p = thin(numbered_pairs(12001));
  EXPECT_EQ(p.target.back()[0], 12000.0f);
}

TEST(Rounding, HalvesAwayFromZero) {
  struct Case {
    Settings in, out;
  };
  const Case cases[] = {
      {{5024, -2.5, -1.23, 12.5}, {5000, -3, -1.25, 13}},
      {{5025, 2.5, 1.23, -12.5}, {5050, 3, 1.25, -13}},
      {{790, 0.49, 0.024, 0.4}, {800, 0, 0, 0}},
      {{14030, -0.5, -0.025, -0.5}, {14000, -1, -0.05, -1}},
      {{6512.3, 10.2, 1.949, 49.6}, {6500, 10, 1.95, 50}},
  };
  for (const auto& c : cases) {
    const Settings r = round_settings(c.in);
    EXPECT_DOUBLE_EQ(r.kelvin, c.out.kelvin) << c.in.kelvin;
    EXPECT_DOUBLE_EQ(r.tint, c.out.tint) << c.in.tint;
    EXPECT_NEAR(r.exposure, c.out.exposure, 1e-12) << c.in.exposure;
    EXPECT_DOUBLE_EQ(r.contrast, c.out.contrast) << c.in.contrast;
  }
}

TEST(ChannelGains, WeightedGeometricMeanInLinearLight) {
  Pairs p;
  // Reference twice as bright as the target in linear red, equal in green,
  // half in blue; a second pair with weight 3 and the same ratios.
  const auto enc = testing::linear_to_srgb;
  p.target = {{enc(0.2f), enc(0.3f), enc(0.4f)}, {enc(0.1f), enc(0.1f), enc(0.3f)}};
  p.reference = {{enc(0.4f), enc(0.3f), enc(0.2f)}, {enc(0.2f), enc(0.1f), enc(0.15f)}};
  p.weights = {1, 3};
  const auto g = channel_gains(p);
  EXPECT_NEAR(g[0], 2.0, 1e-4);
  EXPECT_NEAR(g[1], 1.0, 1e-4);
  EXPECT_NEAR(g[2], 0.5, 1e-4);
  EXPECT_TRUE(usable_gain(1e-8));
  EXPECT_FALSE(usable_gain(1e-9));
  EXPECT_FALSE(usable_gain(INFINITY));
  EXPECT_FALSE(usable_gain(NAN));
}

// The diagonal gains of a white balance.
std::array<double, 3> wb_gains(double kelvin, double tint, double shot) {
  auto m = white_balance::wb_matrix(kelvin, tint, shot);
  if (!m) return {1, 1, 1};
  return {(*m)[0][0], (*m)[1][1], (*m)[2][2]};
}

TEST(Compute, IdenticalImagesKeepTheShotWhiteBalance) {
  const Rgbf img = scene(600, 400);
  const LookMatchOutcome out = compute(img, img, 5000, 0, 0);
  ASSERT_TRUE(out.settings);
  EXPECT_GE(out.couples, kMinPairs);
  EXPECT_NEAR(out.settings->kelvin, 5000, 50);
  EXPECT_NEAR(out.settings->tint, 0, 1);
  EXPECT_NEAR(out.settings->exposure, 0, 0.05);
  EXPECT_NEAR(out.settings->contrast, 0, 1);
  EXPECT_EQ(out.portee, 1.0);
  EXPECT_TRUE(out.recalage);
  EXPECT_TRUE(out.coherence.coherent);
}

TEST(Compute, RecoversTheGainsOfAKnownColourCast) {
  // The target is the reference seen under the inverse of a 6500 K / tint 10
  // white balance: the fitted setting must bring it back.
  struct Case {
    double kelvin, tint, shot;
  };
  const Case cases[] = {{6500, 10, 5000}, {3800, -8, 5500}};
  const Rgbf ref = scene(600, 400);
  for (const auto& c : cases) {
    const auto g = wb_gains(c.kelvin, c.tint, c.shot);
    const Rgbf tgt = with_linear_gains(ref, {1.0 / g[0], 1.0 / g[1], 1.0 / g[2]});
    const LookMatchOutcome out = compute(ref, tgt, c.shot, 0, 0);
    ASSERT_TRUE(out.settings) << c.kelvin;
    EXPECT_EQ(out.portee, 1.0);
    EXPECT_NEAR(out.settings->kelvin, c.kelvin, 150) << c.kelvin;
    EXPECT_NEAR(out.settings->tint, c.tint, 2) << c.kelvin;
    EXPECT_NEAR(out.settings->exposure, 0, 0.1) << c.kelvin;
    EXPECT_NEAR(out.settings->contrast, 0, 3) << c.kelvin;
    // The recovered channel ratios match the cast within a few per cent.
    const auto found = wb_gains(out.settings->kelvin, out.settings->tint, c.shot);
    EXPECT_NEAR(found[0] / found[1], g[0] / g[1], 0.03 * g[0] / g[1]) << c.kelvin;
    EXPECT_NEAR(found[2] / found[1], g[2] / g[1], 0.03 * g[2] / g[1]) << c.kelvin;
  }
}

TEST(Compute, RecoversAnExposureDifference) {
  // The target is one stop darker in linear light.
  const Rgbf ref = scene(600, 400);
  const Rgbf tgt = with_linear_gains(ref, {0.5, 0.5, 0.5});
  const LookMatchOutcome out = compute(ref, tgt, 5000, 0, 0);
  ASSERT_TRUE(out.settings);
  EXPECT_NEAR(out.settings->kelvin, 5000, 100);
  EXPECT_NEAR(out.settings->tint, 0, 2);
  EXPECT_GT(out.settings->exposure, 0.6);
  EXPECT_LT(out.settings->exposure, 1.4);
}

TEST(Compute, ACastBeyondTheRangeGivesAPartialReach) {
  // Blue far stronger than any white balance of the range can take away.
  const Rgbf ref = scene(600, 400);
  const Rgbf tgt = with_linear_gains(ref, {0.25, 0.6, 1.0});
  const LookMatchOutcome out = compute(ref, tgt, 5000, 0, 0);
  ASSERT_TRUE(out.settings);
  EXPECT_GT(out.portee, 0.0);
  EXPECT_LT(out.portee, 1.0);
  EXPECT_GE(out.settings->kelvin, 800);
  EXPECT_LE(out.settings->kelvin, 14000);
  EXPECT_LE(std::abs(out.settings->tint), 50);
}

TEST(Compute, TooFewPairsGiveNoSettings) {
  // A small image: (60 - 14) x (40 - 14) covered pixels, at most a fifth
  // eligible and 60 % of those flat enough: well under 500 pairs.
  const Rgbf small = scene(60, 40);
  const LookMatchOutcome out = compute(small, small, 5000, 0, 0);
  EXPECT_FALSE(out.settings);
  EXPECT_LT(out.couples, kMinPairs);
  EXPECT_EQ(out.portee, 1.0);
  // A white image: everything excluded.
  Rgbf white;
  white.width = 300;
  white.height = 200;
  white.pixels.assign(300 * 200, Rgb{250, 250, 250});
  const LookMatchOutcome none = compute(white, white, 5000, 0, 0);
  EXPECT_FALSE(none.settings);
  EXPECT_EQ(none.couples, 0u);
}

TEST(Compute, DebugTextOfSettings) {
  EXPECT_EQ(debug_text({5000, -3, 1.25, 0}), "Settings { kelvin: 5000.0, tint: -3.0, exposure: 1.25, contrast: 0.0 }");
}

}  // namespace
}  // namespace ostrel::look_match
