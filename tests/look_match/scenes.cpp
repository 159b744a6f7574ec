/*
 * Builds repeatable test pictures and the conversions made on them. A scene is a window onto a
 * fixed pattern of patches whose colours come from a hash of the patch position, so two windows
 * over the same area hold equal pixels and no random state is kept. The gain step decodes to
 * linear light, multiplies and encodes back, and the last step turns 0..255 floats into 8-bit
 * pixels.
 */
#include "look_match/scenes.h"

#include <algorithm>
#include <cmath>

namespace ostrel::look_match::testing {

namespace {

std::uint32_t hash(std::int64_t a, std::int64_t b) {
  auto h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(b) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h);
}

}  // namespace

Rgbf scene(std::size_t width, std::size_t height, int left, int top) {
  Rgbf out;
  out.width = width;
  out.height = height;
  out.pixels.resize(width * height);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      const int sx = static_cast<int>(x) + left, sy = static_cast<int>(y) + top;
      // Patches are 47 x 41 pixels. The shift by 10000 keeps the dividend positive for negative
      // offsets down to -10000, since division truncates towards zero and would otherwise merge
      // the patches either side of 0. Column 10 gives 10010 / 47 = 212 and column 11 gives 213, so
      // an edge falls there.
      const std::uint32_t h = hash((sx + 10000) / 47, (sy + 10000) / 41);
      // Patch colour: a mid grey pushed a little towards one hue.
      const float base = 60.0f + static_cast<float>(h % 120);
      const float r = base + static_cast<float>((h >> 8) % 50) - 25.0f;
      const float g = base + static_cast<float>((h >> 14) % 40) - 20.0f;
      const float b = base + static_cast<float>((h >> 20) % 50) - 25.0f;
      const float shade = 8.0f * std::sin(static_cast<float>(sx) * 0.05f) * std::cos(static_cast<float>(sy) * 0.04f);
      out.pixels[y * width + x] = {std::clamp(r + shade, 0.0f, 255.0f), std::clamp(g + shade, 0.0f, 255.0f),
                                   std::clamp(b + shade, 0.0f, 255.0f)};
    }
  return out;
}

float linear_to_srgb(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  const float e = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return e * 255.0f;
}

Rgbf with_linear_gains(const Rgbf& image, std::array<double, 3> gains) {
  Rgbf out = image;
  for (auto& p : out.pixels)
    for (std::size_t c = 0; c < 3; ++c)
      p[c] = std::round(linear_to_srgb(static_cast<float>(srgb_to_linear(p[c]) * gains[c])));
  return out;
}

render::Image to_rgba(const Rgbf& image) {
  render::Image out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.pixels.reserve(image.pixels.size() * 4);
  for (const auto& p : image.pixels) {
    for (float v : p) out.pixels.push_back(static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)));
    out.pixels.push_back(255);
  }
  return out;
}

}  // namespace ostrel::look_match::testing
