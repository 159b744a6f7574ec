// A local zone's change in the preview engine, beside a whole-photo change:
// from the settings message to the 200 answer of the frame that shows it,
// for the whole 1920 x 1280 proxy drawn at 1152 x 768 (the viewer's size).
//  - whole photo: exposure changes, no zone;
//  - zone, next change: a painted zone (one stroke across 40 % of the photo,
//    radius 6 %, hardness 40 %, "Respecter les couleurs") whose brightness
//    changes;
//  - zone, first change: the zone newly painted (its frame, untimed), then
//    its first setting (timed): what a user's first slider move after
//    painting costs.
// Beside them, the zone's raster alone on the CPU. Results: RESULTS.md.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench_engine.h"
#include "preview/engine.h"
#include "preview/raster.h"

namespace {

using namespace ostrel;
using namespace ostrel::preview;
using namespace ostrel::local_masks;

constexpr std::uint32_t kW = 1920, kH = 1280, kOutW = 1152, kOutH = 768;

LocalMask zone(float tolerance, float shift) {
  LocalMask m;
  m.id = "zone";
  m.name = "Pinceau 1";
  m.kind = MaskKind::Brush;
  BrushStroke s;
  s.r = 0.06f;
  s.hardness = 0.4f;
  s.tolerance = tolerance;
  for (int i = 0; i <= 16; ++i) {
    s.pts.push_back(0.3f + 0.025f * float(i));
    s.pts.push_back(0.5f + shift);
  }
  m.strokes.push_back(s);
  return m;
}

struct Fixture {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::unique_ptr<Engine> engine;
  std::uint64_t seq = 0, version = 0;
  int painted = 0;

  Fixture() : engine(bench::engine_on_proxy(channel, "ostrel-mask-bench", "proxy1920.jpg", kW, kH, 85)) {}

  int frame(LegacyPreviewParams params) {
    (void)channel->send(msg::SetAdjustments{"bench", std::make_unique<LegacyPreviewParams>(std::move(params)), ++version});
    FrameQuery q;
    q.pane = "bench";
    q.seq = ++seq;
    q.sx = 0;
    q.sy = 0;
    q.sw = float(kW);
    q.sh = float(kH);
    q.ow = kOutW;
    q.oh = kOutH;
    int status = 0;
    (void)channel->send(msg::Frame{q, [&status](FrameReply r) { status = r.status; }});
    while (status == 0) engine->step(std::chrono::milliseconds(50));
    return status;
  }

  LegacyPreviewParams whole_photo() {
    LegacyPreviewParams p;
    p.exposure = 0.3f + 0.01f * float(version % 7);
    return p;
  }

  LegacyPreviewParams with_zone(bool newly_painted, bool set = true) {
    if (newly_painted) ++painted;
    LocalMask m = zone(14.0f, 0.001f * float(painted % 50));
    if (set) m.adjustments.brightness = 1.0f + 0.1f * float(version % 7);
    LegacyPreviewParams p;
    p.masks.push_back(m);
    return p;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WholePhotoChange(benchmark::State& state) {
  auto& f = fixture();
  if (f.frame(f.whole_photo()) != 200) state.SkipWithError("frame refused");  // warm-up
  for (auto _ : state)
    if (f.frame(f.whole_photo()) != 200) state.SkipWithError("frame refused");
}

void BM_ZoneNextChange(benchmark::State& state) {
  auto& f = fixture();
  if (f.frame(f.with_zone(true)) != 200) state.SkipWithError("frame refused");  // the zone's raster
  for (auto _ : state)
    if (f.frame(f.with_zone(false)) != 200) state.SkipWithError("frame refused");
}

void BM_ZoneFirstChange(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    if (f.frame(f.with_zone(true, false)) != 200) state.SkipWithError("frame refused");  // the stroke
    state.ResumeTiming();
    if (f.frame(f.with_zone(false)) != 200) state.SkipWithError("frame refused");  // its first setting
  }
}

void BM_ZoneRasterCpu(benchmark::State& state) {
  std::vector<std::uint8_t> px(std::size_t(kW) * kH * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t((i * 2654435761u) >> 24);
  LocalMask m = zone(14.0f, 0);
  for (auto _ : state) {
    auto plane = rasterize(m, kW, kH, std::span<const std::uint8_t>(px));
    benchmark::DoNotOptimize(plane.data());
  }
}

}  // namespace

BENCHMARK(BM_WholePhotoChange)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ZoneNextChange)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ZoneFirstChange)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ZoneRasterCpu)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
