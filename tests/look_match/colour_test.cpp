// The shared colour and solve routines of look matching.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "analysis/look_match/colour.h"

namespace ostrel::look_match {
namespace {

// Inputs are 8-bit style values on a 0..255 scale, not 0..1. 10 gives c = 0.0392, below the knee,
// while 128 gives c = 0.502 and takes the power branch to about 0.216.
TEST(SrgbToLinear, DecodesTheSrgbCurveAndClamps) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {
      {0.0f, 0.0f},      {-10.0f, 0.0f},         {255.0f, 1.0f},       {300.0f, 1.0f},
      {10.0f, 10.0f / 255.0f / 12.92f},  // below the 0.04045 knee: linear part
      {128.0f, std::pow((128.0f / 255.0f + 0.055f) / 1.055f, 2.4f)},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(srgb_to_linear(c.in), c.out) << c.in;
  // The knee itself (c = 0.04045) stays on the linear part.
  EXPECT_FLOAT_EQ(srgb_to_linear(0.04045f * 255.0f), 0.04045f / 12.92f);
}

TEST(LabLinear, WhiteBlackAndClamping) {
  const Rgb white = lab_linear({1, 1, 1});
  EXPECT_NEAR(white[0], 100.0f, 1e-3f);
  EXPECT_NEAR(white[1], 0.0f, 0.05f);
  EXPECT_NEAR(white[2], 0.0f, 0.05f);
  const Rgb black = lab_linear({0, 0, 0});
  EXPECT_NEAR(black[0], 0.0f, 1e-4f);
  // Inputs outside 0..1 are clamped first.
  EXPECT_EQ(lab_linear({2.0f, 1.5f, 9.0f}), white);
  // Exact equality is possible here because clamping turns the input into the very values that
  // produced black.
  EXPECT_EQ(lab_linear({-1.0f, -0.5f, -3.0f}), black);
  // Pure red: positive a, positive b.
  const Rgb red = lab_linear({1, 0, 0});
  EXPECT_NEAR(red[0], 53.24f, 0.1f);
  EXPECT_GT(red[1], 75.0f);
  EXPECT_GT(red[2], 60.0f);
}

TEST(Solve6, IdentityZeroColumnAndARandomSystem) {
  Matrix6 id{};
  for (int i = 0; i < 6; ++i) id[i][i] = 1.0;
  // With the identity matrix the solution is the right-hand side itself, so the zero, the large
  // value and the negatives must come back bit for bit.
  const Vector6 rhs{1, -2, 3.5, 0, 1e6, -7};
  auto x = solve6(id, rhs);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, rhs);

  Matrix6 zero_column = id;
  // This leaves column 3 entirely zero, so no row swap can bring up a pivot and the result is
  // empty.
  zero_column[3][3] = 0.0;
  EXPECT_FALSE(solve6(zero_column, rhs));
  // A pivot just under 1e-12 counts as singular, one at 1e-12 does not.
  Matrix6 tiny = id;
  // Column 5 is eliminated last, when no row is left to swap in, so this entry is the pivot that
  // meets the threshold.
  tiny[5][5] = 0.9e-12;
  EXPECT_FALSE(solve6(tiny, rhs));
  tiny[5][5] = 1e-12;
  EXPECT_TRUE(solve6(tiny, rhs));

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-10, 10);
  Matrix6 m{};
  Vector6 want{}, b{};
  for (auto& row : m)
    for (auto& v : row) v = u(rng);
  for (auto& v : want) v = u(rng);
  // b is computed as m times want, which makes want the known solution. The comparison below
  // allows 1e-9 for rounding.
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) b[i] += m[i][k] * want[k];
  auto got = solve6(m, b);
  ASSERT_TRUE(got);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR((*got)[i], want[i], 1e-9);
}

TEST(Solve6, NeedsPivotingWhenTheDiagonalStartsAtZero) {
  // A permutation matrix: every diagonal entry is 0.
  Matrix6 p{};
  // Row i states x[(i + 1) % 6] = rhs[i], so the expected solution is {6, 1, 2, 3, 4, 5}. Without
  // row swaps the first pivot would already be 0.
  for (int i = 0; i < 6; ++i) p[i][(i + 1) % 6] = 1.0;
  const Vector6 rhs{1, 2, 3, 4, 5, 6};
  auto x = solve6(p, rhs);
  ASSERT_TRUE(x);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ((*x)[(i + 1) % 6], rhs[i]);
}

TEST(Rgbf, ConversionsKeepPixelOrderAndDropAlpha) {
  // The alpha values differ, and the pixel with alpha 0 still keeps 4, 5, 6: alpha is dropped, not
  // multiplied in.
  const std::uint8_t bytes[] = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12, 13, 14, 99, 98};  // 2 leftover bytes
  Rgbf img = Rgbf::from_rgba8(bytes, 2, 2);
  ASSERT_EQ(img.pixels.size(), 4u);
  // Pixels are stored row by row, so in this 2 x 2 image (1, 0) is the second pixel and (0, 1) the
  // third.
  EXPECT_EQ(img.at(1, 0), (Rgb{4, 5, 6}));
  EXPECT_EQ(img.at(0, 1), (Rgb{7, 8, 9}));
  EXPECT_EQ(img.channel(2), (std::vector<float>{3, 6, 9, 13}));
  const auto r = img.channel(0), g = img.channel(1), b = img.channel(2);
  Rgbf back = Rgbf::from_channels(r, g, b, 2, 2);
  EXPECT_EQ(back.pixels, img.pixels);
}

TEST(TotalOrder, SortsNegativeZeroInfinitiesAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The keys give a strict order where the plain < does not: -0.0f equals 0.0f, and comparisons
  // with NaN are false. NaN sorts to the outer end on the side of its sign.
  const float ordered[] = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, inf, nan};
  for (std::size_t i = 1; i < std::size(ordered); ++i)
    EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
  const double dordered[] = {-std::numeric_limits<double>::infinity(), -2.0, -0.0, 0.0, 3.0,
                             std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t i = 1; i < std::size(dordered); ++i)
    EXPECT_LT(total_order_key(dordered[i - 1]), total_order_key(dordered[i])) << i;
}

}  // namespace
}  // namespace ostrel::look_match
