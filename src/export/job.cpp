// The export job of one photo and one recipe.
#include "export/text_util.h"
#include "export/job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/text.h"
#include "export/naming.h"
#include "export/watermark.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {

// Runs one export from the source photo to the written JPEG, and works out the size the photo is
// rendered at. process_photo_with_texts turns the texts into band factors and gives the renderer a
// callback that asks resize_target for the size. The pixels then go through drawings, sharpening,
// watermark and texts before they are encoded and written. Because apply_image_texts adds its
// bands after the resize, resize_target reserves room for them, starting from an unrounded
// estimate that search_height corrects with the real band rounding. A failing step ends the job
// with its error.
std::uint32_t clamp_u32(double v) {
  // Casting NaN or an out-of-range double to an integer is undefined, so these cases are settled
  // before the cast.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}
// Round half away from zero, clamp, 0 raised to 1.
std::uint32_t size_of(double v) { return std::max<std::uint32_t>(1, clamp_u32(std::round(v))); }

double estimate_bands(BandFactors f, double w, double h) {
  // Mirrors band_height without its rounding: a negative factor counts as 0 and one band takes at
  // most half the height. Staying in doubles keeps the scale factor computed from it smooth.
  auto one = [&](float factor) { return std::min(std::max(static_cast<double>(factor), 0.0) * std::min(w, h), 0.5 * h); };
  return one(f.patient) + one(f.caption);
}

std::uint32_t exact_bands(BandFactors f, std::uint32_t w, std::uint32_t h) {
  // Uses the very function that later sizes the drawn bands, so the heights compared with the
  // target are the final ones.
  return band_height(f.patient, w, h) + band_height(f.caption, w, h);
}

// Finds the tallest photo height within 4 rows of the estimate e whose total with bands does not
// exceed the target, or keeps e when none fits. For width 1178, target 1000 and a caption factor
// of 0.132, height 883 needs 117 band rows and makes exactly 1000, while 884 makes 1001; the
// answer is 883.
std::uint32_t search_height(std::uint32_t e, std::uint32_t new_w, std::uint32_t target, BandFactors f) {
  std::uint32_t best = e;
  bool found = false;
  // Small estimates start at 1, which avoids unsigned wraparound and a zero height.
  const std::uint32_t lo = e > 5 ? e - 4 : 1;
  for (std::uint32_t h = lo; h <= e + 4; ++h) {
    if (static_cast<std::uint64_t>(h) + exact_bands(f, new_w, h) <= target) {
      // Heights are tried in rising order, so the last one that fits is the largest.
      best = h;
      found = true;
    }
  }
  return found ? best : e;
}

std::string elapsed(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  return fmt::format("{:.6f}ms", d.count());
}

}  // namespace

BandFactors band_factors(const ImageTexts* texts) {
  BandFactors f;
  if (!texts) return f;
  // A patient text drawn as a box over the photo adds no rows, so it contributes a factor only in
  // band mode.
  if (texts->patient && texts->patient->second.band) f.patient = 2.2f * texts->patient->second.font_size;
  if (texts->caption) f.caption = 2.2f * texts->caption->second.font_size;
  return f;
}

std::pair<std::uint32_t, std::uint32_t> resize_target(std::uint32_t W, std::uint32_t H, const ExportRecipe& recipe,
                                                      BandFactors bands) {
  // A missing scale value counts as 2048, and values below 1 are raised to 1.
  const std::uint32_t S = recipe.scale_value ? static_cast<std::uint32_t>(std::max(*recipe.scale_value, 1)) : 2048;
  ScaleMode mode = recipe.scale_mode;
  std::uint32_t target = S;
  if (mode == ScaleMode::FitBox) {
    const std::uint32_t HB =
        recipe.scale_height ? static_cast<std::uint32_t>(std::max(*recipe.scale_height, 1)) : S;
    const double w = std::max<std::uint32_t>(W, 1), h = std::max<std::uint32_t>(H, 1);
    const double T = h + estimate_bands(bands, w, h);
    // The side with the smaller ratio limits the fit, and the mode becomes a fixed width or
    // height. For 4000 x 3000 without bands in a 1000 x 1000 box, 1000/3000 is at least 1000/4000,
    // so the width is fixed at 1000 and the height becomes 750.
    if (static_cast<double>(HB) / T >= static_cast<double>(S) / w) {
      mode = ScaleMode::FixedWidth;
      target = S;
    } else {
      mode = ScaleMode::FixedHeight;
      target = HB;
    }
  }
  if (W == 0 || H == 0 || mode == ScaleMode::None) return {W, H};
  const double Wd = W, Hd = H;
  const double T = Hd + estimate_bands(bands, Wd, Hd);
  switch (mode) {
    case ScaleMode::FixedWidth:
      // The bands do not enter this height; they are added on top of it later.
      return {target, size_of(target / Wd * Hd)};
    case ScaleMode::FixedHeight: {
      // Scaling by the total with bands leaves room for them: 3000 rows plus an estimated 396 for
      // a target of 1000 gives k of about 0.2945 and a first height of 883.
      const double k = target / T;
      const std::uint32_t nw = size_of(Wd * k);
      const std::uint32_t e = size_of(Hd * k);
      return {nw, search_height(e, nw, target, bands)};
    }
    case ScaleMode::LongEdge: {
      const double L = std::max(Wd, T);
      // This mode does not enlarge: an image whose long edge, bands included, already fits keeps
      // its size.
      if (target >= L) return {W, H};
      const double k = target / L;
      const std::uint32_t nw = size_of(Wd * k);
      std::uint32_t nh = size_of(Hd * k);
      // The exact band rounding matters when the total height is the long edge; otherwise the
      // width meets the target and the rounded height stands.
      if (T >= Wd) nh = search_height(nh, nw, target, bands);
      return {nw, nh};
    }
    default:
      return {W, H};
  }
}

void sharpen_rgb(std::vector<std::uint8_t>& rgb, std::uint32_t W, std::uint32_t H, std::int32_t amount) {
  if (amount <= 0 || W == 0 || H == 0) return;
  const float a = std::min(static_cast<float>(amount) / 100.0f, 1.0f);
  // The centre weight minus the four neighbour weights is 1, so flat areas keep their value. With
  // amount 50, a is 0.5 and centre is 3: a value of 100 among neighbours of 80 becomes 300 - 160 =
  // 140.
  const float centre = 1.0f + 4.0f * a;
  // Neighbours are read from this copy, since rgb is overwritten during the pass.
  const std::vector<std::uint8_t> src = rgb;
  // Coordinates beyond an edge repeat the border pixel. They are signed 64-bit because x - 1 at
  // column 0 would wrap in an unsigned type.
  auto at = [&](std::int64_t x, std::int64_t y, int c) {
    x = std::clamp<std::int64_t>(x, 0, W - 1);
    y = std::clamp<std::int64_t>(y, 0, H - 1);
    return static_cast<float>(src[(static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)) * 3 + c]);
  };
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      for (int c = 0; c < 3; ++c) {
        float s = centre * at(x, y, c) - a * (at(x, std::int64_t(y) - 1, c) + at(std::int64_t(x) - 1, y, c) +
                                              at(std::int64_t(x) + 1, y, c) + at(x, std::int64_t(y) + 1, c));
        rgb[(static_cast<std::size_t>(y) * W + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(s, 0.0f, 255.0f));
      }
    }
  }
}

Result<ExportedFile> process_photo_with_texts(const ExportJob& job) {
  const auto start = std::chrono::steady_clock::now();
  auto report = [&](std::uint8_t p, const char* stage) {
    if (job.progress) job.progress(p, std::string(stage));
  };
  report(2, "Chargement");
  // The factors must come from the same texts that are drawn further down, or the reserved room
  // and the added bands would differ.
  const BandFactors bands = band_factors(job.texts);
  render::RenderOutput wanted;
  wanted.shrink_on_load = job.shrink_on_load;
  wanted.size = [&](std::uint32_t w, std::uint32_t h) -> std::pair<std::uint32_t, std::uint32_t> {
    if (w == 0 || h == 0) return {w, h};
    const auto [nw, nh] = resize_target(w, h, job.recipe, bands);
    // One side growing is enough to keep the original size; changing just the other side would
    // distort the photo.
    if (job.recipe.no_upscale && (nw > w || nh > h)) return {w, h};
    return {nw, nh};
  };
  OSTREL_TRY(auto image, render::render_photo_rgba(job.source, job.adjustments, job.transforms, job.anonymize, wanted));
  report(30, "Traitement GPU");
  console_line(fmt::format("[ExportProcessor] Image rendue (RGBA): {}x{} en {}", image.width, image.height, elapsed(start)));
  report(40, "Redimensionnement");
  // Drawings go on before sharpening, so their edges are sharpened along with the photo, and
  // before the bands, so their frame is the photo alone.
  if (!job.drawings.empty()) apply_drawings_rgba(image.pixels, image.width, image.height, job.drawings);
  const std::size_t px = static_cast<std::size_t>(image.width) * image.height;
  if (image.pixels.size() < px * 4) return fail("Failed to create RGBA image buffer");
  RgbImage rgb;
  rgb.width = image.width;
  rgb.height = image.height;
  rgb.pixels.resize(px * 3);
  for (std::size_t i = 0; i < px; ++i) {
    rgb.pixels[i * 3] = image.pixels[i * 4];
    rgb.pixels[i * 3 + 1] = image.pixels[i * 4 + 1];
    rgb.pixels[i * 3 + 2] = image.pixels[i * 4 + 2];
  }
  image.pixels = {};
  report(50, "Redimensionnement");
  console_line(fmt::format("[ExportProcessor] Redimensionné: {}x{} en {}", rgb.width, rgb.height, elapsed(start)));

  report(60, "Netteté");
  if (job.recipe.sharpen_amount > 0) {
    if (rgb.pixels.size() < px * 3) return fail("Failed to create image buffer");
    sharpen_rgb(rgb.pixels, rgb.width, rgb.height, job.recipe.sharpen_amount);
  }
  report(70, "Netteté");
  report(75, "Filigrane");
  OSTREL_TRY(rgb, apply_watermark(std::move(rgb), job.recipe));
  report(85, "Filigrane");
  console_line(fmt::format("[ExportProcessor] Watermark appliqué en {}", elapsed(start)));
  // From here rgb has its final height, bands included; the encoder, the EXIF size and the
  // reported size below rely on that.
  if (job.texts) rgb = apply_image_texts(std::move(rgb), *job.texts);
  report(90, "Enregistrement");

  // A missing quality means 85. This clamp just makes the value fit a byte; encode_jpeg_rgb
  // narrows it to 1..100.
  const auto quality = static_cast<std::uint8_t>(std::clamp(job.recipe.quality.value_or(85), 0, 255));
  if (job.output.has_parent_path()) OSTREL_CHECK(create_folders(job.output.parent_path()));
  OSTREL_TRY(auto file, encode_jpeg_rgb(rgb.pixels, rgb.width, rgb.height, quality));
  inject_exif_block(file, choose_export_exif(job.metadata, rgb.width, rgb.height));
  OSTREL_TRY(auto bytes, write_jpeg(file));
  OSTREL_TRY(auto written, write_output(job.output, bytes, job.write_mode));
  report(100, "Terminé");
  ExportedFile result;
  // The path comes from write_output, which may have picked another name than job.output.
  result.path = utf8_lossy(written.string());
  std::error_code ec;
  result.size = fs::file_size(written, ec);
  // The file is already written, so a failed size query reports 0 instead of failing the export.
  if (ec) result.size = 0;
  result.width = rgb.width;
  result.height = rgb.height;
  console_line(fmt::format("[ExportProcessor] Export avec ajustements terminé en {}: {} bytes", elapsed(start), result.size));
  return result;
}

}  // namespace ostrel::exporting
