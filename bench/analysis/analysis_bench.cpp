// comparison_align_images on two 24 MP photos (6000 x 4000 JPEG proxies),
// called through the dispatcher as the front end calls it (no face model:
// the colour branch), and its parts: decoding one photo, the mouth detection
// and the warp.
//
//   build/bench/analysis/bench_analysis [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "analysis/alignment.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "render/decode.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kW = 6000, kH = 4000;

// A dental photo: a lips ellipse with a band of teeth on a blue-grey ground
// that darkens towards the bottom, with a little sensor-like noise.
render::Image mouth_photo(double cx, double cy, double rx, double ry) {
  render::Image img;
  img.width = kW;
  img.height = kH;
  // Four bytes per pixel, 96,000,000 in all. The cast widens the product to size_t before the
  // multiplication.
  img.pixels.resize(static_cast<std::size_t>(kW) * kH * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      // A linear congruential step that wraps modulo 2^32. The seed is a constant, so each run
      // gets the same noise and timings compare on equal pixels.
      seed = seed * 1664525u + 1013904223u;
      // The top two bits give 0 to 3, so the noise is -2 to 1. The darkening takes off 0 in the
      // first rows and 19 in the last (3999 / 200), which makes n -21 to -18 there.
      const int n = static_cast<int>(seed >> 30) - 2 - static_cast<int>(y / 200);
      const double ex = (x - cx) / rx, ey = (y - cy) / ry;
      std::uint8_t r = 70, g = 90, b = 130;
      if (ex * ex + ey * ey <= 1) r = 190, g = 80, b = 90;
      // Painted after the lips so that it overwrites them. The band's corners lie at 0.6 and 0.5
      // of the radii, and 0.36 + 0.25 = 0.61 is below 1, so it stays inside the ellipse.
      if (std::abs(x - cx) < rx * 0.6 && std::abs(y - cy) < ry * 0.5) r = 235, g = 230, b = 220;
      auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * kW + x) * 4;
      // The sum is taken in int, so a negative n cannot wrap. The extremes are 70 - 21 = 49 and
      // 235 + 1 = 236, so the clamp acts only if the colours or the noise change.
      p[0] = static_cast<std::uint8_t>(std::clamp(r + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(g + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(b + n, 0, 255));
      p[3] = 255;
    }
  return img;
}

// The member order matters: app is initialised from root and dispatcher from app, so each must be
// declared after the one it needs.
struct Fixture {
  fs::path root;
  App app;
  Dispatcher dispatcher{app};

  static platform::AppFolders folders_in(const fs::path& r) {
    platform::AppFolders f;
    f.config = r / "config";
    f.cache = r / "cache";
    f.app_data = r / "data";
    return f;
  }

  explicit Fixture(fs::path where) : root(std::move(where)), app(folders_in(root)) {
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);  // no face model: the colour branch
    // Registered first; the catalog itself is moved in on the constructor's last line, once its
    // rows are written.
    auto& state = app.state().manage_new<CatalogState>();
    register_analysis_commands(dispatcher);
    auto created = catalog::CatalogManager::create(catalog::CatalogConfig::make(root / "catalog"));
    if (!created) throw std::runtime_error(created.error());
    // The proxy_path values inserted below name this folder relative to the catalog's, so the two
    // must change together.
    const fs::path proxies = root / "catalog" / "pat" / "s1" / "proxy";
    fs::create_directories(proxies);
    // The second mouth is off centre and smaller, which gives the alignment real work: matching
    // the first takes a scale of 1100 / 900 = 1.22 across and 450 / 360 = 1.25 down.
    if (!analysis::save_jpeg(mouth_photo(3000, 2000, 1100, 450), (proxies / "avant.jpg").string()) ||
        !analysis::save_jpeg(mouth_photo(2800, 2100, 900, 360), (proxies / "apres.jpg").string()))
      throw std::runtime_error("JPEG");
    auto& db = created->db();
    // Parents go first, so each session and photo refers to a row that is already there.
    auto ok = db.execute_batch(
        "INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'Durand', 'Léa');"
        "INSERT INTO sessions (id, patient_id, captured_at) VALUES ('s1', 'pat', '2024-01-01 09:00:00');"
        "INSERT INTO photos (id, session_id, proxy_path) VALUES ('avant', 's1', 'pat/s1/proxy/avant.jpg'),"
        " ('apres', 's1', 'pat/s1/proxy/apres.jpg');");
    if (!ok) throw std::runtime_error(ok.error());
    **state.catalog.lock() = std::move(*created);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and shared by the benchmarks that need files or the catalog. They call
// it before their timed loop, so its cost is not measured. The process id keeps simultaneous runs
// in separate folders.
Fixture& fixture() {
  static Fixture f(fs::temp_directory_path() / ("ostrel-bench-analysis-" + std::to_string(::getpid())));
  return f;
}

void BM_ComparisonAlignImages(benchmark::State& state) {
  auto& f = fixture();
  const std::string args = R"({"beforeId": "avant", "afterId": "apres", "method": "auto"})";
  for (auto _ : state) {
    auto answer = f.dispatcher.call_now("comparison_align_images", args);
    // SkipWithError marks the run as failed but does not leave the loop body, so the line after it
    // still runs.
    if (!answer.ok) state.SkipWithError(answer.body.c_str());
    benchmark::DoNotOptimize(answer.body);
  }
}
// Wall time, so that work done on other threads counts as the caller feels it. The count is fixed
// at five because one call is long.
BENCHMARK(BM_ComparisonAlignImages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DecodeOne24MpJpeg(benchmark::State& state) {
  const auto path = (fixture().root / "catalog/pat/s1/proxy/avant.jpg").string();
  for (auto _ : state) {
    auto img = render::decode_file_rgba(path);
    // A decode that succeeds at another size also fails the run, since its time would not be that
    // of 24 MP.
    if (!img || img->width != kW || img->height != kH) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(img);
  }
}
BENCHMARK(BM_DecodeOne24MpJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DetectMouth24Mp(benchmark::State& state) {
  // Built once before the loop and kept in memory, so neither file reading nor JPEG decoding is in
  // the figure.
  const auto img = mouth_photo(3000, 2000, 1100, 450);
  for (auto _ : state) benchmark::DoNotOptimize(analysis::detect_mouth(img));
}
BENCHMARK(BM_DetectMouth24Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Warp24Mp(benchmark::State& state) {
  const auto img = mouth_photo(3000, 2000, 1100, 450);
  // The same transform, photo and output size as in BM_WarpToJpeg24Mp, so that the two times can
  // be compared; change them together.
  const analysis::AlignmentTransform t{40, -25, 1.2f, 3.5f, 1};
  for (auto _ : state) benchmark::DoNotOptimize(analysis::apply_alignment_transform(img, t, kW, kH));
}
BENCHMARK(BM_Warp24Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The warp as the commands run it: written straight into the JPEG's RGB
// rows, then encoded and saved (no RGBA image).
void BM_WarpToJpeg24Mp(benchmark::State& state) {
  const auto img = mouth_photo(3000, 2000, 1100, 450);
  const analysis::AlignmentTransform t{40, -25, 1.2f, 3.5f, 1};
  // Every iteration writes to this one path, and the fixture's destructor removes it with the
  // folder.
  const auto out = (fixture().root / "warp.jpg").string();
  for (auto _ : state)
    if (!analysis::save_aligned_jpeg(img, t, kW, kH, out)) state.SkipWithError("JPEG");
}
BENCHMARK(BM_WarpToJpeg24Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Encoding and saving a 24 MP image as JPEG (the part of the above that is
// not the warp).
void BM_SaveJpeg24Mp(benchmark::State& state) {
  const auto img = mouth_photo(3000, 2000, 1100, 450);
  const auto out = (fixture().root / "save.jpg").string();
  for (auto _ : state)
    if (!analysis::save_jpeg(img, out)) state.SkipWithError("JPEG");
}
BENCHMARK(BM_SaveJpeg24Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
