/*
 * Turns 8-bit-scale samples into linear light and then L*a*b*, the forms in which two photos'
 * colours are compared. It also holds two numeric helpers that share no state with the colour
 * code: a 6 x 6 solve and integer keys for ordering floats. The conversions chain, since
 * lab_linear() expects what srgb_to_linear() returns.
 */
#include "analysis/look_match/colour.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ostrel::look_match {

Rgbf Rgbf::from_rgba8(std::span<const std::uint8_t> bytes, std::size_t width, std::size_t height) {
  Rgbf out;
  out.width = width;
  out.height = height;
  // The pixel count comes from the bytes, not from width x height, so the caller must pass sizes
  // that agree for at() to index correctly.
  const std::size_t groups = bytes.size() / 4;
  out.pixels.reserve(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    const std::uint8_t* p = bytes.data() + i * 4;
    out.pixels.push_back({static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
  }
  return out;
}

Rgbf Rgbf::from_channels(std::span<const float> red, std::span<const float> green, std::span<const float> blue,
                         std::size_t width, std::size_t height) {
  Rgbf out;
  out.width = width;
  out.height = height;
  const std::size_t n = width * height;
  out.pixels.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.pixels[i] = {red[i], green[i], blue[i]};
  return out;
}

std::vector<float> Rgbf::channel(std::size_t index) const {
  std::vector<float> out(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) out[i] = pixels[i][index];
  return out;
}

float srgb_to_linear(float v) {
  const float c = std::clamp(v / 255.0f, 0.0f, 1.0f);
  if (c <= 0.04045f) return c / 12.92f;
  return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

Rgb lab_linear(Rgb rgb) {
  const float r = std::clamp(rgb[0], 0.0f, 1.0f);
  const float g = std::clamp(rgb[1], 0.0f, 1.0f);
  const float b = std::clamp(rgb[2], 0.0f, 1.0f);
  const float X = 0.4124f * r + 0.3576f * g + 0.1805f * b;
  const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float Z = 0.0193f * r + 0.1192f * g + 0.9505f * b;
  const float x = X / 0.95047f;
  const float y = Y;
  const float z = Z / 1.08883f;
  // The straight segment replaces the cube root near zero. Black gives 116 * 0.13793103 - 16,
  // which is 0.
  auto f = [](float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; };
  const float fx = f(x), fy = f(y), fz = f(z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

std::optional<Vector6> solve6(const Matrix6& m, const Vector6& rhs) {
  std::array<std::array<double, 7>, 6> a{};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) a[r][c] = m[r][c];
    a[r][6] = rhs[r];
  }
  for (int c = 0; c < 6; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 6; ++r)
      if (std::abs(a[r][c]) >= std::abs(a[pivot][c])) pivot = r;  // the later row on equal magnitudes
    // The negated test also rejects a NaN pivot, which a plain "less than" would let through.
    if (!(std::abs(a[pivot][c]) >= 1e-12)) return std::nullopt;
    std::swap(a[pivot], a[c]);
    for (int r = 0; r < 6; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      // Starts at column c because the pivot row is already zero to its left.
      for (int k = c; k < 7; ++k) a[r][k] -= f * a[c][k];
    }
  }
  Vector6 x{};
  for (int i = 0; i < 6; ++i) x[i] = a[i][6] / a[i][i];
  return x;
}

std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  // Negative values get all bits but the sign flipped, so larger magnitudes sort lower. -0 becomes
  // -1, just under the 0 of +0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace ostrel::look_match
