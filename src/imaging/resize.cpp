// Separable convolution resize of 8-bit RGB: a horizontal pass into 8-bit
// rows, then a vertical pass. On reduction the kernel's support is stretched
// by the reduction ratio so that every source pixel contributes. Weights are
// 14-bit fixed point; the hot loops are built for AVX2, SSE4.1 and plain
// x86-64, chosen at run time.
#include <algorithm>
#include <cmath>
#include <thread>

#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {

constexpr int kPrecision = 14;

double catmull_rom(double x) {
  x = std::abs(x);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * M_PI;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each output position: the first source index and its fixed-point weights.
struct Coefficients {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<std::int16_t> weights;  // `taps` per output position
  std::size_t taps = 0;
};

Coefficients coefficients(std::uint32_t in_size, std::uint32_t out_size, ResizeFilter filter) {
  const double support_base = filter == ResizeFilter::CatmullRom ? 2.0 : 3.0;
  const auto kernel = filter == ResizeFilter::CatmullRom ? &catmull_rom : &lanczos3;
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = support_base * filter_scale;
  Coefficients c;
  c.taps = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  c.start.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(std::size_t{out_size} * c.taps, 0);
  std::vector<double> w(c.taps);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    std::int64_t lo = static_cast<std::int64_t>(std::floor(center - support + 0.5));
    std::int64_t hi = static_cast<std::int64_t>(std::floor(center + support + 0.5));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in_size);
    if (hi - lo > static_cast<std::int64_t>(c.taps)) hi = lo + static_cast<std::int64_t>(c.taps);
    double total = 0.0;
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0));
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = kernel((static_cast<double>(lo) + static_cast<double>(k) + 0.5 - center) / filter_scale);
      total += w[k];
    }
    c.start[i] = static_cast<std::uint32_t>(lo);
    c.count[i] = static_cast<std::uint32_t>(n);
    if (total == 0.0) total = 1.0;
    // Fixed point weights that sum to exactly 1 << kPrecision.
    int sum = 0;
    std::size_t biggest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const int v = static_cast<int>(std::lround(w[k] / total * (1 << kPrecision)));
      c.weights[i * c.taps + k] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
      sum += c.weights[i * c.taps + k];
      if (std::abs(w[k]) > std::abs(w[biggest])) biggest = k;
    }
    if (n > 0) c.weights[i * c.taps + biggest] = static_cast<std::int16_t>(c.weights[i * c.taps + biggest] + ((1 << kPrecision) - sum));
  }
  return c;
}

inline std::uint8_t clip8(int v) {
  v = (v + (1 << (kPrecision - 1))) >> kPrecision;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

__attribute__((target_clones("avx2", "sse4.1", "default"))) void horizontal_rows(
    const std::uint8_t* src, std::uint32_t src_w, std::uint8_t* dst, std::uint32_t dst_w, std::uint32_t rows,
    const std::uint32_t* start, const std::uint32_t* count, const std::int16_t* weights, std::size_t taps) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* in = src + std::size_t{y} * src_w * 3;
    std::uint8_t* out = dst + std::size_t{y} * dst_w * 3;
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      const std::uint8_t* p = in + std::size_t{start[x]} * 3;
      const std::int16_t* w = weights + std::size_t{x} * taps;
      int r = 0, g = 0, b = 0;
      const std::uint32_t n = count[x];
      for (std::uint32_t k = 0; k < n; ++k) {
        r += p[k * 3] * w[k];
        g += p[k * 3 + 1] * w[k];
        b += p[k * 3 + 2] * w[k];
      }
      out[x * 3] = clip8(r);
      out[x * 3 + 1] = clip8(g);
      out[x * 3 + 2] = clip8(b);
    }
  }
}

__attribute__((target_clones("avx2", "sse4.1", "default"))) void vertical_row(
    const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* out, std::uint32_t first, std::uint32_t n,
    const std::int16_t* w, int* acc) {
  for (std::size_t i = 0; i < row_bytes; ++i) acc[i] = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* row = src + std::size_t{first + k} * row_bytes;
    const int wk = w[k];
    for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += row[i] * wk;
  }
  for (std::size_t i = 0; i < row_bytes; ++i) out[i] = clip8(acc[i]);
}

// Runs body(first, last) over [0, n) on a few threads when the work is big.
template <class Body>
void parallel_rows(std::uint32_t n, std::size_t work, Body body) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = work < (1u << 20) ? 1u : std::min(hw, 4u);
  if (threads <= 1 || n < threads * 4) {
    body(0u, n);
    return;
  }
  std::vector<std::jthread> pool;
  const std::uint32_t step = (n + threads - 1) / threads;
  for (std::uint32_t a = 0; a < n; a += step) pool.emplace_back([&, a] { body(a, std::min(n, a + step)); });
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h, std::uint32_t m) {
  if (w <= m && h <= m) return {w, h};
  auto side = [](double v) -> std::uint32_t {
    double r = std::round(v);
    if (!(r >= 0.0)) r = 0.0;
    if (r > 4294967295.0) r = 4294967295.0;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(r), 1u);
  };
  if (w > h) return {m, side(m / (static_cast<double>(w) / h))};
  return {side((static_cast<double>(w) / h) * m), m};
}

Result<Pixels> fast_resize_raw(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh,
                               std::uint32_t dw, std::uint32_t dh, ResizeFilter filter) {
  if (std::uint64_t{sw} * sh * 3 != pixels.size())
    return fail("Source image error: la taille du tampon ne correspond pas à l'image");
  if (dw == 0 || dh == 0 || sw == 0 || sh == 0) {
    if (std::uint64_t{dw} * dh == 0) return Pixels{};
    return fail("Resize error: image source vide");
  }
  if (sw == dw && sh == dh) return Pixels(pixels.begin(), pixels.end());

  const Coefficients vc = coefficients(sh, dh, filter);
  // Only the source rows the vertical pass reads are resized horizontally.
  const std::uint32_t row_lo = vc.start.front();
  std::uint32_t row_hi = 0;
  for (std::uint32_t i = 0; i < dh; ++i) row_hi = std::max(row_hi, vc.start[i] + vc.count[i]);

  Pixels mid;
  const std::uint8_t* mid_rows;
  if (sw != dw) {
    const Coefficients hc = coefficients(sw, dw, filter);
    mid.resize(std::size_t{dw} * (row_hi - row_lo) * 3);
    parallel_rows(row_hi - row_lo, std::size_t{dw} * (row_hi - row_lo) * hc.taps, [&](std::uint32_t a, std::uint32_t b) {
      horizontal_rows(pixels.data() + std::size_t{row_lo + a} * sw * 3, sw, mid.data() + std::size_t{a} * dw * 3, dw,
                      b - a, hc.start.data(), hc.count.data(), hc.weights.data(), hc.taps);
    });
    mid_rows = mid.data();
  } else {
    mid_rows = pixels.data() + std::size_t{row_lo} * sw * 3;
  }
  if (sh == dh) {
    if (!mid.empty()) return mid;
    return Pixels(pixels.begin(), pixels.end());
  }
  Pixels out(std::size_t{dw} * dh * 3);
  const std::size_t row_bytes = std::size_t{dw} * 3;
  parallel_rows(dh, row_bytes * dh * vc.taps, [&](std::uint32_t a, std::uint32_t b) {
    std::vector<int> acc(row_bytes);
    for (std::uint32_t y = a; y < b; ++y)
      vertical_row(mid_rows, row_bytes, out.data() + y * row_bytes, vc.start[y] - row_lo, vc.count[y],
                   vc.weights.data() + std::size_t{y} * vc.taps, acc.data());
  });
  return out;
}

}  // namespace ostrel::imaging
