// Spot healing on synthetic images, and the search for a source.
#include <gtest/gtest.h>

#include <cmath>

#include "preview/healing.h"
#include "preview_test_support.h"

namespace ostrel::healing {
namespace {

using preview::testing::flat;
using preview::testing::gradient;

// Paints a dark disc (a blemish) of `radius` pixels at (cx, cy).
void blemish(std::vector<std::uint8_t>& px, std::uint32_t w, float cx, float cy, float radius) {
  std::uint32_t h = std::uint32_t(px.size() / 4 / w);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (std::hypot(float(x) + 0.5f - cx, float(y) + 0.5f - cy) <= radius) {
        auto* p = &px[(std::size_t(y) * w + x) * 4];
        p[0] = 10, p[1] = 12, p[2] = 8;
      }
}

int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

TEST(ApplySpots, BlemishOnASmoothGradientLeavesNoSeam) {
  const std::uint32_t W = 200, H = 150;
  const auto clean = gradient(W, H);
  auto px = clean;
  blemish(px, W, 80, 60, 8);
  // r = 10 px / 150; source 60 px to the right on the same gradient.
  HealSpot spot{80.0f / W, 60.0f / H, 10.0f / H, 140.0f / W, 60.0f / H};
  apply_spots(px, W, H, std::span<const HealSpot>(&spot, 1));
  // The blemish is gone and the healed disc meets its surroundings: every
  // pixel is within 2 levels of the clean gradient.
  EXPECT_LE(max_difference(px, clean), 2);
}

TEST(ApplySpots, InputsLeftUntouched) {
  HealSpot spot{0.5f, 0.5f, 0.1f, 0.2f, 0.2f};
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t bytes;
    std::vector<HealSpot> spots;
  };
  const Case cases[] = {{"3 wide", 3, 100, 3 * 100 * 4, {spot}},
                        {"one byte short", 20, 20, 20 * 20 * 4 - 1, {spot}},
                        {"no spots", 20, 20, 20 * 20 * 4, {}}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> px(c.bytes);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7);
    auto before = px;
    apply_spots(px, c.w, c.h, c.spots);
    EXPECT_EQ(px, before) << c.name;
  }
}

TEST(ApplySpots, AlphaSourceOnTargetEdgesAndOrder) {
  const std::uint32_t W = 64, H = 48;
  auto px = gradient(W, H);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = std::uint8_t(i % 251);
  auto before = px;
  // Source on target: nothing changes beyond rounding.
  HealSpot same{0.5f, 0.5f, 0.1f, 0.5f, 0.5f};
  apply_spots(px, W, H, std::span<const HealSpot>(&same, 1));
  EXPECT_LE(max_difference(px, before), 1);
  // A spot crossing the edge heals the part inside; alpha never changes.
  HealSpot edge{0.0f, 0.5f, 0.15f, 0.6f, 0.5f};
  apply_spots(px, W, H, std::span<const HealSpot>(&edge, 1));
  for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], before[i]);
  // r = 0 still heals a disc of 2 pixels.
  auto dot = gradient(W, H);
  const auto clean = dot;
  blemish(dot, W, 20.5f, 20.5f, 1.0f);
  HealSpot tiny{20.5f / W, 20.5f / H, 0, 40.5f / W, 20.5f / H};
  apply_spots(dot, W, H, std::span<const HealSpot>(&tiny, 1));
  EXPECT_LE(max_difference(dot, clean), 2);
  // Two spots apply in order: the second copies what the first healed.
  auto two = flat(W, H, 200, 200, 200);
  blemish(two, W, 16, 24, 3);
  HealSpot first{16.0f / W, 24.0f / H, 4.0f / H, 40.0f / W, 24.0f / H};
  HealSpot second{50.0f / W, 24.0f / H, 4.0f / H, 16.0f / W, 24.0f / H};
  std::vector<HealSpot> both = {first, second};
  apply_spots(two, W, H, both);
  EXPECT_LE(max_difference(two, flat(W, H, 200, 200, 200)), 1);
}

TEST(FindSource, SmallImagesCrowdedSpotsAndDistance) {
  auto tiny = flat(7, 7, 1, 2, 3);
  auto s = find_source(tiny, 7, 7, 0.3f, 0.4f, 0.1f);
  EXPECT_EQ(s, (HealSpot{0.3f, 0.4f, 0.1f, 0.3f, 0.4f}));
  auto hundred = gradient(100, 100);
  auto own = find_source(hundred, 100, 100, 0.5f, 0.5f, 0.2f);
  EXPECT_EQ(own.sx, 0.5f);
  EXPECT_EQ(own.sy, 0.5f);
  const std::uint32_t W = 1000, H = 800;
  auto big = gradient(W, H);
  auto found = find_source(big, W, H, 0.3f, 0.4f, 0.01f);
  float dx = (found.sx - found.x) * W, dy = (found.sy - found.y) * H;
  EXPECT_GE(std::hypot(dx, dy), 20.8f - 1e-3f);
  EXPECT_EQ(found.x, 0.3f);
  EXPECT_EQ(found.r, 0.01f);
}

TEST(FindSource, PrefersTheMatchingTexture) {
  // Stripes of period 8 px everywhere; the best source keeps the phase.
  const std::uint32_t W = 400, H = 300;
  std::vector<std::uint8_t> px(std::size_t(W) * H * 4);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      auto* p = &px[(std::size_t(y) * W + x) * 4];
      std::uint8_t v = (x / 4) % 2 ? 220 : 30;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  auto found = find_source(px, W, H, 0.5f, 0.5f, 0.02f);
  float dx = (found.sx - found.x) * W;
  EXPECT_NEAR(std::fmod(std::fabs(dx) + 0.5f, 8.0f), 0.5f, 0.51f) << dx;
}

}  // namespace
}  // namespace ostrel::healing
