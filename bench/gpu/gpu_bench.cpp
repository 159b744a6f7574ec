// Full-image render of a 24-megapixel image and a 1920 x 1080 region render,
// each beside a plain copy of the same pixels through the GPU (upload into a
// texture, copy into a buffer, map and read back). Results: RESULTS.md.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "develop/params.h"
#include "gpu/device.h"
#include "gpu/processor.h"
#include "gpu/plain_copy.h"

namespace {

using namespace ostrel;
using namespace ostrel::gpu;
namespace wg = ostrel::webgpu;

GpuProcessor& processor() {
  // Created on the first call and kept until exit, so all benchmarks share one processor and one
  // device.
  static auto p = create_processor();
  if (!p) {
    std::fprintf(stderr, "no GPU processor on this machine\n");
    // Ends the whole program, since no benchmark here can run without a processor.
    std::exit(1);
  }
  return *p;
}

std::vector<std::uint8_t> image(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows are tightly packed, 4 bytes a pixel. Red and green are ramps, for example x = 3000 of
      // 6000 gives 127, while the XOR in blue changes from pixel to pixel, so the picture is not
      // smooth everywhere.
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x * 255 / w);
      p[1] = std::uint8_t(y * 255 / h);
      p[2] = std::uint8_t((x ^ y) & 0xFF);
      p[3] = 255;
    }
  return px;
}

// A typical edit: tone, colour, clarity (one blur) and a vignette.
std::unique_ptr<AllAdjustments> typical_block() {
  // make_unique value-initialises the block, so fields not set below hold their default or zero
  // value.
  auto b = std::make_unique<AllAdjustments>();
  b->global.exposure = 0.3f;
  b->global.contrast = 0.2f;
  b->global.saturation = 0.1f;
  b->global.vibrance = 0.2f;
  b->global.clarity = 0.3f;
  b->global.vignette_amount = -0.3f;
  b->global.vignette_midpoint = 0.5f;
  b->global.vignette_feather = 0.5f;
  return b;
}

constexpr std::uint32_t kW = 6000, kH = 4000;  // 24 MP

void BM_FullRender24MP(benchmark::State& state) {
  auto px = image(kW, kH);
  auto block = typical_block();
  for (auto _ : state) {
    // The pixels are handed over from main memory on each pass, so the transfer to the GPU is part
    // of this time, as it is in the plain copy beside it.
    auto r = processor().process_with_masks_and_haze(px, kW, kH, *block, true, {}, nullptr);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Items are pixels, 24,000,000 per pass. The cast widens the product to 64 bits before the
  // multiplication by the height.
  state.SetItemsProcessed(state.iterations() * std::int64_t(kW) * kH);
}

void BM_PlainCopy24MP(benchmark::State& state) {
  auto px = image(kW, kH);
  // plain_copy makes a new texture and staging buffer on each call, so their creation is included
  // in the reference time.
  for (auto _ : state) benchmark::DoNotOptimize(plain_copy(processor(), px, kW, kH));
  state.SetItemsProcessed(state.iterations() * std::int64_t(kW) * kH);
}

// Times a render from a source that is already uploaded, unlike the full render. The region has
// one scale on both axes, 6000 / 1920 = 3375 / 1080 = 3.125, and its rows end at 312 + 3375 =
// 3687, inside the 4000 of the image.
void BM_Region1920x1080(benchmark::State& state) {
  auto px = image(kW, kH);
  auto src = processor().upload_source(px, kW, kH);
  if (!src) {
    state.SkipWithError(src.error().to_string().c_str());
    return;
  }
  auto block = typical_block();
  // The whole width at 1920 pixels: scale 3.125, mip level 1.
  RegionRequest req{0, 312, 6000, 3375, 1920, 1080, true};
  for (auto _ : state) {
    auto r = processor().render_region_with_masks(*src, req, *block, {});
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void BM_PlainCopy1920x1080(benchmark::State& state) {
  // The copy has the size of the region's output, not of its source, and uploads these pixels on
  // every pass, which the region render does not do.
  auto px = image(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(plain_copy(processor(), px, 1920, 1080));
  state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

// The iteration count is fixed, so the library does not repeat these heavy passes to reach its
// minimum time; with 3 or 5 passes, expect some spread between runs.
BENCHMARK(BM_FullRender24MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainCopy24MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Region1920x1080)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainCopy1920x1080)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
