// Proxy and thumbnail writing: decode (JPEG sources shrink on load through
// libjpeg's DCT scaling, PNG and TIFF sources are read in bands and reduced
// by block averages, both to the smallest size still at least twice the
// target), turn upright, resize, encode, and write the whole file at once
// through a temporary file.
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the file name and drops the folders, so traces do not show where the source lies.
std::string debug_name(const fs::path& p) { return fmt::format("\"{}\"", p.filename().string()); }

// Stored-axis minimum for a JPEG decode that will become `target` after the
// orientation: twice the target on each side.
std::pair<std::uint32_t, std::uint32_t> shrink_floor(std::pair<std::uint32_t, std::uint32_t> target,
                                                     std::int32_t orientation) {
  // Orientations 5 to 8 exchange width and height, so the upright target is swapped back to the
  // stored axes. A target of 800x600 with orientation 6 gives a floor of 1200x1600.
  const bool swapped = orientation >= 5 && orientation <= 8;
  const std::uint32_t tw = swapped ? target.second : target.first;
  const std::uint32_t th = swapped ? target.first : target.second;
  // Saturates: above 0x7fffffff, v * 2 would wrap round in 32 bits and give a tiny floor.
  auto twice = [](std::uint32_t v) { return v > 0x7fffffffu ? 0xffffffffu : v * 2; };
  return {twice(tw), twice(th)};
}

// The stored-axis minimum a decode of a `stored` image needs for a result
// whose long edge, once upright, is `limit`.
std::pair<std::uint32_t, std::uint32_t> floor_for(std::pair<std::uint32_t, std::uint32_t> stored,
                                                  std::uint32_t limit, std::int32_t orientation) {
  const bool swapped = orientation >= 5 && orientation <= 8;
  // The limit applies to the upright image, so the axes are swapped before target_size, and
  // shrink_floor swaps them back. For 6000x4000 stored with orientation 6, target_size sees
  // 4000x6000; if it answers 1000x1500, the floor is 3000x2000.
  const auto upright = swapped ? std::pair{stored.second, stored.first} : stored;
  return shrink_floor(target_size(upright.first, upright.second, limit), orientation);
}

// JPEG source (its bytes) decoded at the smallest DCT scale that keeps
// twice the target.
Result<Image> decode_jpeg_for_target(std::span<const std::uint8_t> bytes, const fs::path& path, std::uint32_t limit,
                                     std::int32_t orientation, SourceReading reading, unsigned bands) {
  // A non-null path is how the Whole reading reaches decode_jpeg_bytes; any other reading passes
  // null.
  const fs::path* whole_of = reading == SourceReading::Whole ? &path : nullptr;
  auto stored = jpeg_stored_size(bytes);
  if (!stored) return decode_jpeg_bytes(bytes, 0, 0, whole_of);  // the decoder gives the error text
  const auto floor = floor_for(*stored, limit, orientation);
  return decode_jpeg_bytes(bytes, floor.first, floor.second, whole_of, bands);
}

// Same decode from a path, for callers that do not hold the bytes. generate_thumbnail relies on
// the defaults, a lenient reading with one band.
Result<Image> decode_jpeg_for_target(const fs::path& path, std::uint32_t limit, std::int32_t orientation,
                                     SourceReading reading = SourceReading::Lenient, unsigned bands = 1) {
  OSTREL_TRY(auto bytes, read_whole_file(path));
  return decode_jpeg_for_target(bytes, path, limit, orientation, reading, bands);
}

// Besides 1, values outside the range 2 to 8, such as 0, 9 or negatives, count as needing no turn.
bool upright_already(std::int32_t orientation) { return orientation < 2 || orientation > 8; }

// The proxy of a JPEG source that needs neither a turn nor a colour
// conversion, made in one stream: its rows are resized as they are decoded
// and encoded as they are resized, each step on its own thread. Nothing
// when the source is not one for it (the steps then run one after another).
std::optional<Result<ProxyImage>> streamed_proxy(std::span<const std::uint8_t> bytes, const fs::path& source,
                                                 std::uint32_t max_size, std::uint8_t quality,
                                                 std::int32_t orientation, SourceReading reading, unsigned bands,
                                                 Clock::time_point start) {
  // Two kinds of answer leave this function. An empty optional sends proxy_image on to the
  // step-by-step path; a filled one is final, even when it holds an error. The empty returns all
  // come before any thread starts or pixel buffer is made.
  if (!upright_already(orientation) || color_profile::source_profile(color_profile::detect(source)))
    return std::nullopt;
  auto stored = jpeg_stored_size(bytes);
  if (!stored) return std::nullopt;
  const auto floor = floor_for(*stored, max_size, orientation);
  auto plan = plan_jpeg_rows(bytes, floor.first, floor.second, bands);
  if (!plan) return std::nullopt;
  const std::uint32_t w = plan->width, h = plan->height;
  // The target comes from the planned decode size, not from the stored one, since the resize
  // starts from those rows.
  const auto [tw, th] = target_size(w, h, max_size);
  // std::size_t{w} widens before the multiplication, so the three-byte-per-pixel product is not
  // computed in 32 bits.
  const std::size_t decoded_size = std::size_t{w} * h * 3;
  auto decoded = unset_pixels(decoded_size);
  Pixels proxy(std::size_t{tw} * th * 3);
  // One counter for each handover: decoder to resizer, then resizer to encoder. Like the buffers
  // and results, they are declared outside the block below so that they outlive the threads using
  // them.
  RowsReady decoded_rows(h), proxy_rows(th);
  std::string decode_error;
  bool decoded_ok = false, cut = false;
  Status resized;
  Clock::duration decode_time{}, resize_time{};
  // A Result needs some value at the start; this empty error is replaced when the encoder returns.
  Result<std::string> jpeg = fail("");
  {
    // Both jthreads join at the closing brace of the block. The flags, errors and times they write
    // are plain variables, so they must not be read before that.
    std::jthread decoder([&] {
      decoded_ok = decode_jpeg_rows(bytes, floor.first, floor.second, *plan, {decoded.get(), decoded_size},
                                    &decoded_rows, decode_error, cut);
      // Counted from the caller's start, so reading the file is included. The resize time further
      // down begins on its own thread and includes waiting for decoded rows.
      decode_time = Clock::now() - start;
      // Called after a failed decode as well, so that the resizer does not wait for rows that will
      // not come.
      decoded_rows.stop();
    });
    std::jthread resizer([&] {
      const auto resize_start = Clock::now();
      resized = resample_rows({decoded.get(), decoded_size}, w, h, proxy, tw, th, PixelLayout{3, 1},
                              ResizeFilter::CatmullRom, &decoded_rows, &proxy_rows);
      resize_time = Clock::now() - resize_start;
      // Same release for the encoder, whether or not the resize succeeded.
      proxy_rows.stop();
    });
    // The encoder runs on the calling thread while the two others feed it.
    jpeg = encode_jpeg_rows(proxy, tw, th, quality, &proxy_rows);
  }
  // Errors are checked in the order of the stages: a failed decode upsets the later ones, so its
  // message must come first.
  if (!decoded_ok) return Result<ProxyImage>(fail("JPEG decode error: " + decode_error));
  // A cut file is an error for the Whole reading alone; otherwise the decoded picture is kept.
  if (reading == SourceReading::Whole && cut) return Result<ProxyImage>(fail(truncated_jpeg_text(source)));
  if (!resized) return Result<ProxyImage>(fail(resized.error()));
  if (!jpeg) return Result<ProxyImage>(fail(jpeg.error()));
  fmt::print("[ImageProcessing] Décodage: {} | Dimensions brutes: {}x{}\n", format_elapsed(decode_time), w, h);
  // These traces match those of proxy_pixels_of, so the log has the same steps on either path. The
  // size is the same on both sides of the arrow because nothing turns.
  fmt::print("[ImageProcessing] Application de l'orientation {} à l'image décodée ({}x{})\n", orientation, w, h);
  (void)apply_orientation_raw({}, w, h, orientation);  // its trace: nothing to turn
  fmt::print("[ImageProcessing] Orientation {} appliquée: {}x{} -> {}x{}\n", orientation, w, h, w, h);
  fmt::print("[ImageProcessing] Resize SIMD: {}\n", format_elapsed(resize_time));
  return Result<ProxyImage>(ProxyImage{Image{std::move(proxy), tw, th}, std::move(*jpeg)});
}

// PNG and TIFF sources read in bands and reduced to twice the target;
// nothing for other formats.
std::optional<Result<Image>> decode_banded_for_target(const fs::path& path, std::uint32_t limit,
                                                      std::int32_t orientation, SourceReading reading) {
  auto stored = read_header_size(path);
  if (!stored) return std::nullopt;  // the whole decode gives the error text
  const auto floor = floor_for(*stored, limit, orientation);
  // This too can be empty, which proxy_pixels_of treats like an unreadable header: it goes on to
  // decode_source_rgb.
  return decode_general_reduced(path, floor.first, floor.second, reading == SourceReading::Whole);
}

}  // namespace

namespace {

// proxy_pixels once its trace line is out, a JPEG source's bytes read.
Result<Image> proxy_pixels_of(const fs::path& source, const std::vector<std::uint8_t>* jpeg_bytes,
                              std::uint32_t max_size, std::int32_t orientation, const RawDevelopPreset* preset,
                              SourceReading reading, unsigned decode_bands, Clock::time_point start) {
  Image decoded;
  // The pointer doubles as the format test: callers set it for JPEG sources and leave it null for
  // the rest. It must stay valid for the whole call.
  if (jpeg_bytes) {
    OSTREL_TRY(decoded, decode_jpeg_for_target(*jpeg_bytes, source, max_size, orientation, reading, decode_bands));
    // Converted before the resize, so the filter blends sRGB values. The decode_source_rgb branch
    // makes no such call here.
    color_profile::to_srgb(decoded.pixels, 3, color_profile::detect(source));
  } else if (auto banded = is_raw(source) || is_heif(source)
                               ? std::nullopt
                               : decode_banded_for_target(source, max_size, orientation, reading)) {
    // A banded decode that failed ends the proxy here; decode_source_rgb is tried only when banded
    // is empty.
    OSTREL_TRY(decoded, std::move(*banded));
    color_profile::to_srgb(decoded.pixels, 3, color_profile::detect(source));
  } else {
    OSTREL_TRY(decoded, decode_source_rgb(source, preset, true));
  }
  fmt::print("[ImageProcessing] Décodage: {} | Dimensions brutes: {}x{}\n", format_elapsed(Clock::now() - start),
             decoded.width, decoded.height);
  // HEIF pixels are already upright once decoded, so applying the caller's orientation would turn
  // them twice.
  const std::int32_t effective = is_heif(source) ? 1 : orientation;
  fmt::print("[ImageProcessing] Application de l'orientation {} à l'image décodée ({}x{})\n", effective,
             decoded.width, decoded.height);
  const std::uint32_t before_w = decoded.width, before_h = decoded.height;
  Image upright = apply_orientation_raw(std::move(decoded.pixels), decoded.width, decoded.height, effective);
  fmt::print("[ImageProcessing] Orientation {} appliquée: {}x{} -> {}x{}\n", effective, before_w, before_h,
             upright.width, upright.height);

  // Taken after the turn, so that max_size is measured on the upright picture.
  const auto target = target_size(upright.width, upright.height, max_size);
  // JPEG uses the same filter as streamed_proxy, so the choice of path does not change it. RAW,
  // PNG and TIFF sources get Lanczos3.
  const ResizeFilter filter =
      is_jpeg(source) || is_heif(source) ? ResizeFilter::CatmullRom : ResizeFilter::Lanczos3;
  const auto resize_start = Clock::now();
  OSTREL_TRY(auto resized,
             fast_resize_raw(upright.pixels, upright.width, upright.height, target.first, target.second, filter));
  fmt::print("[ImageProcessing] Resize SIMD: {}\n", format_elapsed(Clock::now() - resize_start));
  return Image{std::move(resized), target.first, target.second};
}

}  // namespace

// Gives the resized pixels without encoding them, and does not try the streamed path. The bytes
// stay owned by this frame while proxy_pixels_of works through a pointer to them.
Result<Image> proxy_pixels(const fs::path& source, std::uint32_t max_size, std::int32_t orientation,
                           const RawDevelopPreset* preset, SourceReading reading, unsigned decode_bands) {
  const auto start = Clock::now();
  fmt::print("[ImageProcessing] generate_proxy: {} | orientation param: {}\n", debug_name(source), orientation);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (is_jpeg(source)) {
    OSTREL_TRY(bytes, read_whole_file(source));
  }
  return proxy_pixels_of(source, bytes ? &*bytes : nullptr, max_size, orientation, preset, reading, decode_bands,
                         start);
}

// Gives both the resized pixels and their JPEG. A JPEG source is read once: the same bytes serve
// the streamed attempt and, if that declines, the step-by-step path.
Result<ProxyImage> proxy_image(const fs::path& source, std::uint32_t max_size, std::uint8_t quality,
                               std::int32_t orientation, const RawDevelopPreset* preset, SourceReading reading,
                               unsigned decode_bands) {
  const auto start = Clock::now();
  fmt::print("[ImageProcessing] generate_proxy: {} | orientation param: {}\n", debug_name(source), orientation);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (is_jpeg(source)) {
    OSTREL_TRY(bytes, read_whole_file(source));
    // A filled optional is returned as it is; a streamed decode that failed is not tried again the
    // slow way.
    if (auto streamed = streamed_proxy(*bytes, source, max_size, quality, orientation, reading, decode_bands, start))
      return std::move(*streamed);
  }
  OSTREL_TRY(auto pixels, proxy_pixels_of(source, bytes ? &*bytes : nullptr, max_size, orientation, preset, reading,
                                          decode_bands, start));
  OSTREL_TRY(auto jpeg, encode_jpeg_raw(pixels.pixels, pixels.width, pixels.height, quality));
  return ProxyImage{std::move(pixels), std::move(jpeg)};
}

// Keeps the encoded bytes and the size from proxy_image and lets the pixels go. The total is
// traced on success only.
Result<ProxyJpeg> generate_proxy_jpeg(const fs::path& source, std::uint32_t max_size, std::uint8_t quality,
                                      std::int32_t orientation, const RawDevelopPreset* preset,
                                      SourceReading reading) {
  const auto start = Clock::now();
  OSTREL_TRY(auto proxy, proxy_image(source, max_size, quality, orientation, preset, reading));
  fmt::print("[ImageProcessing] Total proxy: {}\n", format_elapsed(Clock::now() - start));
  return ProxyJpeg{std::move(proxy.jpeg), proxy.pixels.width, proxy.pixels.height};
}

// Takes decoded pixels, such as those of a ProxyImage, so no file is read again. It has no
// orientation parameter: the image must already be turned.
Result<ProxyJpeg> thumbnail_jpeg(const Image& upright, std::uint32_t size, std::uint8_t quality) {
  const auto target = target_size(upright.width, upright.height, size);
  const auto resize_start = Clock::now();
  OSTREL_TRY(auto resized, fast_resize_raw(upright.pixels, upright.width, upright.height, target.first,
                                           target.second, ResizeFilter::CatmullRom));
  fmt::print("[ImageProcessing] Thumbnail resize SIMD: {}\n", format_elapsed(Clock::now() - resize_start));
  OSTREL_TRY(auto bytes, encode_jpeg_raw(resized, target.first, target.second, quality));
  return ProxyJpeg{std::move(bytes), target.first, target.second};
}

// The destination is written last, once the JPEG is complete, so a failed decode, resize or encode
// leaves it untouched.
Status generate_proxy(const fs::path& source, const fs::path& destination, std::uint32_t max_size,
                      std::uint8_t quality, std::int32_t orientation, const RawDevelopPreset* preset,
                      SourceReading reading) {
  OSTREL_TRY(auto proxy, generate_proxy_jpeg(source, max_size, quality, orientation, preset, reading));
  return write_file_atomic(destination, proxy.bytes);
}

// JPEG sources are shrunk on load, with orientation 1 so that the floor keeps the stored axes;
// other formats go through decode_general. Either result is then reduced to the final size by
// thumbnail_jpeg.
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
  // A failed write returns here, before the total is traced.
  OSTREL_CHECK(write_file_atomic(destination, thumbnail.bytes));
  fmt::print("[ImageProcessing] Thumbnail total: {}\n", format_elapsed(Clock::now() - start));
  return {};
}

}  // namespace ostrel::imaging
