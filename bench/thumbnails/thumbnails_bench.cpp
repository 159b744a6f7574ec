// The edited-thumbnail path on a 1920 x 1280 proxy carrying masks, healing
// and dehaze: a cache miss (forced render: decode, healing, mask rasters,
// geometry, GPU pass, Lanczos resize, JPEG), a cache hit, the CPU geometry
// stage alone, and a progressive run over a 200-photo session through the
// real queue (events counted until the last thumbnail).
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "core/json.h"
#include "develop/adjustments_json.h"
#include "gpu/gpu_state.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "develop/haze.h"
#include "preview/decode.h"
#include "preview/healing.h"
#include "preview/raster.h"
#include "render/resample.h"
#include "thumbnails/cached.h"
#include "thumbnails/queue.h"
#include "thumbnails/renderer.h"

namespace fs = std::filesystem;
using namespace ostrel;
using namespace ostrel::thumbnails;

namespace {

// Times thumbnail generation as a whole, its stages one by one, and a queue run over a full
// session. The single-image cases share one generated proxy, one set of edits and one GPU state,
// each made on first use and then reused, so their figures can be set side by side. What they
// write goes under a folder named after the process id, emptied when first asked for; each cache
// case has its own subfolder there. The session case builds its own application, catalog and GPU
// state instead.
fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("ostrel-thumbnails-bench-{}", getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void shell(const std::string& cmd) {
  // A missing tool or failed conversion stops the program at once, as no benchmark could run
  // without the image.
  if (std::system(cmd.c_str()) != 0) std::abort();
}

const fs::path& proxy_1920() {
  // The static runs the external convert command once, whichever benchmark asks first. Callers
  // inside a timed loop get only the stored path after that.
  static const fs::path p = [] {
    fs::path file = bench_dir() / "proxy1920.jpg";
    shell(fmt::format("convert -size 1920x1280 plasma:fractal -seed 4 -quality 90 '{}'", file.string()));
    return file;
  }();
  return p;
}

FrontendAdjustments edited() {
  // The edits go through the JSON reader, so the text must keep to the field names it accepts; a
  // mismatch aborts. The masks take different routes: a brush with a stroke, an inverted brush
  // without strokes, and a colour selection.
  auto a = read_json<FrontendAdjustments>(Json::parse(R"({
    "exposure": 0.4, "contrast": 12, "dehaze": 15,
    "healing": [{"x":0.4,"y":0.5,"r":0.03,"sx":0.6,"sy":0.5}],
    "masks": [
      {"id":"m1","name":"a","kind":"brush","visible":true,"invert":false,
       "strokes":[{"erase":false,"r":0.08,"hardness":0.5,"pts":[0.2,0.2,0.5,0.4,0.8,0.3],"tolerance":0}],
       "adjustments":{"exposure":1.0},"opacity":100},
      {"id":"m2","name":"b","kind":"brush","visible":true,"invert":true,"strokes":[],
       "adjustments":{"saturation":-30},"opacity":80},
      {"id":"m3","name":"c","kind":"color","visible":true,"invert":false,"strokes":[],
       "color":{"x":0.5,"y":0.5,"l":50,"a":10,"b":10,"tolerance":20,"feather":10},
       "adjustments":{"temperature":10},"opacity":100}]})"));
  if (!a) std::abort();
  return *a;
}

// Gives the same values on each call and leaves force at its default, so a repeated request can be
// answered from the cache; the miss case sets force itself.
CachedRequest request() {
  CachedRequest r;
  r.photo_id = "bench";
  r.proxy_path = proxy_1920().string();
  r.rotation = 90;
  r.crop = CropData{100, 80, 1600, 1100, 2.5f, false};
  r.adjustments = edited();
  r.thumb_size = 400;
  return r;
}

GpuState& gpu() {
  static GpuState state;
  return state;
}

void BM_CachedMissWithMasks(benchmark::State& s) {
  auto r = request();
  // The request is identical in each iteration; without force, the second one would be served from
  // the cache and the figure would no longer be that of a render.
  r.force = true;
  const fs::path cache = bench_dir() / "cache-miss";
  (void)generate_thumbnail_cached(cache, r, gpu());  // the processor and its pipelines are made once per process
  for (auto _ : s) {
    auto bytes = generate_thumbnail_cached(cache, r, gpu());
    if (!bytes) {
      s.SkipWithError(bytes.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_CachedMissWithMasks)->Unit(benchmark::kMillisecond);

void BM_CachedHit(benchmark::State& s) {
  auto r = request();
  const fs::path cache = bench_dir() / "cache-hit";
  // This untimed call puts the thumbnail into the cache folder; the loop then repeats the same
  // request and measures the lookup.
  if (auto warm = generate_thumbnail_cached(cache, r, gpu()); !warm) {
    s.SkipWithError(warm.error().c_str());
    return;
  }
  for (auto _ : s) {
    auto bytes = generate_thumbnail_cached(cache, r, gpu());
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_CachedHit)->Unit(benchmark::kMicrosecond);

// The CPU side of a render without the GPU pass: decode, geometry with a
// straightened crop and a quarter turn, the pre-GPU shrink.
void BM_CpuDecodeAndGeometry(benchmark::State& s) {
  for (auto _ : s) {
    auto decoded = preview::decode_image_rgba8(proxy_1920());
    // The pixels are moved, not copied: a 1920 x 1280 RGBA image is 9,830,400 bytes, and a copy
    // would show in the timing. Width and height are still valid to read afterwards.
    render::Image img{std::move(decoded->pixels), decoded->width, decoded->height};
    img = thumbnail_geometry(90, std::move(img), false, false, CropData{100, 80, 1600, 1100, 2.5f, false});
    benchmark::DoNotOptimize(img.pixels.data());
  }
}
BENCHMARK(BM_CpuDecodeAndGeometry)->Unit(benchmark::kMillisecond);

// The stages of a miss on their own.
render::Image decoded_1920() {
  auto decoded = preview::decode_image_rgba8(proxy_1920());
  return render::Image{std::move(decoded->pixels), decoded->width, decoded->height};
}

void BM_StageHealing(benchmark::State& s) {
  auto a = edited();
  // Decoded once, outside the loop, so that the figure holds the healing stage alone.
  render::Image img = decoded_1920();
  for (auto _ : s) {
    healing::apply_spots(img.pixels, img.width, img.height, a.healing);
    // The healing stage hands back no value for DoNotOptimize; ClobberMemory makes the compiler
    // treat the pixel writes as observed.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StageHealing)->Unit(benchmark::kMillisecond);

void BM_StageMaskLayers(benchmark::State& s) {
  auto a = edited();
  auto active = local_masks::active_masks(a.masks);
  // 1280 * 1024 / 1920 is 682.67, rounded to 683, so the small image keeps the proxy's
  // proportions. The same 1024 and 683 are passed to pack_layers below and must change together
  // with these.
  render::Image small = render::resample_rgba(decoded_1920(), 1024, 683, render::Filter::Triangle);
  for (auto _ : s) {
    auto layers = local_masks::pack_layers(active, 1024, 683, std::span<const std::uint8_t>(small.pixels), 1024);
    benchmark::DoNotOptimize(layers.data());
  }
}
BENCHMARK(BM_StageMaskLayers)->Unit(benchmark::kMillisecond);

void BM_StageHazePlane(benchmark::State& s) {
  render::Image img = decoded_1920();
  for (auto _ : s) {
    auto plane = haze::plane_from_srgb8(img.pixels, img.width, img.height);
    benchmark::DoNotOptimize(plane.values.data());
  }
}
BENCHMARK(BM_StageHazePlane)->Unit(benchmark::kMillisecond);

void BM_StagePlainRender(benchmark::State& s) {
  // One exposure change with no turn, crop, mask or healing: the base cost of a render, to be set
  // against the miss with masks. It calls the renderer directly, without a cache folder.
  FrontendAdjustments a;
  a.exposure = 0.4f;
  for (auto _ : s) {
    auto bytes = generate_thumbnail_from_proxy_gpu(proxy_1920().string(), 0, false, false, std::nullopt, a, 400, gpu());
    if (!bytes) {
      s.SkipWithError(bytes.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_StagePlainRender)->Unit(benchmark::kMillisecond);

// 200 photos of one session (1280 x 853 proxies, an exposure edit each)
// through the progressive command and the queue's one worker.
void BM_ProgressiveSession200(benchmark::State& s) {
  const fs::path root = bench_dir() / "progressive";
  platform::AppFolders folders;
  folders.cache = root / "cache";
  folders.config = root / "config";
  App app(folders);
  auto& catalog = app.state().manage_new<CatalogState>();
  app.state().manage_new<GpuState>();
  // The event sink and the wait below share generated, and both take this mutex to touch it.
  std::mutex m;
  std::condition_variable cv;
  std::size_t generated = 0;
  // The sink holds references to the mutex, the condition variable and the counter, which are
  // declared after app and so are destroyed before it. It must be taken off again before the
  // function returns.
  app.set_event_sink([&](std::string_view event, const std::string&) {
    if (event != "thumbnail-generated") return;
    std::lock_guard lk(m);
    ++generated;
    cv.notify_all();
  });
  ostrel::start_thumbnail_queue(app);
  auto created = catalog::CatalogManager::create(catalog::CatalogConfig::make(root / "catalog"));
  if (!created) std::abort();
  // db refers into created and is valid only until the catalog is moved into the shared state
  // below; the inserts have to come before that.
  auto& db = created->db();
  (void)db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'B', 'C')");
  (void)db.execute("INSERT INTO sessions (id, patient_id, created_at, captured_at) VALUES ('ses', 'pat', 'x', 'x')");
  // All 200 photo rows name this one file as p.jpg, relative to the catalog folder, so only one
  // image has to be made.
  const fs::path proxy = root / "catalog" / "p.jpg";
  shell(fmt::format("convert -size 1280x853 plasma:fractal -seed 7 -quality 85 '{}'", proxy.string()));
  // Photo i is taken i seconds after 10:00, so photo125 has 10:02:05, and its exposure is 0.01 *
  // i, so photo150 has 1.5. Each photo thus has its own time and its own edit.
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("photo{:03}", i);
    (void)db.execute("INSERT INTO photos (id, session_id, proxy_path, width, height, created_at, current_sequence) "
                     "VALUES (?, 'ses', 'p.jpg', 1280, 853, ?, 0)",
                     id, fmt::format("2024-01-01 10:{:02}:{:02}", i / 60, i % 60));
    (void)db.execute("INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, sequence, "
                     "edit_type) VALUES (?, 'exposure', ?, 0, 'adjustment')",
                     id, std::to_string(0.01 * i));
  }
  {
    // The block ends the lock before the timed command is called with the same catalog.
    auto guard = catalog.catalog.lock();
    **guard = std::move(*created);
  }
  for (auto _ : s) {
    s.PauseTiming();
    fs::remove_all(folders.cache);  // every run renders (no keyed hits)
    // Starts again at zero, because the wait below counts the events of this run only.
    generated = 0;
    s.ResumeTiming();
    if (auto r = generate_session_thumbnails_progressive(app, catalog, "ses"); !r) {
      s.SkipWithError(r.error().c_str());
      break;
    }
    std::unique_lock lk(m);
    // The condition is tested before sleeping, so events that arrived before the wait are not
    // lost. The wait is part of the timed section, and the ten minutes keep a stalled queue from
    // hanging the program.
    if (!cv.wait_for(lk, std::chrono::minutes(10), [&] { return generated >= 200; })) {
      s.SkipWithError("queue did not finish");
      break;
    }
  }
  // The queue and the runtime are stopped first and the sink is cleared last, while the variables
  // it refers to still exist.
  ostrel::stop_thumbnail_queue(app);
  app.runtime().shutdown();
  app.set_event_sink({});
}
// A single iteration, since one run already renders 200 thumbnails.
BENCHMARK(BM_ProgressiveSession200)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
