#pragma once
// Decoding the file a render starts from, to RGBA8 (alpha 255 when the file
// has none). Errors are the decoder's or the system's texts.
#include <string>
#include <string_view>

#include "core/result.h"
#include "render/render.h"

namespace ostrel::render {

// heic, heif, hif in any letter case.
bool is_heif(const std::string& path);

Result<Image> decode_jpeg_rgba(std::string_view bytes);

// A proxy or other image file, as stored (no orientation applied).
Result<Image> decode_file_rgba(const std::string& path);

// An original file with its stored EXIF orientation applied.
Result<Image> decode_original_oriented(const std::string& path, int exif_orientation);

}  // namespace ostrel::render
