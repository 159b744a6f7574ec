#pragma once
// Decoding the file a render starts from, to RGBA8 (alpha 255 when the file
// has none). Errors are the decoder's or the system's texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "render/render.h"

namespace ostrel::render {

// heic, heif, hif in any letter case.
bool is_heif(const std::string& path);

// A proxy or other image file, as stored (no orientation applied); HEIF
// files come out upright. Errors: the decoder's text, the HEIF texts.
Result<Image> decode_file_rgba(const std::string& path);

// Shrink on load: given the upright size of the file, answers the DCT scale
// denominator (1, 2, 4 or 8) a JPEG is decoded at; other formats decode whole.
using ScaleChoice = std::function<unsigned(std::uint32_t upright_width, std::uint32_t upright_height)>;

// decode_file_rgba, a JPEG shrunk on load as `choose` answers.
Result<Image> decode_file_rgba(const std::string& path, const ScaleChoice& choose);

// Brings pixels decoded by decode_file_rgba to sRGB: a JPEG carrying a
// profile is converted from it (an sRGB one, as every proxy carries, leaves
// the pixels as they are); otherwise the profile is taken from the colour
// source (the original) when given, else from the file.
void manage_colours(Image& image, const std::string& path, const std::optional<std::string>& colour_source);

// An original file with its stored EXIF orientation applied.
Result<Image> decode_original_oriented(const std::string& path, int exif_orientation);
// The same, a JPEG original shrunk on load as `choose` answers.
Result<Image> decode_original_oriented(const std::string& path, int exif_orientation, const ScaleChoice& choose);

}  // namespace ostrel::render
