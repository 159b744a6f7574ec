// The adjusted render of edited copies.
#include "ingest/adjusted_render.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/atomic_file.h"
#include "develop/global_cpu.h"
#include "gpu/processor.h"

namespace ostrel::ingest {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Flushed at once, so the lines already traced are not lost in the buffer if a GPU driver brings
// the process down.
void trace(const std::string& line) {
  const std::string whole = line + '\n';  // one write: never split by another thread's line
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

// Measured in whole microseconds and shown as milliseconds with two decimals: 1234567 µs gives
// "1234.57ms".
std::string elapsed_text(Clock::time_point since) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  return fmt::format("{:.2f}ms", static_cast<double>(us) / 1000.0);
}

// Float to 8 bits: truncated, NaN and negatives 0, saturated at 255.
std::uint8_t to_u8(float v) {
  // Written as a negated test because comparisons with NaN are false; v <= 0.0f would let NaN
  // through to the cast, which is undefined for values a byte cannot hold.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

// Copies the points into this namespace's own CurvePoint type, field by field, because
// convert_curves_points takes that one. The vector is sized first, as transform writes into
// existing elements.
PointSlots convert_curves_to_gpu_points(std::span<const imaging::CurvePoint> points) {
  std::vector<CurvePoint> same(points.size());
  std::transform(points.begin(), points.end(), same.begin(),
                 [](const imaging::CurvePoint& p) { return CurvePoint{p.x, p.y}; });
  return convert_curves_points(same);
}

// True when some amount is more than 0.01 away from neutral. Gamma is neutral at 1, hence the
// subtraction: 1.005 does not count, while a brightness of -0.02 does. The vignette's size,
// roundness and feather are left out, as they only shape an effect whose amount is tested.
bool needs_adjusting(const imaging::ImageAdjustments& a) {
  const float amounts[] = {a.brightness, a.contrast,    a.saturation,  a.highlights,
                           a.shadows,    a.gamma - 1.0f, a.temperature, a.tint,
                           a.vibrance,   a.exposure,    a.white_point, a.black_point,
                           a.vignette_amount};
  for (float v : amounts)
    if (std::fabs(v) > 0.01f) return true;
  // No absolute value here: a negative grain amount does not count.
  if (a.grain_amount > 0.01f) return true;
  return a.curves && !a.curves->is_identity();
}

// Turns the edit's settings into the shader's parameter block, which the CPU path reads as well,
// so a changed scale affects both. A contrast of 100 becomes 1, a temperature of 50 becomes 1, an
// exposure of 2 becomes 0.5.
AllAdjustments gpu_block(const imaging::ImageAdjustments& a) {
  AllAdjustments block{};
  auto& g = block.global;
  g.exposure = a.exposure * 0.25f;
  g.brightness = a.brightness / 0.8f;
  g.contrast = a.contrast / 100.0f;
  g.highlights = a.highlights / 100.0f;
  g.shadows = a.shadows / 100.0f;
  g.whites = a.white_point / 100.0f;
  g.blacks = a.black_point / 100.0f;
  g.saturation = a.saturation / 100.0f;
  g.temperature = a.temperature / 50.0f;
  g.tint = a.tint / 50.0f;
  g.vibrance = a.vibrance / 100.0f;
  g.centre = 0.5f;
  g.vignette_amount = a.vignette_amount / 100.0f;
  g.vignette_midpoint = a.vignette_size / 100.0f;
  g.vignette_roundness = a.vignette_roundness / 100.0f;
  g.vignette_feather = a.vignette_feather / 100.0f;
  g.grain_amount = a.grain_amount / 100.0f;
  // Maps 0 to 100 onto 0 to 5 with a lower bound of 1: 50 gives 2.5, while 10 gives 0.5 and is
  // raised to 1.
  g.grain_size = std::max(a.grain_size / 100.0f * 5.0f, 1.0f);
  g.grain_roughness = 0.5f;
  g.negative_red_balance = 1.0f;
  g.negative_green_balance = 1.0f;
  g.negative_blue_balance = 1.0f;
  // The block starts zeroed, and a zero matrix would turn any colour it multiplies to black;
  // identity leaves colours as they are.
  g.agx_pipe_to_rendering_matrix = Mat3x3::identity();
  g.agx_rendering_to_pipe_matrix = Mat3x3::identity();
  g.wb_matrix = Mat3x3::identity();
  // Used when the edit has no curves: put still runs, so the slots and counts are filled from an
  // empty list.
  static const std::vector<imaging::CurvePoint> none;
  const auto& c = a.curves;
  // The reference to an array of kCurvePointSlots makes the compiler refuse a slot array of
  // another size.
  auto put = [](Point (&slots)[kCurvePointSlots], std::uint32_t& count, std::span<const imaging::CurvePoint> pts) {
    auto gc = convert_curves_to_gpu_points(pts);
    std::copy(std::begin(gc.points), std::end(gc.points), slots);
    count = gc.count;
  };
  put(g.luma_curve, g.luma_curve_count, c ? c->luma : none);
  put(g.red_curve, g.red_curve_count, c ? c->red : none);
  put(g.green_curve, g.green_curve_count, c ? c->green : none);
  put(g.blue_curve, g.blue_curve_count, c ? c->blue : none);
  g.curves_mode = 0.0f;
  block.mask_atlas_cols = 1;
  return block;
}

void apply_gamma(std::span<std::uint8_t> pixels, float gamma) {
  std::array<std::uint8_t, 256> table;
  float inv = 1.0f / std::max(gamma, 0.1f);
  for (int v = 0; v < 256; ++v) {
    float a = std::trunc(std::pow(static_cast<float>(v) / 255.0f, inv) * 255.0f);
    table[static_cast<std::size_t>(v)] = to_u8(a);
  }
  for (auto& p : pixels) p = table[p];
}

// Decodes, adjusts on the GPU or else the CPU, then writes the proxy and after it the thumbnail.
// GPU trouble is traced and does not fail the call; decode, resize, encode and write errors do. If
// the thumbnail fails, the new proxy is already on disk.
Result<AdjustedRenderInfo> apply_adjustments_and_generate(const fs::path& source, const fs::path& proxy_out,
                                                          const fs::path& thumb_out,
                                                          const imaging::ImageAdjustments& adj,
                                                          std::int32_t orientation, std::uint32_t proxy_limit,
                                                          std::uint32_t thumb_limit, std::uint8_t quality,
                                                          bool allow_gpu) {
  auto total_start = Clock::now();
  OSTREL_TRY(auto image, imaging::decode_source_rgb(source, nullptr, true));
  // HEIF pixels come out upright; every other source (RAW included) is
  // turned here, as its proxy was.
  if (!imaging::heif_decode::is_heif(source))
    image = imaging::apply_orientation_raw(std::move(image.pixels), image.width, image.height, orientation);
  trace(fmt::format("[ImageProcessing] Décodage {}x{}: {}", image.width, image.height, elapsed_text(total_start)));
  auto adjust_start = Clock::now();

  AdjustedRenderInfo info;
  if (!needs_adjusting(adj)) {
    trace("[GPU] Aucun ajustement à appliquer, skip");
  } else if (allow_gpu) {
    auto processor = gpu::create_processor();
    if (!processor) {
      trace("[GPU] Non disponible, fallback CPU");
    } else {
      trace(fmt::format("[GPU] Processeur initialisé, traitement {}x{} ({:.1f} MP)", image.width, image.height,
                        static_cast<double>(image.width) * image.height / 1e6));
      auto gpu_start = Clock::now();
      AllAdjustments block = gpu_block(adj);
      // The GPU works on a copy. image.pixels must stay unadjusted until the result is accepted,
      // or the CPU fallback would apply gamma a second time.
      imaging::Pixels input = image.pixels;
      if (std::fabs(adj.gamma - 1.0f) > 0.01f) apply_gamma(input, adj.gamma);
      try {
        auto out = processor->process_with_masks_and_haze(input, image.width, image.height, block, false, {}, nullptr);
        if (!out) {
          trace(fmt::format("[GPU] Erreur: {}, fallback CPU", out.error().to_string()));
        } else {
          // The bound of 1e-9 keeps the speed from being divided by zero.
          double secs = std::chrono::duration<double>(Clock::now() - gpu_start).count();
          trace(fmt::format("[GPU] Traitement réussi: {} ({:.1f} MP/s)", elapsed_text(gpu_start),
                            static_cast<double>(image.width) * image.height / 1e6 / std::max(secs, 1e-9)));
          // A buffer of another size would not fit the image's width and height, so it is dropped
          // and the CPU path takes over.
          if (out->pixels.size() == image.pixels.size()) {
            image.pixels = std::move(out->pixels);
            info.gpu_used = true;
          } else {
            trace(fmt::format("[GPU] Taille résultat incorrecte: {} vs {}", out->pixels.size(), image.pixels.size()));
          }
        }
      } catch (...) {
        trace("[GPU] Panic attrapé, fallback CPU (driver instable?)");
      }
    }
  }
  // Also reached when the GPU is not allowed or needs_adjusting found nothing, since gpu_used is
  // still false then.
  if (!info.gpu_used) {
    trace(fmt::format(
        "[ImageProcessing] Ajustements: brightness={}, contrast={}, saturation={}, highlights={}, shadows={}, "
        "gamma={}, curves={}",
        adj.brightness, adj.contrast, adj.saturation, adj.highlights, adj.shadows, adj.gamma,
        adj.curves ? "oui" : "non"));
    // The 8-bit develop has no exposure, white balance, whites/blacks,
    // vibrance, grain or vignette: those run the shader's formulas on the
    // same parameter block, in the shader's order (gamma first, as the GPU
    // path applies it before the render).
    const GlobalAdjustments block = gpu_block(adj).global;
    imaging::ImageAdjustments rest = adj;
    // When linear stages are set, gamma has to come before them, so it is applied here and reset
    // to 1 in rest, or cpu_develop would apply it again. Otherwise rest keeps its gamma for
    // cpu_develop.
    if (global_cpu::linear_stages_set(block)) {
      if (std::fabs(adj.gamma - 1.0f) > 0.01f) apply_gamma(image.pixels, adj.gamma);
      rest.gamma = 1.0f;
      global_cpu::apply_linear_stages(image.pixels, block);
    }
    imaging::cpu_develop(image.pixels, image.width, image.height, rest);
    // Runs after cpu_develop whether or not the linear stages ran, and needs the image size as
    // well as the pixels.
    global_cpu::apply_display_stages(image.pixels, image.width, image.height, block);
    trace("[ImageProcessing] CPU Adjustments: " + elapsed_text(adjust_start));
  }

  auto proxy_start = Clock::now();
  auto [pw, ph] = imaging::target_size(image.width, image.height, proxy_limit);
  // RAW sources alone get Lanczos3 here, whereas proxy_pixels_of also uses it for PNG and TIFF.
  auto filter = imaging::is_raw(source) ? imaging::ResizeFilter::Lanczos3 : imaging::ResizeFilter::CatmullRom;
  OSTREL_TRY(auto proxy_pixels, imaging::fast_resize_raw(image.pixels, image.width, image.height, pw, ph, filter));
  // The full-size pixels are not used again, and clear() alone would keep their memory. Width and
  // height remain, but the pixels must not be read past this point.
  image.pixels.clear();
  image.pixels.shrink_to_fit();
  OSTREL_TRY(auto proxy_jpeg, imaging::encode_jpeg_raw(proxy_pixels, pw, ph, quality));
  OSTREL_CHECK(write_file_atomic(proxy_out, proxy_jpeg));
  trace(fmt::format("[ImageProcessing] Proxy {}x{}: {}", pw, ph, elapsed_text(proxy_start)));

  auto thumb_start = Clock::now();
  // Made from the proxy's pixels, not from the full image, which is gone by now; proxy_pixels must
  // therefore live until this resize is done.
  auto [tw, th] = imaging::target_size(pw, ph, thumb_limit);
  OSTREL_TRY(auto thumb_pixels,
             imaging::fast_resize_raw(proxy_pixels, pw, ph, tw, th, imaging::ResizeFilter::CatmullRom));
  // Thumbnail quality is capped at 85: 95 becomes 85, while 70 stays 70.
  OSTREL_TRY(auto thumb_jpeg, imaging::encode_jpeg_raw(thumb_pixels, tw, th, std::min<std::uint8_t>(quality, 85)));
  OSTREL_CHECK(write_file_atomic(thumb_out, thumb_jpeg));
  trace(fmt::format("[ImageProcessing] Thumb {}x{}: {}", tw, th, elapsed_text(thumb_start)));

  // Sizes are filled in once both files are written; an earlier failure returns the error instead
  // of info.
  info.proxy_width = pw;
  info.proxy_height = ph;
  info.thumb_width = tw;
  info.thumb_height = th;
  trace(fmt::format("[ImageProcessing] TOTAL: {} (GPU: {})", elapsed_text(total_start), info.gpu_used));
  return info;
}

}  // namespace ostrel::ingest
