// The one resampler of the program: separable convolution of interleaved
// pixels (1 to 4 channels, 8- or 16-bit samples). On reduction the kernel's
// support is stretched by the reduction ratio so that every source pixel
// contributes; weights are 14-bit fixed point summing to exactly one. The
// horizontal pass writes a 16-bit intermediate (8-bit samples keep seven
// extra bits of precision there), streamed through a small ring of rows per
// worker: each worker owns a band of output rows and resizes only the source
// rows that band reads, so no whole-image intermediate is ever held. The hot
// loops of 8-bit RGB and RGBA are written for AVX2 and SSE4.1 (pairs of taps
// multiplied and added in one instruction, the same integer sums as the
// plain loops, so every path gives the same bytes); the others are built for
// AVX2, SSE4.1 and plain x86-64. The path is chosen at run time.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "imaging/imaging.h"
#include "imaging/internal.h"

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

// ---- 8-bit kernels with pairs of taps ----
//
// A pair of neighbouring source pixels is spread into 16-bit lanes, channel
// by channel ([c0 of pixel k, c0 of pixel k+1, c1 of k, c1 of k+1, ...]),
// and one multiply-add with the pair's two weights gives each channel's
// share of both taps as a 32-bit sum: the very sums of the plain loops.

constexpr int kShift8H = kPrecision - kExtra8;
constexpr int kTop8H = 255 << kExtra8;
constexpr int kShift8V = kPrecision + kExtra8;

// The weights of each output position by pairs, `pairs` 32-bit words a
// position (low half the first tap's weight, high half the second's), the
// words past a position's own taps zero.
struct PairWeights {
  std::vector<std::int32_t> words;
  std::vector<std::uint32_t> used;  // pairs that hold a tap, per position
  std::size_t pairs = 0;
};

PairWeights pair_weights(const Coefficients& c) {
  PairWeights p;
  const std::size_t out_size = c.start.size();
  p.pairs = (c.taps + 1) / 2;
  p.words.assign(out_size * p.pairs, 0);
  p.used.resize(out_size);
  for (std::size_t x = 0; x < out_size; ++x) {
    const std::int16_t* w = &c.weights[x * c.taps];
    const std::uint32_t n = c.count[x];
    p.used[x] = (n + 1) / 2;
    for (std::uint32_t j = 0; j < p.used[x]; ++j) {
      const auto lo = static_cast<std::uint16_t>(w[2 * j]);
      const auto hi = static_cast<std::uint16_t>(2 * j + 1 < n ? w[2 * j + 1] : 0);
      p.words[x * p.pairs + j] = static_cast<std::int32_t>(std::uint32_t{lo} | std::uint32_t{hi} << 16);
    }
  }
  return p;
}

// Byte shuffles that spread two pixels (the first 6 or 8 bytes of a load)
// into the lanes of a multiply-add; -1 clears a byte.
template <int C>
constexpr std::int8_t kSpread[16] = {};
template <>
constexpr std::int8_t kSpread<3>[16] = {0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1};
template <>
constexpr std::int8_t kSpread<4>[16] = {0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1};

// Whether the last pair load of a position (8 bytes from the pair's first
// pixel) stays inside the source row; positions past it take the plain loop.
inline bool pair_loads_fit(std::uint32_t start, std::uint32_t pairs, int channels, std::uint32_t row_pixels) {
  if (pairs == 0) return true;
  return (std::size_t{start} + 2 * std::size_t{pairs - 1}) * channels + 8 <= std::size_t{row_pixels} * channels;
}

// One output pixel the plain way (the positions at a row's end).
template <int C>
inline void horizontal_pixel8(const std::uint8_t* in, std::uint16_t* out, std::uint32_t x, const Coefficients& hc) {
  const std::uint8_t* p = in + std::size_t{hc.start[x]} * C;
  const std::int16_t* w = hc.weights.data() + std::size_t{x} * hc.taps;
  std::int32_t acc[C] = {};
  for (std::uint32_t k = 0; k < hc.count[x]; ++k)
    for (int c = 0; c < C; ++c) acc[c] += static_cast<std::int32_t>(p[k * C + c]) * w[k];
  for (int c = 0; c < C; ++c) {
    const std::int32_t v = (acc[c] + (1 << (kShift8H - 1))) >> kShift8H;
    out[std::size_t{x} * C + c] = static_cast<std::uint16_t>(v < 0 ? 0 : v > kTop8H ? kTop8H : v);
  }
}

// Rounds, shifts and clamps four 32-bit sums into four 16-bit samples.
__attribute__((target("sse4.1"))) inline __m128i finish_h8(__m128i acc) {
  acc = _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (kShift8H - 1))), kShift8H);
  acc = _mm_min_epi32(_mm_max_epi32(acc, _mm_setzero_si128()), _mm_set1_epi32(kTop8H));
  return _mm_packus_epi32(acc, acc);
}

// Writes the C samples of one pixel (the low lanes of `v`). With `room`,
// four may be written: the fourth belongs to the next pixel, written after.
template <int C>
__attribute__((target("sse4.1"))) inline void store_pixel16(std::uint16_t* out, __m128i v, bool room) {
  if (C == 4 || room) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
  } else {
    const auto bits = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
    std::memcpy(out, &bits, C * sizeof(std::uint16_t));
  }
}

template <int C>
__attribute__((target("sse4.1"))) void horizontal_row8_sse41(const std::uint8_t* in, std::uint16_t* out,
                                                              std::uint32_t sw, std::uint32_t dw,
                                                              const Coefficients& hc, const PairWeights& pw) {
  const __m128i spread = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSpread<C>));
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::uint32_t used = pw.used[x];
    if (!pair_loads_fit(hc.start[x], used, C, sw)) {
      horizontal_pixel8<C>(in, out, x, hc);
      continue;
    }
    const std::uint8_t* p = in + std::size_t{hc.start[x]} * C;
    const std::int32_t* w = pw.words.data() + std::size_t{x} * pw.pairs;
    __m128i acc = _mm_setzero_si128();
    for (std::uint32_t j = 0; j < used; ++j) {
      const __m128i px = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * j * C)), spread);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(w[j])));
    }
    store_pixel16<C>(out + std::size_t{x} * C, finish_h8(acc), x + 1 < dw);
  }
}

// Two output pixels at once, one in each half of the register.
template <int C>
__attribute__((target("avx2"))) void horizontal_row8_avx2(const std::uint8_t* in, std::uint16_t* out,
                                                           std::uint32_t sw, std::uint32_t dw, const Coefficients& hc,
                                                           const PairWeights& pw) {
  const __m256i spread = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSpread<C>)));
  std::uint32_t x = 0;
  for (; x + 1 < dw; x += 2) {
    // The longer of the two sets the count: past a position's own pairs
    // its words are zero.
    const std::uint32_t used = std::max(pw.used[x], pw.used[x + 1]);
    if (!pair_loads_fit(hc.start[x], used, C, sw) || !pair_loads_fit(hc.start[x + 1], used, C, sw)) {
      horizontal_pixel8<C>(in, out, x, hc);
      horizontal_pixel8<C>(in, out, x + 1, hc);
      continue;
    }
    const std::uint8_t* p0 = in + std::size_t{hc.start[x]} * C;
    const std::uint8_t* p1 = in + std::size_t{hc.start[x + 1]} * C;
    const std::int32_t* w0 = pw.words.data() + std::size_t{x} * pw.pairs;
    const std::int32_t* w1 = w0 + pw.pairs;
    __m256i acc = _mm256_setzero_si256();
    for (std::uint32_t j = 0; j < used; ++j) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + 2 * j * C));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + 2 * j * C));
      const __m256i px = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), spread);
      const __m256i w =
          _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0[j])), _mm_set1_epi32(w1[j]), 1);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, w));
    }
    store_pixel16<C>(out + std::size_t{x} * C, finish_h8(_mm256_castsi256_si128(acc)), true);
    store_pixel16<C>(out + std::size_t{x + 1} * C, finish_h8(_mm256_extracti128_si256(acc, 1)), x + 2 < dw);
  }
  for (; x < dw; ++x) horizontal_pixel8<C>(in, out, x, hc);
}

// The word of taps k and k + 1 (a zero weight when k is the last).
inline std::int32_t tap_pair(const std::int16_t* w, std::uint32_t k, std::uint32_t n) {
  const auto lo = static_cast<std::uint16_t>(w[k]);
  const auto hi = static_cast<std::uint16_t>(k + 1 < n ? w[k + 1] : 0);
  return static_cast<std::int32_t>(std::uint32_t{lo} | std::uint32_t{hi} << 16);
}

inline void vertical_tail8(const std::uint16_t* const* rows, std::uint32_t n, const std::int16_t* w, std::size_t i,
                           std::size_t samples, std::uint8_t* out) {
  for (; i < samples; ++i) {
    std::int32_t acc = 0;
    for (std::uint32_t k = 0; k < n; ++k) acc += rows[k][i] * std::int32_t{w[k]};
    const std::int32_t v = (acc + (1 << (kShift8V - 1))) >> kShift8V;
    out[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

// One 8-bit output row from `n` intermediate rows. Their samples (at most
// 255 << 7) fit signed 16-bit lanes, so two rows go interleaved into one
// multiply-add; the sums stay in registers across every tap.
__attribute__((target("avx2"))) void vertical_row8_avx2(const std::uint16_t* const* rows, std::uint32_t n,
                                                         const std::int16_t* w, std::size_t samples,
                                                         std::uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kShift8V - 1));
  std::size_t i = 0;
  for (; i + 16 <= samples; i += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      const __m256i b = k + 1 < n ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + i))
                                  : _mm256_setzero_si256();
      const __m256i wk = _mm256_set1_epi32(tap_pair(w, k, n));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wk));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wk));
    }
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kShift8V);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kShift8V);
    // The packs undo the interleaving lane by lane and saturate to 0..255.
    const __m256i words = _mm256_packs_epi32(lo, hi);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
  }
  vertical_tail8(rows, n, w, i, samples, out);
}

__attribute__((target("sse4.1"))) void vertical_row8_sse41(const std::uint16_t* const* rows, std::uint32_t n,
                                                            const std::int16_t* w, std::size_t samples,
                                                            std::uint8_t* out) {
  const __m128i round = _mm_set1_epi32(1 << (kShift8V - 1));
  std::size_t i = 0;
  for (; i + 8 <= samples; i += 8) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i b =
          k + 1 < n ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i)) : _mm_setzero_si128();
      const __m128i wk = _mm_set1_epi32(tap_pair(w, k, n));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), wk));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), wk));
    }
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), kShift8V);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), kShift8V);
    const __m128i words = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
  vertical_tail8(rows, n, w, i, samples, out);
}

ResizeKernels best_kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return ResizeKernels::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return ResizeKernels::Sse41;
  return ResizeKernels::Plain;
}

std::atomic<ResizeKernels> g_kernels{best_kernels()};

// The rows of a source still being made, waited for before each is read,
// and those of the result, marked once written (both optional).
struct Gates {
  const RowsReady* source = nullptr;
  RowsReady* result = nullptr;
};

// Output rows [y0, y1): the source rows they read pass through a ring of
// intermediate rows, each resized once.
template <int C, class T>
void resample_band(const T* src, std::uint32_t sw, T* dst, std::uint32_t dw, const Coefficients& hc,
                   const PairWeights& pw, const Coefficients& vc, std::uint32_t y0, std::uint32_t y1,
                   ResizeKernels kernels, const Gates& gates) {
  using Acc = std::conditional_t<sizeof(T) == 1, std::int32_t, std::int64_t>;
  constexpr bool paired = sizeof(T) == 1 && (C == 3 || C == 4);
  const std::size_t samples = std::size_t{dw} * C;
  const std::size_t ring_rows = vc.taps;
  std::vector<std::uint16_t> ring(samples * ring_rows);
  std::vector<const std::uint16_t*> rows(vc.taps);
  std::vector<Acc> acc(samples);
  std::uint32_t next = vc.start[y0];  // first source row not yet in the ring
  // A source still being made: its rows are waited for a few at a time, up
  // to the last this band reads.
  constexpr std::uint32_t kAhead = 32;
  const std::uint32_t source_end = y1 > y0 ? vc.start[y1 - 1] + vc.count[y1 - 1] : 0;
  std::uint32_t ready_end = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint32_t first = vc.start[y], n = vc.count[y];
    if (next < first) next = first;
    for (; next < first + n; ++next) {
      if (gates.source && next >= ready_end) {
        ready_end = std::min(next + kAhead, source_end);
        if (!gates.source->wait_rows(next, ready_end)) return;  // the source stopped: so does this band
      }
      const T* in = src + std::size_t{next} * sw * C;
      std::uint16_t* row = ring.data() + (next % ring_rows) * samples;
      if constexpr (paired) {
        if (kernels == ResizeKernels::Avx2) {
          horizontal_row8_avx2<C>(in, row, sw, dw, hc, pw);
          continue;
        }
        if (kernels == ResizeKernels::Sse41) {
          horizontal_row8_sse41<C>(in, row, sw, dw, hc, pw);
          continue;
        }
      }
      horizontal_row<C, T>(in, row, dw, hc.start.data(), hc.count.data(), hc.weights.data(), hc.taps);
    }
    for (std::uint32_t k = 0; k < n; ++k) rows[k] = ring.data() + ((first + k) % ring_rows) * samples;
    const std::int16_t* w = vc.weights.data() + std::size_t{y} * vc.taps;
    T* out = dst + std::size_t{y} * samples;
    if (sizeof(T) == 1 && kernels == ResizeKernels::Avx2)
      vertical_row8_avx2(rows.data(), n, w, samples, reinterpret_cast<std::uint8_t*>(out));
    else if (sizeof(T) == 1 && kernels == ResizeKernels::Sse41)
      vertical_row8_sse41(rows.data(), n, w, samples, reinterpret_cast<std::uint8_t*>(out));
    else
      vertical_row<T>(rows.data(), n, w, samples, out, acc.data());
    if (gates.result) gates.result->mark(y, y + 1);
  }
}

template <int C, class T>
void resample_typed(const T* src, std::uint32_t sw, std::uint32_t sh, T* dst, std::uint32_t dw, std::uint32_t dh,
                    ResizeFilter filter, const Gates& gates) {
  const Coefficients hc = coefficients(sw, dw, filter);
  const Coefficients vc = coefficients(sh, dh, filter);
  const ResizeKernels kernels = resize_kernels();
  const PairWeights pw =
      sizeof(T) == 1 && (C == 3 || C == 4) && kernels != ResizeKernels::Plain ? pair_weights(hc) : PairWeights{};
  // Work in multiply-adds, for the choice of the number of workers.
  const double work = static_cast<double>(dw) * C * (static_cast<double>(sh) * hc.taps + static_cast<double>(dh) * vc.taps);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned threads = work < 4e6 ? 1u : std::min<unsigned>(hw, std::max<std::uint32_t>(1, dh / 8));
  // Over a source still being made a few workers keep pace with its maker;
  // more would only sleep and wake by turns.
  if (gates.source) threads = std::min(threads, 4u);
  if (threads <= 1) {
    resample_band<C, T>(src, sw, dst, dw, hc, pw, vc, 0, dh, kernels, gates);
    return;
  }
  const std::uint32_t step = (dh + threads - 1) / threads;
  std::vector<std::jthread> pool;
  for (std::uint32_t a = step; a < dh; a += step)
    pool.emplace_back(
        [&, a] { resample_band<C, T>(src, sw, dst, dw, hc, pw, vc, a, std::min(dh, a + step), kernels, gates); });
  resample_band<C, T>(src, sw, dst, dw, hc, pw, vc, 0, std::min(dh, step), kernels, gates);
}

template <class T>
void resample_dispatch(const T* src, std::uint32_t sw, std::uint32_t sh, T* dst, std::uint32_t dw, std::uint32_t dh,
                       unsigned channels, ResizeFilter filter, const Gates& gates) {
  switch (channels) {
    case 1: return resample_typed<1, T>(src, sw, sh, dst, dw, dh, filter, gates);
    case 2: return resample_typed<2, T>(src, sw, sh, dst, dw, dh, filter, gates);
    case 3: return resample_typed<3, T>(src, sw, sh, dst, dw, dh, filter, gates);
    default: return resample_typed<4, T>(src, sw, sh, dst, dw, dh, filter, gates);
  }
}

}  // namespace

ResizeKernels resize_kernels() { return g_kernels.load(std::memory_order_relaxed); }

void use_resize_kernels(ResizeKernels kernels) { g_kernels.store(kernels, std::memory_order_relaxed); }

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
  return resample_rows(pixels, sw, sh, out, dw, dh, layout, filter, nullptr, nullptr);
}

Status resample_rows(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh,
                     std::span<std::uint8_t> out, std::uint32_t dw, std::uint32_t dh, PixelLayout layout,
                     ResizeFilter filter, const RowsReady* source, RowsReady* result) {
  if (layout.channels < 1 || layout.channels > 4 || (layout.bytes_per_sample != 1 && layout.bytes_per_sample != 2))
    return fail("Resize error: disposition de pixels non prise en charge");
  const std::uint64_t px = std::uint64_t{layout.channels} * layout.bytes_per_sample;
  if (std::uint64_t{sw} * sh * px > pixels.size())
    return fail("Source image error: la taille du tampon ne correspond pas à l'image");
  if (std::uint64_t{dw} * dh * px > out.size()) return fail("Resize error: tampon de sortie trop court");
  if (std::uint64_t{dw} * dh == 0) return {};
  if (sw == 0 || sh == 0) return fail("Resize error: image source vide");
  if (sw == dw && sh == dh) {
    const std::size_t row = static_cast<std::size_t>(std::uint64_t{dw} * px);
    for (std::uint32_t y = 0; y < dh; ++y) {
      if (source && !source->wait_rows(y, y + 1)) break;
      std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(y * row), row,
                  out.begin() + static_cast<std::ptrdiff_t>(y * row));
      if (result) result->mark(y, y + 1);
    }
    return {};
  }
  const Gates gates{source, result};
  if (layout.bytes_per_sample == 1) {
    resample_dispatch<std::uint8_t>(pixels.data(), sw, sh, out.data(), dw, dh, layout.channels, filter, gates);
  } else {
    resample_dispatch<std::uint16_t>(reinterpret_cast<const std::uint16_t*>(pixels.data()), sw, sh,
                                     reinterpret_cast<std::uint16_t*>(out.data()), dw, dh, layout.channels, filter,
                                     gates);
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
