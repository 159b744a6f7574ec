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
// (DCT scaling by M/8) to the smallest size that still covers it. With
// `whole_of`, data that end before the image does are an error naming that
// file (for the library a "premature end" is only a warning). With `bands`
// above one, a sequential (not progressive) colour or grey image is decoded
// in that many bands side by side, for a caller with cores to spare: the
// same pixels sooner, for more work in all (each band's decoder reads the
// data above it without decoding its pixels).
Result<Image> decode_jpeg_bytes(std::span<const std::uint8_t> bytes, std::uint32_t min_width,
                                std::uint32_t min_height, const std::filesystem::path* whole_of = nullptr,
                                unsigned bands = 1);
Result<std::pair<std::uint32_t, std::uint32_t>> jpeg_stored_size(std::span<const std::uint8_t> bytes);

// The general codecs (format by extension): RGB pixels, or the stored size
// from the header alone.
Result<Image> decode_general(const std::filesystem::path& path);
// RGBA (alpha kept where the file has one); a file whose extension names no
// codec is recognised by its first bytes.
Result<Image> decode_general_rgba(const std::filesystem::path& path);
Result<std::pair<std::uint32_t, std::uint32_t>> general_dimensions(const std::filesystem::path& path);
// The stored size of a TIFF file from its first directory.
Result<std::pair<std::uint32_t, std::uint32_t>> tiff_header_size(const std::filesystem::path& path);
// RGB of a PNG or TIFF file read band by band, each block of f x f pixels
// averaged into one, f the largest whole factor that keeps the result at
// least min_width x min_height (1: the whole image). An interlaced PNG is
// decoded whole first. Nothing for another format.
std::optional<Result<Image>> decode_general_reduced(const std::filesystem::path& path, std::uint32_t min_width,
                                                    std::uint32_t min_height, bool whole);

// The resampler's inner loops: the best the processor runs, chosen once;
// tests set each in turn to compare them (every path gives the same bytes).
enum class ResizeKernels { Plain, Sse41, Avx2 };
ResizeKernels resize_kernels();
void use_resize_kernels(ResizeKernels kernels);

}  // namespace ostrel::imaging
