// Source decoding: the decoder is chosen by extension (RAW through the
// decoder program, JPEG through libjpeg-turbo, HEIF through libheif, every
// other file through the general codecs), then the pixels are brought to
// sRGB when the caller asks for it.
#include <fmt/core.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

// The result of to_srgb is ignored on purpose of the flow: when it is false the decode still
// succeeds with the pixels as they are. The 3 means packed RGB, so an RGBA image must not be
// passed.
void convert_colors_of(const fs::path& path, Image& image) {
  const auto detected = color_profile::detect(path);
  color_profile::to_srgb(image.pixels, 3, detected);
}

}  // namespace

Result<Image> decode_source_rgb(const fs::path& path, const RawDevelopPreset* preset, bool convert_colors) {
  // RAW files return from this branch, so convert_colors has no effect on them; in turn, preset is
  // used for RAW only and a null one leaves the decoded pixels as they are.
  if (is_raw(path)) {
    fmt::print("[ImageProcessing] Décodage RAW via sidecar: {}\n", quoted(path));
    auto decoded = raw_sidecar::decode(path);
    if (!decoded) return fail(decoded.error().display());
    if (preset) {
      apply_preset_to_rgb(decoded->pixels, decoded->width, decoded->height, *preset);
      fmt::print("[ImageProcessing] RAW décodé + preset appliqué: {}x{}\n", decoded->width, decoded->height);
    } else {
      fmt::print("[ImageProcessing] RAW décodé (neutre): {}x{}\n", decoded->width, decoded->height);
    }
    return std::move(*decoded);
  }
  Image image;
  if (is_jpeg(path)) {
    OSTREL_TRY(image, decode_jpeg_fast(path));
  } else if (is_heif(path)) {
    auto decoded = heif_decode::decode_heif_rgb(path);
    if (!decoded) return fail(decoded.error().display());
    image = std::move(*decoded);
  } else {
    OSTREL_TRY(image, decode_general(path));
  }
  if (convert_colors) convert_colors_of(path, image);
  return image;
}

// No colour conversion happens on this path, so the pixels keep the values their decoder gave.
Result<Image> decode_image_rgba(const fs::path& path) {
  if (is_jpeg(path)) {
    OSTREL_TRY(Image rgb, decode_jpeg_fast(path));
    return Image{rgb_to_rgba(rgb.pixels), rgb.width, rgb.height};
  }
  if (is_heif(path)) {
    auto decoded = heif_decode::decode_heif_rgba(path);
    if (!decoded) return fail(decoded.error().display());
    return std::move(*decoded);
  }
  return decode_general_rgba(path);
}

Result<Image> decode_original_to_rgba8_colors(const fs::path& path, std::int32_t orientation,
                                              const RawDevelopPreset* preset, bool convert_colors) {
  OSTREL_TRY(Image rgb, decode_source_rgb(path, preset, convert_colors));
  // HEIF gets orientation 1, upright, in place of the caller's value. Turning happens while pixels
  // still take 3 bytes, and the size is then read from the result because a quarter turn swaps it:
  // 4000x3000 becomes 3000x4000.
  Image upright = apply_orientation_raw(std::move(rgb.pixels), rgb.width, rgb.height, is_heif(path) ? 1 : orientation);
  return Image{rgb_to_rgba(upright.pixels), upright.width, upright.height};
}

Result<std::pair<std::uint32_t, std::uint32_t>> get_image_dimensions(const fs::path& path) {
  // The general reader is tried first whatever the extension; the RAW and HEIF readers run only
  // when it finds no size.
  if (auto size = general_dimensions(path)) return *size;
  if (is_raw(path)) {
    auto d = raw_sidecar::dimensions(path);
    if (!d) return fail("RAW sidecar dimensions: " + d.error().display());
    return std::pair{d->width, d->height};
  }
  if (is_heif(path)) {
    auto d = heif_decode::heif_dimensions(path);
    if (!d) return fail(d.error().display());
    return *d;
  }
  return fail("Cannot read dimensions: " + quoted(path));
}

}  // namespace ostrel::imaging
