// How long creating a catalog takes, and migrating an old catalog holding
// many photos (step 31 rewrites one path per statement). Run with
// TMPDIR pointing at the disk that will hold real catalogs: the cost is
// mostly one synced commit per migration step.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "catalog/catalog_manager.h"
#include "catalog/migrations.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::catalog;

fs::path scratch(const char* name) {
  fs::path p = fs::temp_directory_path() / fmt::format("ostrel-bench-{}-{}", name, ::getpid());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void BM_CreateCatalog(benchmark::State& state) {
  fs::path base = scratch("create");
  int n = 0;
  for (auto _ : state) {
    auto m = CatalogManager::create(CatalogConfig::make(base / std::to_string(n++)));
    if (!m) state.SkipWithError(m.error().c_str());
  }
  fs::remove_all(base);
}
BENCHMARK(BM_CreateCatalog)->Unit(benchmark::kMillisecond);

// A catalog at version 30 with `photos` photos whose media paths are
// absolute, opened (and so migrated to the current version).
void BM_MigrateFromV30(benchmark::State& state) {
  const auto photos = state.range(0);
  fs::path base = scratch("migrate");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = base / std::to_string(n++);
    fs::create_directories(root);
    {
      auto db = open_catalog_connection(root / "catalog.db").value();
      (void)run_migrations_up_to(db, 30);
      (void)db.execute_batch(fmt::format(
          "INSERT INTO catalog_meta (key, value) VALUES ('config', '{{\"root_path\": \"{0}\"}}');"
          "INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');"
          "INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
          "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path) "
          "SELECT 'ph' || i, 's', '{0}/media/raw/' || i || '.CR3', '{0}/media/proxy/' || i || '.jpg', "
          "'{0}/media/thumbs/' || i || '.jpg' FROM n;",
          root.string(), photos));
    }
    state.ResumeTiming();
    auto m = CatalogManager::open(CatalogConfig::make(root));
    if (!m) state.SkipWithError(m.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * photos);
  fs::remove_all(base);
}
BENCHMARK(BM_MigrateFromV30)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
