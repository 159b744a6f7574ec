// Pixel develops on 8-bit RGB: the RAW import preset (exposure, brightness
// and contrast table, linear luma curve, Rec. 709 saturation) and the CPU
// develop of an adjusted render (gamma/brightness/contrast table, saturation,
// highlights and shadows through a guided filter, cubic point curves).
#include <algorithm>
#include <cmath>

#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {

// Float to 8 bits: truncation toward zero, NaN and anything at or below 0
// give 0, anything at or above 255 gives 255.
std::uint8_t to_u8(float v) {
  // Converting an out-of-range float to an integer is undefined in C++, so both ends are settled
  // before the cast. The negated test is what catches NaN.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// Takes the smaller of the stated size and the whole pixels present, so a short buffer is not
// overrun. Widening w first keeps the product from wrapping at 32 bits.
std::size_t pixel_count(std::span<std::uint8_t> pixels, std::uint32_t w, std::uint32_t h) {
  return std::min(std::size_t{w} * h, pixels.size() / 3);
}

}  // namespace

void apply_preset_to_rgb(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                         const RawDevelopPreset& preset) {
  const std::size_t n = pixel_count(pixels, width, height);
  std::uint8_t* p = pixels.data();
  // Exposure counts in stops: +1 doubles each value and -1 halves it. Clipping happens here,
  // before the tone table, so highlights pushed past 255 cannot be recovered by a lower
  // brightness.
  if (preset.exposure != 0.0f) {
    const float k = std::exp2(preset.exposure);
    for (std::size_t i = 0; i < n * 3; ++i) p[i] = to_u8(std::clamp(p[i] / 255.0f * k * 255.0f, 0.0f, 255.0f));
  }
  std::array<std::uint8_t, 256> table{};
  // Brightness becomes a whole step, 10 giving 25, and contrast then scales around 128. With
  // contrast 50 the factor is 1.5, so 200 becomes 72 * 1.5 + 128 = 236. Contrast -100 turns every
  // value into 128.
  const float b = std::trunc(preset.brightness * 2.55f);
  const float factor = (preset.contrast + 100.0f) / 100.0f;
  for (int v = 0; v < 256; ++v) {
    const float c = (static_cast<float>(v) + b - 128.0f) * factor + 128.0f;
    table[static_cast<std::size_t>(v)] = to_u8(std::clamp(c, 0.0f, 255.0f));
  }
  // Curve points lie in 0 to 1 and must ascend in x. Fewer than two points means no curve; outside
  // the end points the nearest y is held.
  const auto& pts = preset.luma_curve;
  const bool has_curve = pts.size() >= 2;
  std::array<std::uint8_t, 256> curve{};
  if (has_curve) {
    for (int v = 0; v < 256; ++v) {
      const float x = static_cast<float>(v) / 255.0f;
      float value;
      if (x <= pts.front().x) {
        value = pts.front().y;
      } else if (x >= pts.back().x) {
        value = pts.back().y;
      } else {
        value = pts.back().y;
        for (std::size_t k = 1; k < pts.size(); ++k) {
          if (x >= pts[k - 1].x && x <= pts[k].x) {
            const float dx = pts[k].x - pts[k - 1].x;
            // With points (0, 0) and (0.5, 0.6), x = 0.25 gives 0.3. The dx test avoids dividing
            // by zero when two points share an x.
            value = dx == 0.0f ? pts[k - 1].y : pts[k - 1].y + (pts[k].y - pts[k - 1].y) * (x - pts[k - 1].x) / dx;
            break;
          }
        }
      }
      curve[static_cast<std::size_t>(v)] = to_u8(std::clamp(value * 255.0f, 0.0f, 255.0f));
    }
  }
  // The curve is looked up with the table's output, so it acts after brightness and contrast. It
  // runs on red, green and blue separately, which can shift colours.
  for (std::size_t i = 0; i < n * 3; ++i) {
    const std::uint8_t t = table[p[i]];
    p[i] = has_curve ? curve[t] : t;
  }
  if (preset.saturation != 0.0f) {
    const float f = (preset.saturation + 100.0f) / 100.0f;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* px = p + i * 3;
      // The luma is taken before the loop overwrites the channels. Saturation -100 gives f = 0 and
      // thus grey; +100 doubles each channel's distance from the luma.
      const float r = px[0] / 255.0f, g = px[1] / 255.0f, bl = px[2] / 255.0f;
      const float l = 0.2126f * r + 0.7152f * g + 0.0722f * bl;
      for (int c = 0; c < 3; ++c) {
        const float ch = px[c] / 255.0f;
        px[c] = to_u8(std::clamp(((ch - l) * f + l) * 255.0f, 0.0f, 255.0f));
      }
    }
  }
}

// True only when all four curves have exactly two points, near (0, 0) and (255, 255). An empty
// curve does not count here, although generate_curve_lut maps it to an identity table.
bool ImageCurves::is_identity() const {
  auto identity = [](const std::vector<CurvePoint>& c) {
    return c.size() == 2 && std::abs(c[0].x) < 0.1f && std::abs(c[0].y) < 0.1f && std::abs(c[1].x - 255.0f) < 0.1f &&
           std::abs(c[1].y - 255.0f) < 0.1f;
  };
  return identity(luma) && identity(red) && identity(green) && identity(blue);
}

// Points use the 0 to 255 scale, unlike the preset's luma curve, and must ascend in x. No points
// gives the identity and a single point a constant table.
std::array<std::uint8_t, 256> generate_curve_lut(std::span<const CurvePoint> pts) {
  std::array<std::uint8_t, 256> lut{};
  const std::size_t n = pts.size();
  const bool identity_shape = n == 2 && std::abs(pts[0].x) < 0.1f && std::abs(pts[0].y) < 0.1f &&
                              std::abs(pts[1].x - 255.0f) < 0.1f && std::abs(pts[1].y - 255.0f) < 0.1f;
  if (n == 0 || identity_shape) {
    for (int v = 0; v < 256; ++v) lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    return lut;
  }
  if (n == 1) {
    lut.fill(to_u8(std::clamp(pts[0].y, 0.0f, 255.0f)));
    return lut;
  }
  for (int v = 0; v < 256; ++v) {
    const float x = (static_cast<float>(v) / 255.0f) * 255.0f;
    // After the search, j is the left end of the segment holding x, or n - 1 when x lies beyond
    // the last point. Both outer sides hold the end point's y.
    std::size_t j = 0;
    while (j < n - 1 && x > pts[j + 1].x) ++j;
    float value;
    if (j == 0 && x < pts[0].x) {
      value = pts[0].y / 255.0f;
    } else if (j == n - 1) {
      value = pts[n - 1].y / 255.0f;
    } else {
      const float dx = pts[j + 1].x - pts[j].x;
      // Points sharing an x would divide by zero, so the left one's y is used.
      if (dx <= 0.0f) {
        value = pts[j].y / 255.0f;
      } else {
        const float d = (pts[j + 1].y - pts[j].y) / dx;
        // Each tangent is the mean of the slopes on both sides of a point, or 0 when they differ
        // in sign or one is flat, which levels the curve at peaks and dips. An end point uses its
        // only slope. For (0, 0), (128, 160), (255, 255) the slopes are 1.25 and about 0.748, so
        // the middle tangent is about 0.999.
        float m0 = d;
        if (j > 0 && pts[j].x - pts[j - 1].x > 0.0f) {
          const float dm = (pts[j].y - pts[j - 1].y) / (pts[j].x - pts[j - 1].x);
          m0 = d * dm > 0.0f ? (d + dm) / 2.0f : 0.0f;
        }
        float m1 = d;
        if (j + 2 < n && pts[j + 2].x - pts[j + 1].x > 0.0f) {
          const float dp = (pts[j + 2].y - pts[j + 1].y) / (pts[j + 2].x - pts[j + 1].x);
          m1 = d * dp > 0.0f ? (d + dp) / 2.0f : 0.0f;
        }
        const float s = (x - pts[j].x) / dx, s2 = s * s, s3 = s2 * s;
        // Cubic Hermite form: s = 0 gives the left y and s = 1 the right one. Tangents are slopes
        // per unit of x, so dx scales them to the segment. The clamp catches overshoot.
        const float hermite = (2 * s3 - 3 * s2 + 1) * pts[j].y + (s3 - 2 * s2 + s) * dx * m0 +
                              (-2 * s3 + 3 * s2) * pts[j + 1].y + (s3 - s2) * dx * m1;
        value = std::clamp(hermite / 255.0f, 0.0f, 1.0f);
      }
    }
    lut[static_cast<std::size_t>(v)] = to_u8(std::clamp(value * 255.0f, 0.0f, 255.0f));
  }
  return lut;
}

// Mean over a square window, done as a horizontal and then a vertical pass. The running sum makes
// the cost independent of the radius. A plane shorter than width * height gives all zeros.
std::vector<float> box_filter(std::span<const float> plane, std::uint32_t width, std::uint32_t height,
                              std::uint32_t radius) {
  const std::size_t w = width, h = height, r = radius;
  std::vector<float> tmp(w * h), out(w * h);
  if (plane.size() < w * h) return out;
  // One pass along lines of `len` samples, `stride` apart.
  auto pass = [r](const float* in, float* o, std::size_t len, std::size_t stride) {
    float sum = 0.0f;
    // Loads the first r samples; the loop then adds the entering one and drops the leaving one.
    // With r = 1, x = 0 sums samples 0 and 1, and x = 2 drops sample 0.
    for (std::size_t k = 0; k < std::min(r, len); ++k) sum += in[k * stride];
    for (std::size_t x = 0; x < len; ++x) {
      if (x + r < len) sum += in[(x + r) * stride];
      if (x >= r + 1) sum -= in[(x - r - 1) * stride];
      const std::size_t lo = x >= r ? x - r : 0;
      const std::size_t hi = std::min(len - 1, x + r);
      // Divides by the samples really inside the line, so edges do not darken: with r = 3 and a
      // long line, x = 0 averages 4 samples and x = 3 averages 7.
      o[x * stride] = sum / static_cast<float>(hi - lo + 1);
    }
  };
  for (std::size_t y = 0; y < h; ++y) pass(plane.data() + y * w, tmp.data() + y * w, w, 1);
  for (std::size_t x = 0; x < w; ++x) pass(tmp.data() + x, out.data() + x, h, w);
  return out;
}

// Works in place, each stage reading the 8-bit result of the one before, so changing their order
// changes the picture.
void cpu_develop(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 const ImageAdjustments& adj) {
  const std::size_t n = pixel_count(pixels, width, height);
  std::uint8_t* p = pixels.data();

  // Stages 1 and 2: tone table and saturation in one pass.
  std::array<std::uint8_t, 256> tone{};
  // The floor of 0.1 prevents division by zero and limits the exponent to 10. Gamma 2 gives
  // exponent 0.5, which lifts 64 to 127.
  const float exponent = 1.0f / std::max(adj.gamma, 0.1f);
  const int b = static_cast<int>(std::trunc(adj.brightness * 2.55f));
  const float factor = (adj.contrast + 100.0f) / 100.0f;
  for (int v = 0; v < 256; ++v) {
    const int a = static_cast<int>(std::trunc(std::pow(static_cast<float>(v) / 255.0f, exponent) * 255.0f));
    const float c = static_cast<float>(a + b - 128) * factor + 128.0f;
    tone[static_cast<std::size_t>(v)] = to_u8(c);
  }
  const bool saturate = std::abs(adj.saturation) > 0.01f;
  const float sat = (adj.saturation + 100.0f) / 100.0f;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* px = p + i * 3;
    // All three channels are read through the table before any is written, because the luma needs
    // the toned values together.
    const std::uint8_t r = tone[px[0]], g = tone[px[1]], bl = tone[px[2]];
    if (saturate) {
      const float l = 0.299f * r + 0.587f * g + 0.114f * bl;
      px[0] = to_u8((r - l) * sat + l);
      px[1] = to_u8((g - l) * sat + l);
      px[2] = to_u8((bl - l) * sat + l);
    } else {
      px[0] = r, px[1] = g, px[2] = bl;
    }
  }

  // Stage 3: highlights and shadows.
  if ((std::abs(adj.highlights) > 0.01f || std::abs(adj.shadows) > 0.01f) && width > 0 && height > 0 && n > 0) {
    // One percent of the shorter side, held between 3 and 15: 250 pixels give 3, 1000 give 10 and
    // 2000 give 15.
    std::uint32_t radius = static_cast<std::uint32_t>(0.01 * std::min(width, height));
    if (radius < 4) radius = 3;
    if (radius > 15) radius = 15;
    const float hl = adj.highlights / 100.0f, sh = adj.shadows / 100.0f;
    const bool hl_on = std::abs(hl) > 0.0001f, sh_on = std::abs(sh) > 0.0001f;
    std::vector<float> guide(n), gain(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* px = p + i * 3;
      const float I = 0.299f * px[0] / 255.0f + 0.587f * px[1] / 255.0f + 0.114f * px[2] / 255.0f;
      float t = I;
      // Highlights act above mid grey and shadows below it; 0.5 itself is unchanged. With hl = 1,
      // I = 0.75 becomes 0.5; with sh = 1, I = 0.25 becomes 0.375. The 0.001 floor keeps the
      // divisor positive.
      if (hl_on && I > 0.5f) t = 1.0f - (1.0f - I) / std::max(1.0f - (2.0f * I - 1.0f) * hl, 0.001f);
      else if (sh_on && I < 0.5f) t = ((1.0f - 2.0f * I) * sh + 1.0f) * I;
      guide[i] = I;
      // The wanted change is stored as a multiplier, 1.5 for 0.25 to 0.375. Near black it stays 1,
      // as the division would blow up.
      gain[i] = I > 0.001f ? std::clamp(t, 0.0f, 1.0f) / I : 1.0f;
    }
    std::vector<float> ii(n), ip(n);
    for (std::size_t i = 0; i < n; ++i) {
      ii[i] = guide[i] * guide[i];
      ip[i] = guide[i] * gain[i];
    }
    auto mean_i = box_filter(guide, width, height, radius);
    auto mean_p = box_filter(gain, width, height, radius);
    auto corr_i = box_filter(ii, width, height, radius);
    auto corr_ip = box_filter(ip, width, height, radius);
    // These names overwrite ii and ip, so corr_i and corr_ip must be computed before this point.
    std::vector<float>& a = ii;   // reused planes
    std::vector<float>& bb = ip;
    for (std::size_t i = 0; i < n; ++i) {
      // Fits gain as a * luma + b in each window. In flat areas the variance is near 0, so a falls
      // towards 0 and b towards the mean gain; 0.01 also keeps the divisor from reaching zero
      // there.
      a[i] = (corr_ip[i] - mean_i[i] * mean_p[i]) / (corr_i[i] - mean_i[i] * mean_i[i] + 0.01f);
      bb[i] = mean_p[i] - a[i] * mean_i[i];
    }
    auto mean_a = box_filter(a, width, height, radius);
    auto mean_b = box_filter(bb, width, height, radius);
    for (std::size_t i = 0; i < n; ++i) {
      const float q = mean_a[i] * guide[i] + mean_b[i];
      // The smoothed gain can at most halve or double a pixel. One gain for all three channels
      // preserves their ratios, apart from clipping and truncation.
      const float g = std::clamp(q, 0.5f, 2.0f);
      std::uint8_t* px = p + i * 3;
      for (int c = 0; c < 3; ++c) px[c] = to_u8(std::clamp(px[c] * g, 0.0f, 255.0f));
    }
  }

  // Stage 4: point curves.
  if (adj.curves && !adj.curves->is_identity()) {
    const auto& cv = *adj.curves;
    const auto tl = generate_curve_lut(cv.luma), tr = generate_curve_lut(cv.red), tg = generate_curve_lut(cv.green),
               tb = generate_curve_lut(cv.blue);
    auto identity_shape = [](const std::vector<CurvePoint>& c) {
      return c.size() == 2 && std::abs(c[0].x) < 0.1f && std::abs(c[0].y) < 0.1f &&
             std::abs(c[1].x - 255.0f) < 0.1f && std::abs(c[1].y - 255.0f) < 0.1f;
    };
    const bool rgb_on = !(identity_shape(cv.red) && identity_shape(cv.green) && identity_shape(cv.blue));
    const bool luma_on = !identity_shape(cv.luma);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* px = p + i * 3;
      // Channel curves come first, so the luma curve below sees their result.
      if (rgb_on) px[0] = tr[px[0]], px[1] = tg[px[1]], px[2] = tb[px[2]];
      if (luma_on) {
        const float y = 0.299f * px[0] + 0.587f * px[1] + 0.114f * px[2];
        const std::uint8_t target = tl[to_u8(std::clamp(y, 0.0f, 255.0f))];
        if (y > 0.001f) {
          // Scaling all channels by target / y moves the luma while roughly keeping the hue; to_u8
          // caps what passes 255. Black has no ratio to scale, so it takes the target as a grey
          // instead.
          const float k = target / y;
          for (int c = 0; c < 3; ++c) px[c] = to_u8(px[c] * k);
        } else {
          px[0] = px[1] = px[2] = target;
        }
      }
    }
  }
}

}  // namespace ostrel::imaging
