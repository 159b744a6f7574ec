// The one resampler of the program: separable convolution of interleaved
// pixels (1 to 4 channels, 8- or 16-bit samples). On reduction the kernel's
// support is stretched by the reduction ratio so that every source pixel
// contributes; weights are 14-bit fixed point summing to exactly one. The
// horizontal pass writes a 16-bit intermediate (8-bit samples keep seven
// extra bits of precision there), streamed through a small ring of rows per
// worker: each worker owns a band of output rows and resizes only the source
// rows that band reads, so no whole-image intermediate is ever held. The hot
// loops are built for AVX2, SSE4.1 and plain x86-64, chosen at run time.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {

constexpr int kPrecision = 14;
constexpr int kExtra8 = 7;  // extra bits of an 8-bit sample in the intermediate

double catmull_rom(double x) {
  x = std::abs(x);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }
double triangle(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}
double gaussian(double x) { return std::exp(-2.0 * x * x); }  // sigma 0.5

struct Kernel {
  double (*fn)(double);
  double support;
};

Kernel kernel_of(ResizeFilter f) {
  switch (f) {
    case ResizeFilter::CatmullRom: return {&catmull_rom, 2.0};
    case ResizeFilter::Lanczos3: return {&lanczos3, 3.0};
    case ResizeFilter::Triangle: return {&triangle, 1.0};
    case ResizeFilter::Gaussian: return {&gaussian, 3.0};
  }
  return {&lanczos3, 3.0};
}

// For each output position: the first source index and its fixed-point weights.
struct Coefficients {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<std::int16_t> weights;  // `taps` per output position
  std::size_t taps = 0;
};

Coefficients coefficients(std::uint32_t in_size, std::uint32_t out_size, ResizeFilter filter) {
  const Kernel k = kernel_of(filter);
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = k.support * filter_scale;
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
    lo = std::clamp<std::int64_t>(lo, 0, in_size - 1);
    hi = std::clamp<std::int64_t>(hi, lo + 1, in_size);
    if (hi - lo > static_cast<std::int64_t>(c.taps)) hi = lo + static_cast<std::int64_t>(c.taps);
    double total = 0.0;
    const std::size_t n = static_cast<std::size_t>(hi - lo);
    for (std::size_t j = 0; j < n; ++j) {
      w[j] = k.fn((static_cast<double>(lo) + static_cast<double>(j) + 0.5 - center) / filter_scale);
      total += w[j];
    }
    if (total == 0.0) {  // the kernel misses every tap: nearest pixel
      std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), lo, hi - 1);
      w[static_cast<std::size_t>(nearest - lo)] = 1.0;
      total = 1.0;
    }
    c.start[i] = static_cast<std::uint32_t>(lo);
    c.count[i] = static_cast<std::uint32_t>(n);
    // Fixed point weights that sum to exactly 1 << kPrecision.
    int sum = 0;
    std::size_t biggest = 0;
    std::int16_t* out = &c.weights[i * c.taps];
    for (std::size_t j = 0; j < n; ++j) {
      const int v = static_cast<int>(std::lround(w[j] / total * (1 << kPrecision)));
      out[j] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
      sum += out[j];
      if (std::abs(w[j]) > std::abs(w[biggest])) biggest = j;
    }
    out[biggest] = static_cast<std::int16_t>(out[biggest] + ((1 << kPrecision) - sum));
  }
  return c;
}

// One source row into the 16-bit intermediate.
template <int C, class T>
__attribute__((target_clones("avx2", "sse4.1", "default"))) void horizontal_row(
    const T* in, std::uint16_t* out, std::uint32_t dst_w, const std::uint32_t* start, const std::uint32_t* count,
    const std::int16_t* weights, std::size_t taps) {
  using Acc = std::conditional_t<sizeof(T) == 1, std::int32_t, std::int64_t>;
  constexpr int shift = sizeof(T) == 1 ? kPrecision - kExtra8 : kPrecision;
  constexpr Acc top = sizeof(T) == 1 ? (255 << kExtra8) : 65535;
  for (std::uint32_t x = 0; x < dst_w; ++x) {
    const T* p = in + std::size_t{start[x]} * C;
    const std::int16_t* w = weights + std::size_t{x} * taps;
    Acc acc[C] = {};
    const std::uint32_t n = count[x];
    for (std::uint32_t k = 0; k < n; ++k)
      for (int c = 0; c < C; ++c) acc[c] += static_cast<Acc>(p[k * C + c]) * w[k];
    for (int c = 0; c < C; ++c) {
      const Acc v = (acc[c] + (Acc{1} << (shift - 1))) >> shift;
      out[x * C + c] = static_cast<std::uint16_t>(v < 0 ? 0 : v > top ? top : v);
    }
  }
}

// One output row from `n` intermediate rows.
template <class T>
__attribute__((target_clones("avx2", "sse4.1", "default"))) void vertical_row(
    const std::uint16_t* const* rows, std::uint32_t n, const std::int16_t* w, std::size_t samples, T* out,
    std::conditional_t<sizeof(T) == 1, std::int32_t, std::int64_t>* acc) {
  using Acc = std::conditional_t<sizeof(T) == 1, std::int32_t, std::int64_t>;
  constexpr int shift = sizeof(T) == 1 ? kPrecision + kExtra8 : kPrecision;
  constexpr Acc top = sizeof(T) == 1 ? 255 : 65535;
  for (std::size_t i = 0; i < samples; ++i) acc[i] = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint16_t* row = rows[k];
    const Acc wk = w[k];
    for (std::size_t i = 0; i < samples; ++i) acc[i] += row[i] * wk;
  }
  for (std::size_t i = 0; i < samples; ++i) {
    const Acc v = (acc[i] + (Acc{1} << (shift - 1))) >> shift;
    out[i] = static_cast<T>(v < 0 ? 0 : v > top ? top : v);
  }
}

// Output rows [y0, y1): the source rows they read pass through a ring of
// intermediate rows, each resized once.
template <int C, class T>
void resample_band(const T* src, std::uint32_t sw, T* dst, std::uint32_t dw, const Coefficients& hc,
                   const Coefficients& vc, std::uint32_t y0, std::uint32_t y1) {
  using Acc = std::conditional_t<sizeof(T) == 1, std::int32_t, std::int64_t>;
  const std::size_t samples = std::size_t{dw} * C;
  const std::size_t ring_rows = vc.taps;
  std::vector<std::uint16_t> ring(samples * ring_rows);
  std::vector<const std::uint16_t*> rows(vc.taps);
  std::vector<Acc> acc(samples);
  std::uint32_t next = vc.start[y0];  // first source row not yet in the ring
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint32_t first = vc.start[y], n = vc.count[y];
    if (next < first) next = first;
    for (; next < first + n; ++next)
      horizontal_row<C, T>(src + std::size_t{next} * sw * C, ring.data() + (next % ring_rows) * samples, dw,
                           hc.start.data(), hc.count.data(), hc.weights.data(), hc.taps);
    for (std::uint32_t k = 0; k < n; ++k) rows[k] = ring.data() + ((first + k) % ring_rows) * samples;
    vertical_row<T>(rows.data(), n, vc.weights.data() + std::size_t{y} * vc.taps, samples,
                    dst + std::size_t{y} * samples, acc.data());
  }
}

template <int C, class T>
void resample_typed(const T* src, std::uint32_t sw, std::uint32_t sh, T* dst, std::uint32_t dw, std::uint32_t dh,
                    ResizeFilter filter) {
  const Coefficients hc = coefficients(sw, dw, filter);
  const Coefficients vc = coefficients(sh, dh, filter);
  // Work in multiply-adds, for the choice of the number of workers.
  const double work = static_cast<double>(dw) * C * (static_cast<double>(sh) * hc.taps + static_cast<double>(dh) * vc.taps);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned threads = work < 4e6 ? 1u : std::min<unsigned>(hw, std::max<std::uint32_t>(1, dh / 8));
  if (threads <= 1) {
    resample_band<C, T>(src, sw, dst, dw, hc, vc, 0, dh);
    return;
  }
  const std::uint32_t step = (dh + threads - 1) / threads;
  std::vector<std::jthread> pool;
  for (std::uint32_t a = step; a < dh; a += step)
    pool.emplace_back([&, a] { resample_band<C, T>(src, sw, dst, dw, hc, vc, a, std::min(dh, a + step)); });
  resample_band<C, T>(src, sw, dst, dw, hc, vc, 0, std::min(dh, step));
}

template <class T>
void resample_dispatch(const T* src, std::uint32_t sw, std::uint32_t sh, T* dst, std::uint32_t dw, std::uint32_t dh,
                       unsigned channels, ResizeFilter filter) {
  switch (channels) {
    case 1: return resample_typed<1, T>(src, sw, sh, dst, dw, dh, filter);
    case 2: return resample_typed<2, T>(src, sw, sh, dst, dw, dh, filter);
    case 3: return resample_typed<3, T>(src, sw, sh, dst, dw, dh, filter);
    default: return resample_typed<4, T>(src, sw, sh, dst, dw, dh, filter);
  }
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

Status resample_into(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh,
                     std::span<std::uint8_t> out, std::uint32_t dw, std::uint32_t dh, PixelLayout layout,
                     ResizeFilter filter) {
  if (layout.channels < 1 || layout.channels > 4 || (layout.bytes_per_sample != 1 && layout.bytes_per_sample != 2))
    return fail("Resize error: disposition de pixels non prise en charge");
  const std::uint64_t px = std::uint64_t{layout.channels} * layout.bytes_per_sample;
  if (std::uint64_t{sw} * sh * px > pixels.size())
    return fail("Source image error: la taille du tampon ne correspond pas à l'image");
  if (std::uint64_t{dw} * dh * px > out.size()) return fail("Resize error: tampon de sortie trop court");
  if (std::uint64_t{dw} * dh == 0) return {};
  if (sw == 0 || sh == 0) return fail("Resize error: image source vide");
  if (sw == dw && sh == dh) {
    std::copy_n(pixels.begin(), static_cast<std::size_t>(std::uint64_t{dw} * dh * px), out.begin());
    return {};
  }
  if (layout.bytes_per_sample == 1) {
    resample_dispatch<std::uint8_t>(pixels.data(), sw, sh, out.data(), dw, dh, layout.channels, filter);
  } else {
    resample_dispatch<std::uint16_t>(reinterpret_cast<const std::uint16_t*>(pixels.data()), sw, sh,
                                     reinterpret_cast<std::uint16_t*>(out.data()), dw, dh, layout.channels, filter);
  }
  return {};
}

Result<Pixels> resample(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                        std::uint32_t dh, PixelLayout layout, ResizeFilter filter) {
  Pixels out(static_cast<std::size_t>(std::uint64_t{dw} * dh * layout.channels * layout.bytes_per_sample));
  OSTREL_CHECK(resample_into(pixels, sw, sh, out, dw, dh, layout, filter));
  return out;
}

Result<Pixels> fast_resize_raw(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh,
                               std::uint32_t dw, std::uint32_t dh, ResizeFilter filter) {
  if (std::uint64_t{sw} * sh * 3 != pixels.size())
    return fail("Source image error: la taille du tampon ne correspond pas à l'image");
  return resample(pixels, sw, sh, dw, dh, PixelLayout{3, 1}, filter);
}

}  // namespace ostrel::imaging
