// PDF documents with camera-sized photos: image compression by zlib level,
// photo loading on one thread or several, and whole reports (9-photo grid,
// 20-photo presentation report) from JPEG files to the written file.
//
//   build/bench/pdf/pdf_bench [--benchmark_filter=…]
//
// Fixtures: 3000 × 2000 JPEG photos made with ImageMagick (plasma fractal,
// close to a photograph for compression) in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "imaging/imaging.h"
#include "pdf/place.h"
#include "pdf/presentation.h"
#include "pdf/reports.h"
#include "pdf/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

// Makes nine photo files and one decoded image once, then times PDF work on them at three depths:
// compressing one image, loading nine photos into a document, and writing whole reports. The
// benches share the fixtures through fixtures(), and the folder is removed when the program exits
// normally. Reports are written into the same folder, so they go with it.
struct Fixtures {
  fs::path dir;
  std::vector<std::string> photos;
  imaging::Image decoded;

  Fixtures() {
    dir = fs::temp_directory_path() / fmt::format("ostrel-pdf-bench-{}", ::getpid());
    fs::create_directories(dir);
    const std::string first = (dir / "photo0.jpg").string();
    const std::string cmd =
        fmt::format("convert -seed 7 -size 3000x2000 plasma:tan-steelblue -quality 92 '{}'", first);
    // Nothing can be measured without the first photo, so a failed convert ends the program.
    if (std::system(cmd.c_str()) != 0) std::abort();
    for (int i = 0; i < 9; ++i) {
      const std::string p = (dir / fmt::format("photo{}.jpg", i)).string();
      // The other eight are copies, so each photo costs the same to load; photo 0 already exists.
      if (i) fs::copy_file(first, p);
      photos.push_back(p);
    }
    // Decoded here so that the compression bench does not time JPEG decoding.
    decoded = *imaging::decode_source_rgb(first, nullptr, false);
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void BM_EncodeImage(benchmark::State& state) {
  const auto& img = fixtures().decoded;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The benchmark argument, 1, 3 or 6, is the zlib level.
    auto e = pdf::encode_rgb_image(img.pixels, img.width, img.height, static_cast<int>(state.range(0)));
    bytes = e->data.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["MB_out"] = static_cast<double>(bytes) / 1e6;
  // Raw size over compressed size: 18,000,000 bytes of RGB packed into 9,000,000 give 2.
  state.counters["ratio"] = static_cast<double>(img.pixels.size()) / static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeImage)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadNinePhotos(benchmark::State& state) {
  for (auto _ : state) {
    // A new document and store in each pass, so no photo loaded earlier is reused. The store
    // refers to the document and must not outlive it.
    pdf::Document doc("bench");
    pdf::ImageStore store(doc);
    // The argument, 1 or 4, is the number of threads.
    store.prefetch(fixtures().photos, static_cast<unsigned>(state.range(0)));
    benchmark::DoNotOptimize(doc.image_count());
  }
}
BENCHMARK(BM_LoadNinePhotos)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GridReportNinePhotos(benchmark::State& state) {
  pdf::PdfExportConfig cfg{"Bilan", "Zoé Martin", "16/12/2026", std::nullopt,
                           (fixtures().dir / "grid.pdf").string()};
  std::vector<pdf::GridPhoto> photos;
  for (const auto& p : fixtures().photos) photos.push_back({p, "01/2026", "Vue"});
  for (auto _ : state) {
    auto r = pdf::export_grid(cfg, photos, "3x3");
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // Read after the loop: each pass writes to the same path, so this is the size of the last
  // report.
  state.counters["MB_file"] = static_cast<double>(fs::file_size(cfg.output_path)) / 1e6;
}
BENCHMARK(BM_GridReportNinePhotos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresentationReportTwentyPhotos(benchmark::State& state) {
  pdf::GeneratePresentationInput in;
  in.presentation_type = "report";
  // Twenty entries over nine files: the index wraps, so photos 0 and 1 appear three times and the
  // others twice.
  for (int i = 0; i < 20; ++i) in.photos.push_back({fixtures().photos[i % 9], std::nullopt, std::nullopt, std::nullopt});
  in.config.patient_name = "Zoé Martin";
  in.config.show_watermark = true;
  in.output_path = (fixtures().dir / "report.pdf").string();
  for (auto _ : state) {
    auto r = pdf::presentation_generate(in);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["MB_file"] = static_cast<double>(fs::file_size(in.output_path)) / 1e6;
}
// Wall-clock time, so work on other threads counts as the user would wait for it.
BENCHMARK(BM_PresentationReportTwentyPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
