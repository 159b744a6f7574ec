#pragma once
// The image work of the history area, on top of the imaging area: sizes
// read from file headers, proxy rewrites that never leave a half-written
// file, quarter turns of JPEG proxies and colour checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ostrel::history::image_io {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Pixel size from the file header, the decoder chosen by the extension.
Result<Size> image_dimensions(const std::filesystem::path& path);
// The size of an original: RAW files through the RAW decoder's size query,
// others from their header.
Result<Size> original_dimensions(const std::filesystem::path& path);

// Renders a full-frame proxy of `source` (sRGB, oriented, long edge at most
// `long_edge`) and replaces `destination` with it through a temporary file
// and a rename. Answers the written size.
Result<Size> write_proxy(const std::filesystem::path& source, const std::filesystem::path& destination,
                         std::uint32_t long_edge, std::uint8_t quality, std::int32_t orientation);

// The proxy JPEG of `source` in memory, with its size.
struct ProxyJpeg {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<ProxyJpeg> render_proxy(const std::filesystem::path& source, std::uint32_t long_edge, std::uint8_t quality,
                               std::int32_t orientation);

// Decodes a proxy file fully (any supported format); the error text
// describes why it does not decode.
Status decode_proxy(const std::filesystem::path& path);

// Quarter or half turns of an 8-bit RGB JPEG.
struct RgbImage {
  std::vector<std::uint8_t> pixels;  // interleaved RGB, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<RgbImage> decode_jpeg_file_rgb(const std::filesystem::path& path);
Result<std::string> encode_jpeg_rgb(const RgbImage& image, int quality);
// Replaces the JPEG's EXIF segment with one that holds only the orientation
// (a 26-byte little-endian TIFF block).
Result<std::string> inject_exif_orientation(const std::string& jpeg, std::uint16_t orientation);
// Removes the embedded ICC profile segments.
Result<std::string> drop_icc_profile(const std::string& jpeg);
// degrees: 90 (clockwise), 180 or 270.
RgbImage rotate(const RgbImage& image, int degrees);

// The proxy carries an embedded ICC profile.
bool jpeg_has_icc(const std::filesystem::path& path);
// The original carries a colour profile other than sRGB.
bool has_non_srgb_profile(const std::filesystem::path& path);
// Writes a thumbnail of `source` (long edge, quality) through a temporary file.
Status write_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::uint32_t long_edge, std::uint8_t quality);

// The scalar settings of a derived copy, in the renderer's order.
struct DerivedSettings {
  float brightness = 0, contrast = 0, saturation = 0, highlights = 0, shadows = 0, gamma = 0;
  float temperature = 0, tint = 0, vibrance = 0, exposure = 0, white_point = 0, black_point = 0;
  float vignette_amount = 0, vignette_size = 50, vignette_roundness = 50, vignette_feather = 50;
  float grain_amount = 0, grain_size = 25;
};
// Renders the settings into a proxy and a thumbnail; answers the proxy's size.
Result<Size> apply_adjustments_and_generate(const std::filesystem::path& source,
                                            const std::filesystem::path& proxy_out,
                                            const std::filesystem::path& thumb_out, const DerivedSettings& settings,
                                            std::int32_t orientation, std::uint32_t proxy_long_edge,
                                            std::uint32_t thumb_size, std::uint8_t quality);

}  // namespace ostrel::history::image_io
