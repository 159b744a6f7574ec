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
#include "gpu/processor.h"
#include "preview/engine.h"

namespace {

using namespace ostrel;
using namespace ostrel::preview;
namespace wg = ostrel::webgpu;

constexpr std::uint32_t kW = 6000, kH = 4000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::unique_ptr<Engine> engine;
  std::uint64_t seq = 0, version = 0;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / "ostrel-preview-bench";
    std::filesystem::create_directories(dir);
    auto proxy = dir / "proxy24mp.jpg";
    if (!std::filesystem::exists(proxy)) {
      std::string cmd = "convert -size " + std::to_string(kW) + "x" + std::to_string(kH) +
                        " plasma:fractal -seed 7 -quality 90 " + proxy.string();
      if (std::system(cmd.c_str()) != 0) std::exit(1);
    }
    engine = std::make_unique<Engine>(EngineHooks{}, channel, 3072ull << 20);
    auto p = std::make_shared<std::promise<Result<SourceInfo>>>();
    auto info = p->get_future();
    (void)channel->send(msg::SetSource{p, "bench", "photo", proxy.string(), std::nullopt, 1});
    engine->step(std::chrono::milliseconds(0));
    while (engine->pending_decodes() > 0) engine->step(std::chrono::milliseconds(50));
    if (!info.get()) std::exit(1);
  }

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

void plain_copy(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  gpu::GpuDevice& dev = copier().context().device();
  gpu::DeviceLock lock(dev);
  const wg::Api& api = *dev.api;
  gpu::Texture tex = gpu::make_texture(dev, "Bench Copy", w, h, wg::WGPUTextureFormat_RGBA8Unorm,
                                       wg::TextureUsage::CopyDst | wg::TextureUsage::CopySrc);
  wg::WGPUTexelCopyTextureInfo at{tex.get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
  wg::WGPUTexelCopyBufferLayout layout{0, w * 4, h};
  wg::WGPUExtent3D extent{w, h, 1};
  api.wgpuQueueWriteTexture(dev.queue, &at, rgba.data(), rgba.size(), &layout, &extent);
  const std::uint32_t pitch = (w * 4 + 255) / 256 * 256;
  gpu::Buffer staging = gpu::make_buffer(dev, "Bench Staging", std::uint64_t(pitch) * h,
                                         wg::BufferUsage::MapRead | wg::BufferUsage::CopyDst);
  auto enc = gpu::make_encoder(dev, "Bench Copy");
  wg::WGPUTexelCopyBufferInfo to{{0, pitch, h}, staging.get()};
  api.wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &at, &to, &extent);
  gpu::submit(dev, enc);
  gpu::PendingMap map(dev, staging.get(), std::size_t(pitch) * h);
  map.wait();
  benchmark::DoNotOptimize(api.wgpuBufferGetConstMappedRange(staging.get(), 0, std::size_t(pitch) * h));
  api.wgpuBufferUnmap(staging.get());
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
  plain_copy(px, w, h);
  for (auto _ : state) plain_copy(px, w, h);
}

BENCHMARK(BM_AdjustToFrame)->Args({1920, 1080})->Args({800, 600})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainCopy)->Args({1920, 1080})->Args({800, 600})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
