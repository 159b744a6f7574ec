// Boards and clipboard image data on realistic sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "boards/board.h"
#include "boards/clipboard.h"
#include "export/jpeg.h"
#include "export/job.h"
#include "render/render.h"
#include "render/resample.h"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

// Noise-free gradients: a photo-like JPEG of w x h; with
// OSTREL_BENCH_BOARD_PHOTOS set, that folder's photoN.jpg instead (the
// side-by-side run of compare_vips.sh gives both tools the same files).
fs::path fixture(const fs::path& dir, int n, std::uint32_t w, std::uint32_t h) {
  // A given file is used as it is: w and h do not apply to it. If photoN.jpg is absent from the
  // folder, the gradient is generated instead.
  if (const char* given = std::getenv("OSTREL_BENCH_BOARD_PHOTOS")) {
    const fs::path p = fs::path(given) / ("photo" + std::to_string(n) + ".jpg");
    if (fs::exists(p)) return p;
  }
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &rgb[(std::size_t(y) * w + x) * 3];
      // Scales the column to 0 to 254: 2000 of 4000 gives 127 and the last column, 3999, gives
      // 254. The product stays far below the 32-bit limit.
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      // A flat blue level that tells the photos apart: 0 to 200 for numbers 0 to 5. Number 9 gives
      // 360, which the cast reduces to 104.
      p[2] = static_cast<std::uint8_t>(40 * n);
    }
  const fs::path path = dir / ("photo" + std::to_string(n) + ".jpg");
  // There is no benchmark state here to report a failure to, so the program stops.
  if (!exporting::save_jpeg(rgb, w, h, path, 90)) std::abort();
  return path;
}

// The random name is drawn once, so all callers in this process share one folder.
fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ostrel-bench-boards-" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_RenderBoard_3x2_of_4000x3000(benchmark::State& state) {
  const fs::path dir = bench_dir();
  std::vector<fs::path> photos;
  // Six photos for the 2 x 3 cells, written before the loop so that making them is not timed.
  for (int i = 0; i < 6; ++i) photos.push_back(fixture(dir, i, 4000, 3000));
  for (auto _ : state) {
    // Rebuilt in each iteration because render_board is handed the inputs by move.
    boards::BoardRenderInputs in;
    in.board.output_width = 3600;
    in.board.output_height = 2400;
    in.board.rows = 2;
    in.board.cols = 3;
    in.board.separator = boards::CompositeSeparator{12, "#ffffff"};
    in.board.caption_band = 0.08f;
    for (std::uint64_t i = 0; i < 6; ++i) in.sources[i] = boards::BoardSource{photos[i].string(), {}, {}, std::nullopt};
    in.db_path = dir / "none.db";
    in.output_folder = (dir / "out").string();
    in.quality = 90;
    auto r = boards::render_board(std::move(in), nullptr);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_RenderBoard_3x2_of_4000x3000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two steps of one cell, for comparison with the whole board.
void BM_RenderOnePhoto_4000x3000(benchmark::State& state) {
  // Number 9 keeps this file apart from the board's photos 0 to 5 in the shared folder.
  const fs::path photo = fixture(bench_dir(), 9, 4000, 3000);
  for (auto _ : state) {
    auto r = render::render_photo_rgba(photo.string(), nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(r->pixels.data());
  }
}
BENCHMARK(BM_RenderOnePhoto_4000x3000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The target follows from the board above: 3600 less two 12-pixel gaps, over three columns, is
// 1192, and 894 keeps the 4:3 shape.
void BM_ResizeToCell_4000x3000_to_1192x894(benchmark::State& state) {
  std::vector<std::uint8_t> rgba(std::size_t(4000) * 3000 * 4, 128);
  for (auto _ : state) {
    auto r = render::resize_rgba(rgba, 4000, 3000, 1192, 894);
    benchmark::DoNotOptimize(r->data());
  }
}
BENCHMARK(BM_ResizeToCell_4000x3000_to_1192x894)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ClipboardImageData_6000x4000(benchmark::State& state) {
  std::vector<std::uint8_t> rgba(std::size_t(6000) * 4000 * 4);
  // The first term alone would repeat every 256 bytes; the shifted one alters the pattern every
  // 2048, so the encoders do not get a flat image. Byte 0 is 0 and byte 2048 is 1.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
  for (auto _ : state) {
    // One capped copy feeds both encoders, so the time covers the capping once plus a PNG and a
    // TIFF.
    auto capped = boards::to_capped_rgb(rgba, 6000, 4000);
    auto png = boards::encode(*capped, boards::ImageFormat::Png);
    auto tiff = boards::encode(*capped, boards::ImageFormat::Tiff);
    benchmark::DoNotOptimize(png->size() + tiff->size());
  }
}
BENCHMARK(BM_ClipboardImageData_6000x4000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
