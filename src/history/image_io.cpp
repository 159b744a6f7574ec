/*
 * Adapts the imaging and ingest libraries to the small types the history operations use, and edits
 * JPEG metadata directly at byte level. Rendering calls pass errors on and repackage the result.
 * The metadata calls split a JPEG into its header segments, copy or replace them, and append the
 * compressed image data unchanged, so pixels are never encoded again.
 */
#include "history/image_io.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "imaging/imaging.h"
#include "ingest/adjusted_render.h"

namespace ostrel::history::image_io {

namespace fs = std::filesystem;

Result<Size> image_dimensions(const fs::path& path) { return imaging::get_image_dimensions(path); }

Result<Size> original_dimensions(const fs::path& path) {
  // RAW files get their size from the raw sidecar reader, whose error type differs and is turned
  // into text here.
  if (imaging::is_raw_file(path)) {
    auto size = imaging::raw_sidecar::dimensions(path);
    if (!size) return fail(size.error().display());
    return Size{size->width, size->height};
  }
  return imaging::get_image_dimensions(path);
}

Result<ProxyJpeg> render_proxy(const fs::path& source, std::uint32_t long_edge, std::uint8_t quality,
                               std::int32_t orientation) {
  OSTREL_TRY(auto jpeg, imaging::generate_proxy_jpeg(source, long_edge, quality, orientation, nullptr));
  return ProxyJpeg{std::move(jpeg.bytes), jpeg.width, jpeg.height};
}

Result<Size> write_proxy(const fs::path& source, const fs::path& destination, std::uint32_t long_edge,
                         std::uint8_t quality, std::int32_t orientation) {
  // The JPEG is complete in memory before the destination is touched, so a failed render leaves an
  // existing proxy as it was.
  OSTREL_TRY(auto jpeg, render_proxy(source, long_edge, quality, orientation));
  OSTREL_CHECK(write_file_atomic(destination, jpeg.bytes));
  return Size{jpeg.width, jpeg.height};
}

// Tests that a file really decodes, not merely that it exists; the pixels are thrown away.
Status decode_proxy(const fs::path& path) {
  OSTREL_TRY(auto image, imaging::decode_source_rgb(path, nullptr, false));
  if (image.width == 0 || image.height == 0) return fail("dimensions nulles");
  return {};
}

Result<RgbImage> decode_jpeg_file_rgb(const fs::path& path) {
  OSTREL_TRY(auto image, imaging::decode_jpeg_fast(path));
  return RgbImage{std::move(image.pixels), image.width, image.height};
}

Result<std::string> encode_jpeg_rgb(const RgbImage& image, int quality) {
  // Clamping comes before the narrowing cast: 300 becomes 100, where the bare cast would wrap to
  // 44.
  return imaging::encode_jpeg_raw(image.pixels, image.width, image.height,
                                  static_cast<std::uint8_t>(std::clamp(quality, 1, 100)));
}

// Only 90, 180 and 270 are meaningful; any value other than 90 or 180 takes the 270 branch.
// Quarter turns swap the sides, so 3000x2000 becomes 2000x3000.
RgbImage rotate(const RgbImage& image, int degrees) {
  RgbImage out;
  if (degrees == 180) {
    out.pixels = imaging::rotate_180(image.pixels, image.width, image.height);
    out.width = image.width;
    out.height = image.height;
  } else {
    out.pixels = degrees == 90 ? imaging::rotate_90(image.pixels, image.width, image.height)
                               : imaging::rotate_270(image.pixels, image.width, image.height);
    out.width = image.height;
    out.height = image.width;
  }
  return out;
}

namespace {

// The segments of a JPEG up to its image data.
struct Segment {
  std::uint8_t marker = 0;
  // A view into the caller's JPEG, so that buffer must outlive the segment.
  std::string_view payload;  // without marker and length
};

// Walks the marker segments after the two-byte start marker and returns them with the remainder of
// the file. Reaching the end without a start-of-scan marker is an error.
Result<std::pair<std::vector<Segment>, std::string_view>> split_segments(std::string_view jpeg) {
  if (jpeg.size() < 4 || static_cast<std::uint8_t>(jpeg[0]) != 0xFF || static_cast<std::uint8_t>(jpeg[1]) != 0xD8)
    return fail("JPEG invalide (marqueur SOI absent)");
  std::vector<Segment> segments;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (static_cast<std::uint8_t>(jpeg[pos]) != 0xFF) return fail("JPEG invalide (segment mal formé)");
    const auto marker = static_cast<std::uint8_t>(jpeg[pos + 1]);
    // The remainder begins at the scan marker itself, so appending it needs no extra bytes.
    if (marker == 0xDA) return std::pair{std::move(segments), jpeg.substr(pos)};  // image data follows
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(jpeg[pos + 2])) << 8) | static_cast<std::uint8_t>(jpeg[pos + 3]);
    // The big-endian length includes its own two bytes: a length of 16 means 14 bytes of payload
    // and a step of 18. A length below 2 would make the subtraction below wrap around.
    if (length < 2 || pos + 2 + length > jpeg.size()) return fail("JPEG invalide (segment tronqué)");
    segments.push_back({marker, jpeg.substr(pos + 4, length - 2)});
    pos += 2 + length;
  }
  return fail("JPEG invalide (données d'image absentes)");
}

// Only 16 bits of length are written, so the payload may hold at most 65533 bytes. Segments taken
// from split_segments meet this already.
void append_segment(std::string& out, std::uint8_t marker, std::string_view payload) {
  const std::size_t length = payload.size() + 2;
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(marker));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
  out.append(payload);
}

// The explicit length keeps the two zero bytes in the comparison. The prefix matters because XMP
// data uses the same marker.
bool is_exif(const Segment& s) { return s.marker == 0xE1 && s.payload.starts_with(std::string_view("Exif\0\0", 6)); }
// A large profile is split over several segments that each start with this prefix, so testing
// every segment removes all of it.
bool is_icc(const Segment& s) { return s.marker == 0xE2 && s.payload.starts_with(std::string_view("ICC_PROFILE\0", 12)); }

// Rebuilds a JPEG: the EXIF segment replaced by `exif` (when given, placed
// after the JFIF header), ICC segments dropped when asked.
Result<std::string> rewrite_segments(std::string_view jpeg, const std::optional<std::string>& exif, bool drop_icc) {
  OSTREL_TRY(auto parts, split_segments(jpeg));
  auto& [segments, data] = parts;
  std::string out("\xFF\xD8", 2);
  // Without a replacement the flag starts as true, which turns off both insertion points.
  bool exif_written = !exif;
  for (const auto& s : segments) {
    if (exif && is_exif(s)) continue;
    if (drop_icc && is_icc(s)) continue;
    // The new block goes before the first kept segment that is not a JFIF header. For JFIF, old
    // EXIF, tables, the result is JFIF, new EXIF, tables.
    if (!exif_written && s.marker != 0xE0) {
      append_segment(out, 0xE1, *exif);
      exif_written = true;
    }
    append_segment(out, s.marker, s.payload);
  }
  // Reached when there were no other segments to insert before, such as a file with only a JFIF
  // header.
  if (!exif_written) append_segment(out, 0xE1, *exif);
  out.append(data);
  return out;
}

}  // namespace

Result<std::string> inject_exif_orientation(const std::string& jpeg, std::uint16_t orientation) {
  // "Exif\0\0", then a little-endian TIFF block with one IFD holding only
  // the orientation tag (0x0112, SHORT, count 1) and no next IFD.
  std::string exif("Exif\0\0", 6);
  // The low byte of the orientation comes first, so 6 is stored as 6, 0. With the prefix the
  // payload is 32 bytes.
  const std::uint8_t tiff[26] = {'I', 'I', 42, 0, 8, 0, 0, 0,                  // header, IFD at 8
                                 1, 0,                                          // one entry
                                 0x12, 0x01, 3, 0, 1, 0, 0, 0,                  // tag, SHORT, count 1
                                 static_cast<std::uint8_t>(orientation & 0xFF),
                                 static_cast<std::uint8_t>(orientation >> 8), 0, 0,  // value
                                 0, 0, 0, 0};                                   // no next IFD
  exif.append(reinterpret_cast<const char*>(tiff), sizeof tiff);
  // The old EXIF segment is replaced as a whole, so its other tags, such as camera or date, do not
  // survive.
  return rewrite_segments(jpeg, exif, false);
}

Result<std::string> drop_icc_profile(const std::string& jpeg) { return rewrite_segments(jpeg, std::nullopt, true); }

bool jpeg_has_icc(const fs::path& path) { return imaging::color_profile::jpeg_has_icc(path); }

bool has_non_srgb_profile(const fs::path& path) {
  return imaging::color_profile::source_profile(imaging::color_profile::detect(path)).has_value();
}

Status write_thumbnail(const fs::path& source, const fs::path& destination, std::uint32_t long_edge,
                       std::uint8_t quality) {
  return imaging::generate_thumbnail(source, destination, long_edge, quality);
}

Result<Size> apply_adjustments_and_generate(const fs::path& source, const fs::path& proxy_out,
                                            const fs::path& thumb_out, const DerivedSettings& s,
                                            std::int32_t orientation, std::uint32_t proxy_long_edge,
                                            std::uint32_t thumb_size, std::uint8_t quality) {
  // Copied field by field because the two structs are separate types; a setting left out here
  // would silently keep the renderer's default.
  imaging::ImageAdjustments adjustments;
  adjustments.brightness = s.brightness;
  adjustments.contrast = s.contrast;
  adjustments.saturation = s.saturation;
  adjustments.highlights = s.highlights;
  adjustments.shadows = s.shadows;
  adjustments.gamma = s.gamma;
  adjustments.temperature = s.temperature;
  adjustments.tint = s.tint;
  adjustments.vibrance = s.vibrance;
  adjustments.exposure = s.exposure;
  adjustments.white_point = s.white_point;
  adjustments.black_point = s.black_point;
  adjustments.vignette_amount = s.vignette_amount;
  adjustments.vignette_size = s.vignette_size;
  adjustments.vignette_roundness = s.vignette_roundness;
  adjustments.vignette_feather = s.vignette_feather;
  adjustments.grain_amount = s.grain_amount;
  adjustments.grain_size = s.grain_size;
  // The same adjusted render as edited copies made at import: GPU when there
  // is one, the CPU develop otherwise.
  OSTREL_TRY(auto info, ingest::apply_adjustments_and_generate(source, proxy_out, thumb_out, adjustments, orientation,
                                                              proxy_long_edge, thumb_size, quality));
  // Both the proxy and the thumbnail are written, but only the proxy's size is returned.
  return Size{info.proxy_width, info.proxy_height};
}

}  // namespace ostrel::history::image_io
