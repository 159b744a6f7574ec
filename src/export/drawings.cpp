// Annotation drawings, rasterised with cairo into one premultiplied overlay.
#include "export/drawings.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrel::exporting {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
  auto sp = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Rgba8 parse_draw_color(std::string_view text) {
  const Rgba8 grey{128, 128, 128, 255};
  text = trim(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // All characters are checked first, so the conversions below cannot meet the -1 of hex_digit.
  for (char c : text)
    if (hex_digit(c) < 0) return grey;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])); };
  if (text.size() == 3) {
    // Multiplying by 17 doubles the digit: "f80" gives 255, 136, 0, the same as "ff8800".
    return Rgba8{static_cast<std::uint8_t>(hex_digit(text[0]) * 17), static_cast<std::uint8_t>(hex_digit(text[1]) * 17),
                 static_cast<std::uint8_t>(hex_digit(text[2]) * 17), 255};
  }
  if (text.size() == 6) return Rgba8{byte(0), byte(2), byte(4), 255};
  if (text.size() == 8) return Rgba8{byte(0), byte(2), byte(4), byte(6)};
  // Any other length ends here, the empty text included.
  return grey;
}

void apply_drawings_rgba(std::span<std::uint8_t> pixels, std::uint32_t W, std::uint32_t H,
                         std::span<const DrawShape> shapes) {
  // The buffer must hold four bytes per pixel without row padding; if it is too short, the photo
  // is left untouched. The product is computed in size_t so that it does not wrap at 32 bits.
  if (W == 0 || H == 0 || shapes.empty() || pixels.size() < static_cast<std::size_t>(W) * H * 4) return;
  if (W > 32767 || H > 32767) return;  // beyond cairo's image surfaces
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(W), static_cast<int>(H));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 4.0);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  const double fw = W, fh = H;
  for (const DrawShape& s : shapes) {
    // The negated comparison reads as "not above zero"; such a shape is skipped, erasers included.
    if (!std::isfinite(s.width) || !(s.width > 0)) continue;
    // At least half a pixel wide: on a width of 1000, 0.002 gives 2 pixels and 0.0001 gives 0.5
    // instead of 0.1.
    const double sw = std::max(static_cast<double>(s.width) * fw, 0.5);
    cairo_set_line_width(cr, sw);
    if (s.erase) {
      // DEST_OUT takes away what earlier shapes left in the overlay. The photo is not on this
      // surface, so it is not erased, and later shapes can draw over the gap. The order of the
      // shapes therefore matters.
      cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
      cairo_set_source_rgba(cr, 0, 0, 0, 1);
    } else {
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      const Rgba8 c = parse_draw_color(s.color);
      cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    }
    cairo_new_path(cr);
    if (s.kind == "polyline" || s.kind == "polygon") {
      std::vector<std::pair<double, double>> pts;
      for (const auto& p : s.points)
        if (std::isfinite(p.x) && std::isfinite(p.y)) pts.emplace_back(p.x * fw, p.y * fh);
      if (pts.empty()) continue;
      // A line whose points all coincide has no length, so it is drawn as a filled disc as wide as
      // the stroke.
      const bool single = std::all_of(pts.begin(), pts.end(), [&](const auto& p) { return p == pts.front(); });
      if (single) {
        cairo_arc(cr, pts[0].first, pts[0].second, sw / 2, 0, 2 * M_PI);
        cairo_fill(cr);
        continue;
      }
      cairo_move_to(cr, pts[0].first, pts[0].second);
      for (std::size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].first, pts[i].second);
      if (s.kind == "polygon") cairo_close_path(cr);
      cairo_stroke(cr);
    } else if (s.kind == "circle") {
      if (!s.center) continue;
      // The radius is scaled by the width alone, so the circle stays round on a photo that is not
      // square.
      const double r = static_cast<double>(s.radius) * fw;
      if (!(r > 0) || !std::isfinite(r) || !std::isfinite(s.center->x) || !std::isfinite(s.center->y)) continue;
      cairo_arc(cr, s.center->x * fw, s.center->y * fh, r, 0, 2 * M_PI);
      cairo_stroke(cr);
    }
  }
  cairo_destroy(cr);
  // Cairo requires a flush before its pixels are read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < H; ++y) {
    // Cairo's rows are stride bytes apart, which may exceed W * 4, while the photo's rows are
    // packed.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    std::uint8_t* px = pixels.data() + static_cast<std::size_t>(y) * W * 4;
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint32_t v = row[x];  // premultiplied ARGB in native order
      const unsigned a = v >> 24;
      // Nothing was drawn here, so the photo's pixel keeps its exact value.
      if (a == 0) continue;
      const unsigned o[3] = {(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
      for (int k = 0; k < 3; ++k) {
        const unsigned c = px[x * 4 + k];
        // The overlay colour already carries its alpha, so it is added as it is, and 127 rounds
        // the division. For c = 200, a = 128 and an overlay value of 128: (200 * 127 + 127) / 255
        // = 100, plus 128 gives 228. The photo's own alpha byte is not changed.
        px[x * 4 + k] = static_cast<std::uint8_t>(std::min(255u, (c * (255 - a) + 127) / 255 + o[k]));
      }
    }
  }
  cairo_surface_destroy(surface);
}

}  // namespace ostrel::exporting
