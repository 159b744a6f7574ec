/*
 * Turns a stored proxy image and its edits into a JPEG thumbnail. The photo is decoded and healed,
 * then masks and the haze plane are derived from it while it is still uncropped and unturned.
 * Photo, mask layers and haze layer each pass through thumbnail_geometry with the crop scaled to
 * their own size, which keeps them aligned. The photo is then reduced, developed on the shared GPU
 * processor, resized to the requested long edge and encoded. The helpers do the rounding, clamping
 * and pixel copying, and keep float to integer conversions in range.
 */
#include "thumbnails/renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "develop/convert.h"
#include "develop/haze.h"
#include "gpu/gpu_state.h"
#include "gpu/processor.h"
#include "imaging/imaging.h"
#include "preview/decode.h"
#include "preview/healing.h"
#include "preview/raster.h"
#include "render/geometry_internal.h"
#include "render/resample.h"

namespace ostrel::thumbnails {

namespace {

constexpr std::string_view kLog = "ostrel_lib::gpu::commands";

using render::Image;

// Truncates, with NaN and negatives giving 0: 12.9 gives 12, -3 gives 0. Converting an
// out-of-range float to an integer is undefined in C++, so both ends are handled before the cast.
std::uint32_t to_u32_sat(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The literal rounds to 4294967296 as a float, so any value that gets past this test fits in 32
  // bits.
  if (v >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Rounds down rather than toward zero, so -20.5 gives -21; a padded crop may start left of or
// above the image. The limits sit just inside the 64-bit range so that the cast is defined.
std::int64_t floor_i64(float v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(static_cast<double>(v));
  if (f >= 9.2e18) return INT64_MAX;
  if (f <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(f);
}

// Rounded to the nearest integer (halves away from zero), at least 1.
std::uint32_t scaled_edge(std::uint32_t v, float s) {
  // A thin image must not vanish: an edge of 1 at scale 0.25 rounds to 0 and is raised to 1.
  return std::max<std::uint32_t>(1, to_u32_sat(std::round(static_cast<float>(v) * s)));
}

// Only the lengths scale. The angle and the padding flag are copied unchanged, since they do not
// depend on image size.
std::optional<CropData> scaled_crop(const std::optional<CropData>& crop, float s) {
  if (!crop) return crop;
  CropData c = *crop;
  c.x *= s;
  c.y *= s;
  c.width *= s;
  c.height *= s;
  return c;
}

// The image centred on a canvas big enough for it turned by `degrees`
// (clockwise on screen), then turned about the canvas centre with bilinear
// sampling; `fill` (RGBA) where no source pixel falls.
Image straighten(const Image& src, float degrees, std::array<std::uint8_t, 4> fill) {
  const float a = degrees * std::numbers::pi_v<float> / 180.0f;
  const float c = std::cos(a), s = std::sin(a);
  const float fw = static_cast<float>(src.width), fh = static_cast<float>(src.height);
  // Size of the box around the turned image. For 400x300 at 30 degrees the width is 346.4 + 150,
  // rounded up to 497, and the height 200 + 259.8, rounded up to 460.
  const std::uint32_t cw = to_u32_sat(std::ceil(fw * std::fabs(c) + fh * std::fabs(s)));
  const std::uint32_t ch = to_u32_sat(std::ceil(fw * std::fabs(s) + fh * std::fabs(c)));
  Image canvas;
  canvas.width = cw;
  canvas.height = ch;
  canvas.pixels.resize(static_cast<std::size_t>(cw) * ch * 4);
  for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) std::copy(fill.begin(), fill.end(), &canvas.pixels[i]);
  // The subtraction is unsigned, so it is guarded: at steep angles a long image can be wider than
  // its canvas, and then the copy starts at 0 and is cut at the canvas edge. In the 30 degree
  // example the offset is (497 - 400) / 2 = 48.
  const std::uint32_t ox = cw >= src.width ? (cw - src.width) / 2 : 0;
  const std::uint32_t oy = ch >= src.height ? (ch - src.height) / 2 : 0;
  for (std::uint32_t y = 0; y < src.height && y + oy < ch; ++y) {
    const std::uint32_t n = std::min(src.width, cw - ox);
    std::copy_n(&src.pixels[static_cast<std::size_t>(y) * src.width * 4], static_cast<std::size_t>(n) * 4,
                &canvas.pixels[(static_cast<std::size_t>(y + oy) * cw + ox) * 4]);
  }
  Image out;
  out.width = cw;
  out.height = ch;
  out.pixels.resize(canvas.pixels.size());
  const float cx = static_cast<float>(cw) / 2.0f, cy = static_cast<float>(ch) / 2.0f;
  const float maxx = static_cast<float>(cw) - 1.0f, maxy = static_cast<float>(ch) - 1.0f;
  for (std::uint32_t y = 0; y < ch; ++y) {
    for (std::uint32_t x = 0; x < cw; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      // Works backwards, from each output pixel to the canvas point it comes from, so the result
      // has no holes. At 90 degrees a pixel 10 right of the centre reads the point 10 above it,
      // which is a clockwise turn on screen.
      const float sx = c * dx + s * dy + cx;
      const float sy = -s * dx + c * dy + cy;
      std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * cw + x) * 4];
      // Written as a negated test so that NaN coordinates also take the fill colour and never
      // reach the casts below.
      if (!(sx >= 0 && sy >= 0 && sx <= maxx && sy <= maxy)) {
        std::copy(fill.begin(), fill.end(), o);
        continue;
      }
      const auto x0 = static_cast<std::uint32_t>(sx), y0 = static_cast<std::uint32_t>(sy);
      // On the last column or row the neighbour would lie outside the canvas; it is clamped, and
      // its weight is 0 there anyway.
      const std::uint32_t x1 = std::min(x0 + 1, cw - 1), y1 = std::min(y0 + 1, ch - 1);
      const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
      const std::uint8_t* p00 = &canvas.pixels[(static_cast<std::size_t>(y0) * cw + x0) * 4];
      const std::uint8_t* p10 = &canvas.pixels[(static_cast<std::size_t>(y0) * cw + x1) * 4];
      const std::uint8_t* p01 = &canvas.pixels[(static_cast<std::size_t>(y1) * cw + x0) * 4];
      const std::uint8_t* p11 = &canvas.pixels[(static_cast<std::size_t>(y1) * cw + x1) * 4];
      for (int k = 0; k < 4; ++k) {
        const float top = p00[k] + (p10[k] - p00[k]) * fx;
        const float bottom = p01[k] + (p11[k] - p01[k]) * fx;
        o[k] = static_cast<std::uint8_t>(std::clamp(std::round(top + (bottom - top) * fy), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// Does no bounds checking: the rectangle must be non-empty and lie inside the source. Callers get
// it from clamp_rect and test both sizes first.
Image sub_image(const Image& src, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  Image out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t row = 0; row < h; ++row)
    std::copy_n(&src.pixels[(static_cast<std::size_t>(y0 + row) * src.width + x0) * 4], static_cast<std::size_t>(w) * 4,
                &out.pixels[static_cast<std::size_t>(row) * w * 4]);
  return out;
}

struct Clamped {
  std::uint32_t x0, y0, w, h;
};

// Start is clamped first, then the size to what remains, so the unsigned subtractions cannot wrap.
// With an image 1000 wide, x 900 and width 300 give width 100; x 1200 gives start 1000 and width
// 0, which callers treat as no crop.
Clamped clamp_rect(const CropData& crop, std::uint32_t width, std::uint32_t height) {
  Clamped r;
  r.x0 = std::min(to_u32_sat(crop.x), width);
  r.y0 = std::min(to_u32_sat(crop.y), height);
  r.w = std::min(to_u32_sat(crop.width), width - r.x0);
  r.h = std::min(to_u32_sat(crop.height), height - r.y0);
  return r;
}

// Switches unit at one second: 250.5 gives "250.5ms", 1500 gives "1.5s".
std::string duration_text(std::chrono::steady_clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms >= 1000.0) return fmt::format("{}s", ms / 1000.0);
  return fmt::format("{}ms", ms);
}

}  // namespace

// Also enlarges when the edge is longer than the image. 3000x2000 with edge 800 gives 800x533, the
// short side being rounded down. A very thin image can get a short side of 0, so callers must
// check for it.
std::pair<std::uint32_t, std::uint32_t> fit_long_edge(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  const float w = static_cast<float>(width), h = static_cast<float>(height), e = static_cast<float>(edge);
  if (width > height) return {edge, to_u32_sat(std::floor(h / w * e))};
  return {to_u32_sat(std::floor(w / h * e)), edge};
}

// The order is fixed: straighten, crop, mirror, quarter turn. The crop rectangle is measured on
// the straightened canvas, before any mirroring, so moving a step would select a different area.
// Masks and haze use this same function to stay aligned with the photo.
Image thumbnail_geometry(double rotation, Image image, bool flip_h, bool flip_v, const std::optional<CropData>& crop) {
  if (crop) {
    const float angle = crop->rotation_angle;
    if (crop->pad_outside) {
      // The fill is transparent here because the caller later recognises padding by its alpha.
      if (std::fabs(angle) > 0.1f) image = straighten(image, angle, {0, 0, 0, 0});
      const std::uint32_t w = std::max<std::uint32_t>(1, to_u32_sat(crop->width));
      const std::uint32_t h = std::max<std::uint32_t>(1, to_u32_sat(crop->height));
      image = render::crop_padded(image, floor_i64(crop->x), floor_i64(crop->y), w, h, 0);
      log::info(kLog, "[GPU Thumbnail] Crop comblé appliqué: {}x{} @ ({},{})", w, h, crop->x, crop->y);
    } else {
      log::info(kLog, "[GPU Thumbnail] Crop reçu: x={}, y={}, w={}, h={}, rotation_angle={}° (abs={}, seuil=0.1)",
                crop->x, crop->y, crop->width, crop->height, angle, std::fabs(angle));
      if (std::fabs(angle) > 0.1f) {
        Image turned = straighten(image, angle, {0, 0, 0, 255});
        // Clamped to the turned canvas, which is usually larger than the image. If nothing
        // remains, the turned copy is dropped and the image goes on uncropped and unturned.
        auto r = clamp_rect(*crop, turned.width, turned.height);
        if (r.w > 0 && r.h > 0) {
          image = sub_image(turned, r.x0, r.y0, r.w, r.h);
          log::info(kLog, "[GPU Thumbnail] Crop+rotation appliqué: {}x{} @ ({},{}) angle={}°", r.w, r.h, r.x0, r.y0,
                    angle);
        }
      } else {
        auto r = clamp_rect(*crop, image.width, image.height);
        if (r.w > 0 && r.h > 0) {
          image = sub_image(image, r.x0, r.y0, r.w, r.h);
          log::info(kLog, "[GPU Thumbnail] Crop appliqué: {}x{} @ ({},{})", r.w, r.h, r.x0, r.y0);
        }
      }
    }
  }
  if (flip_h) render::mirror_h(image);
  if (flip_v) render::mirror_v(image);
  if (std::fabs(rotation) > 0.1) {
    // Only whole quarter turns are made: 92.5 becomes 90, 44 becomes 0, and 45 becomes 90 because
    // halves round away from zero.
    double snapped = std::round(rotation / 90.0) * 90.0;
    std::int32_t deg;
    if (std::isnan(snapped)) deg = 0;
    else if (snapped >= 2147483647.0) deg = 2147483647;
    else if (snapped <= -2147483648.0) deg = INT32_MIN;
    else deg = static_cast<std::int32_t>(snapped);
    // The remainder of a negative number is negative in C++, so 360 is added: -90 becomes 270.
    const int turn = ((deg % 360) + 360) % 360;
    if (turn == 90 || turn == 180 || turn == 270) image = render::turn(image, turn);
  }
  return image;
}

// The crop is in pixels of the proxy file, before any turn or mirroring. Each failure returns an
// error text; a JPEG is returned only when every stage has succeeded.
Result<std::string> generate_thumbnail_from_proxy_gpu(const std::string& proxy_path, double rotation, bool flip_h,
                                                      bool flip_v, std::optional<CropData> crop,
                                                      FrontendAdjustments adjustments, std::uint32_t thumb_size,
                                                      GpuState& gpu) {
  // 1-2. Decode the proxy as stored (no orientation).
  const auto start = std::chrono::steady_clock::now();
  log::info(kLog, "[GPU Thumbnail] Génération thumbnail GPU depuis proxy: {}", proxy_path);
  log_frontend_adjustments("thumbnail input", adjustments);
  auto decoded = preview::decode_image_rgba8(proxy_path);
  if (!decoded) return fail(fmt::format("Erreur chargement proxy: {}", decoded.error()));
  Image image{std::move(decoded->pixels), decoded->width, decoded->height};
  // The decoded size is kept because the image is replaced later; masks, haze and their scales all
  // refer to it.
  const std::uint32_t W = image.width, H = image.height;
  // A padded crop is made at its own size: refuse one no picture could need
  // before allocating it.
  if (crop && crop->pad_outside &&
      (to_u32_sat(crop->width) > kMaxPaddedCropEdge || to_u32_sat(crop->height) > kMaxPaddedCropEdge))
    return fail(fmt::format("Recadrage hors limites: {}x{} (au plus {} px de côté)", crop->width, crop->height,
                            kMaxPaddedCropEdge));

  // 3. Healing.
  healing::apply_spots(image.pixels, W, H, adjustments.healing);

  // 4-5. Active masks, rasterised at most 1024 px and carried through the geometry.
  auto active = local_masks::active_masks(adjustments.masks);
  std::vector<Image> layers;
  if (!active.empty()) {
    // Never above 1, so small photos are not enlarged. For 3000x2000 the scale is 1024 / 3000,
    // giving layers of 1024x683.
    const float s = std::min(1.0f, static_cast<float>(kMaskWorkingCap) / static_cast<float>(std::max(W, H)));
    const std::uint32_t mw = scaled_edge(W, s), mh = scaled_edge(H, s);
    Image small = render::resample_rgba(image, mw, mh, render::Filter::Triangle);
    auto packed = local_masks::pack_layers(active, mw, mh, std::span<const std::uint8_t>(small.pixels),
                                           kMaskWorkingCap);
    // The layers are smaller than the photo, so the crop shrinks by the same factor to cover the
    // same part of the picture.
    auto mask_crop = scaled_crop(crop, s);
    for (auto& layer : packed) {
      // The geometry code trusts the stated size, so a layer with too few bytes would be read past
      // its end.
      if (layer.size() < static_cast<std::size_t>(mw) * mh * 4) continue;
      layers.push_back(thumbnail_geometry(rotation, Image{std::move(layer), mw, mh}, flip_h, flip_v, mask_crop));
    }
  }

  // 6. The dehaze plane, carried through the geometry on a small layer.
  std::optional<haze::Plane> plane;
  bool mask_dehaze = std::any_of(active.begin(), active.end(), [](const LocalMask* m) {
    const float d = m->to_gpu().dehaze;
    return d != 0 || std::isnan(d);
  });
  if (adjustments.dehaze != 0 || std::isnan(adjustments.dehaze) || mask_dehaze) {
    // Measured on the whole photo before cropping, so the estimate does not depend on the crop.
    plane = haze::plane_from_srgb8(image.pixels, W, H);
    const float t = std::min(1.0f, static_cast<float>(kHazeLayerCap) / static_cast<float>(std::max({W, H, 1u})));
    const std::uint32_t lw = scaled_edge(W, t), lh = scaled_edge(H, t);
    auto layer = haze::plane_to_layer(*plane, lw, lh);
    if (layer.size() >= static_cast<std::size_t>(lw) * lh * 4) {
      Image moved = thumbnail_geometry(rotation, Image{std::move(layer), lw, lh}, flip_h, flip_v, scaled_crop(crop, t));
      // The plane is rebuilt from the moved layer, but the air value is carried over from the full
      // photo, not measured again.
      plane = haze::plane_from_layer(moved.pixels, moved.width, moved.height, plane->air);
    }
  }

  // 7-8. The photo's geometry, then at most 800 px for the GPU.
  image = thumbnail_geometry(rotation, std::move(image), flip_h, flip_v, crop);
  // Only reduces. A 3000x2000 result becomes 800x533, while a smaller one keeps its size.
  if (image.width > kGpuLongEdge || image.height > kGpuLongEdge) {
    auto [nw, nh] = fit_long_edge(image.width, image.height, kGpuLongEdge);
    image = render::resample_rgba(image, nw, nh, render::Filter::Triangle);
    log::info(kLog, "[GPU Thumbnail] Pre-GPU downscale: {}x{}", nw, nh);
  }
  const std::uint32_t w = image.width, h = image.height;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  // Catches slivers whose short side was rounded down to 0, before buffers and GPU textures are
  // sized from it.
  if (n == 0) return fail(fmt::format("JPEG encode failed: dimensions nulles ({}x{})", w, h));

  // 9. Padding outside the photo is opaque black, before and after the pass.
  std::vector<bool> pad;
  if (crop && crop->pad_outside) {
    pad.resize(n);
    for (std::size_t i = 0; i < n && i * 4 + 3 < image.pixels.size(); ++i) {
      std::uint8_t* p = &image.pixels[i * 4];
      // Bilinear straightening leaves partly transparent edge pixels; those at half opacity or
      // more count as photo. The verdict goes into pad because the alpha is then overwritten with
      // 255.
      if (p[3] < 128) {
        pad[i] = true;
        p[0] = p[1] = p[2] = 0;
      }
      p[3] = 255;
    }
  }

  // 10. Mask planes at the working size.
  std::vector<std::vector<std::uint8_t>> planes;
  if (!layers.empty()) {
    std::vector<std::vector<std::uint8_t>> sized;
    // Layers were turned and cropped at their own scale, so their sizes differ from the photo's;
    // the mask upload needs exactly w by h.
    for (auto& layer : layers) sized.push_back(render::resample_rgba(layer, w, h, render::Filter::Triangle).pixels);
    planes = local_masks::unpack_layers(sized, active.size());
  }

  // 11. The GPU state's processor, made on first use; held to the end.
  auto guard = gpu.processor.lock();
  if (!guard) return fail(guard.error());
  ProcessorSlot& slot = **guard;
  if (!slot) {
    // The slot is filled only after creation succeeds, so a failure leaves it empty and the next
    // call tries again.
    auto made = gpu::create_processor();
    if (!made) return fail("Impossible d'initialiser le GPU");
    auto owned = std::make_unique<gpu::GpuProcessor>(std::move(*made));
    slot.swap(owned);
  }
  gpu::GpuProcessor& processor = *slot;

  // 12-15. The parameter block and the mask textures.
  auto block = std::make_unique<AllAdjustments>(build_all_adjustments(adjustments));
  log_global_adjustments("thumbnail converted", block->global);
  std::vector<gpu::MaskTexture> textures;
  for (const auto& p : planes) {
    auto tex = processor.upload_mask(p, w, h);
    if (!tex) return fail(fmt::format("Masque de retouche locale : {}", tex.error().to_string()));
    textures.push_back(std::move(*tex));
  }
  // The count covers only slots that have a texture. With 3 active masks and 2 textures it is 2,
  // and the slots from index 2 on are reset so no stale settings remain in the block.
  const auto used = static_cast<std::uint32_t>(std::min(textures.size(), active.size()));
  block->mask_count = used;
  for (std::uint32_t i = used; i < kMaxMaskSlots; ++i) block->mask_adjustments[i] = MaskAdjustments{};
  std::vector<gpu::MaskView> views;
  // The views are taken from the textures, which must stay in their vector until the develop pass
  // has returned.
  for (const auto& t : textures) views.push_back(t.view.get());

  // 16-18. The develop pass.
  auto developed = processor.process_with_masks_and_haze(image.pixels, w, h, *block, false, views,
                                                        plane ? &*plane : nullptr);
  if (!developed) return fail(fmt::format("Erreur traitement GPU: {}", developed.error().to_string()));
  // The loops below index n * 4 bytes without checking, so a shorter buffer is refused and a
  // longer one is trimmed.
  if (developed->pixels.size() < n * 4) return fail("Failed to create RGBA buffer");
  image.pixels = std::move(developed->pixels);
  image.pixels.resize(n * 4);
  // pad has n entries only for a padded crop; otherwise it is empty and this is skipped.
  // Blackening again is needed because develop settings can lift black.
  if (pad.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!pad[i]) continue;
      std::uint8_t* p = &image.pixels[i * 4];
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
    }
  }

  // 19-20. Final size (the long edge becomes the thumb size), JPEG 85 4:4:4.
  auto [tw, th] = fit_long_edge(w, h, thumb_size);
  // An 800x1 image at thumb size 400 gets a height of 0.5, rounded down to 0, and is refused here.
  if (tw == 0 || th == 0) return fail(fmt::format("JPEG encode failed: dimensions nulles ({}x{})", tw, th));
  // Beyond this no thumbnail is sensible, and the enlargement alone would
  // take gigabytes before the encoder (65500 at most a side) refused it.
  if (tw > kMaxThumbEdge || th > kMaxThumbEdge)
    return fail(fmt::format("JPEG encode failed: vignette trop grande ({}x{}, au plus {} px de côté)", tw, th,
                            kMaxThumbEdge));
  if (tw != w || th != h) image = render::resample_rgba(image, tw, th, render::Filter::Lanczos3);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(tw) * th * 3);
  // JPEG has no alpha, so each group of four bytes gives up its first three.
  for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = image.pixels[i];
    rgb[j + 1] = image.pixels[i + 1];
    rgb[j + 2] = image.pixels[i + 2];
  }
  auto jpeg = imaging::encode_jpeg_raw(rgb, tw, th, kThumbnailQuality);
  if (!jpeg) {
    const std::string& e = jpeg.error();
    // The prefix is added only when the encoder's text lacks it, so it does not appear twice.
    return fail(e.starts_with("JPEG encode failed: ") ? e : fmt::format("JPEG encode failed: {}", e));
  }
  log::info(kLog, "[GPU Thumbnail] Thumbnail généré en {} ({}x{}, {} bytes)",
            duration_text(std::chrono::steady_clock::now() - start), tw, th, jpeg->size());
  return std::move(*jpeg);
}

}  // namespace ostrel::thumbnails
