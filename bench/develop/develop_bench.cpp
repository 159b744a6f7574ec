// Throughput of the CPU-side develop computations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "develop/adjustments_json.h"
#include "develop/convert.h"
#include "develop/haze.h"
#include "develop/tone.h"

namespace {

using namespace ostrel;

// Both results are dereferenced directly, so this text must stay valid JSON that
// FrontendAdjustments can be read from; keep that in mind when its fields change.
FrontendAdjustments sample_record() {
  auto parsed = parse_json(R"({"exposure":0.3,"contrast":20,"tone":[0.5,10,-10,30],
    "toneCurves":[[{"x":0,"y":10},{"x":64,"y":80},{"x":192,"y":200},{"x":255,"y":250}]],
    "wb":[6200,4,5000],"hsl":{"redHue":10},"levels":{"rgb":{"enabled":true,"inGamma":1.1}},
    "masks":[{"adjustments":{"exposure":0.5},"invert":true}]})");
  return *read_json<FrontendAdjustments>(parsed->value);
}

void BM_ToneApplyCpu(benchmark::State& state) {
  // Parsing and resolving happen once, before the loop, so only apply_cpu and the small update of
  // px are timed.
  const ToneParams p = tone::resolve(sample_record().tone);
  std::array<float, 3> px{0.2f, 0.4f, 0.6f};
  for (auto _ : state) {
    // Each result is the next input. This chain stops the compiler from computing the call once
    // and reusing it, and makes the figure a latency rather than a parallel throughput.
    px = tone::apply_cpu(p, px);
    // Pulls the first channel towards the middle so that repeated application does not leave it
    // stuck at an end: 1.0 becomes 0.6 and 0.0 becomes 0.1.
    px[0] = px[0] * 0.5f + 0.1f;
    benchmark::DoNotOptimize(px);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToneApplyCpu);

void BM_HazePlaneFromSrgb8(benchmark::State& state) {
  const std::uint32_t w = 6000, h = 4000;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  // A cheap repeatable scatter: the product is shifted, then cut to 8 bits. Index 1 gives 158;
  // index 2 gives 316, stored as 60. The fourth byte of each pixel is filled the same way.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  for (auto _ : state) benchmark::DoNotOptimize(haze::plane_from_srgb8(pixels, w, h));
}
BENCHMARK(BM_HazePlaneFromSrgb8)->Unit(benchmark::kMillisecond);

void BM_BuildAllAdjustments(benchmark::State& state) {
  const FrontendAdjustments record = sample_record();
  for (auto _ : state) benchmark::DoNotOptimize(build_all_adjustments(record));
}
BENCHMARK(BM_BuildAllAdjustments)->Unit(benchmark::kMicrosecond);

void BM_WriteFrontendAdjustments(benchmark::State& state) {
  const FrontendAdjustments record = sample_record();
  for (auto _ : state) benchmark::DoNotOptimize(write_frontend_adjustments(record));
}
BENCHMARK(BM_WriteFrontendAdjustments)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
