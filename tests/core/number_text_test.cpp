// The number texts of the develop records (cache key) and of the debug logs.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/number_text.h"

namespace ostrel {
namespace {

// Whole numbers keep ".0", and the exponent form starts at 1e13 upwards and 1e-7 downwards. Digits
// are the fewest that identify the float: 123456789 is stored as 123456792 and written
// 123456790.0. JSON has no NaN or infinity, hence null.
TEST(NumberText, JsonForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {50.0f, "50.0"},
      {0.1f, "0.1"},
      {-20.5f, "-20.5"},
      {12.0f, "12.0"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {123456789.0f, "123456790.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e20f, "1.5e20"},
      {0.00001f, "0.00001"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {-1.5e-7f, "-1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_json_text(c.value), c.text) << c.text;
}

TEST(NumberText, JsonFormReadsBackToTheSameFloat) {
  // Every text reads back to the same f32 (sampled over the whole range).
  std::uint32_t bits = 1;
  for (int i = 0; i < 200000; ++i) {
    // Unsigned arithmetic wraps at 2^32, giving a fixed sequence of bit patterns of both signs and
    // all magnitudes.
    bits = bits * 1664525u + 1013904223u;
    float v;
    std::memcpy(&v, &bits, 4);
    // These are written as null, which does not read back.
    if (!std::isfinite(v)) continue;
    std::string text = f32_json_text(v);
    double back = std::strtod(text.c_str(), nullptr);
    // Compares by value, so -0.0 would equal 0.0; the sign of zero is checked in JsonForms.
    ASSERT_EQ(static_cast<float>(back), v) << text;
  }
}

// The double is the one nearest to the short text, not the widened float: 0.1f widens to
// 0.10000000149..., but 0.1 is wanted. Casting back must still give the same float.
TEST(NumberText, DoubleOfTheShortestText) {
  struct Case {
    float f;
    double d;
  };
  for (Case c : {Case{0.1f, 0.1}, Case{-0.3f, -0.3}, Case{50.0f, 50.0}, Case{1e20f, 1e20}, Case{0.0f, 0.0},
                 Case{3.4028235e38f, 3.4028235e38}}) {
    EXPECT_EQ(f32_json_double(c.f), c.d) << c.f;
    EXPECT_EQ(static_cast<float>(f32_json_double(c.f)), c.f) << c.f;
  }
  // Unlike the text form, NaN and infinity stay what they are.
  EXPECT_TRUE(std::isnan(f32_json_double(std::nanf(""))));
  EXPECT_EQ(f32_json_double(std::numeric_limits<float>::infinity()), std::numeric_limits<double>::infinity());
}

// No exponent and no ".0": 1e20 is written with all its zeros, and non-finite values get a name
// instead of null.
TEST(NumberText, PlainForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0"},      {2.5f, "2.5"},        {-1.0f, "-1"},    {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"}, {0.1f, "0.1"},    {NAN, "NaN"},     {INFINITY, "inf"},
      {-INFINITY, "-inf"},  {0.125f, "0.125"}, {1234.5f, "1234.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_plain_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace ostrel
