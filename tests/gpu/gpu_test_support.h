/*
 * Carries a test from input bytes to a verdict on the output bytes. Images come from fixed
 * formulas, so a test can work out the input of any pixel again; input_rgb turns its bytes into
 * the values the pass reads, decode leads to linear light, and encode leads back to display
 * values. expect_pixels then scales the reference to 0..255 and compares it with the render. The
 * processor is the one piece of shared state: it is created on first use and kept for the whole
 * process.
 */
#pragma once
// Shared by the GPU tests: one processor over the machine's adapter, small
// synthetic images, the reference colour functions of the develop pass
// written out in C++, and pixel comparisons within the tolerance of half
// floats, 8-bit storage and the ±half-step dither.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "develop/params.h"
#include "gpu/processor.h"

namespace ostrel::gpu::testing {

using Vec3 = std::array<float, 3>;

// The static is initialised once, even with several threads calling. If creation fails the null
// pointer is kept, so every later call throws as well and creation is not tried again.
inline GpuProcessor& processor() {
  static std::unique_ptr<GpuProcessor> p = [] {
    auto made = create_processor();
    return made ? std::make_unique<GpuProcessor>(std::move(*made)) : nullptr;
  }();
  if (!p) throw std::runtime_error("no GPU processor on this machine");
  return *p;
}

// make_unique with empty parentheses value-initialises the block; the tests build on this as the
// neutral setting.
inline std::unique_ptr<AllAdjustments> zero_block() { return std::make_unique<AllAdjustments>(); }

// An RGBA image whose colours vary smoothly over the whole 0..255 range.
inline std::vector<std::uint8_t> gradient_rgba(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
      // The last column reaches exactly 255. The max avoids a division by zero for an image one
      // pixel wide, where red is then 0.
      px[i] = static_cast<std::uint8_t>((x * 255) / std::max<std::uint32_t>(w - 1, 1));
      px[i + 1] = static_cast<std::uint8_t>((y * 255) / std::max<std::uint32_t>(h - 1, 1));
      px[i + 2] = static_cast<std::uint8_t>(((x + y) * 97) % 256);
      // Alpha cycles through 255, 244 and so on down to 189, so that a lost or displaced alpha
      // shows.
      px[i + 3] = static_cast<std::uint8_t>(255 - (x % 7) * 11);
    }
  return px;
}

inline std::vector<std::uint8_t> flat_rgba(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> c) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) std::copy(c.begin(), c.end(), px.begin() + static_cast<long>(i));
  return px;
}

// ---- reference colour functions ------------------------------------------------

inline float decode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
// Clamps before encoding, so whatever an operation leaves below 0 or above 1 is lost here and not
// earlier.
inline float encode(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}
inline Vec3 decode(Vec3 c) { return {decode(c[0]), decode(c[1]), decode(c[2])}; }
inline Vec3 encode(Vec3 c) { return {encode(c[0]), encode(c[1]), encode(c[2])}; }
inline float luma(Vec3 c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }
// A smooth step from 0 at e0 to 1 at e1. The edges may be given in falling order: ramp(35, 10, d)
// is 1 up to d = 10 and 0 from 35. They must differ, as their difference is the divisor.
inline float ramp(float e0, float e1, float x) {
  float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}
inline float mixf(float a, float b, float t) { return a + (b - a) * t; }
inline Vec3 mix3(Vec3 a, Vec3 b, float t) { return {mixf(a[0], b[0], t), mixf(a[1], b[1], t), mixf(a[2], b[2], t)}; }
// The remainder takes the sign of a: rem(-30, 360) is -30. Callers that need an angle from 0 add
// 360 first.
inline float rem(float a, float b) { return a - b * std::trunc(a / b); }

inline Vec3 rgb_to_hsv(Vec3 c) {
  float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]}), d = mx - mn, h = 0;
  if (d > 0) {
    // With red as the maximum the quotient lies in -1..1 and may be negative: (1, 0, 0.5) gives
    // -30, which is lifted to 330 below.
    if (mx == c[0]) h = 60 * rem((c[1] - c[2]) / d, 6);
    else if (mx == c[1]) h = 60 * ((c[2] - c[0]) / d + 2);
    else h = 60 * ((c[0] - c[1]) / d + 4);
  }
  if (h < 0) h += 360;
  // A negative channel makes d larger than mx and the saturation larger than 1; a maximum of 0 or
  // less gives saturation 0 instead of a division.
  return {h, mx > 0 ? d / mx : 0.0f, mx};
}

inline Vec3 hsv_to_rgb(float h, float s, float v) {
  float c = v * s, x = c * (1 - std::fabs(rem(h / 60, 2) - 1)), m = v - c;
  Vec3 r = h < 60 ? Vec3{c, x, 0} : h < 120 ? Vec3{x, c, 0} : h < 180 ? Vec3{0, c, x}
         : h < 240 ? Vec3{0, x, c} : h < 300 ? Vec3{x, 0, c} : Vec3{c, 0, x};
  return {r[0] + m, r[1] + m, r[2] + m};
}

// The value the pass reads for an 8-bit input: the half float nearest b/255.
inline float input_value(std::uint8_t b) { return f16_to_f32(f32_to_f16(b / 255.0f)); }
inline Vec3 input_rgb(const std::vector<std::uint8_t>& rgba, std::size_t pixel) {
  return {input_value(rgba[pixel * 4]), input_value(rgba[pixel * 4 + 1]), input_value(rgba[pixel * 4 + 2])};
}

// Compares the output with a reference giving display values on 0..1 per
// pixel; tolerance in 8-bit steps. Reports the worst pixel.
inline void expect_pixels(const std::vector<std::uint8_t>& out, std::uint32_t w, std::uint32_t h,
                          const std::function<Vec3(std::uint32_t x, std::uint32_t y)>& reference, float tolerance,
                          const std::string& what) {
  // A fatal assertion leaves this function only; the calling test goes on.
  ASSERT_EQ(out.size(), static_cast<std::size_t>(w) * h * 4) << what;
  float worst = 0;
  std::string where;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      Vec3 r = reference(x, y);
      for (int ch = 0; ch < 3; ++ch) {
        float expected = std::clamp(r[ch], 0.0f, 1.0f) * 255.0f;
        float got = out[(static_cast<std::size_t>(y) * w + x) * 4 + ch];
        float diff = std::fabs(got - expected);
        if (!(diff <= worst)) {
          worst = diff;
          where = "(" + std::to_string(x) + "," + std::to_string(y) + ") ch " + std::to_string(ch) + " got " +
                  std::to_string(got) + " expected " + std::to_string(expected);
        }
      }
    }
  EXPECT_LE(worst, tolerance) << what << ": worst at " << where;
}

}  // namespace ostrel::gpu::testing
