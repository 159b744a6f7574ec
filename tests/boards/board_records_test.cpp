// The board description: colour texts, the JSON records with their
// defaults and refusals, the grid layout, file names and size limits.
#include <gtest/gtest.h>

#include "boards/board.h"

namespace ostrel::boards {
namespace {

// Outer spaces go first, then any number of leading #, and exactly six hex digits must remain. "
// ##00FF00 " therefore becomes 00FF00, while "# 00ff00" fails because the space after the # is no
// longer an outer one. The short three-digit form and a form with alpha are refused, not
// converted.
TEST(ParseHex, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  } cases[] = {
      {"00ff00", Rgb{0, 255, 0}},
      {"#00ff00", Rgb{0, 255, 0}},
      {"  ##00FF00 ", Rgb{0, 255, 0}},
      {"#A0b1C2", Rgb{0xA0, 0xB1, 0xC2}},
      {"#0f0", std::nullopt},
      {"#00ff00ff", std::nullopt},
      {"#00fg00", std::nullopt},
      {"ééé", std::nullopt},  // six bytes, none a digit
      {"", std::nullopt},
      {"# 00ff00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text), c.want) << c.text;
}

// Wraps a board in the smallest complete export request. `rest` is pasted after outputFolder, so
// it must begin with a comma.
Result<CompositeExportInput> read_board(const std::string& board, const std::string& rest = "") {
  return read_export_input(R"({"board":)" + board + R"(,"outputFolder":"/tmp/x")" + rest + "}");
}

// The two sizes and the slots are all a board must give. An absent quality or filename stays
// empty, leaving the choice to the later steps, whereas recipe_id becomes an empty string.
TEST(BoardRecords, MinimalBoardTakesItsDefaults) {
  auto in = read_board(R"({"outputWidth":1200,"outputHeight":800,"slots":[]})");
  ASSERT_TRUE(in) << in.error();
  const CompositeBoard& b = in->board;
  EXPECT_EQ(b.rows, 1u);
  EXPECT_EQ(b.cols, 2u);
  EXPECT_EQ(b.background, "#ffffff");
  EXPECT_FALSE(b.separator);
  EXPECT_TRUE(b.texts.empty());
  EXPECT_FLOAT_EQ(b.anonymize_strength, 0.85f);
  EXPECT_FALSE(b.caption_slots);
  EXPECT_EQ(in->recipe_id, "");
  EXPECT_FALSE(in->quality);
  EXPECT_FALSE(in->filename);
}

TEST(BoardRecords, SlotsTextsAndSeparatorForms) {
  // Records may come as objects or as arrays in field order: the separator and the second text use
  // the array form. Unknown keys such as "extra" are ignored, and a null quality counts as absent.
  auto in = read_board(
      R"({"outputWidth":10,"outputHeight":10,"separator":[4,"#202020"],"extra":1,
          "slots":[{"index":3},{"index":0,"photoId":"p","fit":"","zoom":2,"anonymize":true,
                    "eyeRegions":[{"x":0.1,"y":0.2,"w":0.3,"h":0.4}]}],
          "texts":[{"text":"  ","align":"middle"},["Bonjour",0.5,0.5]]})",
      R"(,"quality":null,"watermark":null)");
  ASSERT_TRUE(in) << in.error();
  const auto& b = in->board;
  ASSERT_TRUE(b.separator);
  EXPECT_EQ(b.separator->width_px, 4u);
  EXPECT_EQ(b.separator->color, "#202020");
  ASSERT_EQ(b.slots.size(), 2u);
  EXPECT_FALSE(b.slots[0].photo_id);
  EXPECT_EQ(b.slots[0].fit, "contain");
  EXPECT_FLOAT_EQ(b.slots[0].zoom, 1.0f);
  // The default replaces an absent key only; an empty text that was given is kept. In the same way
  // "middle" is stored as it came, without a check against known alignments.
  EXPECT_EQ(b.slots[1].fit, "");
  ASSERT_TRUE(b.slots[1].eye_regions);
  EXPECT_FLOAT_EQ((*b.slots[1].eye_regions)[0].h, 0.4f);
  ASSERT_EQ(b.texts.size(), 2u);
  EXPECT_EQ(b.texts[0].align, "middle");
  EXPECT_EQ(b.texts[1].text, "Bonjour");
  EXPECT_FLOAT_EQ(b.texts[1].y, 0.5f);
  // The array stops after text, x and y, so the width and the colour take their defaults.
  EXPECT_FLOAT_EQ(b.texts[1].w, 0.4f);
  EXPECT_EQ(b.texts[1].color, "#ffffff");
  EXPECT_FALSE(in->quality);
}

// Null is not the same as absent: fit and recipeId have defaults when left out but refuse null. A
// number of the wrong kind, 2.5, is an invalid type, while -1 is an integer out of range and so an
// invalid value. A separator array with a third element is too long for its two fields.
TEST(BoardRecords, RefusalsNameTheKeyOrTheRecord) {
  struct Case {
    std::string json;
    std::string fragment;
  } cases[] = {
      {R"({"board":{"outputWidth":1,"outputHeight":1},"outputFolder":"x"})", "missing field `slots`"},
      {R"({"board":{"outputWidth":1,"outputHeight":1,"slots":[],"rows":2.5},"outputFolder":"x"})", "invalid type"},
      {R"({"board":{"outputWidth":1,"outputHeight":1,"slots":[{"index":0,"fit":null}]},"outputFolder":"x"})",
       "invalid type"},
      {R"({"board":{"outputWidth":1,"outputHeight":1,"slots":[]},"outputFolder":"x","recipeId":null})",
       "invalid type"},
      {R"({"board":{"outputWidth":-1,"outputHeight":1,"slots":[]},"outputFolder":"x"})", "invalid value"},
      {R"({"board":{"outputWidth":1,"outputHeight":1,"slots":[]}})", "missing field `outputFolder`"},
      {R"({"board":{"outputWidth":1,"outputHeight":1,"slots":[{"photoId":"p"}]},"outputFolder":"x"})",
       "missing field `index`"},
      {R"({"board":"big","outputFolder":"x"})", "struct CompositeBoard"},
      {R"({"board":{"outputWidth":1,"outputHeight":1,"slots":[],"separator":[1,"#000000",3]},"outputFolder":"x"})",
       "invalid length"},
  };
  for (const auto& c : cases) {
    auto in = read_export_input(c.json);
    ASSERT_FALSE(in) << c.json;
    // Only a fragment is matched, so the rest of the message can change freely.
    EXPECT_NE(in.error().find(c.fragment), std::string::npos) << c.json << " -> " << in.error();
  }
}

// A gap of 0 means no separator at all, not one of zero width. The colour has no effect on the
// layout.
std::vector<SlotRect> cells_of(std::uint32_t w, std::uint32_t h, std::uint64_t rows, std::uint64_t cols,
                               std::uint32_t gap = 0, std::uint32_t top = 0, std::uint32_t bottom = 0) {
  CompositeBoard b;
  b.output_width = w;
  b.output_height = h;
  b.rows = rows;
  b.cols = cols;
  if (gap) b.separator = CompositeSeparator{gap, "#000000"};
  b.reserve_top = top;
  b.reserve_bottom = bottom;
  return grid_cells(b);
}

// Writes each cell as index:x,y,WxH with a space after it, so a whole layout compares as one
// string and a failure shows every cell. The expected texts need that last space too.
std::string rects(const std::vector<SlotRect>& cells) {
  std::string out;
  for (const auto& c : cells)
    out += std::to_string(c.index) + ":" + std::to_string(c.x) + "," + std::to_string(c.y) + "," +
           std::to_string(c.w) + "x" + std::to_string(c.h) + " ";
  return out;
}

TEST(Grid, CellsOfTheUsualLayouts) {
  EXPECT_EQ(rects(cells_of(1000, 500, 1, 2)), "0:0,0,500x500 1:500,0,500x500 ");
  // The two gaps leave 980 pixels, or 326 for each column with 2 left over. Columns start every
  // 336 pixels and the last one takes the remainder: 672 + 328 = 1000, so no strip stays uncovered
  // at the right edge.
  EXPECT_EQ(rects(cells_of(1000, 100, 1, 3, 10)), "0:0,0,326x100 1:336,0,326x100 2:672,0,328x100 ");
  // The bands take 50 pixels at the top and at the bottom; the 500 between them make two rows of
  // 250, the first starting at y = 50.
  EXPECT_EQ(rects(cells_of(100, 600, 2, 1, 0, 50, 50)), "0:0,50,100x250 1:0,300,100x250 ");
  // Bands as high as the board: the grid is the last row of pixels.
  EXPECT_EQ(rects(cells_of(10, 20, 1, 1, 0, 30, 0)), "0:0,19,10x1 ");
  // Zeros count as one; a gap wider than the board leaves empty cells.
  EXPECT_EQ(rects(cells_of(0, 0, 0, 0)), "0:0,0,1x1 ");
  // Widths stop at 0 instead of wrapping below it, although the second cell still starts after the
  // gap, at x = 50, outside the board.
  EXPECT_EQ(rects(cells_of(10, 10, 1, 2, 50)), "0:0,0,0x10 1:50,0,0x10 ");
}

TEST(Grid, FileNamesAndLimits) {
  EXPECT_EQ(board_file_name(std::nullopt), "planche.jpg");
  EXPECT_EQ(board_file_name("   "), "planche.jpg");
  EXPECT_EQ(board_file_name("a/b:c"), "a_b_c.jpg");
  // The extension is always added, even to a name that already ends with it. Outer spaces are
  // trimmed, and each forbidden character becomes one underscore.
  EXPECT_EQ(board_file_name(" avant.jpg "), "avant.jpg.jpg");
  EXPECT_EQ(board_file_name(R"(x"*<>?\|)"), "x_______.jpg");

  CompositeBoard b;
  b.output_width = 8000;
  b.output_height = 8000;
  // Exactly 64 million pixels: the limit itself is allowed, and a megapixel counts as 1,000,000.
  EXPECT_TRUE(check_board_limits(b));
  b.output_width = 9000;  // 72 megapixels
  EXPECT_EQ(check_board_limits(b).error(),
            "Planche trop grande : 9000 × 8000 pixels (au plus 16384 de côté et 64 mégapixels)");
  b.output_width = 4294967295u;
  b.output_height = 1;
  EXPECT_FALSE(check_board_limits(b));
  // The board is now 100 x 1, well within the size limits, so the 32 x 33 = 1056 cells are what
  // gets refused.
  b.output_width = 100;
  b.rows = 32;
  b.cols = 33;
  EXPECT_EQ(check_board_limits(b).error(), "Planche trop découpée : 32 × 33 cases (au plus 1024)");
  b.rows = 18446744073709551615ull;
  b.cols = 1;
  EXPECT_FALSE(check_board_limits(b));
}

TEST(Pixels, FillRectClipsAndRgbaToRgbDropsAlpha) {
  std::vector<std::uint8_t> canvas(4 * 3 * 4, 0);
  // The 10 x 10 rectangle starting at (2, 1) is cut to columns 2 and 3 and rows 1 and 2 of the 4 x
  // 3 canvas. A pixel's bytes start at (y * 4 + x) * 4; the checks cover both filled corners, the
  // pixel above and the pixel to the left.
  fill_rect(canvas, 4, 3, 2, 1, 10, 10, Rgb{1, 2, 3});
  EXPECT_EQ(canvas[(1 * 4 + 2) * 4], 1);
  // The fill also makes the pixel opaque: its alpha goes from 0 to 255.
  EXPECT_EQ(canvas[(2 * 4 + 3) * 4 + 3], 255);
  EXPECT_EQ(canvas[(0 * 4 + 2) * 4], 0);
  EXPECT_EQ(canvas[(1 * 4 + 1) * 4], 0);
  fill_rect(canvas, 4, 3, 4, 0, 1, 1, Rgb{9, 9, 9});  // starts at the right edge: nothing
  for (std::size_t i = 0; i < canvas.size(); i += 4) EXPECT_NE(canvas[i], 9);

  // Seventeen bytes make four pixels and one stray byte, 99, which is dropped. Colours are copied
  // as they are whatever their alpha, even 0, with no blending.
  const std::vector<std::uint8_t> rgba{1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 255, 11, 12, 13, 1, 99};
  EXPECT_EQ(rgba_to_rgb(rgba), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13}));
}

}  // namespace
}  // namespace ostrel::boards
