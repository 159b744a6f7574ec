// Micro-benchmarks of the proxy writer's steps on a 24-megapixel image, and
// of the JPEG decoder on a 12-megapixel one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace {

using namespace ostrel::imaging;

const Pixels& source() {
  // Made once and shared by all benchmarks here: 72,000,000 bytes, three per pixel, with a fixed
  // seed so that every run sees the same picture.
  static const Pixels px = [] {
    Pixels p(std::size_t{6000} * 4000 * 3);
    std::mt19937 rng(7);
    // i / 3 % 6000 is the column, so all three channels share a ramp from 0 to 249 and each adds
    // its own noise of 0 to 15. The cast wraps sums above 255: 249 + 15 = 264 is stored as 8.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i / 3 % 6000) / 24 + (rng() & 15));
    return p;
  }();
  return px;
}

void BM_ResizeCatmullRom(benchmark::State& state) {
  // Touching the source here builds it before the loop, so that its generation is not timed.
  benchmark::DoNotOptimize(source().data());
  for (auto _ : state) {
    auto out = fast_resize_raw(source(), 6000, 4000, 1920, 1280, ResizeFilter::CatmullRom);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResizeCatmullRom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResizeLanczos3(benchmark::State& state) {
  for (auto _ : state) {
    // Sizes and source are those of BM_ResizeCatmullRom, so the filter is the only difference
    // between the two.
    auto out = fast_resize_raw(source(), 6000, 4000, 1920, 1280, ResizeFilter::Lanczos3);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResizeLanczos3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeProxy(benchmark::State& state) {
  // The resize is setup; the loop times the encoding alone.
  auto small = fast_resize_raw(source(), 6000, 4000, 1920, 1280, ResizeFilter::CatmullRom).value();
  for (auto _ : state) {
    auto out = encode_jpeg_raw(small, 1920, 1280, 85);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeProxy)->Unit(benchmark::kMillisecond);

// A 12-megapixel JPEG decoded whole (1 band) or in bands side by side:
// the file named by OSTREL_BENCH_JPEG, else a noisy 4000 x 3000 colour
// picture encoded as the proxies are.
const std::vector<std::uint8_t>& jpeg_12mp() {
  // The bytes are chosen once per process, so changing the variable later has no effect and every
  // band count decodes the same file.
  static const std::vector<std::uint8_t> bytes = [] {
    if (const char* file = std::getenv("OSTREL_BENCH_JPEG")) return read_whole_file(file).value();
    // Going from 3:2 to 4:3 squeezes the picture sideways, which is harmless here as only the
    // pixel count and the detail matter.
    auto px = fast_resize_raw(source(), 6000, 4000, 4000, 3000, ResizeFilter::CatmullRom).value();
    auto jpeg = encode_jpeg_raw(px, 4000, 3000, 88).value();
    return std::vector<std::uint8_t>(jpeg.begin(), jpeg.end());
  }();
  return bytes;
}

void BM_DecodeJpeg(benchmark::State& state) {
  const auto bands = static_cast<unsigned>(state.range(0));
  benchmark::DoNotOptimize(jpeg_12mp().data());
  for (auto _ : state) {
    // Only the band count varies between the four runs, so the run with 1 is the baseline for the
    // others.
    auto out = decode_jpeg_bytes(jpeg_12mp(), 0, 0, nullptr, bands);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeJpeg)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Orientation6(benchmark::State& state) {
  for (auto _ : state) {
    // Works on the full 24-megapixel source, and the time includes the allocation of a new result
    // on each pass.
    auto out = rotate_90(source(), 6000, 4000);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Orientation6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
