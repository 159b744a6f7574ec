/*
 * Applies part of the global parameter block to packed 8-bit RGB pixels in place, on the CPU. One
 * pass decodes to linear light and runs exposure, white balance, whites and blacks, then vibrance;
 * the other adds grain and then the vignette to the encoded values. Each pass first asks its own
 * predicate whether a setting is active and otherwise leaves the bytes untouched. Settings are
 * expected in the scaled form that convert.cpp produces.
 */
#include "develop/global_cpu.h"

#include <algorithm>
#include <cmath>

#include "develop/colour.h"

namespace ostrel::global_cpu {

namespace {

constexpr Rgb kLuma{0.2126f, 0.7152f, 0.0722f};

float luma(const Rgb& c) { return c[0] * kLuma[0] + c[1] * kLuma[1] + c[2] * kLuma[2]; }
Rgb positive(Rgb c) {
  for (float& v : c) v = std::max(v, 0.0f);
  return c;
}
// Smooth step from 0 at e0 to 1 at e1. The edges may fall, as with 35 and 10 in vibrance, but must
// differ because their difference is the divisor.
float ramp(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}
float fract(float x) { return x - std::floor(x); }
float mix(float a, float b, float t) { return a + (b - a) * t; }
// mix(vec3(l), c, t)
Rgb from_luma(const Rgb& c, float l, float t) { return {l + (c[0] - l) * t, l + (c[1] - l) * t, l + (c[2] - l) * t}; }

float hue_degrees(const Rgb& c) {
  const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
  const float delta = mx - mn;
  float h = 0;
  // A grey keeps hue 0. With red largest the angle can be negative: (1, 0, 0.5) gives -30,
  // returned as 330.
  if (delta > 0) {
    if (mx == c[0]) {
      const float a = (c[1] - c[2]) / delta;
      h = 60.0f * (a - 6.0f * std::trunc(a / 6.0f));
    } else if (mx == c[1]) {
      h = 60.0f * ((c[2] - c[0]) / delta + 2.0f);
    } else {
      h = 60.0f * ((c[0] - c[1]) / delta + 4.0f);
    }
  }
  return h < 0 ? h + 360.0f : h;
}

// Depends on the coordinates alone, so a repeated render gets the same grain.
float grain_hash(float x, float y) {
  return fract(std::sin(127.1f * x + 311.7f * y + 269.5f * x + 183.3f * y) * 43758.5453123f);
}

float grain_corner(float qx, float qy, float fx, float fy, float ox, float oy) {
  const float gx = grain_hash(qx + ox, qy + oy) * 2.0f - 1.0f;
  const float gy = grain_hash(qx + ox + 17.0f, qy + oy + 17.0f) * 2.0f - 1.0f;
  return gx * (fx - ox) + gy * (fy - oy);
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

// Temperature 4 with tint 0 multiplies red by 1.8, green by 1.2 and blue by 0.2; positive tint
// lowers green and raises the other two.
Rgb relative_white_balance(Rgb c, float temperature, float tint) {
  const float t = std::clamp(temperature, -4.0f, 4.0f);
  const float n = std::clamp(tint, -1.5f, 1.5f);
  const Rgb tf{1.0f + 0.2f * t, 1.0f + 0.05f * t, 1.0f - 0.2f * t};
  const Rgb nf{1.0f + 0.25f * n, 1.0f - 0.25f * n, 1.0f + 0.25f * n};
  for (int i = 0; i < 3; ++i) c[i] *= std::max(tf[i] * nf[i], 0.05f);
  return c;
}

// Whites 1 divides by 0.75, a gain of about 1.33. Blacks act only on luma below 0.15: k = 1 gives
// gamma 0.4, so luma 0.075 rises to about 0.114.
Rgb whites_blacks(Rgb c, float w, float k) {
  if (w != 0.0f) {
    const float d = std::max(1.0f - 0.25f * w, 0.01f);
    for (float& v : c) v /= d;
  }
  if (k != 0.0f) {
    const float l = luma(positive(c));
    const float t = l / 0.15f;
    if (t < 1.0f) {
      const float gamma = k < 0.0f ? 1.0f + 4.0f * (-k) : 1.0f / (1.0f + 1.5f * k);
      // Returns to the old luma between t = 0.55 and 0.85, so no step shows at the 0.15 limit.
      const float nl = mix(std::pow(std::clamp(t, 0.0001f, 1.0f), gamma) * 0.15f, l, ramp(0.55f, 0.85f, t));
      // The same shift for each channel keeps the differences between them.
      for (float& v : c) v = nl + (v - l);
    }
  }
  return c;
}

// Scales the distance from luma, with less effect on already saturated colours. For v = 1 and a
// weak colour the factor is 4, or 2.8 at hue 25, where the skin weight cuts the amount to 0.6. For
// v = -1 a weak colour becomes grey.
Rgb vibrance(Rgb c, float v) {
  if (v == 0.0f) return c;
  const float l = luma(c);
  const float mx = std::max({c[0], c[1], c[2]});
  const float delta = mx - std::min({c[0], c[1], c[2]});
  if (delta < 0.02f) return c;
  const float sigma = delta / std::max(mx, 0.001f);
  if (v > 0.0f) {
    const float w = 1.0f - ramp(0.4f, 0.9f, sigma);
    const float dist = std::fabs(hue_degrees(c) - 25.0f);
    // Measures the shorter way round the hue circle: hue 355 is 30 degrees from 25, not 330.
    const float skin = ramp(35.0f, 10.0f, std::min(dist, 360.0f - dist));
    const float amount = v * w * mix(1.0f, 0.6f, skin) * 3.0f;
    return from_luma(c, l, 1.0f + amount);
  }
  const float w = 1.0f - ramp(0.2f, 0.8f, sigma);
  return from_luma(c, l, 1.0f + v * w);
}

float gradient_noise(float x, float y) {
  const float ix = std::floor(x), iy = std::floor(y);
  const float fx = x - ix, fy = y - iy;
  const float ux = fx * fx * (3.0f - 2.0f * fx), uy = fy * fy * (3.0f - 2.0f * fy);
  const float a = grain_corner(ix, iy, fx, fy, 0, 0);
  const float b = grain_corner(ix, iy, fx, fy, 1, 0);
  const float c = grain_corner(ix, iy, fx, fy, 0, 1);
  const float d = grain_corner(ix, iy, fx, fy, 1, 1);
  return mix(mix(a, b, ux), mix(c, d, ux), uy);
}

// The weight fades grain out towards black and white. The coordinate shifts give each channel its
// own pattern, and roughness mixes in a layer of 0.6 times the frequency.
Rgb grain(Rgb c, float x, float y, float scale, const GlobalAdjustments& g) {
  const float strength = g.grain_amount * 0.5f;
  const float frequency = (1.0f / std::max(g.grain_size, 0.1f)) / scale;
  const float l = std::max(0.0f, luma(c));
  const float weight = ramp(0.0f, 0.15f, l) * (1.0f - ramp(0.6f, 1.0f, l));
  const float bx = x * frequency, by = y * frequency;
  const Rgb fine{gradient_noise(bx, by), gradient_noise(bx + 11.3f, by + 11.3f),
                 gradient_noise(bx + 23.7f, by + 23.7f)};
  const float rx = bx * 0.6f, ry = by * 0.6f;
  const Rgb coarse{gradient_noise(rx + 35.1f, ry + 35.1f), gradient_noise(rx + 43.9f, ry + 43.9f),
                   gradient_noise(rx + 57.5f, ry + 57.5f)};
  for (int i = 0; i < 3; ++i) c[i] += mix(fine[i], coarse[i], g.grain_roughness) * strength * weight;
  return c;
}

Rgb vignette(Rgb c, float x, float y, float width, float height, const GlobalAdjustments& g) {
  const float a = g.vignette_amount;
  const float mid = g.vignette_midpoint;
  const float e = 1.0f - g.vignette_roundness;
  const float w = 0.5f * g.vignette_feather;
  const float aspect = height / width;
  auto shape = [e](float u) {
    const float mag = std::fabs(u);
    // The zero case is needed because pow(0, e) is 1 for e = 0 (roundness 1) and infinite for
    // negative e.
    return mag == 0.0f ? 0.0f : std::copysign(std::pow(mag, e), u);
  };
  const float sx = shape((x / width - 0.5f) * 2.0f), sy = shape((y / height - 0.5f) * 2.0f) * aspect;
  const float d = std::sqrt(sx * sx + sy * sy) * 0.5f;
  // With midpoint 0.5 and feather 0.5 the ramp runs from 0.25 to 0.75, so the middle of the left
  // edge, at d = 0.5, gets half the effect.
  const float k = ramp(mid - w, mid + w, d);
  if (a < 0.0f) {
    for (float& v : c) v *= 1.0f + a * k;
    return c;
  }
  for (float& v : c) v = mix(v, 1.0f, a * k);
  return c;
}

bool linear_stages_set(const GlobalAdjustments& g) {
  return g.exposure != 0.0f || g.temperature != 0.0f || g.tint != 0.0f || g.whites != 0.0f || g.blacks != 0.0f ||
         g.vibrance != 0.0f;
}

bool display_stages_set(const GlobalAdjustments& g) { return g.grain_amount > 0.0f || g.vignette_amount != 0.0f; }

void apply_linear_stages(std::span<std::uint8_t> rgb, const GlobalAdjustments& g) {
  if (!linear_stages_set(g)) return;
  std::array<float, 256> linear;
  // A byte has only 256 values, so decoding them once avoids a pow for each channel of each pixel.
  for (int v = 0; v < 256; ++v) linear[static_cast<std::size_t>(v)] = srgb_decode(static_cast<float>(v) / 255.0f);
  const float gain = std::exp2(g.exposure);
  // One or two bytes left over at the end are not touched.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    Rgb c{linear[rgb[i]] * gain, linear[rgb[i + 1]] * gain, linear[rgb[i + 2]] * gain};
    c = relative_white_balance(c, g.temperature, g.tint);
    c = whites_blacks(c, g.whites, g.blacks);
    c = vibrance(c, g.vibrance);
    for (int k = 0; k < 3; ++k) rgb[i + static_cast<std::size_t>(k)] = to_byte(srgb_encode(c[k]));
  }
}

void apply_display_stages(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                          const GlobalAdjustments& g) {
  if (!display_stages_set(g) || width == 0 || height == 0) return;
  // Widened to size_t first, so the product is not computed in 32 bits.
  if (rgb.size() < std::size_t{width} * height * 3) return;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // Ties grain to a 1080-pixel short side: at 2160 the scale is 2 and the grain twice as coarse in
  // pixels.
  const float scale = std::max(0.1f, std::min(w, h) / 1080.0f);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
      Rgb c{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      if (g.grain_amount > 0.0f) c = grain(c, fx, fy, scale, g);
      if (g.vignette_amount != 0.0f) c = vignette(c, fx, fy, w, h, g);
      for (int k = 0; k < 3; ++k) p[k] = to_byte(c[k]);
    }
  }
}

}  // namespace ostrel::global_cpu
