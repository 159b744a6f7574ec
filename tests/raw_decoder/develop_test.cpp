// The arithmetic of the development: highlight roll-off and sRGB encoding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "raw-decoder/develop.h"

namespace raw_decoder {
namespace {

// One input level and the byte that encode_srgb must give for it.
struct EncodeCase {
  float value;
  int byte;
};

// Googletest finds this by argument-dependent lookup and uses it to name the values in failure
// messages instead of dumping the bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.value << " -> " << c.byte; }

class EncodeSrgb : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeSrgb, GivesTheTruncatedByte) { EXPECT_EQ(encode_srgb(GetParam().value), GetParam().byte); }

// NaN and everything below zero give 0, and everything from 1.0 up gives the same top byte. For
// 0.18 the curve gives 1.055 * 0.18^(1/2.4) - 0.055 = 0.4614, times 255 = 117.6, truncated to 117.
INSTANTIATE_TEST_SUITE_P(
    Values, EncodeSrgb,
    ::testing::Values(EncodeCase{0.0f, 0}, EncodeCase{-0.5f, 0}, EncodeCase{std::numeric_limits<float>::quiet_NaN(), 0},
                      EncodeCase{-std::numeric_limits<float>::infinity(), 0},
                      // linear branch: 0.0031308 * 12.92 * 255 = 10.31
                      EncodeCase{0.0031308f, 10},
                      // 0.7354 * 255 = 187.5 is truncated, not rounded
                      EncodeCase{0.5f, 187}, EncodeCase{0.18f, 117},
                      // 1.055 - 0.055 in 32-bit floats is 0.99999994: the top byte is 254
                      EncodeCase{1.0f, 254}, EncodeCase{1.5f, 254}, EncodeCase{1000.0f, 254},
                      EncodeCase{std::numeric_limits<float>::infinity(), 254}));

// The steps of 1/10000 run from 0 to 2.0, so half of them lie past white, where the byte has to
// stay level.
TEST(EncodeSrgb, NeverReaches255AndNeverDecreases) {
  int previous = 0;
  for (int i = 0; i <= 20000; ++i) {
    const int b = encode_srgb(static_cast<float>(i) / 10000.0f);
    EXPECT_GE(b, previous);
    EXPECT_LE(b, 254);
    previous = b;
  }
}

TEST(EncodeSrgb, ThresholdSearchGivesTheSameByteAsTheCurve) {
  // Every 1021st float from 0 to past 1, the floats around each step of the
  // curve, and the special values.
  const std::uint32_t top = std::bit_cast<std::uint32_t>(1.25f);
  // The bit patterns of non-negative floats rise in the same order as their values, so counting up
  // the integer walks through the floats, here about a million of them. ASSERT stops at the first
  // mismatch instead of reporting each one.
  for (std::uint32_t bits = 0; bits <= top; bits += 1021) {
    const float v = std::bit_cast<float>(bits);
    ASSERT_EQ(encode_srgb_by_thresholds(v), encode_srgb(v)) << v;
  }
  for (std::uint32_t bits = 0; bits <= std::bit_cast<std::uint32_t>(1.0f); bits += 1021) {
    const float v = std::bit_cast<float>(bits);
    const float next = std::nextafter(v, 2.0f);
    // Different bytes for two adjacent floats mean that a step lies exactly between them; both and
    // their outer neighbours are compared, where a threshold off by one float would show.
    if (encode_srgb(next) != encode_srgb(v)) {
      for (float w : {std::nextafter(v, -1.0f), v, next, std::nextafter(next, 2.0f)})
        ASSERT_EQ(encode_srgb_by_thresholds(w), encode_srgb(w)) << w;
    }
  }
  // NaN compares false with every number, and negative values lie below every threshold, so
  // neither is covered by the walks above.
  for (float v : {-0.0f, -1.0f, 1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::denorm_min()})
    EXPECT_EQ(encode_srgb_by_thresholds(v), encode_srgb(v)) << v;
  // each byte from 0 to 254 is reached
  std::array<bool, 256> seen{};
  // The curve is steepest in the linear part, where one byte spans 1 / (12.92 * 255) = 0.0003.
  // With steps of 0.00001 about 30 samples fall on each such byte, so none is skipped by the
  // sampling.
  for (int i = 0; i <= 100000; ++i) seen[encode_srgb_by_thresholds(static_cast<float>(i) / 100000.0f)] = true;
  for (int b = 0; b <= 254; ++b) EXPECT_TRUE(seen[static_cast<std::size_t>(b)]) << b;
  EXPECT_FALSE(seen[255]);
}

// `out` is what soften_highlights must return and `bytes` what encode_pixel must return for the
// same input. `name` becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct SoftenCase {
  const char* name;
  std::array<float, 3> in;
  std::array<float, 3> out;
  std::array<int, 3> bytes;
};

void PrintTo(const SoftenCase& c, std::ostream* os) { *os << c.name; }

class SoftenHighlights : public ::testing::TestWithParam<SoftenCase> {};

TEST_P(SoftenHighlights, MovesTowardsNeutralKeepingTheBrightestLevel) {
  const auto& c = GetParam();
  const auto s = soften_highlights(c.in[0], c.in[1], c.in[2]);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(s[static_cast<std::size_t>(i)], c.out[static_cast<std::size_t>(i)], 1e-4) << i;
  // encode_pixel gets the original channels, so the bytes show that it applies the roll-off
  // itself: in past_white the 0.7 becomes 0.7265 and encodes to 221, where 0.7 alone would give
  // 217.
  const auto b = encode_pixel(c.in[0], c.in[1], c.in[2]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b[static_cast<std::size_t>(i)], c.bytes[static_cast<std::size_t>(i)]) << i;
}

// In past_white, m is the largest channel, n the smallest, and t = (4 - 1.9) / 3 = 0.7. Each
// channel c becomes n + t * (c - n), so 1.9 gives 0.1 + 0.7 * 1.8 = 1.36. Multiplying by 1.9 /
// 1.36 restores the brightest level and lifts 0.52 to 0.7265 and 0.1 to 0.1397.
INSTANTIATE_TEST_SUITE_P(
    Pixels, SoftenHighlights,
    ::testing::Values(
        // m = 1.9, t = 0.7, n = 0.1: (1.36, 0.52, 0.1) scaled back to m
        SoftenCase{"past_white", {1.9f, 0.7f, 0.1f}, {1.9f, 0.7265f, 0.1397f}, {254, 221, 104}},
        // at exactly 1.0 nothing moves
        SoftenCase{"at_white", {1.0f, 0.5f, 0.2f}, {1.0f, 0.5f, 0.2f}, {254, 187, 123}},
        SoftenCase{"below_white", {0.5f, 0.18f, 0.0031308f}, {0.5f, 0.18f, 0.0031308f}, {187, 117, 10}},
        // from 4.0 on the pixel is neutral
        SoftenCase{"four_times_white", {4.0f, 2.0f, 1.0f}, {4.0f, 4.0f, 4.0f}, {254, 254, 254}},
        SoftenCase{"far_past_white", {9.0f, 0.3f, 0.2f}, {9.0f, 9.0f, 9.0f}, {254, 254, 254}},
        // t = 0 and n = 0 leave nothing to scale: all three become m
        SoftenCase{"single_channel", {5.0f, 0.0f, 0.0f}, {5.0f, 5.0f, 5.0f}, {254, 254, 254}},
        // negative channels count as 0
        SoftenCase{"negative", {-0.2f, 0.5f, 0.5f}, {0.0f, 0.5f, 0.5f}, {0, 187, 187}},
        SoftenCase{"negative_past_white", {2.5f, -1.0f, 0.0f}, {2.5f, 0.0f, 0.0f}, {254, 0, 0}}),
    [](const ::testing::TestParamInfo<SoftenCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace raw_decoder
