#pragma once
// Helpers shared by the imaging area's own files (not part of its API).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "imaging/imaging.h"

namespace ostrel::imaging {

// The extension without its dot, ASCII letters lower-cased; nothing when the
// path has none.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// "12.3ms", "1.2s": a duration in its usual short form.
std::string format_elapsed(std::chrono::steady_clock::duration d);

// The whole file, or the I/O error's text.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// JPEG decoding from memory. With a minimum size, the decoder shrinks on load
// (DCT scaling by M/8) to the smallest size that still covers it.
Result<Image> decode_jpeg_bytes(std::span<const std::uint8_t> bytes, std::uint32_t min_width,
                                std::uint32_t min_height);
Result<std::pair<std::uint32_t, std::uint32_t>> jpeg_stored_size(std::span<const std::uint8_t> bytes);

// The general codecs (format by extension): RGB pixels, or the stored size
// from the header alone.
Result<Image> decode_general(const std::filesystem::path& path);
// RGBA (alpha kept where the file has one); a file whose extension names no
// codec is recognised by its first bytes.
Result<Image> decode_general_rgba(const std::filesystem::path& path);
Result<std::pair<std::uint32_t, std::uint32_t>> general_dimensions(const std::filesystem::path& path);

}  // namespace ostrel::imaging
