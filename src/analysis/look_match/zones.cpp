/*
 * Collects pairs of colours found at the same place in the reference and in the target, with a
 * weight for each. Both images are blurred and their pixels classed by lightness, chroma and hue
 * after a grey-world balance; the target is then warped onto the reference grid. Pixels that are
 * not covered, lie close to an excluded class, sit in textured areas or are too bright are
 * dropped, and one in five of the rest is kept. What depends on the reference alone is computed by
 * reference_zones, so its result can serve several targets.
 */
#include "analysis/look_match/zones.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::look_match {

namespace {

constexpr float kDegrees = 57.29578f;

// Rust-like float to unsigned conversion: NaN and negatives give 0.
std::size_t to_size(float v) {
  if (!(v > 0.0f)) return 0;
  return static_cast<std::size_t>(v);
}

// Expects a non-empty image, since width - 1 and height - 1 would wrap at zero. At the last column
// or row the second neighbour is the first one again.
Rgb bilinear(const Rgbf& image, float u, float v) {
  const std::size_t x0 = to_size(std::floor(u));
  const std::size_t y0 = to_size(std::floor(v));
  const std::size_t x1 = std::min(x0 + 1, image.width - 1);
  const std::size_t y1 = std::min(y0 + 1, image.height - 1);
  const float fx = u - static_cast<float>(x0);
  const float fy = v - static_cast<float>(y0);
  const Rgb& p00 = image.at(x0, y0);
  const Rgb& p10 = image.at(x1, y0);
  const Rgb& p01 = image.at(x0, y1);
  const Rgb& p11 = image.at(x1, y1);
  Rgb out;
  for (int c = 0; c < 3; ++c)
    out[c] = (1.0f - fy) * ((1.0f - fx) * p00[c] + fx * p10[c]) + fy * ((1.0f - fx) * p01[c] + fx * p11[c]);
  return out;
}

// A single channel at 248 or more is enough to refuse a colour.
bool below_248(const Rgb& c) { return c[0] < 248.0f && c[1] < 248.0f && c[2] < 248.0f; }

}  // namespace

// The tests run in order and a later match replaces an earlier one, except that Orange only takes
// pixels still classed Other. So l = 50, c = 25, h = 35 stays Red although it fits Orange too,
// while l = 70, c = 20, h = 60 becomes Orange and then PaleYellow. Reordering the tests changes
// the classes.
Zone zone_of(float l, float c, float h) {
  Zone z = Zone::Other;
  if (l < 20.0f) z = Zone::Dark;
  if (c < 7.0f && l >= 20.0f && l < 95.0f) z = Zone::Neutral;
  if (h < 45.0f && c >= 18.0f && l >= 20.0f && l < 75.0f) z = Zone::Red;
  if (z == Zone::Other && h >= 30.0f && h < 75.0f && c >= 9.0f && c < 40.0f && l >= 40.0f && l < 85.0f)
    z = Zone::Orange;
  if (l > 62.0f && h > 55.0f && h < 110.0f && c >= 4.0f && c < 32.0f) z = Zone::PaleYellow;
  if (l >= 97.0f) z = Zone::NearWhite;
  return z;
}

Rgb grey_world_gains(const Rgbf& image) {
  float s[3] = {0, 0, 0};
  for (const Rgb& p : image.pixels)
    for (int c = 0; c < 3; ++c) s[c] += p[c];
  const float count = static_cast<float>(std::max<std::size_t>(image.pixels.size(), 1));
  const float m[3] = {s[0] / count, s[1] / count, s[2] / count};
  const float grey = (m[0] + m[1] + m[2]) / 3.0f;
  Rgb gains;
  // Channel means of 100, 120 and 140 give gains of 1.2, 1 and about 0.857. A channel that is
  // almost black keeps a gain of 1 rather than a huge one, as do all channels of an empty image.
  for (int c = 0; c < 3; ++c) gains[c] = m[c] > 0.001f ? grey / m[c] : 1.0f;
  return gains;
}

// The gains multiply the values before srgb_to_linear, matching grey_world_gains, which averages
// the same encoded values.
std::vector<Zone> zones(const Rgbf& image, const Rgb& gains) {
  std::vector<Zone> out(image.pixels.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Rgb& p = image.pixels[i];
    const Rgb lab = lab_linear({srgb_to_linear(p[0] * gains[0]), srgb_to_linear(p[1] * gains[1]),
                                srgb_to_linear(p[2] * gains[2])});
    const float chroma = std::hypot(lab[1], lab[2]);
    float hue = std::fmod(std::atan2(lab[2], lab[1]) * kDegrees, 360.0f);
    // atan2 gives -180 to 180 degrees, while zone_of tests positive hues: -30 becomes 330, which
    // is not mistaken for a hue below 45.
    if (hue < 0.0f) hue += 360.0f;
    out[i] = zone_of(lab[0], chroma, hue);
  }
  return out;
}

float texture_threshold(const std::vector<float>& texture) {
  std::vector<float> samples;
  samples.reserve(texture.size() / 6 + 1);
  for (std::size_t i = 0; i < texture.size(); i += 6) samples.push_back(texture[i]);
  const std::size_t m = samples.size();
  // Nothing was sampled, so the threshold is one that any finite texture value passes.
  if (m == 0) return std::numeric_limits<float>::infinity();
  // Picks the value about 60 % of the way up the sorted samples: with 10 samples k is 6, the
  // seventh smallest.
  const std::size_t k = std::min(to_size(std::floor(0.6f * static_cast<float>(m))), m - 1);
  // Puts only the k-th value in its sorted place, which costs less than a full sort. It reorders
  // the sampled copy, not the texture.
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end(),
                   [](float l, float r) { return total_order_key(l) < total_order_key(r); });
  return samples[k];
}

ReferenceZones reference_zones(const Rgbf& ref) {
  ReferenceZones out;
  const std::size_t w = ref.width, h = ref.height, n = w * h;
  // The wide blur grows with the image: sigma is 10 for a width of 1,500.
  const float fw = static_cast<float>(w);
  // 1. Colours of the pairs (wide blur) and of the classes and texture (small blur).
  out.wide = ref.blur(fw / 150.0f);
  const Rgbf rs = ref.blur(2.0f);
  // 2-3. Classes with the image's own grey-world gains.
  out.zones = zones(rs, grey_world_gains(rs));
  // 6. Texture threshold from the gradient of the small blur's luminance.
  std::vector<float> luma(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb& p = rs.pixels[i];
    luma[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  }
  std::vector<float> gradient(n);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // The differences are not halved, which does not matter here because the threshold is taken
      // from the same values. The test on x avoids wrapping below zero at the left edge.
      const float dx = luma[y * w + std::min(x + 1, w - 1)] - luma[y * w + (x > 0 ? x - 1 : 0)];
      const float dy = luma[std::min(y + 1, h - 1) * w + x] - luma[(y > 0 ? y - 1 : 0) * w + x];
      gradient[y * w + x] = std::hypot(dx, dy);
    }
  // Spreads each gradient over its surroundings, so a smooth pixel next to a strong edge also
  // counts as textured.
  out.texture = gaussian(gradient, w, h, fw / 150.0f);
  out.threshold = texture_threshold(out.texture);
  return out;
}

Pairs correspondences(const Rgbf& ref, const Rgbf& tgt, const Transform& t) {
  return correspondences(ref, reference_zones(ref), tgt, t);
}

// The zones must have been made from this same ref: their arrays are indexed with its pixel
// positions.
Pairs correspondences(const Rgbf& ref, const ReferenceZones& rz, const Rgbf& tgt, const Transform& t) {
  const std::size_t w = ref.width, h = ref.height, n = w * h;
  const std::size_t wt = tgt.width, ht = tgt.height;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float fwt = static_cast<float>(wt), fht = static_cast<float>(ht);
  const std::vector<Zone>& ref_zones = rz.zones;

  // 1-3. The target's blurs and classes.
  const Rgbf tb = tgt.blur(fwt / 150.0f);
  // The lambda frees the second blurred copy as soon as the classes are known.
  const std::vector<Zone> tgt_zones = [&] {
    const Rgbf ts = tgt.blur(2.0f);
    return zones(ts, grey_world_gains(ts));
  }();

  // 4. The target warped onto the reference grid.
  std::vector<Rgb> warped(n, Rgb{0, 0, 0});
  // Only covered pixels are ever marked excluded, so the area outside the target does not spread
  // in the dilation.
  std::vector<std::uint8_t> covered(n, 0), excluded(n, 0);
  const float max_u = (fwt - 1.0f) - 7.0f;
  const float max_v = (fht - 1.0f) - 7.0f;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      // The transform works in 240 x 160 plane units, so positions are converted on the way in and
      // out. With a reference 1,200 wide, x = 600 becomes 120; under the identity that is 450 in a
      // target 900 wide.
      const float xp = static_cast<float>(x) * 240.0f / fw;
      const float yp = static_cast<float>(y) * 160.0f / fh;
      const float u = t[0] * xp + t[1] * yp + t[2];
      const float v = t[3] * xp + t[4] * yp + t[5];
      const float up = u * fwt / 240.0f;
      const float vp = v * fht / 160.0f;
      // The negated form also skips NaN positions. The margin of 7 pixels keeps the bilinear
      // neighbours inside the target.
      if (!(up >= 7.0f && up <= max_u && vp >= 7.0f && vp <= max_v)) continue;
      covered[i] = 1;
      warped[i] = bilinear(tb, up, vp);
      // Classes cannot be interpolated, so the nearest target pixel supplies one.
      const std::size_t nx = std::min(to_size(std::round(up)), wt - 1);
      const std::size_t ny = std::min(to_size(std::round(vp)), ht - 1);
      const Zone tz = tgt_zones[ny * wt + nx];
      // Relies on the order of the enumerators: PaleYellow and those declared after it are
      // excluded, in either image.
      if (ref_zones[i] >= Zone::PaleYellow || tz >= Zone::PaleYellow) excluded[i] = 1;
    }
  }

  // 5. Dilation of the excluded mask, separable.
  const std::size_t r = to_size(std::round(fw / 150.0f));
  std::vector<std::uint8_t> dilated = excluded;
  // A horizontal pass followed by a vertical one marks the full square of side 2r + 1 around each
  // excluded pixel. For a width of 1,200, r is 8 and the side is 17.
  if (r > 0) {
    std::vector<std::uint8_t> across(n, 0);
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* row = excluded.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t lo = x >= r ? x - r : 0, hi = std::min(x + r, w - 1);
        across[y * w + x] = std::any_of(row + lo, row + hi + 1, [](std::uint8_t e) { return e != 0; }) ? 1 : 0;
      }
    }
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t lo = y >= r ? y - r : 0, hi = std::min(y + r, h - 1);
      std::uint8_t* out = dilated.data() + y * w;
      // dilated starts as a copy of the mask for the case r = 0, so each row is cleared before the
      // rows are merged into it.
      std::fill(out, out + w, 0);
      for (std::size_t k = lo; k <= hi; ++k) {
        const std::uint8_t* src = across.data() + k * w;
        for (std::size_t x = 0; x < w; ++x) out[x] |= src[x];
      }
    }
  }

  // 7. Every fifth eligible pixel.
  Pairs pairs;
  std::size_t eligible = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The comparison is strict, so a reference of one flat colour, whose texture equals the
    // threshold everywhere, yields no pairs.
    if (!covered[i] || dilated[i] || !(rz.texture[i] < rz.threshold)) continue;
    if (!below_248(warped[i]) || !below_248(rz.wide.pixels[i])) continue;
    // Counts pixels that passed the tests above, not positions: 23 of them give 4 pairs, the first
    // from the fifth.
    if (++eligible % 5 != 0) continue;
    pairs.target.push_back(warped[i]);
    pairs.reference.push_back(rz.wide.pixels[i]);
    // Red and Orange count three times as much, judged by the reference's class alone. The three
    // vectors grow together, so one index refers to the same pair in each.
    pairs.weights.push_back(ref_zones[i] == Zone::Red || ref_zones[i] == Zone::Orange ? 3.0f : 1.0f);
  }
  return pairs;
}

}  // namespace ostrel::look_match
