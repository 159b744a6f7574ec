#include "render/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace ostrel::render {
namespace {

double kernel(Filter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case Filter::Triangle:
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::Gaussian: {
      constexpr double sigma = 0.5;
      return std::exp(-(x * x) / (2 * sigma * sigma)) / (std::sqrt(2 * std::numbers::pi) * sigma);
    }
    case Filter::Lanczos3: {
      if (x >= 3.0) return 0.0;
      if (x < 1e-8) return 1.0;
      const double px = std::numbers::pi * x;
      return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    }
  }
  return 0.0;
}

double support(Filter f) {
  switch (f) {
    case Filter::Triangle: return 1.0;
    case Filter::Gaussian: return 3.0;
    case Filter::Lanczos3: return 3.0;
  }
  return 1.0;
}

struct Taps {
  std::vector<std::uint32_t> start;   // first source index per output index
  std::vector<std::uint32_t> count;   // taps per output index
  std::vector<float> weights;         // `max_taps` per output index
  std::uint32_t max_taps = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter f) {
  Taps t;
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(1.0, ratio);
  const double radius = support(f) * scale;
  t.max_taps = static_cast<std::uint32_t>(std::ceil(radius * 2)) + 2;
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<std::size_t>(out) * t.max_taps, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * ratio;
    std::int64_t lo = static_cast<std::int64_t>(std::floor(centre - radius));
    std::int64_t hi = static_cast<std::int64_t>(std::ceil(centre + radius));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    if (hi - lo > t.max_taps) hi = lo + t.max_taps;
    double sum = 0;
    float* w = &t.weights[static_cast<std::size_t>(i) * t.max_taps];
    for (std::int64_t s = lo; s < hi; ++s) {
      const double v = kernel(f, (s + 0.5 - centre) / scale);
      w[s - lo] = static_cast<float>(v);
      sum += v;
    }
    if (sum == 0) {  // nearest pixel when the kernel misses every tap
      std::int64_t n = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, in - 1);
      lo = n;
      hi = n + 1;
      w[0] = 1.0f;
      sum = 1.0;
    }
    for (std::int64_t s = lo; s < hi; ++s) w[s - lo] = static_cast<float>(w[s - lo] / sum);
    t.start[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(hi - lo);
  }
  return t;
}

template <class F>
void parallel_rows(std::uint32_t rows, F&& body) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, std::max<std::uint32_t>(1, rows / 16));
  if (threads <= 1) {
    body(0u, rows);
    return;
  }
  const std::uint32_t per = (rows + threads - 1) / threads;
  std::vector<std::jthread> pool;
  for (std::uint32_t y = 0; y < rows; y += per) pool.emplace_back([&, y] { body(y, std::min(rows, y + per)); });
}

}  // namespace

Image resample_rgba(const Image& src, std::uint32_t width, std::uint32_t height, Filter filter) {
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return out;

  const Taps hx = make_taps(src.width, width, filter);
  const Taps vy = make_taps(src.height, height, filter);
  // Horizontal pass into floats: width x src.height.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 4);
  parallel_rows(src.height, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(y) * src.width * 4;
      float* o = mid.data() + static_cast<std::size_t>(y) * width * 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        const float* w = &hx.weights[static_cast<std::size_t>(x) * hx.max_taps];
        const std::uint8_t* p = row + static_cast<std::size_t>(hx.start[x]) * 4;
        float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 4) {
          a0 += p[0] * w[k];
          a1 += p[1] * w[k];
          a2 += p[2] * w[k];
          a3 += p[3] * w[k];
        }
        o[x * 4 + 0] = a0;
        o[x * 4 + 1] = a1;
        o[x * 4 + 2] = a2;
        o[x * 4 + 3] = a3;
      }
    }
  });
  // Vertical pass into bytes.
  parallel_rows(height, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> acc(static_cast<std::size_t>(width) * 4);
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const float* w = &vy.weights[static_cast<std::size_t>(y) * vy.max_taps];
      for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
        const float* r = mid.data() + static_cast<std::size_t>(vy.start[y] + k) * width * 4;
        const float wk = w[k];
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += r[i] * wk;
      }
      std::uint8_t* o = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
      for (std::size_t i = 0; i < acc.size(); ++i)
        o[i] = static_cast<std::uint8_t>(std::clamp(std::round(acc[i]), 0.0f, 255.0f));
    }
  });
  return out;
}

}  // namespace ostrel::render
