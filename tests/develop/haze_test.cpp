// The dehaze plane: estimate, drawing and rebuilding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "develop/haze.h"

namespace ostrel {
namespace {

using namespace haze;
using Bytes = std::vector<std::uint8_t>;

// stride is the number of bytes per pixel, 3 or 4, not per row. colour(x, y) may return anything
// that can be indexed from 0 to 2.
Bytes image(std::uint32_t w, std::uint32_t h, int stride, auto&& colour) {
  Bytes out(static_cast<std::size_t>(w) * h * stride);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto c = colour(x, y);
      std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * w + x) * stride;
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      if (stride == 4) p[3] = 255;
    }
  return out;
}

// sRGB decoding in double precision, kept apart from the code under test as a reference. Byte 10
// is 0.0392 and takes the straight part; byte 11 is 0.0431 and takes the power.
double linear(int v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

TEST(HazeShape, GridBlurAndRank) {
  struct Case {
    std::uint32_t w, h, gw, gh;
    float sigma;
    int radius;
    std::size_t rank;
  };
  // The longer side shrinks to 64 cells, and small images are not enlarged. For 6000 x 4000 the
  // height is 42.67, rounded to 43; sigma is 0.02 * 64 = 1.28; the radius is 3 * 1.28 = 3.84
  // rounded up to 4; the rank is 0.995 * 2752 rounded down to 2738. The 1 x 1 image shows the
  // lower bounds: sigma 0.5 and one cell with rank 0.
  const Case cases[] = {
      {6000, 4000, 64, 43, 1.28f, 4, 2738},
      {40, 30, 40, 30, 0.8f, 3, 1194},
      {100, 1, 64, 1, 1.28f, 4, 63},
      {1, 1, 1, 1, 0.5f, 2, 0},
      {4000, 6000, 43, 64, 1.28f, 4, 2738},
      {100, 100, 64, 64, 1.28f, 4, 4075},
  };
  for (const auto& c : cases) {
    EstimateShape s = estimate_shape(c.w, c.h);
    EXPECT_EQ(s.grid.width, c.gw) << c.w << "x" << c.h;
    EXPECT_EQ(s.grid.height, c.gh) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(s.sigma, c.sigma) << c.w << "x" << c.h;
    EXPECT_EQ(s.radius, c.radius) << c.w << "x" << c.h;
    EXPECT_EQ(s.air_rank, c.rank) << c.w << "x" << c.h;
  }
}

TEST(HazeEstimate, EdgeCases) {
  // A 1 x 1 image: value 1 when its dark channel is at least 0.05.
  const Plane bright = plane_from_srgb8(Bytes{200, 180, 160}, 1, 1);
  EXPECT_EQ(bright.width, 1u);
  EXPECT_NEAR(bright.air, linear(160), 1e-6);
  EXPECT_EQ(bright.values, std::vector<float>{1.0f});
  const Plane dark = plane_from_srgb8(Bytes{40, 30, 20}, 1, 1);
  // The airlight does not go below 0.05. linear(20) is about 0.007, so the value is 0.007 / 0.05 =
  // 0.14 and not 1.
  EXPECT_EQ(dark.air, 0.05f);
  EXPECT_NEAR(dark.values[0], linear(20) / 0.05, 1e-6);

  // All black: air 0.05, values 0.
  const Plane black = plane_from_srgb8(Bytes(64 * 48 * 3, 0), 64, 48);
  // The lower bound also keeps the division by the airlight from being 0 / 0 here.
  EXPECT_EQ(black.air, 0.05f);
  EXPECT_EQ(black.values, std::vector<float>(64 * 48, 0.0f));

  // Unusable input: the neutral plane.
  EXPECT_EQ(plane_from_srgb8(Bytes(20, 9), 5, 2), neutral_plane());  // 2 bytes per pixel
  EXPECT_EQ(plane_from_srgb8(Bytes(30, 9), 0, 2), neutral_plane());
  EXPECT_EQ(neutral_plane(), (Plane{{0.0f}, 1, 1, 1.0f}));

  // A 100 x 1 image: a 64 x 1 grid.
  const Plane row = plane_from_srgb8(Bytes(300, 128), 100, 1);
  EXPECT_EQ(row.width, 64u);
  EXPECT_EQ(row.height, 1u);
  EXPECT_EQ(row.values.size(), 64u);
}

TEST(HazeEstimate, RgbAndRgbaGiveTheSamePlane) {
  auto colour = [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5 + 20),
                                       static_cast<std::uint8_t>((x * y) % 256)};
  };
  const Plane rgb = plane_from_srgb8(image(80, 50, 3, colour), 80, 50);
  const Plane rgba = plane_from_srgb8(image(80, 50, 4, colour), 80, 50);
  EXPECT_EQ(rgb, rgba);
  EXPECT_EQ(rgb.width, 64u);
  EXPECT_EQ(rgb.height, 40u);
}

TEST(HazeEstimate, SamplesAtMostEightByEightPerCell) {
  // 640 x 640: cells of 10 x 10 pixels sampled at offsets 0 1 3 4 5 6 8 9.
  auto off_samples = [](std::uint32_t x, std::uint32_t y) {
    const bool sampled_x = x % 10 != 2 && x % 10 != 7;
    const bool sampled_y = y % 10 != 2 && y % 10 != 7;
    // White marks the pixels that must not be read. The offsets match sample centres at (i + 0.5)
    // * 10 / 8 rounded down, which skip 2 and 7; the 64 black samples of a cell must then give
    // exactly 0.
    const std::uint8_t v = sampled_x && sampled_y ? 0 : 255;
    return std::array<std::uint8_t, 3>{v, v, v};
  };
  const Plane p = plane_from_srgb8(image(640, 640, 3, off_samples), 640, 640);
  EXPECT_EQ(p.width, 64u);
  for (float v : p.values) ASSERT_EQ(v, 0.0f);
}

TEST(HazeEstimate, BlurAndAirlightOfASmallImage) {
  // 3 x 2 pixels: one cell each; reference computed here in double precision.
  const Bytes px = {10, 20, 30, 200, 210, 220, 90, 80, 70, 250, 250, 250, 0, 5, 9, 120, 130, 140};
  const Plane p = plane_from_srgb8(px, 3, 2);
  ASSERT_EQ(p.width, 3u);
  ASSERT_EQ(p.height, 2u);
  double cell[2][3];
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t* c = &px[(y * 3 + x) * 3];
      // The dark channel: the smallest of the three channels, taken after decoding to linear
      // light.
      cell[y][x] = std::min({linear(c[0]), linear(c[1]), linear(c[2])});
    }
  const double sigma = 0.5;
  const int radius = 2;
  double w[5], total = 0;
  // The inner assignment stores the weight before it is added to the total. With sigma 0.5 the raw
  // weights are 1, exp(-2) = 0.135 and exp(-8) = 0.0003; dividing by the total makes them sum to
  // 1.
  for (int i = -radius; i <= radius; ++i) total += w[i + radius] = std::exp(-i * i / (2 * sigma * sigma));
  for (double& v : w) v /= total;
  double rows[2][3], blurred[2][3];
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      rows[y][x] = 0;
      // Clamping the index repeats the edge cells, so the weights still sum to 1 at the border.
      // The vertical pass below reads these finished rows, not the cells.
      for (int i = -radius; i <= radius; ++i) rows[y][x] += w[i + radius] * cell[y][std::clamp(x + i, 0, 2)];
    }
  std::vector<double> all;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      blurred[y][x] = 0;
      for (int i = -radius; i <= radius; ++i) blurred[y][x] += w[i + radius] * rows[std::clamp(y + i, 0, 1)][x];
      all.push_back(blurred[y][x]);
    }
  std::sort(all.begin(), all.end());
  const double air = std::max(all[5], 0.05);  // rank min(floor(6 x 0.995), 5) = 5
  EXPECT_NEAR(p.air, air, 1e-6);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_NEAR(p.values[y * 3 + x], std::clamp(blurred[y][x] / air, 0.0, 1.0), 1e-5);
}

TEST(HazeLayer, DrawAndRebuild) {
  // Every value 0.25 draws as 128 and rebuilds as (128 / 255)^2.
  Plane quarter{std::vector<float>(6 * 4, 0.25f), 6, 4, 0.3f};
  // Drawing stores the square root: sqrt(0.25) * 255 = 127.5, rounded to 128. Rebuilding squares
  // it again, so 0.25 comes back as about 0.252.
  Bytes layer = plane_to_layer(quarter, 30, 20);
  ASSERT_EQ(layer.size(), 30u * 20 * 4);
  for (std::size_t i = 0; i < layer.size(); i += 4) {
    ASSERT_EQ(layer[i], 128);
    ASSERT_EQ(layer[i + 1], 128);
    ASSERT_EQ(layer[i + 2], 128);
    ASSERT_EQ(layer[i + 3], 255);
  }
  // The new grid comes from the layer's size, not from the 6 x 4 plane that was drawn: 30 x 20 is
  // under 64 and is kept.
  Plane back = plane_from_layer(layer, 30, 20, 0.3f);
  EXPECT_EQ(back.width, 30u);
  EXPECT_EQ(back.height, 20u);
  EXPECT_EQ(back.air, 0.3f);
  for (float v : back.values) EXPECT_NEAR(v, (128.0f / 255.0f) * (128.0f / 255.0f), 1e-6f);
  EXPECT_NEAR(back.values[0], 0.252, 0.0005);

  // The neutral plane draws black, alpha 255, at any size.
  Bytes black = plane_to_layer(neutral_plane(), 7, 3);
  for (std::size_t i = 0; i < black.size(); i += 4) {
    EXPECT_EQ(black[i], 0);
    EXPECT_EQ(black[i + 3], 255);
  }
  EXPECT_TRUE(plane_to_layer(quarter, 0, 5).empty());

  // A short list rebuilds as the neutral plane with the given air.
  EXPECT_EQ(plane_from_layer(Bytes(10, 200), 3, 3, 0.4f), neutral_plane(0.4f));
  EXPECT_EQ(plane_from_layer(Bytes{}, 0, 3, 0.4f), neutral_plane(0.4f));
}

TEST(HazeLayer, BilinearDrawingAndCellMeans) {
  // A 2 x 1 plane (0, 1) drawn 4 pixels wide: fx = -0.25, 0.25, 0.75, 1.25 limited to 0..1.
  Plane ramp{{0.0f, 1.0f}, 2, 1, 1.0f};
  Bytes layer = plane_to_layer(ramp, 4, 1);
  // Interpolation comes before the square root: 0.25 draws as 128 and 0.75 as 221. Rooting the two
  // end values first would give 64 and 191.
  const int expected[] = {0, static_cast<int>(std::round(std::sqrt(0.25) * 255)),
                          static_cast<int>(std::round(std::sqrt(0.75) * 255)), 255};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(layer[x * 4], expected[x]) << x;

  // Rebuilding averages the squares of the red bytes of each cell (here 200 x 100 -> 64 x 32).
  Bytes big(200 * 100 * 4, 0);
  for (std::size_t i = 0; i < big.size(); i += 4) {
    const std::size_t px = i / 4;
    // The column is px % 200, so the odd columns are 255. Cells are 200 / 64 = 3.125 pixels wide,
    // and cell 0 holds one such column in three. Its mean of 1/3 also shows that no neighbouring
    // cell is blurred in.
    big[i] = (px % 200) % 2 ? 255 : 0;  // alternate columns
    big[i + 1] = 99;                     // not read
  }
  Plane p = plane_from_layer(big, 200, 100, 1.0f);
  EXPECT_EQ(p.width, 64u);
  EXPECT_EQ(p.height, 32u);
  // Cell 0 covers columns 0..2 (3 columns: 0, 1, 2) -> one of three is 255.
  EXPECT_NEAR(p.values[0], 1.0f / 3.0f, 1e-6f);
}

}  // namespace
}  // namespace ostrel
