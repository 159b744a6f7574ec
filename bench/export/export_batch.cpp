// Exports every JPEG given on the command line through the export job, as
// the queue runner does: long edge 2048 px, quality 85, into OUTPUT_DIR.
//
//   export_batch OUTPUT_DIR FILE...
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "export/job.h"

int main(int argc, char** argv) {
  using namespace ostrel::exporting;
  if (argc < 3) {
    std::fprintf(stderr, "usage: export_batch OUTPUT_DIR FILE...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  ExportRecipe recipe = ExportRecipe::make("bench");
  recipe.scale_mode = ScaleMode::LongEdge;
  recipe.scale_value = 2048;
  recipe.quality = 85;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 2; i < argc; ++i) {
    ExportJob job;
    job.source = argv[i];
    job.output = out / (std::filesystem::path(argv[i]).stem().string() + ".jpg");
    job.recipe = recipe;
    auto done = process_photo_with_texts(job);
    if (!done) {
      std::fprintf(stderr, "%s: %s\n", argv[i], done.error().c_str());
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "export_batch: %d files in %.3f s\n", argc - 2, s);
  return 0;
}
