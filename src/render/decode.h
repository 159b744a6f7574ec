#pragma once
// Decoding the file a render starts from, to RGBA8 (alpha 255 when the file
// has none). Errors are the decoder's or the system's texts.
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

// Brings pixels decoded by decode_file_rgba to sRGB: a JPEG carrying a
// profile is used as it is; otherwise the profile is taken from the colour
// source (the original) when given, else from the file.
void manage_colours(Image& image, const std::string& path, const std::optional<std::string>& colour_source);

// An original file with its stored EXIF orientation applied.
Result<Image> decode_original_oriented(const std::string& path, int exif_orientation);

}  // namespace ostrel::render
