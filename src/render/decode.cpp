// Decoding of the file a render starts from, through the imaging area.
#include "render/decode.h"

#include <fmt/format.h>

#include "imaging/imaging.h"

namespace ostrel::render {
namespace {

Image from_imaging(imaging::Image img) { return Image{std::move(img.pixels), img.width, img.height}; }

}  // namespace

bool is_heif(const std::string& path) { return imaging::is_heif(path); }

Result<Image> decode_file_rgba(const std::string& path) {
  if (imaging::is_heif(path)) {
    auto heif = imaging::heif_decode::decode_heif_rgba(path);
    if (!heif) return fail(heif.error().display());
    if (heif->width == 0 || heif->height == 0 ||
        heif->pixels.size() < static_cast<std::size_t>(heif->width) * 4 * heif->height)
      return fail("Buffer HEIF invalide");
    return from_imaging(std::move(*heif));
  }
  if (imaging::is_jpeg(path)) {
    // Written as RGBA by the decoder itself.
    auto rgba = imaging::decode_jpeg_fast_rgba(path);
    if (!rgba) return fail(rgba.error());
    return from_imaging(std::move(*rgba));
  }
  auto rgb = imaging::decode_source_rgb(path, nullptr, false);
  if (!rgb) return fail(rgb.error());
  return Image{imaging::rgb_to_rgba(rgb->pixels), rgb->width, rgb->height};
}

Result<Image> decode_file_rgba(const std::string& path, const ScaleChoice& choose) {
  if (!choose || !imaging::is_jpeg(path)) return decode_file_rgba(path);
  auto rgba = imaging::decode_jpeg_reduced(path, choose, true);
  if (!rgba) return fail(rgba.error());
  return from_imaging(std::move(*rgba));
}

void manage_colours(Image& image, const std::string& path, const std::optional<std::string>& colour_source) {
  namespace cp = imaging::color_profile;
  // A JPEG that carries a profile is converted from that profile, never from
  // the original's: the proxies the import writes are sRGB and say so, and
  // converting sRGB to sRGB leaves the pixels as they are; a JPEG original
  // rendered as it is (no proxy) gets its own wide-gamut profile applied.
  if (imaging::is_jpeg(path)) {
    auto own = cp::detect(path);
    if (own.kind == cp::DetectedProfile::Kind::EmbeddedIcc) {
      cp::to_srgb(image.pixels, 4, own);
      return;
    }
  }
  const auto detected = cp::detect(colour_source ? *colour_source : path);
  cp::to_srgb(image.pixels, 4, detected);
}

Result<Image> decode_original_oriented(const std::string& path, int exif_orientation) {
  auto img = imaging::decode_original_to_rgba8_colors(path, exif_orientation, nullptr, true);
  if (!img) return fail(img.error());
  return from_imaging(std::move(*img));
}

Result<Image> decode_original_oriented(const std::string& path, int exif_orientation, const ScaleChoice& choose) {
  if (!choose || !imaging::is_jpeg(path)) return decode_original_oriented(path, exif_orientation);
  const bool turned = exif_orientation >= 5 && exif_orientation <= 8;
  auto rgb = imaging::decode_jpeg_reduced(path, [&](std::uint32_t w, std::uint32_t h) {
    return turned ? choose(h, w) : choose(w, h);
  });
  if (!rgb) return fail(rgb.error());
  imaging::color_profile::to_srgb(rgb->pixels, 3, imaging::color_profile::detect(path));
  imaging::Image upright = imaging::apply_orientation_raw(std::move(rgb->pixels), rgb->width, rgb->height, exif_orientation);
  return Image{imaging::rgb_to_rgba(upright.pixels), upright.width, upright.height};
}

}  // namespace ostrel::render
