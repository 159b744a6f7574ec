/*
 * Resizes an image in two passes, across and then down, with weights computed once per output
 * column and row. taps_for turns the chosen kernel into those weights, and resize_u8 applies them
 * to float copies, rounding to bytes only at the end so that errors do not build up between
 * passes.
 */
#include "preview/resample.h"

#include <algorithm>
#include <cmath>

namespace ostrel::preview {

namespace {

double kernel(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  // Catmull-Rom: the cubic with B = 0, C = 0.5.
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  // This outer lobe is negative, so sharp edges can overshoot 0..255; resize_u8 clamps for that
  // reason.
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

double support(Filter f) { return f == Filter::Triangle ? 1.0 : 2.0; }

// A run of consecutive source indices starting at `first`, one for each weight.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// For each output index, the source indices and normalised weights.
std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out, Filter f) {
  std::vector<Taps> taps(out);
  double ratio = double(in) / double(out);
  // The kernel widens only when reducing: 4000 to 1000 makes the triangle reach 4 source pixels
  // each way, while enlarging keeps its natural width.
  double sratio = std::max(ratio, 1.0);
  double src_support = support(f) * sratio;
  for (std::uint32_t o = 0; o < out; ++o) {
    // Positions are pixel centres, hence the halves. Reducing 4 to 2, output 0 is centred at 1.0
    // and weighs sources 0, 1, 2 by 0.75, 0.75, 0.25 before normalising.
    double centre = (o + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - src_support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + src_support));
    left = std::clamp<std::int64_t>(left, 0, in - 1);
    // Keeps at least one tap, inside the source.
    right = std::clamp<std::int64_t>(right, left + 1, in);
    Taps& t = taps[o];
    t.first = std::size_t(left);
    double sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      double w = kernel(f, (double(i) + 0.5 - centre) / sratio);
      t.weights.push_back(float(w));
      sum += w;
    }
    // Restores a total of 1 where the border cut taps off; otherwise edges would darken.
    if (sum != 0)
      for (float& w : t.weights) w = float(w / sum);
  }
  return taps;
}

}  // namespace

std::uint32_t round_size(double x) {
  // Written as a negation so that NaN gives 1 too.
  if (!(x > 0)) return 1;
  double r = std::round(x);
  if (r > 4294967295.0) return 4294967295u;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(r));
}

std::vector<std::uint8_t> resize_u8(std::span<const std::uint8_t> pixels, unsigned channels, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height,
                                    Filter filter, bool premultiply) {
  const std::size_t c = channels;
  // Zero-filled, and returned that way when a size is zero or the input is too short.
  std::vector<std::uint8_t> out(std::size_t(new_width) * new_height * c);
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0 ||
      pixels.size() < std::size_t(width) * height * c)
    return out;
  premultiply = premultiply && channels == 4;
  // Source as floats (premultiplied when asked).
  std::vector<float> src(std::size_t(width) * height * c);
  for (std::size_t p = 0; p < std::size_t(width) * height; ++p) {
    const std::uint8_t* s = &pixels[p * c];
    float a = premultiply ? s[3] / 255.0f : 1.0f;
    for (std::size_t k = 0; k < c; ++k) src[p * c + k] = (premultiply && k < 3) ? s[k] * a : float(s[k]);
  }
  // Horizontal pass: width -> new_width.
  auto htaps = taps_for(width, new_width, filter);
  std::vector<float> mid(std::size_t(new_width) * height * c);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* row = &src[std::size_t(y) * width * c];
    float* dst = &mid[std::size_t(y) * new_width * c];
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const Taps& t = htaps[x];
      // Four slots, hence the limit of four channels.
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < t.weights.size(); ++i)
        for (std::size_t k = 0; k < c; ++k) acc[k] += row[(t.first + i) * c + k] * t.weights[i];
      for (std::size_t k = 0; k < c; ++k) dst[std::size_t(x) * c + k] = acc[k];
    }
  }
  // Vertical pass: height -> new_height.
  auto vtaps = taps_for(height, new_height, filter);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const Taps& t = vtaps[y];
    for (std::uint32_t x = 0; x < new_width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const float* s = &mid[((t.first + i) * new_width + x) * c];
        for (std::size_t k = 0; k < c; ++k) acc[k] += s[k] * t.weights[i];
      }
      std::uint8_t* d = &out[(std::size_t(y) * new_width + x) * c];
      if (premultiply) {
        float a = std::clamp(acc[3], 0.0f, 255.0f);
        // Undoes the weighting: colour 200 at alpha 128 was filtered as about 100.4 and returns to
        // 200. Zero alpha yields black instead of a division by zero.
        float inv = a > 0 ? 255.0f / a : 0.0f;
        for (std::size_t k = 0; k < 3; ++k) d[k] = std::uint8_t(std::clamp(std::round(acc[k] * inv), 0.0f, 255.0f));
        d[3] = std::uint8_t(std::round(a));
      } else {
        for (std::size_t k = 0; k < c; ++k) d[k] = std::uint8_t(std::clamp(std::round(acc[k]), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

}  // namespace ostrel::preview
