// Imports every file of a folder into a new catalog and prints the wall time.
//   bench_import FOLDER CATALOG_FOLDER [WORKERS]   (0 workers: chosen from the cores)
// Prints "<seconds> <photos imported>". The proxy settings are the
// recommended ones of a 2560-pixel screen (2560 px at quality 85).
// OSTREL_BENCH_FILTER_COUNTS=1 asks the whole catalog's filter statistics
// first, so that the triggers that keep their counts follow the import's
// writes (as in the program once the gallery has shown them).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "browse/gallery.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "ingest/ingest.h"
#include "settings/proxy_settings.h"

namespace fs = std::filesystem;
using namespace ostrel;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER CATALOG_FOLDER [WORKERS]\n", argv[0]);
    return 2;
  }
  fs::path root = argv[2];
  auto created = catalog::CatalogManager::create(catalog::CatalogConfig::make(root / "catalog"));
  if (!created) {
    std::fprintf(stderr, "catalog: %s\n", created.error().c_str());
    return 1;
  }
  if (auto p = created->db().execute("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Banc', 'Essai')"); !p) {
    std::fprintf(stderr, "patient: %s\n", p.error().c_str());
    return 1;
  }
  CatalogState state;
  {
    auto guard = state.catalog.lock();
    **guard = std::move(*created);
    if (std::getenv("OSTREL_BENCH_FILTER_COUNTS")) {
      if (auto stats = browse::gallery_get_filter_stats((**guard)->db(), std::nullopt, false); !stats) {
        std::fprintf(stderr, "filter statistics: %s\n", stats.error().c_str());
        return 1;
      }
    }
  }
  auto config_dir = root / "config";
  (void)settings::save_proxy_config(config_dir, settings::recommended_proxy_config(2560, 1440));

  ingest::ImportContext ctx;
  ctx.catalog = &state;
  ctx.config_dir = config_dir;
  ctx.working_folder = root / "work";
  ctx.workers = argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
  ingest::ImportRequest req;
  req.paths = {argv[1]};
  req.patient_id = "p1";
  req.session_id = "s1";

  auto start = std::chrono::steady_clock::now();
  auto result = ingest::import_files(req, ctx);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "import: %s\n", result.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "%.3f %zu\n", secs, result->size());
  return 0;
}
