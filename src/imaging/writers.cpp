// Proxy and thumbnail writing: decode (JPEG sources shrink on load through
// libjpeg's DCT scaling, PNG and TIFF sources are read in bands and reduced
// by block averages, both to the smallest size still at least twice the
// target), turn upright, resize, encode, and write the whole file at once
// through a temporary file.
#include <fmt/core.h>

#include "core/atomic_file.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string debug_name(const fs::path& p) { return fmt::format("\"{}\"", p.filename().string()); }

// Stored-axis minimum for a JPEG decode that will become `target` after the
// orientation: twice the target on each side.
std::pair<std::uint32_t, std::uint32_t> shrink_floor(std::pair<std::uint32_t, std::uint32_t> target,
                                                     std::int32_t orientation) {
  const bool swapped = orientation >= 5 && orientation <= 8;
  const std::uint32_t tw = swapped ? target.second : target.first;
  const std::uint32_t th = swapped ? target.first : target.second;
  auto twice = [](std::uint32_t v) { return v > 0x7fffffffu ? 0xffffffffu : v * 2; };
  return {twice(tw), twice(th)};
}

// The stored-axis minimum a decode of a `stored` image needs for a result
// whose long edge, once upright, is `limit`.
std::pair<std::uint32_t, std::uint32_t> floor_for(std::pair<std::uint32_t, std::uint32_t> stored,
                                                  std::uint32_t limit, std::int32_t orientation) {
  const bool swapped = orientation >= 5 && orientation <= 8;
  const auto upright = swapped ? std::pair{stored.second, stored.first} : stored;
  return shrink_floor(target_size(upright.first, upright.second, limit), orientation);
}

// JPEG source decoded at the smallest DCT scale that keeps twice the target.
Result<Image> decode_jpeg_for_target(const fs::path& path, std::uint32_t limit, std::int32_t orientation,
                                     SourceReading reading = SourceReading::Lenient, unsigned bands = 1) {
  OSTREL_TRY(auto bytes, read_whole_file(path));
  const fs::path* whole_of = reading == SourceReading::Whole ? &path : nullptr;
  auto stored = jpeg_stored_size(bytes);
  if (!stored) return decode_jpeg_bytes(bytes, 0, 0, whole_of);  // the decoder gives the error text
  const auto floor = floor_for(*stored, limit, orientation);
  return decode_jpeg_bytes(bytes, floor.first, floor.second, whole_of, bands);
}

// PNG and TIFF sources read in bands and reduced to twice the target;
// nothing for other formats.
std::optional<Result<Image>> decode_banded_for_target(const fs::path& path, std::uint32_t limit,
                                                      std::int32_t orientation, SourceReading reading) {
  auto stored = read_header_size(path);
  if (!stored) return std::nullopt;  // the whole decode gives the error text
  const auto floor = floor_for(*stored, limit, orientation);
  return decode_general_reduced(path, floor.first, floor.second, reading == SourceReading::Whole);
}

}  // namespace

Result<Image> proxy_pixels(const fs::path& source, std::uint32_t max_size, std::int32_t orientation,
                           const RawDevelopPreset* preset, SourceReading reading, unsigned decode_bands) {
  const auto start = Clock::now();
  fmt::print("[ImageProcessing] generate_proxy: {} | orientation param: {}\n", debug_name(source), orientation);
  Image decoded;
  if (is_jpeg(source)) {
    OSTREL_TRY(decoded, decode_jpeg_for_target(source, max_size, orientation, reading, decode_bands));
    color_profile::to_srgb(decoded.pixels, 3, color_profile::detect(source));
  } else if (auto banded = is_raw(source) || is_heif(source)
                               ? std::nullopt
                               : decode_banded_for_target(source, max_size, orientation, reading)) {
    OSTREL_TRY(decoded, std::move(*banded));
    color_profile::to_srgb(decoded.pixels, 3, color_profile::detect(source));
  } else {
    OSTREL_TRY(decoded, decode_source_rgb(source, preset, true));
  }
  fmt::print("[ImageProcessing] Décodage: {} | Dimensions brutes: {}x{}\n", format_elapsed(Clock::now() - start),
             decoded.width, decoded.height);
  const std::int32_t effective = is_heif(source) ? 1 : orientation;
  fmt::print("[ImageProcessing] Application de l'orientation {} à l'image décodée ({}x{})\n", effective,
             decoded.width, decoded.height);
  const std::uint32_t before_w = decoded.width, before_h = decoded.height;
  Image upright = apply_orientation_raw(std::move(decoded.pixels), decoded.width, decoded.height, effective);
  fmt::print("[ImageProcessing] Orientation {} appliquée: {}x{} -> {}x{}\n", effective, before_w, before_h,
             upright.width, upright.height);

  const auto target = target_size(upright.width, upright.height, max_size);
  const ResizeFilter filter =
      is_jpeg(source) || is_heif(source) ? ResizeFilter::CatmullRom : ResizeFilter::Lanczos3;
  const auto resize_start = Clock::now();
  OSTREL_TRY(auto resized,
             fast_resize_raw(upright.pixels, upright.width, upright.height, target.first, target.second, filter));
  fmt::print("[ImageProcessing] Resize SIMD: {}\n", format_elapsed(Clock::now() - resize_start));
  return Image{std::move(resized), target.first, target.second};
}

Result<ProxyJpeg> generate_proxy_jpeg(const fs::path& source, std::uint32_t max_size, std::uint8_t quality,
                                      std::int32_t orientation, const RawDevelopPreset* preset,
                                      SourceReading reading) {
  const auto start = Clock::now();
  OSTREL_TRY(auto pixels, proxy_pixels(source, max_size, orientation, preset, reading));
  OSTREL_TRY(auto bytes, encode_jpeg_raw(pixels.pixels, pixels.width, pixels.height, quality));
  fmt::print("[ImageProcessing] Total proxy: {}\n", format_elapsed(Clock::now() - start));
  return ProxyJpeg{std::move(bytes), pixels.width, pixels.height};
}

Result<ProxyJpeg> thumbnail_jpeg(const Image& upright, std::uint32_t size, std::uint8_t quality) {
  const auto target = target_size(upright.width, upright.height, size);
  const auto resize_start = Clock::now();
  OSTREL_TRY(auto resized, fast_resize_raw(upright.pixels, upright.width, upright.height, target.first,
                                           target.second, ResizeFilter::CatmullRom));
  fmt::print("[ImageProcessing] Thumbnail resize SIMD: {}\n", format_elapsed(Clock::now() - resize_start));
  OSTREL_TRY(auto bytes, encode_jpeg_raw(resized, target.first, target.second, quality));
  return ProxyJpeg{std::move(bytes), target.first, target.second};
}

Status generate_proxy(const fs::path& source, const fs::path& destination, std::uint32_t max_size,
                      std::uint8_t quality, std::int32_t orientation, const RawDevelopPreset* preset,
                      SourceReading reading) {
  OSTREL_TRY(auto proxy, generate_proxy_jpeg(source, max_size, quality, orientation, preset, reading));
  return write_file_atomic(destination, proxy.bytes);
}

Status generate_thumbnail(const fs::path& source, const fs::path& destination, std::uint32_t size,
                          std::uint8_t quality) {
  const auto start = Clock::now();
  Image decoded;
  if (is_jpeg(source)) {
    OSTREL_TRY(decoded, decode_jpeg_for_target(source, size, 1));
  } else {
    OSTREL_TRY(decoded, decode_general(source));
  }
  fmt::print("[ImageProcessing] Thumbnail decode: {}\n", format_elapsed(Clock::now() - start));
  OSTREL_TRY(auto thumbnail, thumbnail_jpeg(decoded, size, quality));
  OSTREL_CHECK(write_file_atomic(destination, thumbnail.bytes));
  fmt::print("[ImageProcessing] Thumbnail total: {}\n", format_elapsed(Clock::now() - start));
  return {};
}

}  // namespace ostrel::imaging
