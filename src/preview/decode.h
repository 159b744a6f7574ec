#pragma once
// The decoders of the preview and the editing tools: display proxies and
// capped originals to RGBA8, image sizes read from headers, and the
// megapixel cap of originals.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ostrel::preview {

// RGBA8 pixels, rows packed, alpha 255 where the file has none.
struct DecodedImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t kMaxDecodeSide = 16384;

// A display proxy to RGBA8 through the imaging decoders (JPEG at most 16384
// a side; HEIF upright). No orientation. Errors name the file: "lecture …",
// "décodage JPEG …", "chargement …"; HEIF keeps the decoder's texts.
Result<DecodedImage> decode_proxy_rgba8(const std::filesystem::path& path);

// The general reader: the format chosen by the file name's extension (PNG,
// JPEG, TIFF, WebP, GIF, BMP, HEIF), or by the content when the extension
// names none; alpha kept. Errors are the decoder's own description.
Result<DecodedImage> decode_image_rgba8(const std::filesystem::path& path);

// Width and height from the file's header, without decoding the pixels.
Result<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::filesystem::path& path);
// The same for an original: camera RAW files through the RAW decoder program.
Result<std::pair<std::uint32_t, std::uint32_t>> original_dimensions(const std::filesystem::path& path);

// Whether a JPEG file carries an ICC profile (an APP2 "ICC_PROFILE" segment).
bool jpeg_has_icc(const std::filesystem::path& path);

// The original, oriented (EXIF 1..8), reduced so that with its mip chain it
// takes at most half of the budget, no side exceeds 16384 and the megapixel
// cap holds.
Result<DecodedImage> decode_original_capped(const std::filesystem::path& path, std::int32_t orientation,
                                            std::uint64_t budget_bytes, bool colour_conversion);

// OSTREL_GPU_MAX_HIRES_MP, read afresh: none when unset or not a number.
std::optional<double> original_mp_cap();

// The reduction factor of an original of w x h under the three caps.
double original_scale(std::uint32_t w, std::uint32_t h, std::uint64_t budget_bytes, std::optional<double> mp_cap);

// The text of a proxy whose HEIF codec is missing.
extern const char* const kHeifCodecMissing;

}  // namespace ostrel::preview
