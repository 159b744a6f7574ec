// Colour zones and the pairs the fit works on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/look_match/zones.h"
#include "look_match/scenes.h"

namespace ostrel::look_match {
namespace {

using testing::scene;

TEST(Zones, ClassTable) {
  struct Case {
    float l, c, h;
    Zone want;
  };
  const Case cases[] = {
      {10, 50, 20, Zone::Dark},
      {19.9f, 3, 200, Zone::Dark},
      {20, 3, 200, Zone::Neutral},
      {94.9f, 6.9f, 10, Zone::Neutral},
      {95, 6.9f, 10, Zone::Other},
      {50, 20, 40, Zone::Red},         // also meets Orange: stays Red
      {50, 20, 44.9f, Zone::Red},
      {50, 20, 45, Zone::Orange},
      {74.9f, 30, 10, Zone::Red},
      {75, 30, 10, Zone::Other},
      {70, 15, 60, Zone::PaleYellow},  // Orange and PaleYellow: PaleYellow
      {50, 15, 60, Zone::Orange},
      {85, 15, 60, Zone::PaleYellow},
      {62, 15, 60, Zone::Orange},      // PaleYellow needs L above 62
      {96.9f, 10, 80, Zone::PaleYellow},
      {97, 10, 80, Zone::NearWhite},
      {99, 0, 0, Zone::NearWhite},     // whatever its hue and chroma
      {50, 50, 200, Zone::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zone_of(c.l, c.c, c.h), c.want) << "L " << c.l << " C " << c.c << " h " << c.h;
}

TEST(Zones, GreyWorldGainsAndDarkChannels) {
  Rgbf img;
  img.width = 2;
  img.height = 1;
  img.pixels = {{100, 50, 0.001f}, {100, 50, 0.0f}};
  const Rgb g = grey_world_gains(img);
  const float grey = (100.0f + 50.0f + 0.0005f) / 3.0f;
  EXPECT_FLOAT_EQ(g[0], grey / 100.0f);
  EXPECT_FLOAT_EQ(g[1], grey / 50.0f);
  EXPECT_EQ(g[2], 1.0f);  // mean 0.0005: at most 0.001 keeps gain 1
}

TEST(Zones, TextureThresholdIsTheSixtiethPercentileOfEverySixthValue) {
  std::vector<float> t;
  for (int i = 0; i < 60; ++i) t.push_back(static_cast<float>(i % 6 == 0 ? 100 - i : 1000));
  // Samples 100, 94, …, 46 (10 values): k = 6, the seventh smallest = 82.
  EXPECT_EQ(texture_threshold(t), 82.0f);
  EXPECT_EQ(texture_threshold({}), std::numeric_limits<float>::infinity());
  EXPECT_EQ(texture_threshold({5.0f}), 5.0f);
}

TEST(Correspondences, IdentityCoversInsideTheMarginAndPairsEveryFifthFlatPixel) {
  // A flat grey image: every gradient is 0, so the threshold is 0 and no
  // pixel is below it.
  Rgbf flat;
  flat.width = 120;
  flat.height = 90;
  flat.pixels.assign(120 * 90, Rgb{100, 100, 100});
  EXPECT_EQ(correspondences(flat, flat, kIdentity).size(), 0u);

  // A textured scene paired with itself: colours agree pair by pair, every
  // channel below 248, weights 1 or 3.
  const Rgbf img = scene(300, 200);
  const Pairs p = correspondences(img, img, kIdentity);
  ASSERT_GT(p.size(), 500u);
  ASSERT_EQ(p.target.size(), p.size());
  ASSERT_EQ(p.reference.size(), p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(p.target[i][c], p.reference[i][c], 1e-3f);
      EXPECT_LT(p.reference[i][c], 248.0f);
    }
    EXPECT_TRUE(p.weights[i] == 1.0f || p.weights[i] == 3.0f);
  }
  // At most a fifth of the covered pixels (7..W-8 x 7..H-8).
  EXPECT_LE(p.size(), (300u - 14u) * (200u - 14u) / 5u);
}

TEST(Correspondences, NearWhiteAndBrightPixelsAreLeftOut) {
  // Left half near white (excluded with its surroundings), right half a
  // textured scene.
  Rgbf img = scene(300, 200);
  for (std::size_t y = 0; y < 200; ++y)
    for (std::size_t x = 0; x < 150; ++x) img.pixels[y * 300 + x] = {252, 252, 252};
  const Pairs p = correspondences(img, img, kIdentity);
  ASSERT_GT(p.size(), 0u);
  for (const auto& c : p.reference) EXPECT_LT(c[0], 248.0f);
  // The excluded white and its dilated border (round(300 / 150) = 2 px) give
  // no pair: the patch colours of the scene stay below 215 after the blur.
  for (const auto& c : p.reference) EXPECT_LT(c[0], 240.0f);
}

TEST(Correspondences, TargetOutsideTheFrameGivesNoPairs) {
  const Rgbf img = scene(300, 200);
  EXPECT_EQ(correspondences(img, img, Transform{1, 0, 500, 0, 1, 0}).size(), 0u);
}

}  // namespace
}  // namespace ostrel::look_match
