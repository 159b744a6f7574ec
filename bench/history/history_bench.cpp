// Appends, undo/redo and listings on a real catalog file, and the quarter
// turn of a 2560 x 1707 proxy (decode, turn, encode, whole-file write).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "history/crop.h"
#include "history/geometry.h"
#include "history/history.h"

namespace fs = std::filesystem;
using namespace ostrel;
using namespace ostrel::history;

namespace {

// A fresh catalog on disk with one photo, 'p', living as long as one benchmark call. The folder
// name holds only the process id, so two of these must not exist at once in a process: the second
// would delete the folder of the first.
struct Catalog {
  fs::path dir;
  CatalogState state;

  Catalog() {
    dir = fs::temp_directory_path() / ("ostrel-history-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto created = catalog::CatalogManager::create(catalog::CatalogConfig::make(dir));
    if (!created) std::abort();
    auto& db = created->db();
    (void)db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'B', 'C')");
    (void)db.execute("INSERT INTO sessions (id, patient_id, created_at, captured_at) VALUES ('ses', 'pat', 'x', 'x')");
    (void)db.execute("INSERT INTO photos (id, session_id, proxy_path, width, height) "
                     "VALUES ('p', 'ses', 'proxy.jpg', 2560, 1707)");
    // The rows are inserted before this point because db refers into created, which is moved from
    // just below.
    auto guard = state.catalog.lock();
    **guard = std::move(*created);
  }
  ~Catalog() {
    {
      // Closes the catalog before its folder is deleted; left to the member destructors, that
      // would happen only after this body. The inner scope also releases the lock first.
      auto guard = state.catalog.lock();
      (*guard)->reset();
    }
    fs::remove_all(dir);
  }
};

void BM_AppendEdit(benchmark::State& s) {
  Catalog c;
  HistoryHost host;
  int i = 0;
  for (auto _ : s) {
    // The counter makes each stored value different. The history grows during the run, so later
    // appends work on a longer one than the first.
    auto r = photo_add_edit(c.state, host, "p", "adjustment", std::string("exposure"), std::to_string(i++));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AppendEdit);

void BM_UndoRedo(benchmark::State& s) {
  Catalog c;
  HistoryHost host;
  // Fifty untimed steps, so there is something to undo. Each timed pass then undoes one step and
  // redoes it, which keeps the position from drifting.
  for (int i = 0; i < 50; ++i) (void)photo_add_edit(c.state, host, "p", "adjustment", std::string("x"), "1");
  for (auto _ : s) {
    benchmark::DoNotOptimize(photo_undo_adjustments(c.state, host, "p", 1));
    benchmark::DoNotOptimize(photo_redo_adjustments(c.state, host, "p", 1));
  }
}
BENCHMARK(BM_UndoRedo);

void BM_ListHistory(benchmark::State& s) {
  Catalog c;
  HistoryHost host;
  // The argument is the number of edits added before timing, so 10 against 200 shows how the cost
  // grows with the length of the history.
  for (int i = 0; i < s.range(0); ++i) (void)photo_add_edit(c.state, host, "p", "adjustment", std::string("x"), "1");
  for (auto _ : s) benchmark::DoNotOptimize(photo_get_all_history(c.state, "p"));
}
BENCHMARK(BM_ListHistory)->Arg(10)->Arg(200);

void BM_RotateProxy(benchmark::State& s) {
  Catalog c;
  HistoryHost host;
  const fs::path proxy = c.dir / "proxy.jpg";
  // The size and file name match the photo row that Catalog inserts. The quotes keep a folder name
  // with spaces as one shell argument.
  const std::string make = "convert -size 2560x1707 plasma:fractal -quality 85 '" + proxy.string() + "'";
  if (std::system(make.c_str()) != 0) {
    s.SkipWithError("ImageMagick missing");
    return;
  }
  for (auto _ : s) {
    // A half turn leaves width and height as they are, so every pass handles a picture of 2560 x
    // 1707.
    auto r = photo_rotate_orientation(c.state, host, "p", "180", true);
    if (!r) s.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_RotateProxy)->Unit(benchmark::kMillisecond);

void BM_CumulativeCrop(benchmark::State& s) {
  for (auto _ : s) {
    auto box = rot_bbox(1920, 1080, 2.5);
    benchmark::DoNotOptimize(box);
    // The crop starts at -10, partly outside the frame, so the check gets a box that crosses an
    // edge. It is given the same angle of 2.5 as the bounding box above.
    benchmark::DoNotOptimize(
        check_crop_overlaps_frame(CropData{-10, 0, 500, 400, 2.5}, box.first, box.second));
  }
}
BENCHMARK(BM_CumulativeCrop);

}  // namespace

BENCHMARK_MAIN();
