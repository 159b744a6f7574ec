#pragma once
// Composite boards ("planches"): several developed photos laid out in a grid
// on one JPEG image, with optional bands, caption bands, free texts, eye
// masking per photo and the watermark of an export recipe.
//
//   CompositeExportInput  the board export's argument (JSON form in board.cpp)
//   grid_cells            the cells of a board, row by row
//   render_board          renders the cells' photos and writes the JPEG file
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "export/recipe.h"
#include "render/render.h"

namespace ostrel::boards {

struct CompositeSeparator {
  std::uint32_t width_px = 0;  // gap between neighbouring cells
  std::string color;           // the board background when unreadable
};

struct CompositeSlot {
  std::uint64_t index = 0;              // cell: row x cols + column
  std::optional<std::string> photo_id;  // absent or empty: the cell stays empty
  std::string fit = "contain";          // "contain" or "": whole photo; anything else covers the cell
  float offset_x = 0;                   // fraction of the cell width
  float offset_y = 0;                   // fraction of the photo area's height
  float zoom = 1;                       // below 0.05 counts as 0.05
  bool anonymize = false;
  std::optional<std::vector<render::NormRect>> eye_regions;
  std::optional<std::vector<render::NormRect>> manual_regions;
};

struct CompositeText {
  std::string text;
  float x = 0, y = 0, w = 0.4f, h = 0.12f;  // fractions of the canvas
  float font_size = 0.06f;                  // fraction of the canvas height, at least 8 px
  std::string color = "#ffffff";
  std::optional<std::string> font_family;
  std::optional<std::string> align;  // "left", "right"; anything else centres
};

struct CompositeBoard {
  std::uint32_t output_width = 0;  // 0 counts as 1
  std::uint32_t output_height = 0;
  std::uint64_t rows = 1;  // 0 counts as 1
  std::uint64_t cols = 2;
  std::string background = "#ffffff";
  std::optional<CompositeSeparator> separator;
  std::vector<CompositeSlot> slots;
  std::vector<CompositeText> texts;
  float anonymize_strength = 0.85f;
  float caption_band = 0;  // fraction of the smaller side of a cell
  std::optional<std::vector<std::uint64_t>> caption_slots;
  std::optional<std::string> caption_background;
  std::uint32_t reserve_top = 0;
  std::uint32_t reserve_bottom = 0;
  std::optional<std::string> top_band_color;
  std::optional<std::string> bottom_band_color;
  std::uint32_t band_line_px = 0;
  std::optional<std::string> band_line_color;
};

struct CompositeExportInput {
  CompositeBoard board;
  std::string recipe_id;
  std::optional<std::int32_t> quality;
  std::string output_folder;
  std::optional<std::string> filename;
  std::optional<exporting::WatermarkOverride> watermark;
};

// Reads the `input` argument of composite_board_export (errors name the
// records "struct CompositeBoard", …).
Result<CompositeExportInput> read_export_input(std::string_view json_text);

// ---- colours and pixels ----------------------------------------------------------

using Rgb = std::array<std::uint8_t, 3>;

inline constexpr std::string_view kDefaultFit = "contain";

// "#rrggbb" (any number of leading "#", blanks around it, either case);
// anything else gives none.
std::optional<Rgb> parse_hex(std::string_view text);

// Paints (x, y, w, h), clipped to the canvas, with the colour and alpha 255.
void fill_rect(std::span<std::uint8_t> canvas, std::uint32_t width, std::uint32_t height, std::uint32_t x,
               std::uint32_t y, std::uint32_t w, std::uint32_t h, Rgb color);

// Every 4-byte pixel's first three bytes; a trailing partial pixel is ignored.
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba);

// ---- layout ------------------------------------------------------------------------

struct SlotRect {
  std::uint64_t index = 0;
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The cells of the grid in row-major order (board sizes taken as rendered:
// zeros count as one).
std::vector<SlotRect> grid_cells(const CompositeBoard& board);

// Largest boards accepted: beyond these the page sent sizes no practice
// needs, and allocating them would exhaust memory.
inline constexpr std::uint32_t kMaxBoardSide = 16384;
inline constexpr std::uint64_t kMaxBoardPixels = 64ull * 1000 * 1000;
inline constexpr std::uint64_t kMaxBoardCells = 1024;
inline constexpr std::uint64_t kMaxPlacedPixels = 128ull * 1000 * 1000;

// "Planche trop grande : …" / "Planche trop découpée : …" beyond the limits.
Status check_board_limits(const CompositeBoard& board);

// ---- rendering ---------------------------------------------------------------------

// What a cell's photo is rendered from.
struct BoardSource {
  std::string path;
  render::PhotoAdjustments adjustments;
  render::PhotoTransforms transforms;
  // The position in `slots` of the slot this photo came from; none: the
  // first slot of the cell's index gives the fit, zoom and masking.
  std::optional<std::size_t> slot;
};

struct BoardRenderInputs {
  CompositeBoard board;
  // By cell index. When several slots share an index, the first one with a
  // usable photo fills the cell, with its own fit, zoom and masking.
  std::map<std::uint64_t, BoardSource> sources;
  std::filesystem::path db_path;                 // read only for the recipe
  std::string recipe_id;
  std::optional<std::int32_t> quality;
  std::string output_folder;
  std::optional<std::string> filename;
  std::optional<exporting::WatermarkOverride> watermark;
};

using BoardProgress = std::function<void(std::uint8_t percent, std::string_view stage)>;

// The file name of a board: the name (or "planche") with "*/:<>?\| and the
// double quote made "_", trimmed, "planche" when empty, plus ".jpg".
std::string board_file_name(const std::optional<std::string>& filename);

// Renders and writes the board; answers the written file's path or the
// error text. Progress: 5 "Préparation", per cell "Composition", 92
// "Filigrane", 96 "Enregistrement", 100 "Terminé".
Result<std::string> render_board(BoardRenderInputs inputs, const BoardProgress& progress);

}  // namespace ostrel::boards
