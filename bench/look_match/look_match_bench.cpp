// Look matching: the whole job (reference rendered once, 10 targets) on a
// real catalog whose proxies are 2560 x 1707 JPEGs, and its stages on one
// pair of 900 x 600 working images.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "analysis/look_match/compute.h"
#include "analysis/look_match/look_match.h"
#include "analysis/look_match/registration.h"
#include "analysis/look_match/tone_fit.h"
#include "analysis/look_match/zones.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "imaging/imaging.h"
#include "look_match/scenes.h"

namespace {

using namespace ostrel;
using namespace ostrel::look_match;
namespace fs = std::filesystem;

// Gains of a few white balances applied to the targets (one per target).
const std::array<double, 3> kCasts[] = {{1, 1, 1},       {0.8, 0.95, 1},  {1, 0.9, 0.75}, {0.5, 0.5, 0.5},
                                        {0.9, 1, 0.85},  {1, 1, 0.7},     {0.7, 0.8, 1},  {1.2, 1.1, 1},
                                        {0.95, 0.9, 1},  {0.85, 0.85, 0.85}};

// A catalog on disk with one reference photo, "ref", and ten targets, "t0" to "t9", one for each
// entry of kCasts. The constructor goes through the real catalog manager, JPEG encoder and
// database, then moves the manager into state, which is what the look-match calls receive. Any
// setup step that is checked throws, so a bench does not start on half a catalog.
struct BenchCatalog {
  fs::path root;
  CatalogState state;
  std::vector<LookMatchTarget> targets;

  BenchCatalog() {
    std::random_device rd;
    // The random suffix keeps two runs from sharing a folder, since the destructor deletes the
    // whole tree.
    root = fs::temp_directory_path() / ("ostrel-bench-look-match-" + std::to_string(rd()));
    auto m = catalog::CatalogManager::create(catalog::CatalogConfig::make(root));
    if (!m) throw std::runtime_error(m.error());
    (void)m->db().execute_batch(
        "INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Dupont', 'Jean');"
        "INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'Contrôle');");
    const Rgbf scene = testing::scene(2560, 1707);
    add(*m, "ref", scene);
    for (std::size_t i = 0; i < std::size(kCasts); ++i) {
      // Each target frames the scene a little differently.
      const Rgbf framed = testing::scene(2560, 1707, static_cast<int>(i) * 17, static_cast<int>(i) * 9);
      const std::string id = "t" + std::to_string(i);
      add(*m, id, testing::with_linear_gains(framed, kCasts[i]));
      targets.push_back({id, 5000.0});
    }
    **state.catalog.lock() = std::move(*m);
  }
  ~BenchCatalog() {
    // The error_code form does not throw on a file system error; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Encodes one image, writes it under proxy/ and inserts its photo row. The row and the file must
  // agree on the path, so both come from rel, which is relative to the catalog root.
  void add(catalog::CatalogManager& m, const std::string& id, const Rgbf& image) {
    std::vector<std::uint8_t> rgb;
    // Three bytes per pixel: 2560 x 1707 x 3 = 13,109,760 bytes, reserved once instead of growing
    // through repeated copies.
    rgb.reserve(image.pixels.size() * 3);
    for (const auto& p : image.pixels)
      for (float v : p) rgb.push_back(static_cast<std::uint8_t>(v));
    auto jpeg = imaging::encode_jpeg_raw(rgb, static_cast<std::uint32_t>(image.width),
                                         static_cast<std::uint32_t>(image.height), 85);
    if (!jpeg) throw std::runtime_error(jpeg.error());
    const std::string rel = "proxy/" + id + ".jpg";
    // Does nothing when the folder is already there, so each call can make it.
    fs::create_directories(root / "proxy");
    if (!write_file_atomic(root / rel, *jpeg)) throw std::runtime_error("write");
    (void)m.db().execute(
        "INSERT INTO photos (id, session_id, original_filename, proxy_path, width, height) VALUES (?1, 's1', ?2, ?3, "
        "?4, ?5)",
        id, id + ".JPG", rel, static_cast<std::int64_t>(image.width), static_cast<std::int64_t>(image.height));
  }
};

// The catalog is made before the loop; each pass then runs the job on the same ten targets.
void BM_LookMatchJob10Targets(benchmark::State& state) {
  BenchCatalog bench;
  for (auto _ : state) {
    auto results = run_job(bench.state, "ref", bench.targets, std::nullopt, nullptr);
    if (!results) state.SkipWithError(results.error().c_str());
    benchmark::DoNotOptimize(results);
  }
  // The 10 must stay equal to the number of entries in kCasts, or the rate per target is wrong.
  // Three passes count as 30 items.
  state.SetItemsProcessed(state.iterations() * 10);
}
// Wall-clock time is used because the library's default CPU time covers the main thread and would
// miss work done on others.
BENCHMARK(BM_LookMatchJob10Targets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One 2560 x 1707 proxy rendered and reduced to its 900 x 600 working image.
void BM_RenderWork(benchmark::State& state) {
  BenchCatalog bench;
  // Read once, so the catalog lookup stays out of the rendering time.
  auto inputs = load_render_inputs(bench.state, "t1");
  if (!inputs) state.SkipWithError(inputs.error().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(render_work(inputs->source_path, inputs->adjustments, inputs->transforms));
}
BENCHMARK(BM_RenderWork)->Unit(benchmark::kMillisecond);

// Two views of one scene, the second shifted by (30, 20) and with red cut to 80 % and green to 95
// %, so there is both a displacement and a colour cast to recover.
struct Pair {
  Rgbf reference = testing::scene(900, 600);
  Rgbf target = testing::with_linear_gains(testing::scene(900, 600, 30, 20), {0.8, 0.95, 1.0});
};
// Built on the first call and shared by the benches below, which read it through a const
// reference.
const Pair& pair() {
  static const Pair p;
  return p;
}

void BM_Compute(benchmark::State& state) {
  // Builds the images before timing starts; otherwise the first pass would pay for them.
  pair();
  for (auto _ : state) benchmark::DoNotOptimize(compute(pair().reference, pair().target, 5000, 0, 0));
}
BENCHMARK(BM_Compute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Align(benchmark::State& state) {
  pair();
  for (auto _ : state) benchmark::DoNotOptimize(align(pair().reference, pair().target));
}
BENCHMARK(BM_Align)->Unit(benchmark::kMillisecond);

// Starts from the identity instead of a computed alignment, so the cost of align stays out of this
// figure.
void BM_Correspondences(benchmark::State& state) {
  pair();
  for (auto _ : state) benchmark::DoNotOptimize(correspondences(pair().reference, pair().target, kIdentity));
}
BENCHMARK(BM_Correspondences)->Unit(benchmark::kMillisecond);

void BM_CostEvaluation6000(benchmark::State& state) {
  // Matching and thinning run once here; the loop times the cost function alone.
  const Pairs pairs = thin(correspondences(pair().reference, pair().target, kIdentity));
  FitData data;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Rgb& t = pairs.target[i];
    const Rgb& r = pairs.reference[i];
    // Target pixels are stored as linear RGB and reference pixels as Lab. Samples, targets and
    // weights are parallel: index i must mean the same pair in all three.
    data.samples.push_back({srgb_to_linear(t[0]), srgb_to_linear(t[1]), srgb_to_linear(t[2])});
    data.targets.push_back(lab_linear({srgb_to_linear(r[0]), srgb_to_linear(r[1]), srgb_to_linear(r[2])}));
  }
  data.weights = pairs.weights;
  // The benchmark argument, 1, 2 or 8, sizes the pool.
  WorkerPool pool(static_cast<std::size_t>(state.range(0)));
  const look_match::Point p{std::log(6200.0), 5, 0.2, 10};
  for (auto _ : state) benchmark::DoNotOptimize(cost(p, data, pool));
  // One item is one weighted pair, so the rate stays comparable if thinning keeps a different
  // number.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.weights.size()));
}
BENCHMARK(BM_CostEvaluation6000)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
