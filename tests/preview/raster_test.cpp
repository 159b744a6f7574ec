// Mask rasterisation: golden planes of small synthetic cases, colour ranges
// and colour-aware strokes over synthetic photos, the blur, the colour
// routines and the packed mask layers.
#include <gtest/gtest.h>

#include <cmath>

#include "preview/raster.h"
#include "preview_test_support.h"

namespace ostrel::local_masks {
namespace {

using preview::testing::flat;

BrushStroke dab(float x, float y, float r, float hardness, bool erase = false, float tolerance = 0) {
  return BrushStroke{erase, r, hardness, {x, y}, tolerance};
}

LocalMask brush(std::vector<BrushStroke> strokes, bool invert = false) {
  LocalMask m;
  m.strokes = std::move(strokes);
  m.invert = invert;
  return m;
}

// Left half pure red, right half pure blue.
std::vector<std::uint8_t> red_blue(std::uint32_t w, std::uint32_t h) {
  auto px = flat(w, h, 255, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = w / 2; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = 0, p[2] = 255;
    }
  return px;
}

TEST(Rasterize, GoldenPlanes) {
  const std::vector<std::uint8_t> z16(16, 0);
  auto centre = [](std::uint8_t v) {
    std::vector<std::uint8_t> p(16, 0);
    p[5] = p[6] = p[9] = p[10] = v;
    return p;
  };
  std::vector<std::uint8_t> one_pixel(16, 0);
  one_pixel[10] = 255;
  struct Case {
    const char* name;
    LocalMask mask;
    std::vector<std::uint8_t> expected;  // 4 x 4
  };
  LocalMask color_no_photo;
  color_no_photo.kind = MaskKind::Color;
  color_no_photo.color = ColorPick{0.5f, 0.5f, 50, 0, 0, 10, 5};
  color_no_photo.strokes.push_back(dab(0.5f, 0.5f, 0.25f, 1));
  LocalMask color_inverted = color_no_photo;
  color_inverted.invert = true;
  const Case cases[] = {
      {"no strokes", brush({}), z16},
      {"no strokes, inverted", brush({}, true), std::vector<std::uint8_t>(16, 255)},
      // Radius 1 px at (2, 2): the four centres at 0.707 px get the smoothstep of 0.293.
      {"soft dab", brush({dab(0.5f, 0.5f, 0.25f, 0)}), centre(53)},
      {"hard dab", brush({dab(0.5f, 0.5f, 0.25f, 1)}), centre(255)},
      {"erased afterwards", brush({dab(0.5f, 0.5f, 0.25f, 1), dab(0.5f, 0.5f, 0.25f, 1, true)}), z16},
      {"painted again after erasing",
       brush({dab(0.5f, 0.5f, 0.25f, 1), dab(0.5f, 0.5f, 0.25f, 1, true), dab(0.5f, 0.5f, 0.25f, 1)}), centre(255)},
      {"radius 0 is half a pixel", brush({dab(0.625f, 0.625f, 0, 0)}), one_pixel},
      {"colour mask without photo", color_no_photo, z16},
      {"colour mask without photo, inverted", color_inverted, std::vector<std::uint8_t>(16, 255)},
  };
  for (const auto& c : cases) EXPECT_EQ(rasterize(c.mask, 4, 4, std::nullopt), c.expected) << c.name;
  // A trailing odd value is ignored: five values draw two points.
  auto two = rasterize(brush({BrushStroke{false, 0.1f, 1, {0.125f, 0.125f, 0.875f, 0.875f, 0.5f}, 0}}), 4, 4, std::nullopt);
  EXPECT_EQ(two[0], 255);
  EXPECT_EQ(two[15], 255);
  EXPECT_EQ(two[3], 0);
  // A 1 x 1 plane works for every kind.
  EXPECT_EQ(rasterize(brush({dab(0.5f, 0.5f, 1, 1)}), 1, 1, std::nullopt), std::vector<std::uint8_t>{255});
  EXPECT_EQ(rasterize(color_inverted, 1, 1, flat(1, 1, 9, 9, 9)).size(), 1u);
  EXPECT_TRUE(rasterize(brush({}), 0, 7, std::nullopt).empty());
}

TEST(Rasterize, SoftDabFallsAlongASmoothstep) {
  auto plane = rasterize(brush({dab(0.5f, 0.5f, 0.25f, 0)}), 101, 101, std::nullopt);
  // Radius 25.25 px around (50.5, 50.5); sample along the centre row.
  for (int x : {50, 55, 60, 65, 70, 74}) {
    float dn = std::fabs(float(x) + 0.5f - 50.5f) / 25.25f;
    float u = 1 - dn;
    float expected = u * u * (3 - 2 * u) * 255;
    EXPECT_NEAR(plane[50 * 101 + x], expected, 0.51f) << x;
  }
  EXPECT_EQ(plane[50 * 101 + 76], 0);
  // hardness 1: a plateau over 99 % of the radius.
  auto hard = rasterize(brush({dab(0.5f, 0.5f, 0.25f, 1)}), 101, 101, std::nullopt);
  EXPECT_EQ(hard[50 * 101 + 74], 255);
}

TEST(Rasterize, ColourRangesAndColourAwareStrokes) {
  const std::uint32_t W = 40, H = 20;
  auto photo = red_blue(W, H);
  const auto red = srgb8_to_lab(255, 0, 0);
  LocalMask m;
  m.kind = MaskKind::Color;
  m.color = ColorPick{0.1f, 0.5f, red[0], red[1], red[2], 10, 5};
  auto plane = rasterize(m, W, H, photo);
  EXPECT_EQ(plane[10 * W + 5], 255);   // red
  EXPECT_EQ(plane[10 * W + 35], 0);    // blue
  // Only erase strokes: the range loses coverage where they pass.
  LocalMask erased = m;
  erased.strokes.push_back(dab(0.125f, 0.5f, 0.2f, 1, true));
  auto e = rasterize(erased, W, H, photo);
  EXPECT_EQ(e[10 * W + 5], 0);
  EXPECT_EQ(e[10 * W + 15], 255);
  // One paint stroke: the range survives only inside it.
  LocalMask painted = m;
  painted.strokes.push_back(dab(0.125f, 0.5f, 0.2f, 1));
  auto p = rasterize(painted, W, H, photo);
  EXPECT_EQ(p[10 * W + 5], 255);
  EXPECT_EQ(p[10 * W + 15], 0);
  // A colour-aware stroke over both halves, started on red, keeps to red.
  auto aware = rasterize(brush({BrushStroke{false, 0.5f, 1, {0.2f, 0.5f, 0.8f, 0.5f}, 10}}), W, H, photo);
  EXPECT_GT(aware[10 * W + 4], 250);
  // The reference moves from red to blue along the stroke, so the far end
  // keeps blue; in between, neither colour matches the mixed reference fully.
  EXPECT_GT(aware[10 * W + 36], 250);
  // Without a photo the same stroke paints everything it reaches.
  auto plain = rasterize(brush({BrushStroke{false, 0.5f, 1, {0.2f, 0.5f, 0.8f, 0.5f}, 10}}), W, H, std::nullopt);
  EXPECT_EQ(plain[10 * W + 20], 255);
  // A photo shorter than W x H x 4 counts as absent.
  photo.pop_back();
  EXPECT_EQ(rasterize(m, W, H, photo), std::vector<std::uint8_t>(W * H, 0));
}

TEST(BoxBlur, RunningMeansWithShrinkingWindows) {
  std::vector<float> line = {0, 0, 9, 0, 0};
  box_blur(line, 5, 1, 1);
  const std::vector<float> expected = {1.5f, 2, 3, 2, 1.5f};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(line[i], expected[i]) << i;
  std::vector<float> same = {1, 2, 3, 4};
  box_blur(same, 2, 2, 0);
  EXPECT_EQ(same, (std::vector<float>{1, 2, 3, 4}));
  // A constant plane stays constant whatever the radius.
  std::vector<float> c(35, 0.25f);
  box_blur(c, 7, 5, 9);
  for (float v : c) EXPECT_NEAR(v, 0.25f, 1e-6f);
}

TEST(Colour, LabAndAverages) {
  auto white = srgb8_to_lab(255, 255, 255);
  EXPECT_NEAR(white[0], 100, 0.05f);
  EXPECT_NEAR(white[1], 0, 0.1f);
  EXPECT_NEAR(white[2], 0, 0.1f);
  auto red = srgb8_to_lab(255, 0, 0);
  EXPECT_NEAR(red[0], 53.24f, 0.05f);
  EXPECT_NEAR(red[1], 80.09f, 0.1f);
  EXPECT_NEAR(red[2], 67.20f, 0.1f);
  auto photo = red_blue(100, 100);
  // (0, 0): the quarter disc inside the top-left corner, all red.
  auto corner = pick_lab(photo, 100, 100, 0, 0);
  EXPECT_NEAR(corner[0], red[0], 1e-3f);
  EXPECT_EQ(pick_lab(photo, 100, 100, 2, 2), (Lab{50, 0, 0}));
  EXPECT_EQ(mean_lab(photo, 100, 100, -50, 10, 3), (Lab{50, 0, 0}));
}

TEST(MaskLayers, PackAndUnpack) {
  std::vector<LocalMask> masks(5);
  for (std::size_t i = 0; i < 5; ++i) masks[i] = brush({dab(0.1f + 0.2f * float(i), 0.5f, 0.08f, 1)});
  std::vector<const LocalMask*> refs;
  for (auto& m : masks) refs.push_back(&m);
  auto layers = pack_layers(refs, 50, 20, std::nullopt, 2048);
  ASSERT_EQ(layers.size(), 2u);
  for (std::size_t p = 0; p < 50 * 20; ++p) {
    EXPECT_EQ(layers[1][p * 4 + 1], 0);
    EXPECT_EQ(layers[1][p * 4 + 2], 0);
    EXPECT_EQ(layers[1][p * 4 + 3], 0);
  }
  auto planes = unpack_layers(layers, 5);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(planes[i], rasterize(masks[i], 50, 20, std::nullopt)) << i;
  EXPECT_TRUE(pack_layers({}, 50, 20, std::nullopt, 2048).empty());
  // Above the cap the masks are drawn small and enlarged: an inverted empty
  // mask stays full everywhere.
  LocalMask full = brush({}, true);
  const LocalMask* one[] = {&full};
  auto big = pack_layers(one, 400, 300, std::nullopt, 20);
  ASSERT_EQ(big.size(), 1u);
  for (std::size_t p = 0; p < 400 * 300; p += 997) EXPECT_EQ(big[0][p * 4], 255);
}

}  // namespace
}  // namespace ostrel::local_masks
