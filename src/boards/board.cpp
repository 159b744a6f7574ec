/*
 * Lays out a board's grid, renders each cell's photo at its placed size, blends it into one RGBA
 * canvas and saves the watermarked result as a JPEG. render_board drives the rest: it checks the
 * limits before anything is sized from the board, then paints back to front: separator or
 * background, bands, cells with their captions, and texts. grid_of supplies the clamped dimensions
 * to both grid_cells and render_board, so cell positions and canvas size agree. Positions are
 * summed in 64 bits and saturated to 32, since the board's numbers come from JSON.
 */
#include "boards/board.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "boards/board_json.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/text.h"
#include "export/image_texts.h"
#include "core/pending_outputs.h"
#include "export/jpeg.h"
#include "export/job.h"
#include "export/text_util.h"
#include "export/watermark.h"

namespace ostrel::boards {
namespace fs = std::filesystem;

Result<CompositeExportInput> read_export_input(std::string_view json_text) {
  OSTREL_TRY(auto parsed, parse_json(json_text));
  return read_json<CompositeExportInput>(parsed.value, context_of(parsed));
}

// ---- colours and pixels ----------------------------------------------------------

namespace {

// Holds a 64-bit result at the 32-bit maximum instead of letting it wrap: 4294967295 + 10 stays
// 4294967295, where a plain 32-bit sum would give 9 and pass later bounds tests.
std::uint32_t sat32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// Subtraction that stops at zero: sub0(5, 8) is 0, not 4294967293.
std::uint32_t sub0(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Nearest integer, halves away from zero, held to 0..u32 max.
std::uint32_t round_u32(double v) {
  if (!(v > 0)) return 0;  // negatives and NaN
  const double r = std::round(v);
  // The range test is made on the double, because casting a value that does not fit, infinity
  // included, is undefined behaviour.
  return r >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

}  // namespace

std::optional<Rgb> parse_hex(std::string_view text) {
  return exporting::parse_hex(trim_white_space(text));
}

// The canvas must hold width x height x 4 bytes; only the rectangle is clipped, the span's length
// is not tested. With width 100, x 90 and w 20, the right edge becomes 100 and ten columns are
// painted.
void fill_rect(std::span<std::uint8_t> canvas, std::uint32_t width, std::uint32_t height, std::uint32_t x,
               std::uint32_t y, std::uint32_t w, std::uint32_t h, Rgb color) {
  // x + w is used only once the 64-bit sum is known to be below the width, so it cannot wrap here.
  const std::uint32_t right = sat32(std::uint64_t(x) + w) < width ? x + w : width;
  const std::uint32_t bottom = sat32(std::uint64_t(y) + h) < height ? y + h : height;
  // Empty rectangles and those starting past an edge end here.
  if (x >= right || y >= bottom) return;
  for (std::uint32_t row = y; row < bottom; ++row) {
    std::uint8_t* p = canvas.data() + (std::size_t(row) * width + x) * 4;
    for (std::uint32_t col = x; col < right; ++col, p += 4) {
      p[0] = color[0];
      p[1] = color[1];
      p[2] = color[2];
      p[3] = 255;
    }
  }
}

// Alpha is dropped without blending, so the colours must already be composited.
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba) {
  const std::size_t n = rgba.size() / 4;
  std::vector<std::uint8_t> out(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    out[i * 3] = rgba[i * 4];
    out[i * 3 + 1] = rgba[i * 4 + 1];
    out[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return out;
}

// ---- layout ------------------------------------------------------------------------

namespace {

// Rows top up to but not including bottom hold the cells. grid_of keeps width and height at least
// 1 and top < bottom <= height.
struct Grid {
  std::uint32_t width = 1, height = 1;
  std::uint32_t gap = 0;
  std::uint32_t top = 0, bottom = 1;
};

Grid grid_of(const CompositeBoard& b) {
  Grid g;
  g.width = b.output_width ? b.output_width : 1;
  g.height = b.output_height ? b.output_height : 1;
  g.gap = b.separator ? b.separator->width_px : 0;
  // Leaves at least one row below the top band, even when the band asks for the whole height.
  g.top = std::min(b.reserve_top, g.height - 1);
  g.bottom = sub0(g.height, b.reserve_bottom);
  // Overlapping bands still leave one row for the cells: height 100 with 80 reserved above and 50
  // below gives top 80 and bottom 50, raised to 81.
  if (g.bottom < g.top + 1) g.bottom = g.top + 1;
  return g;
}

}  // namespace

// Cells share what the gaps leave, rounded down, and the last column and row absorb the remainder.
// Width 100, gap 4 and 3 columns give (100 - 8) / 3 = 30, so x is 0, 34 and 68, and the last cell
// is 32 wide. Rows and columns are not bounded here; check_board_limits must have passed first.
std::vector<SlotRect> grid_cells(const CompositeBoard& board) {
  const Grid g = grid_of(board);
  const std::uint64_t rows = board.rows ? board.rows : 1;
  const std::uint64_t cols = board.cols ? board.cols : 1;
  // Gaps wider than the board make the cell width 0 rather than wrapping, so callers must cope
  // with empty cells.
  const std::uint32_t cw =
      static_cast<std::uint32_t>(sub0(g.width, sat32(std::uint64_t(g.gap) * (cols - 1))) / cols);
  const std::uint32_t ch =
      static_cast<std::uint32_t>(sub0(g.bottom - g.top, sat32(std::uint64_t(g.gap) * (rows - 1))) / rows);
  std::vector<SlotRect> cells;
  cells.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      SlotRect s;
      s.index = r * cols + c;
      s.x = sat32(c * (std::uint64_t(cw) + g.gap));
      s.y = sat32(g.top + r * (std::uint64_t(ch) + g.gap));
      s.w = c + 1 == cols ? sub0(g.width, s.x) : cw;
      s.h = r + 1 == rows ? sub0(g.bottom, s.y) : ch;
      cells.push_back(s);
    }
  }
  return cells;
}

Status check_board_limits(const CompositeBoard& b) {
  const std::uint64_t w = b.output_width ? b.output_width : 1;
  const std::uint64_t h = b.output_height ? b.output_height : 1;
  // Both tests matter: 16384 x 16384 passes the side limit but is about 268 million pixels, over
  // the 64 million allowed, while 8000 x 8000 just fits.
  if (w > kMaxBoardSide || h > kMaxBoardSide || w * h > kMaxBoardPixels)
    return fail(fmt::format("Planche trop grande : {} × {} pixels (au plus {} de côté et {} mégapixels)", w, h,
                            kMaxBoardSide, kMaxBoardPixels / 1000000));
  const std::uint64_t rows = b.rows ? b.rows : 1;
  const std::uint64_t cols = b.cols ? b.cols : 1;
  // Each count is bounded before the product is formed. Otherwise 2^32 x 2^32 would wrap to 0 in
  // 64 bits and pass.
  if (rows > kMaxBoardCells || cols > kMaxBoardCells || rows * cols > kMaxBoardCells)
    return fail(fmt::format("Planche trop découpée : {} × {} cases (au plus {})", rows, cols, kMaxBoardCells));
  return {};
}

// ---- rendering ---------------------------------------------------------------------

std::string board_file_name(const std::optional<std::string>& filename) {
  std::string name = filename.value_or("planche");
  for (char& c : name)
    if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|')
      c = '_';
  // Trimming comes before the empty test, so a name made only of blanks falls back to "planche"
  // too.
  name = std::string(trim_white_space(name));
  if (name.empty()) name = "planche";
  return name + ".jpg";
}

namespace {

// An explicit quality means the database is not read, so nothing else from the stored recipe
// applies either. Without one, the stored recipe replaces the default, which stays if loading
// gives nothing. The watermark override is applied last and so works on whichever recipe was
// chosen.
exporting::ExportRecipe board_recipe(const BoardRenderInputs& in) {
  exporting::ExportRecipe recipe = exporting::ExportRecipe::make("Composition");
  if (in.quality) {
    recipe.quality = std::clamp<std::int32_t>(*in.quality, 1, 100);
  } else if (auto stored = exporting::load_recipe_from_db(in.db_path, in.recipe_id)) {
    recipe = std::move(*stored);
  }
  if (in.watermark) exporting::apply_watermark_override(recipe, *in.watermark);
  return recipe;
}

// No slot, or one not flagged, gives no request. Non-empty manual regions take precedence and
// eye_regions are then ignored; an empty manual list counts as absent. With neither list, the
// request carries the strength alone.
std::optional<render::AnonymizeReq> anonymize_request(const CompositeSlot* slot, float strength) {
  if (!slot || !slot->anonymize) return std::nullopt;
  render::AnonymizeReq req;
  req.strength = strength;
  if (slot->manual_regions && !slot->manual_regions->empty()) {
    req.manual_regions = *slot->manual_regions;
    req.regions = std::vector<render::NormRect>{};
  } else if (slot->eye_regions) {
    req.regions = *slot->eye_regions;
  }
  return req;
}

// The size a photo of width x height takes in its cell: fitted or filled,
// then zoomed.
Result<std::pair<std::uint32_t, std::uint32_t>> placed_size(const SlotRect& cell, std::uint32_t ph, std::uint32_t width,
                                                            std::uint32_t height, const CompositeSlot* slot) {
  // A zero photo side would divide by zero below, so the size is handed back unchanged;
  // place_photo skips a cell without width.
  if (cell.w == 0 || width == 0 || height == 0) return std::pair{width, height};
  const std::string fit = slot ? slot->fit : std::string(kDefaultFit);
  const float sx = static_cast<float>(cell.w) / static_cast<float>(width);
  const float sy = static_cast<float>(ph) / static_cast<float>(height);
  // The smaller ratio shows the whole photo, the larger covers the cell. A 600 x 300 photo in a
  // 300 x 200 area has ratios 0.5 and 0.667: "contain" gives 300 x 150, any other fit 400 x 200.
  const float scale = (fit == kDefaultFit || fit.empty()) ? std::min(sx, sy) : std::max(sx, sy);
  const float zoom = std::max(slot ? slot->zoom : 1.0f, 0.05f);
  const std::uint32_t nw = std::max<std::uint32_t>(round_u32(double(float(width) * scale * zoom)), 1);
  const std::uint32_t nh = std::max<std::uint32_t>(round_u32(double(float(height) * scale * zoom)), 1);
  // Zoom comes from the board, so the placed size needs its own limit: a small cell with a huge
  // zoom would otherwise ask for an enormous image. The product is taken in 64 bits.
  if (nw > 4 * kMaxBoardSide || nh > 4 * kMaxBoardSide || std::uint64_t(nw) * nh > kMaxPlacedPixels)
    return fail(fmt::format("Vignette trop agrandie : {} × {} pixels (zoom {})", nw, nh, zoom));
  return std::pair{nw, nh};
}

// Places one photo, rendered at its placed size, in its cell: centred and
// shifted, the uncovered part in the background colour, composited onto the
// canvas.
Status place_photo(std::vector<std::uint8_t>& canvas, const Grid& g, const SlotRect& cell, std::uint32_t ph,
                   const render::Image& photo, const CompositeSlot* slot, Rgb background) {
  // Nothing is painted in these cases; the canvas keeps what it had.
  if (cell.w == 0 || photo.width == 0 || photo.height == 0) return {};
  const std::uint32_t nw = photo.width, nh = photo.height;
  const std::vector<std::uint8_t>* resized = &photo.pixels;

  // Position of the photo's left edge relative to the cell. A 200 pixel photo in a 300 pixel cell
  // gets 50, and offset 0.1 adds 30. A 400 pixel photo gets -50, so the cell's first column shows
  // source column 50.
  const float dx = (static_cast<float>(cell.w) - static_cast<float>(nw)) * 0.5f +
                   (slot ? slot->offset_x : 0.0f) * static_cast<float>(cell.w);
  const float dy = (static_cast<float>(ph) - static_cast<float>(nh)) * 0.5f +
                   (slot ? slot->offset_y : 0.0f) * static_cast<float>(ph);
  // The source column of every destination column, -1 outside the photo.
  auto source_index = [](std::uint32_t pos, float shift, std::uint32_t limit) -> std::int64_t {
    const float v = std::round(static_cast<float>(pos) - shift);
    // The bounds are tested before the cast, so every index other than -1 lies inside the photo.
    return (v >= 0 && v < static_cast<float>(limit)) ? static_cast<std::int64_t>(v) : -1;
  };
  // Clipped to the canvas in 64 bits, since cell positions may have been saturated.
  const auto right = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(cell.x) + cell.w, g.width));
  const std::uint32_t bottom =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(cell.y) + ph, g.height));
  // The column mapping is the same for every row, so it is worked out once.
  std::vector<std::int64_t> columns;
  for (std::uint32_t x = cell.x; x < right; ++x) columns.push_back(source_index(x - cell.x, dx, nw));
  for (std::uint32_t y = cell.y; y < bottom; ++y) {
    const std::int64_t sy_index = source_index(y - cell.y, dy, nh);
    std::uint8_t* dst = canvas.data() + (std::size_t(y) * g.width + cell.x) * 4;
    for (std::size_t i = 0; i < columns.size(); ++i, dst += 4) {
      // Only the three colours are written; the alpha stays at the 255 set by the first fill of
      // the canvas.
      if (sy_index < 0 || columns[i] < 0) {
        dst[0] = background[0];
        dst[1] = background[1];
        dst[2] = background[2];
        continue;
      }
      const std::uint8_t* src = resized->data() + (std::size_t(sy_index) * nw + std::size_t(columns[i])) * 4;
      const float a = static_cast<float>(src[3]) / 255.0f;
      // Opaque pixels are copied and fully transparent ones leave the canvas as it is. Others mix
      // with the colour already there: 200 with alpha 128 over 100 gives 150.2, cut to 150.
      if (a >= 0.999f) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
      } else if (a > 0.0f) {
        for (int k = 0; k < 3; ++k) {
          const float v = static_cast<float>(src[k]) * a + static_cast<float>(dst[k]) * (1.0f - a);
          dst[k] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Any failure returns at once, and the output folder is not touched until the watermarked image is
// ready.
Result<std::string> render_board(BoardRenderInputs in, const BoardProgress& progress) {
  auto report = [&](std::uint8_t percent, std::string_view stage) {
    if (progress) progress(percent, stage);
  };
  report(5, "Préparation");
  // Must come before grid_cells and the canvas: at the largest accepted size the canvas alone
  // takes 64 million x 4 = 256 million bytes.
  OSTREL_CHECK(check_board_limits(in.board));
  const exporting::ExportRecipe recipe = board_recipe(in);
  const CompositeBoard& b = in.board;

  const Grid g = grid_of(b);
  const Rgb background = parse_hex(b.background).value_or(Rgb{255, 255, 255});
  // Absent and unreadable colours both end as the background, which itself falls back to white.
  auto colour_or_background = [&](const std::optional<std::string>& text) {
    return text ? parse_hex(*text).value_or(background) : background;
  };
  const bool separated = b.separator && b.separator->width_px != 0;
  const Rgb separator = b.separator ? parse_hex(b.separator->color).value_or(background) : background;

  std::vector<std::uint8_t> canvas(std::size_t(g.width) * g.height * 4);
  // The gaps get no painting of their own: the separator colour laid here stays visible wherever
  // bands and cells do not cover it. This fill also makes every pixel opaque.
  fill_rect(canvas, g.width, g.height, 0, 0, g.width, g.height, separated ? separator : background);

  // Bands and their lines.
  const std::uint32_t top_band = std::min(b.reserve_top, g.height);
  const std::uint32_t bottom_band = std::min(b.reserve_bottom, g.height);
  if (top_band) fill_rect(canvas, g.width, g.height, 0, 0, g.width, top_band, colour_or_background(b.top_band_color));
  if (bottom_band)
    fill_rect(canvas, g.width, g.height, 0, g.height - bottom_band, g.width, bottom_band,
              colour_or_background(b.bottom_band_color));
  if (b.band_line_px) {
    const Rgb line = colour_or_background(b.band_line_color);
    if (top_band) {
      // The line lies inside the band, on the edge facing the cells: a 40 pixel top band with a 3
      // pixel line has it on rows 37 to 39. A line thicker than the band is cut to it.
      const std::uint32_t l = std::min(b.band_line_px, top_band);
      fill_rect(canvas, g.width, g.height, 0, top_band - l, g.width, l, line);
    }
    if (bottom_band)
      fill_rect(canvas, g.width, g.height, 0, g.height - bottom_band, g.width, std::min(b.band_line_px, bottom_band),
                line);
  }

  const Rgb caption_colour = colour_or_background(b.caption_background);
  const auto cells = grid_cells(b);
  // At least 1, because grid_cells counts zero rows or columns as one; the progress division
  // relies on it.
  const std::uint64_t n = cells.size();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const SlotRect& cell = cells[i];
    auto source = in.sources.find(cell.index);
    if (source == in.sources.end()) {
      // Empty cells need painting too, or the separator colour would fill them.
      fill_rect(canvas, g.width, g.height, cell.x, cell.y, cell.w, cell.h, background);
    } else {
      std::uint32_t cap = 0;
      // No list captions every filled cell, while an empty list captions none.
      const bool captioned =
          !b.caption_slots ||
          std::find(b.caption_slots->begin(), b.caption_slots->end(), cell.index) != b.caption_slots->end();
      if (captioned && b.caption_band > 0 && cell.h > 0) {
        const float band = static_cast<float>(std::min(cell.w, cell.h)) * b.caption_band;
        // A 300 x 200 cell with caption_band 0.1 gives a 20 pixel caption and 180 rows for the
        // photo. The cap at half the height keeps room for the photo.
        cap = std::min(round_u32(double(band)), cell.h / 2);
      }
      // At least one row, so that placed_size does not scale to zero height.
      const std::uint32_t ph = std::max<std::uint32_t>(cell.h - cap, 1);
      const CompositeSlot* slot = nullptr;
      // The source's own slot wins when its position is valid, which matters when several slots
      // share a cell. With no match at all, the photo is fitted whole, unzoomed and unmasked.
      if (source->second.slot && *source->second.slot < b.slots.size()) slot = &b.slots[*source->second.slot];
      for (std::size_t k = 0; !slot && k < b.slots.size(); ++k)
        if (b.slots[k].index == cell.index) slot = &b.slots[k];
      const auto request = anonymize_request(slot, b.anonymize_strength);
      const BoardSource& src = source->second;
      {
        // Rendered straight at its placed size (a bigger JPEG shrunk on load).
        std::optional<std::string> size_error;
        render::RenderOutput output;
        output.size = [&](std::uint32_t w, std::uint32_t h) {
          auto placed = placed_size(cell, ph, w, h, slot);
          if (!placed) {
            size_error = placed.error();
            return std::pair{w, h};
          }
          return *placed;
        };
        auto photo = render::render_photo_rgba(src.path, &src.adjustments, &src.transforms,
                                               request ? &*request : nullptr, output);
        if (!photo) return fail(fmt::format("Rendu vignette échoué ({}): {}", src.path, photo.error()));
        if (size_error) return fail(*size_error);
        OSTREL_CHECK(place_photo(canvas, g, cell, ph, *photo, slot, background));
      }
      // place_photo writes only the first ph rows of the cell; the caption takes the cap rows
      // beneath.
      if (cap > 0) fill_rect(canvas, g.width, g.height, cell.x, cell.y + ph, cell.w, cap, caption_colour);
    }
    // Runs from 10 to 90 over the cells: with four of them it reports 30, 50, 70 and 90.
    report(static_cast<std::uint8_t>(std::min<std::uint64_t>(10 + (80 * (i + 1)) / n, 90)), "Composition");
  }

  for (const auto& t : b.texts) {
    if (trim_white_space(t.text).empty()) continue;
    const float W = static_cast<float>(g.width), H = static_cast<float>(g.height);
    // An absent alignment equals neither string and so centres.
    const int align = t.align == "left" ? 0 : t.align == "right" ? 2 : 1;
    exporting::draw_text_box(canvas, g.width, g.height, t.text, parse_hex(t.color).value_or(Rgb{255, 255, 255}),
                             t.x * W, t.y * H, t.w * W, t.h * H, std::max(t.font_size * H, 8.0f), t.font_family,
                             align);
  }

  report(92, "Filigrane");
  exporting::RgbImage rgb{rgba_to_rgb(canvas), g.width, g.height};
  // Swapping with an empty vector releases the canvas memory before the watermark step; clear()
  // would keep it allocated.
  std::vector<std::uint8_t>().swap(canvas);
  auto marked = exporting::apply_watermark(std::move(rgb), recipe);
  if (!marked) return fail(fmt::format("Filigrane échoué: {}", marked.error()));

  report(96, "Enregistrement");
  const fs::path folder{in.output_folder};
  const fs::path path = folder / board_file_name(in.filename);
  const std::string name = utf8_lossy(path.filename().native());
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is no error; ec is set only when it cannot be made.
  if (ec) return fail(write_failure_text(ec, folder, name, fmt::format("Création dossier échouée: {}", ec.message())));
  // Clamped again because a quality from a stored recipe has not passed through the clamp in
  // board_recipe; 90 applies when the recipe has none.
  const auto quality = static_cast<std::uint8_t>(std::clamp<std::int32_t>(recipe.quality.value_or(90), 1, 100));
  // The user's folder: its temporary file noted, removed at the next start
  // if a kill leaves it there.
  if (auto st = exporting::save_jpeg(marked->pixels, marked->width, marked->height, path, quality, pending_outputs());
      !st)
    return fail(write_failure_text(st.error(), folder, name, fmt::format("Encodage JPEG échoué: {}", st.error())));
  report(100, "Terminé");
  return utf8_lossy(path.string());
}

}  // namespace ostrel::boards
