#pragma once
// Watermarks (a line of white text, or a picture) and text boxes drawn on
// exported images. Text is laid out with pango over the font files that
// fontconfig finds for a family (Liberation for Arial, Times New Roman and
// Courier New); Roboto Regular is the program's own font.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/result.h"
#include "export/image_texts.h"
#include "export/recipe.h"

namespace ostrel::exporting {

// The recipe's watermark burnt into an RGB image (same size back), or an
// error text of an unreadable picture.
Result<RgbImage> apply_watermark(RgbImage image, const ExportRecipe& recipe);

// A word-wrapped, vertically centred text with a drop shadow in a box of an
// opaque RGBA canvas. align: 0 left, 1 centre, 2 right.
void draw_text_box(std::span<std::uint8_t> canvas, std::uint32_t width, std::uint32_t height, std::string_view text,
                   std::array<std::uint8_t, 3> color, float x, float y, float w, float h, float font_size,
                   const std::optional<std::string>& font_family, int align);

std::pair<std::int32_t, std::int32_t> free_watermark_position(std::uint32_t image_w, std::uint32_t image_h,
                                                              std::uint32_t mark_w, std::uint32_t mark_h,
                                                              std::pair<float, float> place);
std::pair<std::int32_t, std::int32_t> calculate_image_watermark_position(std::uint32_t image_w, std::uint32_t image_h,
                                                                         std::uint32_t mark_w, std::uint32_t mark_h,
                                                                         WatermarkPosition position);

// The font file a family resolves to (none: the program's Roboto).
std::optional<std::string> font_file_for_family(std::string_view family);
// The program's own font file (Roboto Regular).
const std::string& roboto_font_file();

}  // namespace ostrel::exporting
