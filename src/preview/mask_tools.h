#pragma once
// The CPU work of the mask commands, on a reduced copy of the photo (longer
// side 1024 pixels): HSL band presence, the overlay or outline of a mask as a
// PNG data URL, and the colour picked around a point.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "develop/masks.h"
#include "preview/raster.h"

namespace ostrel::local_masks {

struct ReducedPhoto {
  std::vector<std::uint8_t> pixels;  // RGBA8
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The photo at `path` scaled so that its longer side is 1024 pixels, from a
// one-entry cache. The cache entry is tied to the file's modification time
// and size, so a proxy rewritten in place is decoded again. Errors:
// "lecture de {path} : {decoder's description}" (the cache is left alone).
Result<std::shared_ptr<const ReducedPhoto>> photo_reduite(const std::filesystem::path& path);
// How many times photo_reduite has decoded a file (for tests).
std::uint64_t photo_reduite_decodes();

// The eight band presences (reds … magentas), each 0..1, of the photo under
// the plane (every pixel with weight 1 without one).
std::array<float, 8> hsl_presence(std::span<const std::uint8_t> photo, std::uint32_t width, std::uint32_t height,
                                  std::optional<std::span<const std::uint8_t>> plane);

// The mask's coverage as a translucent green overlay (alpha 150 at full
// coverage).
std::vector<std::uint8_t> overlay_rgba(std::span<const std::uint8_t> plane);
// The outline: amber on the inside edge, translucent dark just outside.
std::vector<std::uint8_t> contour_rgba(std::span<const std::uint8_t> plane, std::uint32_t width,
                                       std::uint32_t height);

// An RGBA8 image as PNG bytes.
Result<std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The bodies of the three commands.
Result<std::array<float, 8>> local_hsl_presence(const std::filesystem::path& proxy, const LocalMask* mask);
Result<std::string> local_mask_preview(const std::filesystem::path& proxy, const LocalMask& mask, bool contour);
Result<Lab> local_mask_pick_color(const std::filesystem::path& proxy, float x, float y);

}  // namespace ostrel::local_masks
