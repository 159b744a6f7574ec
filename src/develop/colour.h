#pragma once
// The sRGB transfer functions of the develop computations.
#include <algorithm>
#include <cmath>

namespace ostrel {

// Linear light to sRGB encoding (after limiting to 0..1).
inline float srgb_encode(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// sRGB encoding to linear light.
inline float srgb_decode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
inline double srgb_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace ostrel
