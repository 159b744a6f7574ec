/*
 * Computes the expected colour for one setting at a time, as plain functions without shared state.
 * Most take a colour and a setting and give the colour back unchanged when the setting is neutral.
 * Their strength usually follows the luma through ramp, which fades an effect in or out without a
 * visible edge. The tests chain them in the order of the pass: the operations on linear light go
 * between decode and encode, level and eval_curve after encode. edge_aware_blur works on a whole
 * image, and its result feeds local_contrast.
 */
#pragma once
// The develop pass's operations written out in C++ from their formulas, for
// comparison with what the GPU computes.
#include "gpu_test_support.h"

namespace ostrel::gpu::testing {

inline Vec3 add(Vec3 a, Vec3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 mul(Vec3 a, float k) { return {a[0] * k, a[1] * k, a[2] * k}; }
inline Vec3 splat(float v) { return {v, v, v}; }
inline Vec3 max0(Vec3 c) { return {std::max(c[0], 0.0f), std::max(c[1], 0.0f), std::max(c[2], 0.0f)}; }

inline Vec3 filmic_brightness(Vec3 c, float beta) {
  if (beta == 0) return c;
  float l = luma(c);
  if (std::fabs(l) < 0.00001f) return c;
  float s = std::exp2(0.05f * beta), k = std::exp2(-0.95f * beta * 1.2f);
  // The curve acts on the fractional part of the luma, so each unit interval above 1 is shaped
  // like 0..1. For beta 0.7 and luma 0.5, k is 0.575, shaped 0.635 and n 0.650.
  float a = std::fabs(l), whole = std::floor(a), f = a - whole;
  float shaped = f / (f + (1 - f) * k);
  float n = (l < 0 ? -1.0f : 1.0f) * (whole + shaped) * s;
  // n has the sign of l, so the base of the power is positive. The exponent 0.8 lets colour
  // differences grow less than the luma: 1.30 times the luma gives 1.23 times the difference.
  float cs = std::pow(n / l, 0.8f);
  return add(splat(n), mul(sub(c, splat(l)), cs));
}

inline Vec3 wbsc(Vec3 c, float w, float k, float h, float contrast) {
  // Whites at 0.6 divide by 0.85, a gain of 1.18. The lower limit keeps the divisor positive for
  // large settings.
  if (w != 0) c = mul(c, 1.0f / std::max(1 - 0.25f * w, 0.01f));
  if (k != 0) {
    float l = luma(max0(c)), t = l / 0.15f;
    if (t < 1) {
      float gamma = k < 0 ? 1 + 4 * (-k) : 1 / (1 + 1.5f * k);
      // Changes luma below 0.15 only and returns to the original between 55 and 85 percent of
      // that, so there is no jump at the limit. With k = -0.5 gamma is 3, and luma 0.03 becomes
      // 0.2^3 x 0.15 = 0.0012.
      float nl = mixf(std::pow(std::clamp(t, 0.0001f, 1.0f), gamma) * 0.15f, l, ramp(0.55f, 0.85f, t));
      c = add(splat(nl), sub(c, splat(l)));
    }
  }
  // Measured again, because the shadows must start from the luma that whites and blacks have left.
  float l = luma(max0(c));
  if (h != 0) {
    float t = l / 0.15f;
    if (t < 1) {
      float lifted = l * std::exp2(1.5f * h * (1 - t));
      float nl = mixf(lifted, l, ramp(0.6f, 1.0f, t));
      c = add(splat(nl), sub(c, splat(l)));
    }
  }
  if (contrast != 0) {
    float e = std::exp2(1.25f * contrast);
    for (int i = 0; i < 3; ++i) {
      float s = std::max(c[i], 0.0f);
      float q = std::clamp(std::pow(s, 1 / 2.2f), 0.0f, 1.0f);
      // An S-curve around 0.5 on values encoded with 1/2.2; 0.5 itself stays put. At contrast 0.5
      // e is 1.54, and 0.25 falls to 0.17. Channels above 1.01 are kept as they were, and negative
      // ones become 0.
      float curved = q < 0.5f ? 0.5f * std::pow(2 * q, e) : 1 - 0.5f * std::pow(2 * (1 - q), e);
      c[i] = mixf(std::pow(curved, 2.2f), c[i], ramp(1.0f, 1.01f, s));
    }
  }
  return c;
}

inline Vec3 highlights(Vec3 c, float h) {
  if (h == 0) return c;
  float l = luma(max0(c));
  if (l <= 0.6f) return c;
  float entry = ramp(0.6f, 0.75f, l);
  Vec3 chroma = sub(c, splat(l));
  float nl;
  if (h < 0) {
    float t = (l - 0.6f) / 0.4f, gamma = 1 + 3.5f * (-h);
    // The two branches meet at 1. Above it the excess is compressed instead of cut: for h = -0.8 a
    // luma of 2 becomes 1 + 1 / 5.8 = 1.17.
    nl = l > 1 ? 1 + (l - 1) / (1 + 6 * (-h) * (l - 1)) : 0.6f + std::pow(std::clamp(t, 0.0f, 1.0f), gamma) * 0.4f;
  } else {
    nl = l * std::exp2(1.5f * h);
  }
  float f = mixf(l, nl, entry);
  float d = ramp(0.9f, 1.05f, f);
  // Colour fades as the new luma passes from 0.9 to 1.05, down to 30 percent, so bright areas run
  // towards white.
  return add(splat(f), mul(chroma, 1 - 0.7f * d));
}

inline Vec3 relative_wb(Vec3 c, float temperature, float tint) {
  float t = std::clamp(temperature, -4.0f, 4.0f), n = std::clamp(tint, -1.5f, 1.5f);
  Vec3 tf{1 + 0.2f * t, 1 + 0.05f * t, 1 - 0.2f * t}, nf{1 + 0.25f * n, 1 - 0.25f * n, 1 + 0.25f * n};
  return {c[0] * std::max(tf[0] * nf[0], 0.05f), c[1] * std::max(tf[1] * nf[1], 0.05f),
          c[2] * std::max(tf[2] * nf[2], 0.05f)};
}

inline Vec3 saturation_vibrance(Vec3 c, float a, float v) {
  float l = luma(c);
  // A factor of 0 gives grey, 1 the colour itself, and 1.5 moves it half as far again from grey.
  if (a != 0) c = mix3(splat(l), c, 1 + a);
  if (v == 0) return c;
  float mx = std::max({c[0], c[1], c[2]}), delta = mx - std::min({c[0], c[1], c[2]});
  if (delta < 0.02f) return c;
  float sigma = delta / std::max(mx, 0.001f);
  if (v > 0) {
    float w = 1 - ramp(0.4f, 0.9f, sigma);
    float h = rgb_to_hsv(c)[0], dist = std::fabs(h - 25), d = std::min(dist, 360 - dist);
    // Hues within 10 degrees of 25 get 60 percent of the effect, those beyond 35 degrees all of
    // it. At v = 0.6 and full weight the factor is 2.08 at hue 25 and 2.8 far from it.
    float damping = mixf(1, 0.6f, ramp(35, 10, d));
    return mix3(splat(l), c, 1 + v * w * damping * 3);
  }
  float w = 1 - ramp(0.2f, 0.8f, sigma);
  return mix3(splat(l), c, 1 + v * w);
}

inline Vec3 hsl_panel(Vec3 c, const HslColor* bands) {
  static const float centres[8] = {358, 25, 60, 115, 180, 225, 280, 330};
  static const float widths[8] = {35, 45, 40, 90, 60, 60, 55, 50};
  if (std::fabs(c[0] - c[1]) < 0.001f && std::fabs(c[1] - c[2]) < 0.001f) return c;
  Vec3 hsv = rgb_to_hsv(c);
  float h = hsv[0], s = hsv[1], l0 = luma(c);
  float ws = ramp(0.05f, 0.2f, s), wl = ramp(0, 1, s);
  if (ws < 0.001f && wl < 0.001f) return c;
  float inf[8], total = 0;
  for (int i = 0; i < 8; ++i) {
    // Distance around the colour circle: hue 5 lies 353 from the centre 358 by subtraction, but 7
    // by the shorter way.
    float dist = std::fabs(h - centres[i]), d = std::min(dist, 360 - dist), r = d / (0.5f * widths[i]);
    inf[i] = std::exp(-1.5f * r * r);
    total += inf[i];
  }
  float hue = 0, sat = 0, lum = 0;
  for (int i = 0; i < 8; ++i) {
    // Normalised so the eight shares add up to 1; the same saturation on all bands thus acts at
    // its full value, whatever the hue.
    float n = inf[i] / total;
    hue += bands[i].hue * 2 * n * ws;
    sat += bands[i].saturation * n * ws;
    lum += bands[i].luminance * n * wl;
  }
  if (s * (1 + sat) < 0.0001f) return splat(l0 * (1 + lum));
  Vec3 x = hsv_to_rgb(rem(h + hue + 360, 360), std::clamp(s * (1 + sat), 0.0f, 1.0f), hsv[2]);
  float wanted = l0 * (1 + lum), lx = luma(x);
  if (lx < 0.0001f) return splat(std::max(0.0f, wanted));
  // Changing hue or saturation at a fixed HSV value also changes the luma, so the result is
  // rescaled to the wanted one.
  return mul(x, wanted / lx);
}

inline Vec3 color_grading(Vec3 c, const GlobalAdjustments& g) {
  float b = g.color_grading_blending, k = g.color_grading_balance;
  const ColorGradeSettings* zones[3] = {&g.color_grading_shadows, &g.color_grading_midtones,
                                        &g.color_grading_highlights};
  float l = luma(max0(c));
  float ch = 0.5f - 0.5f * std::max(0.0f, k);
  // Keeps the shadow limit at least 0.01 below the highlight limit: with balance -1 the sum would
  // be 0.6, and 0.49 is used against ch = 0.5.
  float cs = std::min(0.1f + 0.5f * std::max(0.0f, -k), ch - 0.01f);
  float f = std::max(0.001f, 0.2f * b);
  float ms = 1 - ramp(cs - f, cs + f, l), mh = ramp(ch - f, ch + f, l), mm = std::max(0.0f, 1 - ms - mh);
  float weights[3] = {ms, mm, mh}, sigma[3] = {0.3f, 0.6f, 0.8f}, lambda[3] = {0.5f, 0.8f, 1.0f};
  for (int z = 0; z < 3; ++z) {
    if (std::fabs(zones[z]->saturation) > 0.001f) {
      // The double remainder brings any hue into 0..360, -30 to 330 for example. Subtracting 0.5
      // makes the tint raise some channels and lower others.
      Vec3 tint = hsv_to_rgb(rem(rem(zones[z]->hue, 360) + 360, 360), 1, 1);
      c = add(c, mul(sub(tint, splat(0.5f)), zones[z]->saturation * weights[z] * sigma[z]));
    }
    c = add(c, splat(zones[z]->luminance * weights[z] * lambda[z]));
  }
  return c;
}

inline float level(float v, const LevelsChannel& ch) {
  if (ch.enabled < 0.5f) return v;
  float t = std::clamp((v - ch.in_black) / std::max(ch.in_white - ch.in_black, 0.000001f), 0.0f, 1.0f);
  t = std::pow(t, 1 / std::max(ch.in_gamma, 0.001f));
  return std::clamp(ch.out_black + (ch.out_white - ch.out_black) * t, 0.0f, 1.0f);
}

inline float eval_curve(const Point* p, std::uint32_t n, float v) {
  // The points must be sorted by x. Fewer than two leave the value alone, and outside the outer
  // points the curve stays flat.
  if (n < 2) return v;
  float x = 255 * v;
  if (x <= p[0].x) return p[0].y / 255;
  if (x >= p[n - 1].x) return p[n - 1].y / 255;
  std::uint32_t i = 0;
  while (i < n - 2 && x > p[i + 1].x) ++i;
  Point p1 = p[i], p2 = p[i + 1], p0 = i > 0 ? p[i - 1] : p1, p3 = i + 2 < n ? p[i + 2] : p[n - 1];
  float before = (p1.y - p0.y) / std::max(0.001f, p1.x - p0.x);
  float current = (p2.y - p1.y) / std::max(0.001f, p2.x - p1.x);
  float after = (p3.y - p2.y) / std::max(0.001f, p3.x - p2.x);
  // The slope is 0 where the curve turns, so it does not overshoot its points; at the ends the
  // chord is used.
  float t1 = i == 0 ? current : (before * current <= 0 ? 0 : (before + current) / 2);
  float t2 = i + 2 >= n ? current : (current * after <= 0 ? 0 : (current + after) / 2);
  if (current != 0) {
    float a = t1 / current, b = t2 / current, len2 = a * a + b * b;
    // Limits steep slopes so that the segment stays monotone. Between (64, 100) and (192, 170) of
    // the tested red curve the sum is 6.7, and nothing is scaled.
    if (len2 > 9) {
      t1 *= 3 / std::sqrt(len2);
      t2 *= 3 / std::sqrt(len2);
    }
  }
  float dx = p2.x - p1.x, value = p1.y;
  if (dx > 0) {
    float t = (x - p1.x) / dx, tt = t * t, ttt = tt * t;
    value = (2 * ttt - 3 * tt + 1) * p1.y + (ttt - 2 * tt + t) * t1 * dx + (-2 * ttt + 3 * tt) * p2.y +
            (ttt - tt) * t2 * dx;
  }
  return std::clamp(value / 255, 0.0f, 1.0f);
}

inline float grain_hash(float px, float py) {
  float v = std::sin(127.1f * px + 311.7f * py + 269.5f * px + 183.3f * py) * 43758.5453123f;
  return v - std::floor(v);
}

inline float gradient_noise(float px, float py) {
  float ix = std::floor(px), iy = std::floor(py), fx = px - ix, fy = py - iy;
  float ux = fx * fx * (3 - 2 * fx), uy = fy * fy * (3 - 2 * fy);
  auto corner = [&](float ox, float oy) {
    // Each cell corner gets a pseudo-random gradient; the offset of 17 gives its second component
    // a different hash. The noise is 0 at whole coordinates.
    float gx = grain_hash(ix + ox, iy + oy) * 2 - 1, gy = grain_hash(ix + ox + 17, iy + oy + 17) * 2 - 1;
    return gx * (fx - ox) + gy * (fy - oy);
  };
  return mixf(mixf(corner(0, 0), corner(1, 0), ux), mixf(corner(0, 1), corner(1, 1), ux), uy);
}

inline float dither(float fx, float fy) {
  float v = std::sin(std::nearbyint(fx) * 12.9898f + std::nearbyint(fy) * 78.233f) * 43758.5453f;
  return v - std::floor(v) - 0.5f;
}

// The edge-aware blur of one rgba16float texture (values as the GPU holds
// them), horizontal then vertical, each pass rounded to half floats.
inline std::vector<Vec3> edge_aware_blur(const std::vector<Vec3>& in, std::uint32_t w, std::uint32_t h,
                                         std::uint32_t radius) {
  auto pass = [&](const std::vector<Vec3>& src, bool horizontal) {
    std::vector<Vec3> out(src.size());
    int r = static_cast<int>(radius);
    // The radius must be at least 1, or sigma is 0 and the centre weight becomes 0/0. At radius 1
    // a neighbour counts exp(-2) = 0.135 before the edge weight.
    float sigma = radius / 2.0f;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        Vec3 k = src[y * w + x];
        float lk = luma(k), weights = 0;
        Vec3 sum{0, 0, 0};
        for (int o = -r; o <= r; ++o) {
          int sx = horizontal ? std::clamp(static_cast<int>(x) + o, 0, static_cast<int>(w) - 1) : static_cast<int>(x);
          int sy = horizontal ? static_cast<int>(y) : std::clamp(static_cast<int>(y) + o, 0, static_cast<int>(h) - 1);
          Vec3 s = src[sy * w + sx];
          // A neighbour counts in full up to a luma difference of 0.25 and not at all from 0.75,
          // which keeps strong edges sharp.
          float wgt = std::exp(-static_cast<float>(o * o) / (2 * sigma * sigma)) *
                      (1 - ramp(0.25f, 0.75f, std::fabs(lk - luma(s))));
          sum = add(sum, mul(s, wgt));
          weights += wgt;
        }
        Vec3 res = weights > 0.0001f ? mul(sum, 1 / weights) : k;
        for (auto& v : res) v = f16_to_f32(f32_to_f16(v));
        out[y * w + x] = res;
      }
    return out;
  };
  return pass(pass(in, true), false);
}

inline Vec3 local_contrast(Vec3 c, float k, Vec3 blur_encoded) {
  if (k == 0) return c;
  float l = luma(c), m = ramp(0, 0.1f, l) * (1 - ramp(0.6f, 1.0f, l));
  if (m < 0.001f) return c;
  // The pixel's own colour scaled to the luma of the blur, so local contrast changes brightness
  // and not hue. The mask m restricts it to the middle tones.
  Vec3 blurred = mul(c, luma(decode(blur_encoded)) / std::max(l, 0.0001f));
  Vec3 result = k < 0 ? mix3(c, blurred, -k) : add(c, mul(sub(c, blurred), 1.5f * k));
  return mix3(c, result, m);
}

}  // namespace ostrel::gpu::testing
