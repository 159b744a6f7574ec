#pragma once
// Annotation drawings burnt into an exported photo: polylines, polygons and
// circles (and erasers of earlier strokes) in fractions of the image, drawn
// into one transparent overlay laid over the photo once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::exporting {

struct DrawPoint {
  float x = 0, y = 0;
};

struct DrawShape {
  std::string kind;  // "polyline", "polygon", "circle"; others draw nothing
  std::vector<DrawPoint> points;
  std::optional<DrawPoint> center;
  float radius = 0;  // fraction of the width
  float width = 0;   // stroke, fraction of the width
  std::string color;
  bool erase = false;
};

struct PhotoDrawingsInput {
  std::string photo_id;
  std::vector<DrawShape> shapes;
};

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba8&) const = default;
};

// "rgb", "rrggbb" or "rrggbbaa" after trimming and leading '#'s; else grey.
Rgba8 parse_draw_color(std::string_view text);

// Draws the shapes onto RGBA8 pixels in place.
void apply_drawings_rgba(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                         std::span<const DrawShape> shapes);

}  // namespace ostrel::exporting
