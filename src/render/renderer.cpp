// The single render path of a photo.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "develop/haze.h"
#include "develop/tone.h"
#include "develop/tone_curves.h"
#include "develop/white_balance.h"
#include "gpu/processor.h"
#include "preview/healing.h"
#include "preview/raster.h"
#include "render/decode.h"
#include "render/gpu_block.h"
#include "render/render.h"
#include "render/render_services.h"
#include "render/resample.h"

namespace ostrel::render {
namespace {

// The comparison is strict, so a slider at exactly this value still counts as unchanged.
constexpr float kChangeThreshold = 0.001f;
constexpr std::uint32_t kMaskWorkingSize = 2048;
constexpr double kHazeGeometrySize = 256;

// Guards g_services, which is read and written only under this lock.
std::mutex g_services_mutex;
RenderServices g_services;

// The sign does not matter: -0.5 counts as a change just as 0.5 does. NaN compares false and so
// counts as no change.
bool changes(float v) { return std::fabs(v) > kChangeThreshold; }

}  // namespace

// Merges rather than replaces: an empty hook leaves the one already installed in place.
void install_render_services(RenderServices services) {
  std::lock_guard lock(g_services_mutex);
  if (services.detect_eye_regions) g_services.detect_eye_regions = std::move(services.detect_eye_regions);
}

// Returning a copy lets the caller run the detector after the lock is released, and a later
// install does not alter the copy it holds.
RenderServices render_services() {
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

// Vignette size, roundness and feather and grain size and roughness are left out, so they start no
// pass alone: vignette_size 40 with vignette_amount 0 answers false. Healing is absent too,
// because render_photo_rgba applies it to the pixels before the pass.
bool needs_gpu_pass(const PhotoAdjustments& a) {
  for (float v : {a.exposure, a.brightness, a.contrast, a.highlights, a.shadows, a.white_point, a.black_point,
                  a.temperature, a.tint, a.vibrance, a.saturation, a.sharpness, a.clarity, a.dehaze, a.structure,
                  a.luma_noise_reduction, a.color_noise_reduction, a.vignette_amount, a.grain_amount})
    if (changes(v)) return true;
  if (white_balance::setting_changes_image(a.wb) || tone_curves::setting_changes_image(a.tone_curves) ||
      tone::setting_changes_image(a.tone))
    return true;
  // Presence is enough here, even when all the values inside are zero; levels below also need an
  // enabled channel.
  if (a.hsl || a.curves || a.color_grading || a.color_calibration) return true;
  if (a.levels && (a.levels->rgb.enabled || a.levels->red.enabled || a.levels->green.enabled || a.levels->blue.enabled))
    return true;
  return std::any_of(a.masks.begin(), a.masks.end(), [](const LocalMask& m) { return m.is_active(); });
}

Result<Image> render_photo_rgba(const std::string& path, const PhotoAdjustments* adjustments,
                                const PhotoTransforms* transforms, const AnonymizeReq* anonymize) {
  return render_photo_rgba(path, adjustments, transforms, anonymize, RenderOutput{});
}

// The order of steps matters: healing, masks and haze work on the uncropped picture, the geometry
// then moves picture, masks and haze alike, and the GPU pass sees them aligned. Eye masking and
// the final resize work on the developed result.
Result<Image> render_photo_rgba(const std::string& path, const PhotoAdjustments* adjustments,
                                const PhotoTransforms* original_transforms, const AnonymizeReq* anonymize,
                                const RenderOutput& output) {
  // 1-2. Decode (and colour-manage), shrunk on load when the output allows it.
  const PhotoTransforms no_transforms;
  const PhotoTransforms& geometry = original_transforms ? *original_transforms : no_transforms;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> wanted;
  unsigned denominator = 1;  // the decoder's pixel covers denominator x denominator pixels of the file
  // Stays an empty function when no size is wanted, which leaves the decoder without a choice of
  // scale.
  ScaleChoice choose;
  if (output.size) {
    // Runs during the decode with the file's full size, and leaves wanted and denominator behind
    // for the steps after it.
    choose = [&](std::uint32_t w, std::uint32_t h) -> unsigned {
      const auto [fw, fh] = transformed_size(w, h, geometry);
      wanted = output.size(fw, fh);
      const auto [tw, th] = *wanted;
      // A zero side means no resize, and a target reaching the full size on either side gains
      // nothing from a smaller decode.
      if (!output.shrink_on_load || tw == 0 || th == 0 || tw >= fw || th >= fh) return 1;
      // Tries the strongest reduction first. For 6000x4000 without geometry and a wanted
      // 1500x1000, 8 gives 750x500, which is too small, and 4 gives exactly 1500x1000, so 4 is
      // chosen. The divisions round up, and the crop is scaled along before the sizes are
      // compared.
      for (unsigned d : {8u, 4u, 2u}) {
        const std::uint32_t rw = (w + d - 1) / d, rh = (h + d - 1) / d;
        const auto [sw, sh] = transformed_size(rw, rh, scale_transforms(geometry, 1.0 / d, 1.0 / d));
        if (sw >= tw && sh >= th) return denominator = d;
      }
      return 1;
    };
  }
  Image image;
  if (geometry.source_is_raw) {
    auto decoded = decode_original_oriented(path, geometry.exif_orientation, choose);
    if (!decoded) return fail(fmt::format("Décodage original (export RAW) {}: {}", path, decoded.error()));
    image = std::move(*decoded);
  } else {
    auto decoded = decode_file_rgba(path, choose);
    if (!decoded) return fail(decoded.error());
    image = std::move(*decoded);
    manage_colours(image, path, geometry.color_source);
  }
  if (output.size && !wanted) {  // not a JPEG: decoded whole
    const auto [fw, fh] = transformed_size(image.width, image.height, geometry);
    wanted = output.size(fw, fh);
  }
  // Declared outside the branch because transforms may point to it until the end of the render.
  // With denominator 4, a crop starting at x 400 starts at x 100 in the decoded image.
  PhotoTransforms scaled;
  const PhotoTransforms* transforms = original_transforms;
  if (transforms && denominator > 1) {
    scaled = scale_transforms(*transforms, 1.0 / denominator, 1.0 / denominator);
    transforms = &scaled;
  }

  // 3. Healing, masks, dehaze plane.
  std::vector<const LocalMask*> active;
  std::vector<std::vector<std::uint8_t>> layers;
  std::optional<haze::Plane> plane;
  if (adjustments) {
    // Comes first so that the masks and the haze plane are computed from healed pixels.
    healing::apply_spots(image.pixels, image.width, image.height, adjustments->healing);
    active = local_masks::active_masks(adjustments->masks);
    if (!active.empty())
      layers = local_masks::pack_layers(active, image.width, image.height,
                                        std::span<const std::uint8_t>(image.pixels), kMaskWorkingSize);
    // A mask can carry its own dehaze, which needs the plane even when the global slider is at
    // zero.
    bool mask_dehaze = std::any_of(active.begin(), active.end(), [](const LocalMask* m) {
      const float d = m->to_gpu().dehaze;
      return d != 0 || std::isnan(d);
    });
    if (changes(adjustments->dehaze) || mask_dehaze)
      plane = haze::plane_from_srgb8(image.pixels, image.width, image.height);
  }

  // 4. Geometry.
  std::vector<bool> padding;
  if (transforms) {
    // Kept because the image is moved away and may change size before the mask layers, still at
    // the old size, are transformed.
    const std::uint32_t w0 = image.width, h0 = image.height;
    if (plane) {
      // The haze plane takes the geometry as a small layer with its longest side at most 256. A
      // 6000x4000 image gives s = 0.0427 and a 256x171 layer; a smaller image keeps s at 1. The
      // crop is in image pixels, so it is multiplied by s as well.
      const double s = std::min(kHazeGeometrySize / std::max<double>({static_cast<double>(w0), static_cast<double>(h0), 1.0}), 1.0);
      const auto lw = static_cast<std::uint32_t>(std::max(1.0, std::round(w0 * s)));
      const auto lh = static_cast<std::uint32_t>(std::max(1.0, std::round(h0 * s)));
      PhotoTransforms small = *transforms;
      if (small.crop) {
        small.crop->x = static_cast<float>(small.crop->x * s);
        small.crop->y = static_cast<float>(small.crop->y * s);
        small.crop->width = static_cast<float>(small.crop->width * s);
        small.crop->height = static_cast<float>(small.crop->height * s);
      }
      Image layer{haze::plane_to_layer(*plane, lw, lh), lw, lh};
      auto moved = apply_transforms(std::move(layer), small);
      if (!moved) return fail(moved.error());
      // The geometry only moves the layer, so the air value is carried over from the plane being
      // replaced.
      plane = haze::plane_from_layer(moved->pixels, moved->width, moved->height, plane->air);
    }
    auto moved = apply_transforms(std::move(image), *transforms);
    if (!moved) return fail(moved.error());
    image = std::move(*moved);
    if (transforms->crop && transforms->crop->pad_outside) {
      padding.resize(static_cast<std::size_t>(image.width) * image.height);
      // Alpha 0 marks what lies outside the source. It is recorded right after the geometry,
      // before the GPU pass replaces the pixels.
      for (std::size_t i = 0; i < padding.size(); ++i) padding[i] = image.pixels[i * 4 + 3] == 0;
    }
    for (auto& layer : layers) {
      // Each layer travels as an RGBA8 image through the same transforms as the picture, which
      // keeps the masks aligned with it.
      auto t = apply_transforms(Image{std::move(layer), w0, h0}, *transforms);
      if (!t) return fail(t.error());
      layer = std::move(t->pixels);
    }
  }

  // 5-7. Mask planes and the GPU pass.
  auto planes = local_masks::unpack_layers(layers, active.size());
  if (adjustments && needs_gpu_pass(*adjustments)) {
    auto processor = gpu::create_processor();
    if (!processor) return fail("Impossible d'initialiser le GPU");
    auto block = build_render_block(*adjustments);
    std::vector<gpu::MaskTexture> textures;
    for (const auto& p : planes) {
      auto tex = processor->upload_mask(p, image.width, image.height);
      if (!tex) return fail(fmt::format("Masque de retouche locale : {}", tex.error().to_string()));
      textures.push_back(std::move(*tex));
    }
    // Texture i and the settings of active mask i must describe the same mask; the minimum keeps
    // both indexes within their lists.
    const std::size_t used = std::min(active.size(), textures.size());
    for (std::size_t i = 0; i < used; ++i) block->mask_adjustments[i] = active[i]->to_gpu();
    block->mask_count = static_cast<std::uint32_t>(used);
    std::vector<gpu::MaskView> views;
    // The views are borrowed pointers, so textures must stay alive until the pass below has
    // returned.
    for (const auto& t : textures) views.push_back(t.view.get());
    auto developed = processor->process_with_masks_and_haze(image.pixels, image.width, image.height, *block, false,
                                                           views, plane ? &*plane : nullptr);
    if (!developed) return fail(fmt::format("Erreur traitement GPU: {}", developed.error().to_string()));
    image.pixels = std::move(developed->pixels);
  }

  // 8. Padding is opaque black.
  if (!padding.empty() && padding.size() == static_cast<std::size_t>(image.width) * image.height) {
    // Done after the develop pass, so that no setting can tint the border.
    for (std::size_t i = 0; i < padding.size(); ++i) {
      if (!padding[i]) continue;
      image.pixels[i * 4 + 0] = 0;
      image.pixels[i * 4 + 1] = 0;
      image.pixels[i * 4 + 2] = 0;
      image.pixels[i * 4 + 3] = 255;
    }
  }

  // 9. Eyes.
  if (anonymize) mask_eyes(image, *anonymize);

  // 10. The wanted size.
  if (wanted && wanted->first != 0 && wanted->second != 0 &&
      (wanted->first != image.width || wanted->second != image.height)) {
    // Still uses the old width and height, which are therefore updated only afterwards. A reduced
    // decode usually ends here, since it covers the wanted size but need not match it.
    OSTREL_TRY(image.pixels, resize_rgba(image.pixels, image.width, image.height, wanted->first, wanted->second));
    image.width = wanted->first;
    image.height = wanted->second;
  }
  return image;
}

}  // namespace ostrel::render
