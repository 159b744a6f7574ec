// The preview engine on this machine's GPU: from preview_pane_set_adjustments
// to the 200 answer of a frame, for a 1920 x 1080 and a 800 x 600 region of a
// 24-megapixel source; beside a plain upload + read-back of the same number
// of pixels. Results: RESULTS.md.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "gpu/device.h"
#include "gpu/plain_copy.h"
#include "gpu/processor.h"
#include "bench_engine.h"
#include "preview/engine.h"

namespace {

using namespace ostrel;
using namespace ostrel::preview;

constexpr std::uint32_t kW = 6000, kH = 4000;

struct Fixture {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::unique_ptr<Engine> engine;
  std::uint64_t seq = 0, version = 0;

  Fixture() : engine(bench::engine_on_proxy(channel, "ostrel-preview-bench", "proxy24mp.jpg", kW, kH, 90)) {}

  // One settings change and the frame that follows it.
  int frame(std::uint32_t ow, std::uint32_t oh) {
    LegacyPreviewParams params;
    params.exposure = 0.3f + 0.01f * float(version % 7);
    params.contrast = 20;
    params.clarity = 30;
    (void)channel->send(msg::SetAdjustments{"bench", std::make_unique<LegacyPreviewParams>(params), ++version});
    FrameQuery q;
    q.pane = "bench";
    q.seq = ++seq;
    q.sx = 1000;
    q.sy = 800;
    q.sw = float(ow) * 1.5f;
    q.sh = float(oh) * 1.5f;
    q.ow = ow;
    q.oh = oh;
    int status = 0;
    (void)channel->send(msg::Frame{q, [&status](FrameReply r) { status = r.status; }});
    while (status == 0) engine->step(std::chrono::milliseconds(50));
    return status;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

gpu::GpuProcessor& copier() {
  static auto p = gpu::create_processor();
  if (!p) std::exit(1);
  return *p;
}

void BM_AdjustToFrame(benchmark::State& state) {
  auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  auto& f = fixture();
  if (f.frame(w, h) != 200) state.SkipWithError("frame refused");  // warm-up: pipelines, shaders, pool
  for (auto _ : state)
    if (f.frame(w, h) != 200) state.SkipWithError("frame refused");
}

void BM_PlainCopy(benchmark::State& state) {
  auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 90);
  gpu::plain_copy(copier(), px, w, h);
  for (auto _ : state) benchmark::DoNotOptimize(gpu::plain_copy(copier(), px, w, h));
}

BENCHMARK(BM_AdjustToFrame)->Args({1920, 1080})->Args({800, 600})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainCopy)->Args({1920, 1080})->Args({800, 600})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
