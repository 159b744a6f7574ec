#pragma once
// Internal to the GPU area: small rules shared by the full-image and the
// region renders.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "develop/params.h"

namespace ostrel::gpu {

inline std::uint32_t div_ceil(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// A NaN counts as a setting that is on.
inline bool nonzero(float v) { return !(v == 0.0f); }

// Rows of a texture-to-buffer copy are aligned to 256 bytes.
inline std::uint32_t row_pitch(std::uint32_t width) { return (width * 4 + 255) / 256 * 256; }

// Histogram sampling step by pixel count.
inline std::uint32_t histogram_stride(std::uint64_t pixels) {
  if (pixels <= 2000000) return 1;
  if (pixels <= 8000000) return 2;
  if (pixels <= 16000000) return 3;
  return 4;
}

// Blur radius in pixels: max(ceil(base x scale), 1), saturated to u32.
inline std::uint32_t blur_radius(float base, float scale) {
  double r = std::ceil(static_cast<double>(base) * static_cast<double>(scale));
  if (!(r >= 1.0)) return 1;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Which of the three blurs a block needs (global settings and the first
// `slots` mask slots).
struct NeededBlurs {
  bool sharpness = false;
  bool clarity = false;
  bool structure = false;
  bool any() const { return sharpness || clarity || structure; }
};

inline NeededBlurs needed_blurs(const AllAdjustments& a, std::uint32_t slots) {
  const auto& g = a.global;
  NeededBlurs n;
  n.sharpness = nonzero(g.sharpness) || g.luma_noise_reduction > 0;
  n.clarity = nonzero(g.clarity) || nonzero(g.centre) || g.color_noise_reduction > 0;
  n.structure = nonzero(g.structure);
  for (std::uint32_t i = 0; i < slots && i < kMaxMaskSlots; ++i) {
    const auto& m = a.mask_adjustments[i];
    n.sharpness = n.sharpness || nonzero(m.sharpness);
    n.clarity = n.clarity || nonzero(m.clarity);
    n.structure = n.structure || nonzero(m.structure);
  }
  return n;
}

inline bool dehaze_used(const AllAdjustments& a, std::uint32_t slots) {
  if (nonzero(a.global.dehaze)) return true;
  for (std::uint32_t i = 0; i < slots && i < kMaxMaskSlots; ++i)
    if (nonzero(a.mask_adjustments[i].dehaze)) return true;
  return false;
}

// Rust-like debug form of a float ("480.0", "0.25").
std::string debug_float(double v);

// The input of the full-image render as half floats: each byte the half
// float nearest to b / 255 (still sRGB-encoded), on up to 8 threads for
// images of at least 1 MiB.
std::vector<std::uint16_t> convert_srgb_to_linear_f16(std::span<const std::uint8_t> rgba);

void log_f16_samples(std::string_view label, std::span<const std::uint16_t> px, std::uint32_t w, std::uint32_t h);

}  // namespace ostrel::gpu
