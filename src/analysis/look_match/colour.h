#pragma once
// The working image of look matching and its small colour and solve
// routines: sRGB decoding, linear RGB to CIE L*a*b* (D65) and a 6 x 6
// Gauss-Jordan solve. Per-pixel work is in 32-bit floats.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::look_match {

using Rgb = std::array<float, 3>;

// A working image: one RGB triple per pixel in the 0..255 scale of 8-bit
// samples (not normalised), rows top to bottom.
struct Rgbf {
  std::vector<Rgb> pixels;
  std::size_t width = 0;
  std::size_t height = 0;

  // RGBA8 bytes in groups of four; alpha is dropped, bytes after the last
  // complete group are ignored.
  static Rgbf from_rgba8(std::span<const std::uint8_t> bytes, std::size_t width, std::size_t height);
  // Pixel i takes the i-th value of each list (each holds at least width x height values).
  static Rgbf from_channels(std::span<const float> red, std::span<const float> green, std::span<const float> blue,
                            std::size_t width, std::size_t height);
  // One channel (0 red, 1 green, 2 blue) of every pixel, in pixel order.
  std::vector<float> channel(std::size_t index) const;
  // A new image of the same size, each channel blurred with gaussian() (registration.h).
  Rgbf blur(float sigma) const;

  const Rgb& at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
};

// An 8-bit sample value (0..255, clamped) decoded to linear light 0..1.
float srgb_to_linear(float v);

// Linear RGB (clamped to 0..1) to L*a*b* relative to the D65 white.
Rgb lab_linear(Rgb rgb);

using Matrix6 = std::array<std::array<double, 6>, 6>;
using Vector6 = std::array<double, 6>;

// Solves m x = rhs by Gauss-Jordan elimination with partial pivoting; none
// when a pivot is below 1e-12 in magnitude (singular).
std::optional<Vector6> solve6(const Matrix6& m, const Vector6& rhs);

// Keys of the IEEE-754 total order (-NaN < -inf < … < -0 < +0 < … < +inf < +NaN):
// comparing the keys as integers compares the values in that order.
std::int32_t total_order_key(float v);
std::int64_t total_order_key(double v);

}  // namespace ostrel::look_match
