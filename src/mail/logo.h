#pragma once
// The practice's logo for document branding: its palette of one to five
// colours (#rrggbb, most frequent first) and reduced PNG copies as data URLs.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::mail {

// Pixels in the logo's own layout: 1 (grey), 2 (grey and alpha), 3 (RGB) or
// 4 (RGBA) channels of 8-bit or 16-bit samples (native byte order), rows top
// to bottom.
struct LogoImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 4;
  std::vector<std::uint8_t> pixels;
  unsigned bit_depth = 8;
};

struct LogoProcessResult {
  std::vector<std::string> colors;
  std::string footer_base64;
  std::string cover_base64;
};

// The format is chosen from the extension ("Erreur chargement image: …").
Result<LogoImage> load_logo_file(const std::filesystem::path& path);
// The format is recognised from the leading bytes.
Result<LogoImage> decode_logo_bytes(std::span<const std::uint8_t> bytes);

std::vector<std::string> extract_palette(const LogoImage& image);
// Shrunk (Lanczos-3, the imaging area's resampler) to at most `max_height`
// rows, never enlarged, as a PNG data URL in the logo's own channel layout
// and bit depth. A height of 0 is refused; a width below one pixel becomes one.
Result<std::string> img_to_base64(const LogoImage& image, std::uint32_t max_height);

// Strict standard Base64 with the decoder's texts ("Invalid symbol 42, offset 3.",
// "Invalid input length: 5", "Invalid last symbol 66, offset 2.", "Invalid padding").
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

Result<std::vector<std::string>> extract_logo_colors(const std::filesystem::path& path);
Result<std::string> logo_to_base64(const std::filesystem::path& path, std::uint32_t max_height);
Result<LogoProcessResult> process_logo_base64(std::string_view image_base64);

}  // namespace ostrel::mail
