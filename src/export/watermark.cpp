// Watermarks and text boxes.
#include "export/watermark.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/log.h"
#include "render/decode.h"
#include "render/resample.h"

namespace ostrel::exporting {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::export::processor";

// Converting an out-of-range double to an integer is undefined in C++, so the ends are clamped and
// NaN becomes 0. Values in between are cut toward zero, which is why callers round first.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

// Same idea for unsigned values: negatives and NaN give 0, and large values stop at the maximum.
std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The file fontconfig chooses for a pattern, when its family matches `want`
// (empty: any).
std::optional<std::string> fc_file(const char* pattern_text, std::string_view want_family = {}) {
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (!pat) return std::nullopt;
  // Both substitution calls must run before FcFontMatch, which expects a completed pattern.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pat, &result);
  FcPatternDestroy(pat);
  if (!match) return std::nullopt;
  std::optional<std::string> file;
  FcChar8* path = nullptr;
  FcChar8* family = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
    bool ok = want_family.empty();
    // Fontconfig answers with the nearest font even when the requested family is not installed.
    // Comparing the family name is what tells a real hit from a substitute.
    if (!ok && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch)
      ok = want_family == reinterpret_cast<const char*>(family);
    // The path belongs to `match`, so it is copied into a string before `match` is destroyed.
    if (ok) file = reinterpret_cast<const char*>(path);
  }
  FcPatternDestroy(match);
  return file;
}

// Tries to open the first face in the file with FreeType, and closes it again at once.
bool parses_as_font(const std::string& file) {
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) return false;
  FT_Face face;
  const bool ok = FT_New_Face(lib, file.c_str(), 0, &face) == 0;
  if (ok) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ok;
}

// ---- one font file laid out with pango ------------------------------------------

struct FontFace {
  PangoFontMap* map = nullptr;
  std::string family;
  // These metrics are in font units and get replaced by the file's own values in face_for.
  // TextLine uses them to turn a line height into an em size.
  double units_per_em = 1000;
  double ascender = 800;   // font units (horizontal header)
  double descender = -200;
};

// Font maps over a single font file, one per file and thread.
const FontFace* face_for(const std::string& file) {
  // Pango font maps must not be shared freely between threads, so each thread has its own cache.
  // Entries are not removed, so a returned pointer holds as long as its thread lives. A null entry
  // remembers a file that could not be used and spares another attempt.
  thread_local std::map<std::string, std::unique_ptr<FontFace>> faces;
  if (auto it = faces.find(file); it != faces.end()) return it->second.get();
  auto face = std::make_unique<FontFace>();
  FT_Library lib;
  // This failure is not cached, as it says nothing about the file, so a later call tries again.
  if (FT_Init_FreeType(&lib) != 0) return nullptr;
  FT_Face ft;
  if (FT_New_Face(lib, file.c_str(), 0, &ft) != 0) {
    FT_Done_FreeType(lib);
    faces.emplace(file, nullptr);
    return nullptr;
  }
  // FreeType reports 0 units for fonts that are not scalable; 1000 avoids a division by zero
  // later.
  face->units_per_em = ft->units_per_EM ? ft->units_per_EM : 1000;
  face->ascender = ft->ascender;
  face->descender = ft->descender;
  face->family = ft->family_name ? ft->family_name : "";
  FT_Done_Face(ft);
  FT_Done_FreeType(lib);
  // A fresh configuration that holds only this file. Pango can then pick no other installed font,
  // neither for the family name nor for a missing glyph.
  FcConfig* cfg = FcConfigCreate();
  if (!FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(file.c_str()))) {
    FcConfigDestroy(cfg);
    faces.emplace(file, nullptr);
    return nullptr;
  }
  face->map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!face->map) {
    FcConfigDestroy(cfg);
    faces.emplace(file, nullptr);
    return nullptr;
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(face->map), cfg);
  // The font map has taken its own reference, so only ours is dropped here.
  FcConfigDestroy(cfg);
  // Taken before the move, which empties `face`.
  auto* raw = face.get();
  faces.emplace(file, std::move(face));
  return raw;
}

// One line of text at a size in pixels (ascender to descender).
class TextLine {
 public:
  // Keeps a reference to `face`, which must outlive the line and have a font map. Faces returned
  // by face_for meet both conditions on the thread that asked for them.
  TextLine(const FontFace& face, float px, std::string_view text) : face_(face) {
    ctx_ = pango_font_map_create_context(face.map);
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    // Without hinting, glyph shapes and advances scale evenly with the size and are not snapped to
    // the pixel grid.
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(ctx_, opts);
    cairo_font_options_destroy(opts);
    layout_ = pango_layout_new(ctx_);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, face.family.c_str());
    const double span = face.ascender - face.descender;
    // `px` is the height from ascender to descender, while Pango wants the em size. With ascender
    // 1900, descender -500 and 2048 units per em, 24 px gives 24 * 2048 / 2400 = 20.48. If the
    // span is not positive, `px` is used as the em size.
    em_px_ = px * face.units_per_em / (span > 0 ? span : face.units_per_em);
    pango_font_description_set_absolute_size(desc, em_px_ * PANGO_SCALE);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);
    // Keeps a line break in the text from starting a second line.
    pango_layout_set_single_paragraph_mode(layout_, TRUE);
    // The length is passed because a string_view need not end in a zero byte.
    pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
  }
  ~TextLine() {
    g_object_unref(layout_);
    g_object_unref(ctx_);
  }
  // A copy would release the same Pango objects twice.
  TextLine(const TextLine&) = delete;
  TextLine& operator=(const TextLine&) = delete;

  // The pen's end position, whole pixels.
  std::int64_t width() const {
    int w = 0, h = 0;
    pango_layout_get_size(layout_, &w, &h);
    // Pango counts 1024 units to the pixel, and the fraction is cut off: 10752 units are 10.5 px
    // and give 10.
    return static_cast<std::int64_t>(static_cast<double>(w) / PANGO_SCALE);
  }

  // Blends the line onto RGBA pixels with its top-left corner at (x, y).
  void draw(std::span<std::uint8_t> rgba, std::uint32_t W, std::uint32_t H, std::int32_t x, std::int32_t y,
            std::array<std::uint8_t, 3> colour, std::uint8_t alpha) const {
    // Renders the glyphs as a coverage mask on a temporary surface, then blends `colour` through
    // that mask. `rgba` must hold W * H * 4 bytes. Parts outside the picture are clipped, so x and
    // y may be negative.
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout_, &lw, &lh);
    const double ascender_px = em_px_ * face_.ascender / face_.units_per_em;
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout_)) / PANGO_SCALE;
    // Glyphs can reach beyond their logical box, as slanted letters and accents do. The margin of
    // one em plus 2 px leaves room for them; mask pixel (pad, pad) corresponds to (x, y).
    const int pad = static_cast<int>(std::ceil(em_px_)) + 2;
    const int bw = lw + 2 * pad, bh = lh + 2 * pad;
    // Cairo image surfaces go no further than 32767 pixels a side. A larger line is not drawn at
    // all.
    if (bw <= 0 || bh <= 0 || bw > 32767 || bh > 32767) return;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, bw, bh);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    // Puts the baseline where the font's own ascender says, whatever Pango chose. With an ascender
    // of 32 px and a Pango baseline of 30, the layout moves down by 2.
    const double shift_y = ascender_px - baseline;  // baseline one ascender below the origin
    cairo_move_to(cr, pad, pad + shift_y);
    pango_cairo_update_context(cr, ctx_);
    pango_cairo_show_layout(cr, layout_);
    cairo_destroy(cr);
    // Cairo must finish pending drawing before the pixels are read directly.
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // Rows may be padded, so the step from row to row is the stride and not `bw`.
    const int stride = cairo_image_surface_get_stride(s);
    for (int j = 0; j < bh; ++j) {
      // 64-bit arithmetic, so positions near the int32 limits do not overflow.
      const std::int64_t ty = static_cast<std::int64_t>(y) + j - pad;
      if (ty < 0 || ty >= H) continue;
      for (int i = 0; i < bw; ++i) {
        const unsigned cov = data[static_cast<std::size_t>(j) * stride + i];
        if (cov == 0) continue;
        const std::int64_t tx = static_cast<std::int64_t>(x) + i - pad;
        if (tx < 0 || tx >= W) continue;
        // Coverage times opacity, from 0 to 1: full coverage with alpha 128 gives about 0.5.
        const float k = (static_cast<float>(cov) / 255.0f) * static_cast<float>(alpha) / 255.0f;
        std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(ty) * W + static_cast<std::size_t>(tx)) * 4;
        // Only the three colour bytes change; the alpha byte stays. White over 100 with k = 0.5
        // gives 177.5, stored as 177.
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<std::uint8_t>(static_cast<float>(colour[c]) * k + static_cast<float>(p[c]) * (1.0f - k));
      }
    }
    cairo_surface_destroy(s);
  }

 private:
  const FontFace& face_;
  PangoContext* ctx_ = nullptr;
  PangoLayout* layout_ = nullptr;
  double em_px_ = 0;
};

// Guards g_font_cache, which unlike the faces is shared by all threads.
std::mutex g_font_mutex;
// An empty value records a family that was not found. The transparent comparison allows a lookup
// by string_view without building a string.
std::map<std::string, std::optional<std::string>, std::less<>> g_font_cache;

std::optional<std::string> known_family_file(std::string_view family) {
  static constexpr std::string_view kKnown[] = {"Arial", "Verdana", "Georgia", "Courier New", "Trebuchet MS",
                                                "Times New Roman"};
  // An exact, case-sensitive match: "arial" is not accepted.
  if (std::find(std::begin(kKnown), std::end(kKnown), family) == std::end(kKnown)) return std::nullopt;
  auto file = fc_file(fmt::format("{}:style=Regular", family).c_str());
  if (!file) return std::nullopt;
  auto bytes = read_file(*file);
  if (!bytes || !parses_as_font(*file)) return std::nullopt;
  return file;
}

}  // namespace

const std::string& roboto_font_file() {
  // Worked out on the first call and kept. C++ runs this initialiser once even when several
  // threads arrive together.
  static const std::string file = [] {
    if (auto f = fc_file("Roboto:style=Regular", "Roboto")) return *f;
    // The fixed path is returned without a check that it exists. face_for returns null if it
    // cannot be opened, and callers have to handle that.
    return std::string("/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf");
  }();
  return file;
}

// An empty result tells the caller to use Roboto. The lock is held during the search as well, so a
// family is looked up, and its absence reported, only once.
std::optional<std::string> font_file_for_family(std::string_view family_in) {
  const std::string_view family = trim(family_in);
  if (family.empty()) return std::nullopt;
  std::lock_guard lock(g_font_mutex);
  if (auto it = g_font_cache.find(family); it != g_font_cache.end()) return it->second;
  auto file = known_family_file(family);
  if (!file) {
    std::printf("[ExportProcessor] Police « %.*s » introuvable, Roboto utilisée\n", static_cast<int>(family.size()),
                family.data());
    std::fflush(stdout);
  }
  g_font_cache.emplace(std::string(family), file);
  return file;
}

// `place` runs from 0 to 1 over the room left between the margins. For a 1000 x 800 picture, a 200
// x 100 mark and place (0.5, 1), the margin is 20, x = 20 + 760 * 0.5 = 400 and y = 20 + 660 =
// 680.
std::pair<std::int32_t, std::int32_t> free_watermark_position(std::uint32_t W, std::uint32_t H, std::uint32_t mw,
                                                              std::uint32_t mh, std::pair<float, float> place) {
  // The margin is 2% of the width on both axes, and at least 2 px.
  const float m = static_cast<float>(std::max<std::int64_t>(std::llround(0.02 * W), 2));
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  float x, y;
  float room = fw - static_cast<float>(mw) - 2 * m;
  // A mark too large for the margins ignores `place` and is centred, which can give a negative x:
  // 120 px on a width of 100 starts at -10.
  x = room >= 0 ? m + room * std::clamp(place.first, 0.0f, 1.0f) : (fw - static_cast<float>(mw)) * 0.5f;
  room = fh - static_cast<float>(mh) - 2 * m;
  y = room >= 0 ? m + room * std::clamp(place.second, 0.0f, 1.0f) : (fh - static_cast<float>(mh)) * 0.5f;
  return {to_i32(std::round(x)), to_i32(std::round(y))};
}

std::pair<std::int32_t, std::int32_t> calculate_image_watermark_position(std::uint32_t W, std::uint32_t H,
                                                                         std::uint32_t mw, std::uint32_t mh,
                                                                         WatermarkPosition position) {
  const std::int64_t m = std::max<std::int64_t>(std::llround(0.02 * W), 2);
  // Signed 64-bit copies, because a mark larger than the picture makes these differences negative
  // and unsigned values would wrap round.
  const std::int64_t w = W, h = H, a = mw, b = mh;
  std::int64_t x = 0, y = 0;
  // For a 1000 x 800 picture and a 200 x 100 mark, the margin is 20, so the right column starts at
  // 780, the bottom row at 680 and the centre at (400, 350).
  const std::int64_t cx = (w - a) / 2, cy = (h - b) / 2, r = w - a - m, bt = h - b - m;
  switch (position) {
    case WatermarkPosition::TopLeft: x = m; y = m; break;
    case WatermarkPosition::TopCenter: x = cx; y = m; break;
    case WatermarkPosition::TopRight: x = r; y = m; break;
    case WatermarkPosition::MiddleLeft: x = m; y = cy; break;
    case WatermarkPosition::Center: x = cx; y = cy; break;
    case WatermarkPosition::MiddleRight: x = r; y = cy; break;
    case WatermarkPosition::BottomLeft: x = m; y = bt; break;
    case WatermarkPosition::BottomCenter: x = cx; y = bt; break;
    case WatermarkPosition::BottomRight: x = r; y = bt; break;
  }
  return {to_i32(static_cast<double>(x)), to_i32(static_cast<double>(y))};
}

namespace {

std::vector<std::uint8_t> to_rgba(const RgbImage& img) {
  const std::size_t px = static_cast<std::size_t>(img.width) * img.height;
  // Filling with 255 makes every pixel opaque. It also leaves white wherever the source has fewer
  // pixels than its size claims.
  std::vector<std::uint8_t> out(px * 4, 255);
  for (std::size_t i = 0; i < px && i * 3 + 2 < img.pixels.size(); ++i) {
    out[i * 4] = img.pixels[i * 3];
    out[i * 4 + 1] = img.pixels[i * 3 + 1];
    out[i * 4 + 2] = img.pixels[i * 3 + 2];
  }
  return out;
}

// Drops the alpha bytes. `rgba` must hold at least w * h * 4 bytes, as it does when it comes from
// to_rgba with the same size.
RgbImage to_rgb(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  RgbImage out;
  out.width = w;
  out.height = h;
  const std::size_t px = static_cast<std::size_t>(w) * h;
  out.pixels.resize(px * 3);
  for (std::size_t i = 0; i < px; ++i) {
    out.pixels[i * 3] = rgba[i * 4];
    out.pixels[i * 3 + 1] = rgba[i * 4 + 1];
    out.pixels[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return out;
}

RgbImage apply_text_watermark(RgbImage image, const ExportRecipe& r) {
  const std::uint32_t W = image.width, H = image.height;
  // apply_watermark has already checked that the text is set and not empty.
  const std::string& text = *r.watermark_text;
  const std::string& font = roboto_font_file();
  const FontFace* face = face_for(font);
  // An unreadable font costs the watermark but not the export: the picture goes back unchanged.
  if (!face) {
    std::printf("[ExportProcessor] Font not available, skipping watermark: %s\n", "police Roboto illisible");
    std::fflush(stdout);
    return image;
  }
  auto rgba = to_rgba(image);
  // The size is in thousandths of the picture's width, so the mark keeps its proportion at each
  // export size: 24 on a width of 2000 is 48 px. The minimum is 6 px.
  const float px = std::max(static_cast<float>(W) * static_cast<float>(r.watermark_font_size) / 1000.0f, 6.0f);
  // Percent to a byte, clamped first so that the cast stays in range: 50 gives 127.
  const auto alpha = static_cast<std::uint8_t>(std::clamp(r.watermark_opacity / 100.0f * 255.0f, 0.0f, 255.0f));
  // The width used for placing is an estimate of 0.6 em-like units per byte, not a measurement: 10
  // bytes at 48 px count as 288.
  const auto tw = to_u32(std::round(px * static_cast<float>(text.size()) * 0.6f));
  const auto th = to_u32(std::round(px));
  auto [x, y] = r.watermark_place ? free_watermark_position(W, H, tw, th, *r.watermark_place)
                                  : calculate_image_watermark_position(W, H, tw, th, r.watermark_position);
  TextLine line(*face, px, text);
  line.draw(rgba, W, H, x, y, {255, 255, 255}, alpha);
  return to_rgb(rgba, W, H);
}

Result<render::Image> decode_watermark(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    log::error(kTarget, "[ExportProcessor] Impossible d'ouvrir l'image watermark '{}': {}", path, bytes.error());
    return fail(fmt::format("Erreur chargement watermark image: {}", bytes.error()));
  }
  const std::string& b = *bytes;
  // The type is judged by the leading bytes. The extension matters only when neither signature
  // fits.
  const bool png = b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
  const bool jpeg = b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8;
  if (!png && !jpeg) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // A known extension with unknown content is let through to the PNG reader below, whose error
    // is then the one reported.
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") {
      log::error(kTarget, "[ExportProcessor] Impossible de lire le format watermark '{}': {}", path,
                 "format d'image non reconnu");
      return fail(fmt::format("Erreur lecture watermark image: {}", "format d'image non reconnu"));
    }
  }
  auto decode_error = [&](const std::string& cause) {
    log::error(kTarget, "[ExportProcessor] Impossible de décoder l'image watermark '{}': {}", path, cause);
    return fail(fmt::format("Erreur décodage watermark image: {}", cause));
  };
  if (jpeg) {
    auto img = render::decode_file_rgba(path);
    if (!img) return decode_error(img.error());
    return img;
  }
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // Cairo returns a surface object even on failure, so the status has to be tested and the object
  // destroyed in either case.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    std::string cause = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return decode_error(cause);
  }
  render::Image img;
  img.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(s));
  img.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(s));
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // In cairo's format without alpha the top byte is undefined, so such pictures are treated as
  // opaque.
  const bool has_alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // Each pixel is a native 32-bit integer, so taking it apart with shifts works for either
      // byte order.
      const std::uint32_t v = row[x];
      const unsigned a = has_alpha ? v >> 24 : 255;
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
      // cairo keeps premultiplied colour: bring it back to straight colour.
      for (int k = 0; k < 3; ++k) {
        // Shifts of 16, 8 and 0 give red, green and blue. A stored 64 with alpha 128 becomes (64 *
        // 255 + 64) / 128 = 128. Alpha 0 is handled apart to avoid dividing by zero.
        const unsigned c = (v >> (16 - 8 * k)) & 0xFF;
        p[k] = static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
      }
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(s);
  return img;
}

Result<RgbImage> apply_image_watermark(RgbImage image, const ExportRecipe& r) {
  const std::uint32_t W = image.width, H = image.height;
  OSTREL_TRY(auto mark, decode_watermark(*r.watermark_image_path));
  // Colours are multiplied by alpha before resizing. Otherwise the hidden colour of transparent
  // pixels would bleed into the edges of the mark. The 127 rounds to nearest: 200 at alpha 128
  // gives 100.
  for (std::size_t i = 0; i < mark.pixels.size(); i += 4) {
    const unsigned a = mark.pixels[i + 3];
    for (int k = 0; k < 3; ++k) mark.pixels[i + k] = static_cast<std::uint8_t>((mark.pixels[i + k] * a + 127) / 255);
  }
  // Must come before the height is computed, which divides by the mark's width.
  if (mark.width == 0 || mark.height == 0) return image;
  // A scale of 100 means 15% of the picture's width: 300 px on 2000. The result is at least 1 px.
  const std::uint32_t tw = std::max<std::uint32_t>(
      to_u32(std::round(static_cast<double>(r.watermark_scale) / 100.0 * 0.15 * W)), 1);
  // Keeps the mark's proportions: 600 x 200 brought to a width of 300 gets a height of 100.
  const std::uint32_t th =
      std::max<std::uint32_t>(to_u32(std::round(static_cast<double>(tw) * mark.height / mark.width)), 1);
  if (tw != mark.width || th != mark.height) mark = render::resample_rgba(mark, tw, th, render::Filter::Lanczos3);
  auto [x, y] = r.watermark_place ? free_watermark_position(W, H, tw, th, *r.watermark_place)
                                  : calculate_image_watermark_position(W, H, tw, th, r.watermark_position);
  auto rgba = to_rgba(image);
  const float o = static_cast<float>(r.watermark_opacity) / 100.0f;
  for (std::uint32_t j = 0; j < th; ++j) {
    const std::int64_t ty = static_cast<std::int64_t>(y) + j;
    if (ty < 0 || ty >= H) continue;
    for (std::uint32_t i = 0; i < tw; ++i) {
      const std::int64_t tx = static_cast<std::int64_t>(x) + i;
      if (tx < 0 || tx >= W) continue;
      const std::uint8_t* m = mark.pixels.data() + (static_cast<std::size_t>(j) * tw + i) * 4;
      // How much of the background is covered. The colours already contain the mark's alpha, so
      // below they are multiplied by the opacity `o` alone. With o = 0.5, an opaque 200 over 100
      // gives 100 + 50 = 150.
      const float a = o * static_cast<float>(m[3]) / 255.0f;
      // Skips transparent pixels, and written this way it skips NaN too.
      if (!(a > 0)) continue;
      std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(ty) * W + static_cast<std::size_t>(tx)) * 4;
      for (int k = 0; k < 3; ++k)
        p[k] = static_cast<std::uint8_t>(
            std::clamp(std::round(o * static_cast<float>(m[k]) + static_cast<float>(p[k]) * (1.0f - a)), 0.0f, 255.0f));
    }
  }
  return to_rgb(rgba, W, H);
}

}  // namespace

// The checks for a missing or empty text or path sit here, because the two functions it calls
// dereference them directly. Without a usable text or path the picture is returned unchanged; an
// image that cannot be decoded is an error.
Result<RgbImage> apply_watermark(RgbImage image, const ExportRecipe& recipe) {
  switch (recipe.watermark_type) {
    case WatermarkType::None:
      return image;
    case WatermarkType::Text:
      if (!recipe.watermark_text || recipe.watermark_text->empty()) return image;
      return apply_text_watermark(std::move(image), recipe);
    case WatermarkType::Image:
      if (!recipe.watermark_image_path || recipe.watermark_image_path->empty()) return image;
      return apply_image_watermark(std::move(image), recipe);
  }
  return image;
}

void draw_text_box(std::span<std::uint8_t> canvas, std::uint32_t W, std::uint32_t H, std::string_view text_in,
                   std::array<std::uint8_t, 3> colour, float x, float y, float w, float h, float font_size,
                   const std::optional<std::string>& font_family, int align) {
  // Text of white space alone draws nothing. Trimming also removes leading and trailing line
  // breaks, so these do not shift the vertical centring.
  const std::string_view text = trim(text_in);
  if (text.empty()) return;
  std::optional<std::string> file;
  if (font_family && !trim(*font_family).empty()) file = font_file_for_family(*font_family);
  const FontFace* face = face_for(file ? *file : roboto_font_file());
  // A second try with Roboto, for a family whose file was found but could not be laid out.
  if (!face) face = face_for(roboto_font_file());
  if (!face) return;
  const float s = std::max(font_size, 8.0f);
  const float max_w = std::max(w, 1.0f);
  // Builds a full layout for each measurement, so wrapping costs one layout per word.
  auto width_of = [&](std::string_view t) { return TextLine(*face, s, t).width(); };

  std::vector<std::string> lines;
  std::size_t start = 0;
  // One round per paragraph. Words are added to `current` as long as the line fits, and runs of
  // white space shrink to one space.
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string current;
    bool any_word = false;
    std::size_t p = 0;
    while (p < para.size()) {
      while (p < para.size() && (para[p] == ' ' || (para[p] >= 9 && para[p] <= 13))) ++p;
      if (p >= para.size()) break;
      std::size_t e = p;
      while (e < para.size() && !(para[e] == ' ' || (para[e] >= 9 && para[e] <= 13))) ++e;
      const std::string_view word = para.substr(p, e - p);
      p = e;
      any_word = true;
      std::string candidate = current.empty() ? std::string(word) : fmt::format("{} {}", current, word);
      // A word wider than the box gets a line of its own and is not split. The test for an empty
      // `current` keeps an empty line from being pushed ahead of it.
      if (static_cast<float>(width_of(candidate)) > max_w && !current.empty()) {
        lines.push_back(std::move(current));
        current = std::string(word);
      } else {
        current = std::move(candidate);
      }
    }
    // A blank paragraph keeps its place as an empty line: "a\n\nb" gives three lines.
    if (!any_word) lines.emplace_back();
    else if (!current.empty()) lines.push_back(std::move(current));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  const float lh = s * 1.25f;
  // Centres the block vertically. At size 20 a line is 25 high, so 3 lines in a box of 100 start
  // 12.5 below y. Text taller than the box starts at y and runs past the bottom.
  float top = y + std::max((h - static_cast<float>(lines.size()) * lh) * 0.5f, 0.0f);
  for (const auto& line : lines) {
    if (!line.empty()) {
      TextLine tl(*face, s, line);
      const float tw = static_cast<float>(tl.width());
      float x0 = x;
      // 1 centres and 2 aligns right; other values stay left. A line wider than the box then
      // begins left of x.
      if (align == 1) x0 = x + (w - tw) * 0.5f;
      else if (align == 2) x0 = x + w - tw;
      const std::int32_t X = to_i32(std::round(x0)), Y = to_i32(std::round(top));
      // The dark copy, 2 px right and down, must be drawn first so that the text covers it.
      tl.draw(canvas, W, H, X + 2, Y + 2, {0, 0, 0}, 200);
      tl.draw(canvas, W, H, X, Y, colour, 255);
    }
    // Outside the test above, so empty lines take up height too.
    top += lh;
  }
}

}  // namespace ostrel::exporting
