/*
 * Maps the board records to JSON by giving each a RecordSpec: a name and a tuple that pairs a JSON
 * key with a pointer to the member it stands for. The record layer works from these tables, so
 * there is no conversion code here. The records nest: an export input holds a board, which in turn
 * holds a separator, slots and texts. The specialisations must be visible before code that uses
 * them, or the primary template would be picked instead.
 */
#pragma once
// JSON forms of the board records. Include from .cpp files only (pulls in
// nlohmann/json through the record layer).
#include "boards/board.h"
#include "core/record_table.h"
#include "export/records_json.h"  // readers of NormRect and WatermarkOverride

// Specialised by its qualified name from the global namespace, so the types inside are written out
// in full.
template <>
struct ostrel::RecordSpec<ostrel::boards::CompositeSeparator> {
  using T = ostrel::boards::CompositeSeparator;
  static constexpr std::string_view name = "CompositeSeparator";
  // The keys are camelCase while the members are snake_case. The key is the outside contract: a
  // member can be renamed freely, but changing its key changes the JSON.
  static constexpr auto fields = std::make_tuple(ostrel::field("widthPx", &T::width_px), ostrel::field("color", &T::color));
};

template <>
struct ostrel::RecordSpec<ostrel::boards::CompositeSlot> {
  using T = ostrel::boards::CompositeSlot;
  static constexpr std::string_view name = "CompositeSlot";
  // A new slot member has to be listed here too, as a member without an entry isn't part of the
  // table.
  static constexpr auto fields = std::make_tuple(
      ostrel::field("index", &T::index), ostrel::field("photoId", &T::photo_id),
      ostrel::field("fit", &T::fit).or_default(), ostrel::field("offsetX", &T::offset_x).or_default(),
      ostrel::field("offsetY", &T::offset_y).or_default(), ostrel::field("zoom", &T::zoom).or_default(),
      ostrel::field("anonymize", &T::anonymize).or_default(), ostrel::field("eyeRegions", &T::eye_regions),
      ostrel::field("manualRegions", &T::manual_regions));
};

template <>
struct ostrel::RecordSpec<ostrel::boards::CompositeText> {
  using T = ostrel::boards::CompositeText;
  static constexpr std::string_view name = "CompositeText";
  // The text itself has no or_default(), unlike its position, size and colour.
  static constexpr auto fields = std::make_tuple(
      ostrel::field("text", &T::text), ostrel::field("x", &T::x).or_default(), ostrel::field("y", &T::y).or_default(),
      ostrel::field("w", &T::w).or_default(), ostrel::field("h", &T::h).or_default(),
      ostrel::field("fontSize", &T::font_size).or_default(), ostrel::field("color", &T::color).or_default(),
      ostrel::field("fontFamily", &T::font_family), ostrel::field("align", &T::align));
};

template <>
struct ostrel::RecordSpec<ostrel::boards::CompositeBoard> {
  using T = ostrel::boards::CompositeBoard;
  static constexpr std::string_view name = "CompositeBoard";
  // The separator, slots and texts rely on the specialisations above for their own forms. The
  // output size and slots are listed without or_default(), while rows and cols have it.
  static constexpr auto fields = std::make_tuple(
      ostrel::field("outputWidth", &T::output_width), ostrel::field("outputHeight", &T::output_height),
      ostrel::field("rows", &T::rows).or_default(), ostrel::field("cols", &T::cols).or_default(),
      ostrel::field("background", &T::background).or_default(), ostrel::field("separator", &T::separator),
      ostrel::field("slots", &T::slots), ostrel::field("texts", &T::texts).or_default(),
      ostrel::field("anonymizeStrength", &T::anonymize_strength).or_default(),
      ostrel::field("captionBand", &T::caption_band).or_default(), ostrel::field("captionSlots", &T::caption_slots),
      ostrel::field("captionBackground", &T::caption_background),
      ostrel::field("reserveTop", &T::reserve_top).or_default(),
      ostrel::field("reserveBottom", &T::reserve_bottom).or_default(),
      ostrel::field("topBandColor", &T::top_band_color), ostrel::field("bottomBandColor", &T::bottom_band_color),
      ostrel::field("bandLinePx", &T::band_line_px).or_default(), ostrel::field("bandLineColor", &T::band_line_color));
};

template <>
struct ostrel::RecordSpec<ostrel::boards::CompositeExportInput> {
  using T = ostrel::boards::CompositeExportInput;
  static constexpr std::string_view name = "CompositeExportInput";
  // The board is nested whole under "board", so its fields aren't mixed with the export's own,
  // such as quality and filename.
  static constexpr auto fields = std::make_tuple(
      ostrel::field("board", &T::board), ostrel::field("recipeId", &T::recipe_id).or_default(),
      ostrel::field("quality", &T::quality), ostrel::field("outputFolder", &T::output_folder),
      ostrel::field("filename", &T::filename), ostrel::field("watermark", &T::watermark));
};
