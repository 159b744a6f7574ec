/*
 * Reduces each image to a small normalised luminance plane and finds the affine transform that
 * carries reference coordinates to target coordinates. The target plane is built once in align,
 * along with its gradients; several starting transforms, some fixed and some from a coarse grid
 * search, are each refined by iteration and scored over the full plane, and the best score wins. A
 * final step turns the winning transform into scale, shift, rotation and overlap figures and
 * decides whether it is used or replaced by the identity. Transforms run from reference to target
 * throughout, so the target is the plane that gets interpolated. No state outlives a call.
 */
#include "analysis/look_match/registration.h"

#include <algorithm>
#include <cmath>

namespace ostrel::look_match {

namespace {

constexpr int W = static_cast<int>(kPlaneWidth);
constexpr int H = static_cast<int>(kPlaneHeight);

// Radian to degree factor as a 32-bit float.
constexpr float kDegrees = 57.29578f;

// Rust-like float to unsigned conversion: NaN and negatives give 0.
std::size_t to_size(float v) {
  if (!(v > 0.0f)) return 0;
  return static_cast<std::size_t>(v);
}

// Both upper bounds are inclusive because sample_plane clamps its second neighbour. A NaN
// coordinate fails the comparisons and counts as outside.
bool inside_plane(float x, float y) {
  return x >= 0.0f && x <= static_cast<float>(W - 1) && y >= 0.0f && y <= static_cast<float>(H - 1);
}

// Running sums of a correlation of pairs (a, b), in the sums' own precision.
template <class T>
struct Moments {
  T n{}, sa{}, sb{}, saa{}, sbb{}, sab{};
  void add(T a, T b) {
    n += T(1);
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
  }
  // Pearson correlation with each variance term raised to at least `floor`.
  T correlation(T floor) const {
    // Works on sums rather than averages, since the 1/n factors of the covariance and of the two
    // variances cancel. The floor keeps a flat patch from dividing by zero: its score comes out
    // near 0 instead of NaN.
    return (sab - sa * sb / n) / std::sqrt(std::max(saa - sa * sa / n, floor) * std::max(sbb - sb * sb / n, floor));
  }
};

struct Mapped {
  float x, y;
};
Mapped apply(const Transform& p, float x, float y) {
  return {p[0] * x + p[1] * y + p[2], p[3] * x + p[4] * y + p[5]};
}

}  // namespace

namespace {

// Normalised weights of a blur of radius ceil(3 sigma).
std::vector<float> gaussian_weights(float sigma) {
  // A sigma of 2 gives r = 6 and therefore 13 weights. The count is always odd, which lets
  // blur_interleaved recover r as size / 2.
  const std::size_t r = to_size(std::ceil(3.0f * sigma));
  std::vector<float> w(2 * r + 1);
  const float denominator = (sigma * 2.0f) * sigma;
  float sum = 0.0f;
  for (std::size_t k = 0; k < w.size(); ++k) {
    // The offset is computed in signed arithmetic because taps left of the centre are negative.
    const auto i = static_cast<std::int64_t>(k) - static_cast<std::int64_t>(r);
    w[k] = std::exp(static_cast<float>(-(i * i)) / denominator);
    sum += w[k];
  }
  // Cutting the tails leaves a sum other than 1; dividing by it keeps a uniform area at its
  // original level.
  for (auto& v : w) v /= sum;
  return w;
}

// The separable blur of `channels` interleaved planes at once. Each output
// sample accumulates its taps in order, from 0, exactly as a sample-by-sample
// loop would; looping over the taps outside lets whole rows go through at
// once.
void blur_interleaved(const float* in, float* out, std::size_t channels, std::size_t width, std::size_t height,
                      const std::vector<float>& w) {
  const std::size_t r = w.size() / 2, row_len = width * channels;
  std::vector<float> tmp(row_len * height, 0.0f);
  // One row with r copies of its first pixel before it and r of its last pixel after it, so the
  // horizontal taps need no bounds checks.
  std::vector<float> padded((width + 2 * r) * channels);
  for (std::size_t y = 0; y < height; ++y) {
    const float* row = in + y * row_len;
    for (std::size_t i = 0; i < r; ++i) {
      std::copy(row, row + channels, padded.begin() + static_cast<std::ptrdiff_t>(i * channels));
      std::copy(row + row_len - channels, row + row_len,
                padded.begin() + static_cast<std::ptrdiff_t>((r + width + i) * channels));
    }
    std::copy(row, row + row_len, padded.begin() + static_cast<std::ptrdiff_t>(r * channels));
    float* __restrict acc = tmp.data() + y * row_len;
    for (std::size_t k = 0; k < w.size(); ++k) {
      const float wk = w[k];
      // Moving the source by whole pixels keeps the channels apart: output sample x takes tap k
      // from input pixel position x + k - r of the same channel.
      const float* __restrict src = padded.data() + k * channels;
      for (std::size_t x = 0; x < row_len; ++x) acc[x] += src[x] * wk;
    }
  }
  for (std::size_t y = 0; y < height; ++y) {
    float* __restrict acc = out + y * row_len;
    // The row has to be cleared before accumulating, because Rgbf::blur passes a buffer that
    // already holds a copy of the pixels.
    std::fill(acc, acc + row_len, 0.0f);
    for (std::size_t k = 0; k < w.size(); ++k) {
      // The vertical pass clamps the row index instead of padding. With r = 6, output row 0 reads
      // row 0 for taps 0 to 6, then rows 1 to 6.
      const auto sy = std::clamp<std::int64_t>(static_cast<std::int64_t>(y + k) - static_cast<std::int64_t>(r), 0,
                                               static_cast<std::int64_t>(height) - 1);
      const float wk = w[k];
      const float* __restrict src = tmp.data() + static_cast<std::size_t>(sy) * row_len;
      for (std::size_t x = 0; x < row_len; ++x) acc[x] += src[x] * wk;
    }
  }
}

}  // namespace

std::vector<float> gaussian(std::span<const float> values, std::size_t width, std::size_t height, float sigma) {
  const std::size_t n = width * height;
  // Returning early also keeps a sigma of zero away from the division in gaussian_weights.
  if (sigma < 0.3f) return std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<float> out(n);
  if (n > 0) blur_interleaved(values.data(), out.data(), 1, width, height, gaussian_weights(sigma));
  return out;
}

// The same as blurring channel(0), channel(1) and channel(2) with gaussian()
// and joining them with from_channels(), without the copies.
Rgbf Rgbf::blur(float sigma) const {
  Rgbf out;
  out.width = width;
  out.height = height;
  // The copy serves as the result for the early return and otherwise gives the output buffer its
  // size.
  out.pixels = pixels;
  if (sigma < 0.3f || pixels.empty()) return out;
  // The blur views the pixel array as a plain run of floats, which holds only while Rgb has no
  // padding.
  static_assert(sizeof(Rgb) == 3 * sizeof(float));
  blur_interleaved(reinterpret_cast<const float*>(pixels.data()), reinterpret_cast<float*>(out.pixels.data()), 3,
                   width, height, gaussian_weights(sigma));
  return out;
}

Plane align_plane(const Rgbf& image) {
  const std::size_t iw = image.width, ih = image.height;
  std::vector<float> luma(iw * ih);
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const Rgb& p = image.pixels[i];
    luma[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  }
  // Box average to 240 x 160, each direction on its own.
  std::array<std::size_t, kPlaneWidth> x0{}, x1{};
  for (std::size_t i = 0; i < kPlaneWidth; ++i) {
    // Source columns [x0, x1) are averaged into plane column i. For a width of 600, column 1
    // covers 2 to 4. For a width of 120, the max still gives each column one pixel, so
    // neighbouring columns share a source and the divisor below stays above zero for a non-empty
    // image.
    x0[i] = iw * i / kPlaneWidth;
    x1[i] = std::min(std::max(x0[i] + 1, iw * (i + 1) / kPlaneWidth), iw);
  }
  Plane plane(kPlaneSize);
  for (std::size_t j = 0; j < kPlaneHeight; ++j) {
    const std::size_t y0 = ih * j / kPlaneHeight;
    const std::size_t y1 = std::min(std::max(y0 + 1, ih * (j + 1) / kPlaneHeight), ih);
    for (std::size_t i = 0; i < kPlaneWidth; ++i) {
      float sum = 0.0f;
      for (std::size_t y = y0; y < y1; ++y)
        for (std::size_t x = x0[i]; x < x1[i]; ++x) sum += luma[y * iw + x];
      plane[j * kPlaneWidth + i] = sum / static_cast<float>((y1 - y0) * (x1[i] - x0[i]));
    }
  }
  // Smoothing comes before normalising, so the mean and deviation describe the plane that is
  // actually compared. It also widens the range over which the gradients can guide the refinement.
  plane = gaussian(plane, kPlaneWidth, kPlaneHeight, 2.0f);
  float sum = 0.0f;
  for (float v : plane) sum += v;
  const float mean = sum / static_cast<float>(kPlaneSize);
  float sq = 0.0f;
  for (float v : plane) sq += (v - mean) * (v - mean);
  // The floor makes an image of one flat colour come out as a plane of about zero instead of NaN.
  const float deviation = std::max(std::sqrt(sq / static_cast<float>(kPlaneSize)), 1e-6f);
  for (float& v : plane) v = (v - mean) / deviation;
  return plane;
}

// Does no range check: callers must test the position first, or the indices leave the plane. At x
// = 239 both columns are 239 and fx is 0, so the last column can be sampled.
float sample_plane(const Plane& plane, float x, float y) {
  const int xi = static_cast<int>(std::floor(x));
  const int yi = static_cast<int>(std::floor(y));
  const int xj = std::min(xi + 1, W - 1);
  const int yj = std::min(yi + 1, H - 1);
  const float fx = x - static_cast<float>(xi);
  const float fy = y - static_cast<float>(yi);
  const float p00 = plane[static_cast<std::size_t>(yi * W + xi)];
  const float p10 = plane[static_cast<std::size_t>(yi * W + xj)];
  const float p01 = plane[static_cast<std::size_t>(yj * W + xi)];
  const float p11 = plane[static_cast<std::size_t>(yj * W + xj)];
  return (1.0f - fy) * ((1.0f - fx) * p00 + fx * p10) + fy * ((1.0f - fx) * p01 + fx * p11);
}

// The added offset holds the centre (120, 80) in place. With s = 0.8 and no shift it is 24 in x,
// and 0.8 * 120 + 24 = 120.
Transform scaled_about_centre(float s, float tx, float ty) {
  return {s, 0.0f, tx + (1.0f - s) * 240.0f * 0.5f, 0.0f, s, ty + (1.0f - s) * 160.0f * 0.5f};
}

std::vector<Candidate> coarse_search(const Plane& a, const Plane& b) {
  constexpr float kScales[] = {0.8f, 0.9f, 1.0f, 1.1f, 1.25f};
  // The grid takes every third pixel: 54 rows of 80 columns.
  constexpr float kGridPoints = 4320.0f;
  std::vector<Candidate> kept;
  // 5 scales, 17 vertical shifts and 25 horizontal shifts make 2,125 combinations, so the vector
  // does not reallocate.
  kept.reserve(2125);
  for (float s : kScales) {
    for (int ty = -48; ty <= 48; ty += 6) {
      for (int tx = -72; tx <= 72; tx += 6) {
        const Transform t = scaled_about_centre(s, static_cast<float>(tx), static_cast<float>(ty));
        Moments<float> m;
        for (int y = 0; y < H; y += 3) {
          // These candidates have no rotation or shear, so the target row depends on y alone and a
          // row outside the plane is skipped whole.
          const float my = s * static_cast<float>(y) + t[5];
          if (!(my >= 0.0f && my <= static_cast<float>(H - 1))) continue;
          const int by = static_cast<int>(std::round(my));
          for (int x = 0; x < W - 2; x += 3) {
            const float mx = s * static_cast<float>(x) + t[2];
            if (!(mx >= 0.0f && mx <= static_cast<float>(W - 1))) continue;
            m.add(a[static_cast<std::size_t>(y * W + x)],
                  b[static_cast<std::size_t>(by * W + static_cast<int>(std::round(mx)))]);
          }
        }
        // At least 1,728 of the 4,320 grid points must overlap. Without this, a thin strip that
        // happens to agree could outrank a true match.
        if (m.n < 30.0f || m.n / kGridPoints < 0.4f) continue;
        kept.push_back({m.correlation(1e-6f), t});
      }
    }
  }
  // Sorting on keys avoids comparing raw floats, where a NaN score would break the strict ordering
  // the sort requires. Equal scores stay in scan order.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& l, const Candidate& r) {
    return total_order_key(l.score) > total_order_key(r.score);
  });
  return kept;
}

namespace {

// One overlapping pixel: the derivatives of the warped target value by the six transform terms,
// then the reference value and the warped target value.
struct EccRow {
  std::array<double, 6> j;
  double a, b;
};

double dot6(const std::array<double, 6>& l, const Vector6& r) {
  double s = 0.0;
  for (int i = 0; i < 6; ++i) s += l[i] * r[i];
  return s;
}

}  // namespace

// Each round warps the target with the current transform, measures the correlation, then solves a
// 6 x 6 system for a correction added to all six terms. The result is empty when the overlap is
// too small, a system cannot be solved or a term stops being finite.
std::optional<Transform> ecc_refine(const Plane& a, const Plane& b, const Plane& gx, const Plane& gy,
                                    const Transform& start) {
  Transform p = start;
  // Lies outside the range of a correlation, so the first round cannot pass for convergence.
  float rho_prev = -2.0f;
  for (int iteration = 1; iteration <= 120; ++iteration) {
    std::vector<EccRow> rows;
    rows.reserve(236 * 156);
    for (int y = 2; y <= 157; ++y) {
      for (int x = 2; x <= 237; ++x) {
        const auto [X, Y] = apply(p, static_cast<float>(x), static_cast<float>(y));
        // Staying one pixel inside the border gives no weight to the outermost gradients, which
        // are one-sided differences.
        if (!(X >= 1.0f && X <= 238.0f && Y >= 1.0f && Y <= 158.0f)) continue;
        const double sb = sample_plane(b, X, Y);
        const double gX = sample_plane(gx, X, Y);
        const double gY = sample_plane(gy, X, Y);
        const double dx = x, dy = y;
        // Follows from X = p0 x + p1 y + p2 and Y = p3 x + p4 y + p5: the derivative by p0 is x *
        // gX, by p2 it is gX, by p3 it is x * gY. The order must match the layout of Transform.
        rows.push_back({{dx * gX, dy * gX, gX, dx * gY, dy * gY, gY}, a[static_cast<std::size_t>(y * W + x)], sb});
      }
    }
    // 7,680 pixels is a fifth of the plane.
    if (rows.size() < 7680) return std::nullopt;
    double ma = 0.0, mb = 0.0;
    for (const auto& r : rows) {
      ma += r.a;
      mb += r.b;
    }
    ma /= static_cast<double>(rows.size());
    mb /= static_cast<double>(rows.size());
    Matrix6 h{};
    std::array<double, 6> ga{}, gb{};
    double saa = 0.0, sbb = 0.0, sab = 0.0;
    for (auto& r : rows) {
      r.a -= ma;
      r.b -= mb;
      for (int i = 0; i < 6; ++i) {
        // Only the upper half of the symmetric matrix is summed here; the loop after this one
        // mirrors it for solve6.
        for (int k = i; k < 6; ++k) h[i][k] += r.j[i] * r.j[k];
        ga[i] += r.a * r.j[i];
        gb[i] += r.b * r.j[i];
      }
      saa += r.a * r.a;
      sbb += r.b * r.b;
      sab += r.a * r.b;
    }
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < i; ++k) h[i][k] = h[k][i];
    const auto rho = static_cast<float>(sab / std::max(std::sqrt(saa * sbb), 1e-12));
    // Tested before another step is taken, so the transform returned is the one whose correlation
    // was just measured.
    if (std::abs(rho - rho_prev) < 1e-5f) return p;
    const auto u = solve6(h, gb);
    if (!u) return std::nullopt;
    const double lambda_d = sab - dot6(ga, *u);
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(lambda_d > 0.0)) return std::nullopt;
    // Lambda is the gain put on the reference before subtracting the warped target, so a
    // difference in contrast is not taken for a misalignment.
    const double lambda = (sbb - dot6(gb, *u)) / lambda_d;
    Vector6 ge{};
    for (const auto& r : rows) {
      const double e = lambda * r.a - r.b;
      for (int i = 0; i < 6; ++i) ge[i] += e * r.j[i];
    }
    const auto delta = solve6(h, ge);
    if (!delta) return std::nullopt;
    for (int i = 0; i < 6; ++i) {
      p[static_cast<std::size_t>(i)] += static_cast<float>((*delta)[i]);
      if (!std::isfinite(p[static_cast<std::size_t>(i)])) return std::nullopt;
    }
    rho_prev = rho;
  }
  // Reaching 120 rounds is not a failure: the latest transform is returned and align scores it
  // like the others.
  return p;
}

float correlation(const Plane& r, const Plane& t, const Transform& p) {
  Moments<double> m;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const auto [X, Y] = apply(p, static_cast<float>(x), static_cast<float>(y));
      if (!inside_plane(X, Y)) continue;
      m.add(r[static_cast<std::size_t>(y * W + x)], sample_plane(t, X, Y));
    }
  }
  // The lowest possible correlation stands for too little overlap, so such a transform loses to a
  // higher score.
  if (m.n < 50.0) return -1.0f;
  return static_cast<float>(m.correlation(1e-9));
}

Registration describe(const Transform& best, float score, bool found) {
  const auto [a0, a1, a2, a3, a4, a5] = best;
  // The lengths of the mapped unit steps in x and y. Lengths of 1.1 and 0.9 give an echelle of 1.0
  // and a deformation of 0.2.
  const float sx = std::hypot(a0, a3);
  const float sy = std::hypot(a1, a4);
  Coherence c;
  c.correlation = score;
  c.echelle = (sx + sy) * 0.5f;
  c.deformation = std::abs(sx - sy);
  // Where the plane centre lands, so that scaling or rotating about the centre does not count as a
  // shift. A centre moved by (24, 8) gives max(24 / 240, 8 / 160) = 0.1.
  const float xc = a0 * 120.0f + a1 * 80.0f + a2;
  const float yc = a3 * 120.0f + a4 * 80.0f + a5;
  // A term that is not a number is left out (fmax keeps the other one).
  c.decalage = std::fmax(std::abs(xc - 120.0f) / 240.0f, std::abs(yc - 80.0f) / 160.0f);
  c.rotation = std::atan2(a3, a0) * kDegrees;
  // Counts a grid of every fourth pixel, 60 x 40 = 2,400 points.
  int inside = 0;
  for (int y = 0; y < H; y += 4)
    for (int x = 0; x < W; x += 4) {
      const auto [X, Y] = apply(best, static_cast<float>(x), static_cast<float>(y));
      if (inside_plane(X, Y)) ++inside;
    }
  c.commun_reference = static_cast<float>(inside) / 2400.0f;
  // The determinant is the area ratio of the mapping, which turns the shared part of the reference
  // into a share of the target. Scaling by 0.8 about the centre keeps the whole reference inside,
  // so commun_reference is 1 and commun_photo is 0.64.
  c.commun_photo = std::min(std::max(std::abs(a0 * a4 - a1 * a3), 1e-6f) * c.commun_reference, 1.0f);

  const float lo = std::min(c.commun_photo, c.commun_reference);
  const float hi = std::max(c.commun_photo, c.commun_reference);
  // Does not look at found, so coherent can be true for the identity while recalage is false. A
  // NaN in a tested figure makes the result false.
  c.coherent = c.correlation >= 0.9f && c.deformation <= 0.12f && c.echelle >= 0.67f && c.echelle <= 1.5f &&
               c.decalage <= 0.25f && std::abs(c.rotation) <= 20.0f && lo >= 0.35f && hi >= 0.6f;
  Registration out;
  out.best = best;
  out.coherence = c;
  // Looser limits than for coherent: a transform may be good enough to pair pixels with while the
  // framings still differ too much to be called coherent.
  out.recalage = found && c.correlation >= 0.5f && c.echelle >= 0.5f && c.echelle <= 2.0f &&
                 c.deformation <= 0.3f && c.commun_photo >= 0.25f && c.commun_reference >= 0.25f;
  out.used = out.recalage ? best : kIdentity;
  return out;
}

Gradients gradient_planes(const Plane& b) {
  Gradients g{Plane(kPlaneSize), Plane(kPlaneSize)};
  const auto at = [&](int x, int y) { return b[static_cast<std::size_t>(y * W + x)]; };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      g.gx[static_cast<std::size_t>(y * W + x)] = (at(std::min(x + 1, W - 1), y) - at(std::max(x - 1, 0), y)) * 0.5f;
      g.gy[static_cast<std::size_t>(y * W + x)] = (at(x, std::min(y + 1, H - 1)) - at(x, std::max(y - 1, 0))) * 0.5f;
    }
  return g;
}

Registration align(const Rgbf& reference, const Rgbf& target) { return align(align_plane(reference), target); }

Registration align(const Plane& a, const Rgbf& target) {
  const Plane b = align_plane(target);
  const auto [gx, gy] = gradient_planes(b);

  // The fixed starts come first, and a later start must score strictly higher to replace an
  // earlier one, so ties go to the earlier start.
  std::vector<Transform> starts{kIdentity, scaled_about_centre(0.85f, 0.0f, 0.0f),
                                scaled_about_centre(1.15f, 0.0f, 0.0f)};
  {
    // The inner scope frees the candidate list before the refinement runs.
    const auto candidates = coarse_search(a, b);
    for (std::size_t i = 0; i < std::min<std::size_t>(3, candidates.size()); ++i)
      starts.push_back(candidates[i].transform);
  }

  std::optional<Transform> best;
  float best_score = 0.0f;
  for (const auto& start : starts) {
    auto refined = ecc_refine(a, b, gx, gy, start);
    if (!refined) continue;
    const float score = correlation(a, b, *refined);
    if (!best) {
      best = refined;
      best_score = score;
    } else if (score > best_score) {  // a NaN score never wins
      best = refined;
      best_score = score;
    }
  }
  // With no successful run, the identity is still scored so that the report holds real figures;
  // passing false keeps recalage off.
  if (!best) return describe(kIdentity, correlation(a, b, kIdentity), false);
  return describe(*best, best_score, true);
}

}  // namespace ostrel::look_match
