// Micro-benchmarks of the proxy writer's steps on a 24-megapixel image.
#include <benchmark/benchmark.h>

#include <random>

#include "imaging/imaging.h"

namespace {

using namespace ostrel::imaging;

const Pixels& source() {
  static const Pixels px = [] {
    Pixels p(std::size_t{6000} * 4000 * 3);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i / 3 % 6000) / 24 + (rng() & 15));
    return p;
  }();
  return px;
}

void BM_ResizeCatmullRom(benchmark::State& state) {
  for (auto _ : state) {
    auto out = fast_resize_raw(source(), 6000, 4000, 1920, 1280, ResizeFilter::CatmullRom);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResizeCatmullRom)->Unit(benchmark::kMillisecond);

void BM_ResizeLanczos3(benchmark::State& state) {
  for (auto _ : state) {
    auto out = fast_resize_raw(source(), 6000, 4000, 1920, 1280, ResizeFilter::Lanczos3);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResizeLanczos3)->Unit(benchmark::kMillisecond);

void BM_EncodeProxy(benchmark::State& state) {
  auto small = fast_resize_raw(source(), 6000, 4000, 1920, 1280, ResizeFilter::CatmullRom).value();
  for (auto _ : state) {
    auto out = encode_jpeg_raw(small, 1920, 1280, 85);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeProxy)->Unit(benchmark::kMillisecond);

void BM_Orientation6(benchmark::State& state) {
  for (auto _ : state) {
    Pixels copy = source();
    auto out = orient_pixels(std::move(copy), 6000, 4000, 6, 3);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Orientation6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
