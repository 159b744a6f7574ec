// render_board on real files: boards decoded back and checked pixel by
// pixel (cells, gaps, bands, lines, captions, fits), progress, names,
// quality and failures.
#include <gtest/gtest.h>

#include "boards/board.h"
#include "boards_test_support.h"
#include "core/atomic_file.h"
#include "export/jpeg.h"

namespace ostrel::boards {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class RenderBoard : public ::testing::Test {
 protected:
  TempDir dir;

  BoardSource photo(const std::string& name, std::uint32_t w, std::uint32_t h, Rgb c) {
    const fs::path file = dir / (name + ".png");
    render::testing::write_png(solid(w, h, c), file);
    return BoardSource{file.string(), {}, {}, std::nullopt};
  }
  BoardRenderInputs inputs(std::uint32_t w, std::uint32_t h, std::uint64_t rows, std::uint64_t cols) {
    BoardRenderInputs in;
    in.board.output_width = w;
    in.board.output_height = h;
    in.board.rows = rows;
    in.board.cols = cols;
    in.board.background = "#000000";
    in.db_path = dir / "none.db";
    in.output_folder = (dir / "out" / "deeper").string();
    in.quality = 100;
    return in;
  }
  render::Image render(BoardRenderInputs in, std::vector<std::pair<int, std::string>>* progress = nullptr) {
    auto path = render_board(std::move(in), [&](std::uint8_t p, std::string_view stage) {
      if (progress) progress->emplace_back(p, std::string(stage));
    });
    EXPECT_TRUE(path) << path.error();
    if (!path) return {};
    return render::testing::read_rgba(*path);
  }
};

TEST_F(RenderBoard, TwoCellsWithASeparatorAndProgress) {
  auto in = inputs(1000, 400, 1, 3);
  in.board.separator = CompositeSeparator{10, "#00ff00"};
  in.sources[0] = photo("a", 200, 300, kRed);
  in.sources[2] = photo("b", 300, 300, kBlue);
  std::vector<std::pair<int, std::string>> progress;
  auto img = render(std::move(in), &progress);
  ASSERT_EQ(img.width, 1000u);
  ASSERT_EQ(img.height, 400u);
  // Cell 0 (0..325): the 200x300 photo contained at 267x400, centred.
  EXPECT_TRUE(near(pixel(img, 163, 200), kRed));
  EXPECT_TRUE(near(pixel(img, 20, 200), kBlack));   // left of the photo: background
  EXPECT_TRUE(near(pixel(img, 331, 200), Rgb{0, 255, 0}));  // the gap keeps the separator colour
  EXPECT_TRUE(near(pixel(img, 500, 200), kBlack));  // cell 1 has no photo
  EXPECT_TRUE(near(pixel(img, 667, 200), Rgb{0, 255, 0}));
  EXPECT_TRUE(near(pixel(img, 836, 200), kBlue));   // last cell, 328 wide
  EXPECT_TRUE(near(pixel(img, 836, 10), kBlack));    // 328x328 photo, framed above and below

  std::vector<std::pair<int, std::string>> want{{5, "Préparation"},  {36, "Composition"}, {63, "Composition"},
                                                {90, "Composition"}, {92, "Filigrane"},   {96, "Enregistrement"},
                                                {100, "Terminé"}};
  EXPECT_EQ(progress, want);
}

TEST_F(RenderBoard, BandsLinesAndCaptions) {
  auto in = inputs(200, 600, 2, 1);
  in.board.reserve_top = 50;
  in.board.reserve_bottom = 50;
  in.board.top_band_color = "#ff0000";
  in.board.bottom_band_color = "not a colour";  // falls back to the background
  in.board.band_line_px = 10;
  in.board.band_line_color = "#0000ff";
  in.board.caption_band = 0.1f;
  in.board.caption_slots = std::vector<std::uint64_t>{1};
  in.board.caption_background = "#ffffff";
  in.sources[0] = photo("a", 100, 100, kGreen);
  in.sources[1] = photo("b", 100, 100, kGreen);
  auto img = render(std::move(in));
  ASSERT_EQ(img.height, 600u);
  EXPECT_TRUE(near(pixel(img, 100, 20), Rgb{255, 0, 0}));   // top band
  EXPECT_TRUE(near(pixel(img, 100, 45), Rgb{0, 0, 255}));   // its line, rows 40..49
  EXPECT_TRUE(near(pixel(img, 100, 555), Rgb{0, 0, 255}));  // bottom band's line, rows 550..559
  EXPECT_TRUE(near(pixel(img, 100, 590), kBlack));          // bottom band in the background colour
  // Row 0 (y 50..299): no caption; the photo fills 200x200 centred in 200x250.
  EXPECT_TRUE(near(pixel(img, 100, 175), kGreen));
  EXPECT_TRUE(near(pixel(img, 100, 60), kBlack));
  // Row 1 (y 300..549): a 20-pixel caption band (0.1 x 200) at the bottom.
  EXPECT_TRUE(near(pixel(img, 100, 540), kWhite));
  EXPECT_TRUE(near(pixel(img, 100, 420), kGreen));
}

TEST_F(RenderBoard, ContainCoverZoomAndOffset) {
  struct Case {
    std::string fit;
    float zoom, offset_x;
    // Expected colours at x 10 (left edge), x 70, row 5 (top).
    Rgb left, centre, top;
  } cases[] = {
      {"contain", 1, 0, kRed, kRed, kBlack},  // 100x75 framed above and below
      {"", 1, 0, kRed, kRed, kBlack},
      {"cover", 1, 0, kRed, kRed, kRed},      // 133x100 cropped left and right
      {"contain", 2, 0, kRed, kRed, kRed},    // 200x150 cropped
      {"contain", 1, 0.5f, kBlack, kRed, kBlack},  // shifted right by half a cell
  };
  for (const auto& c : cases) {
    auto in = inputs(100, 100, 1, 1);
    in.sources[0] = photo("p", 400, 300, kRed);
    in.board.slots.push_back(slot(0, "p", c.fit, c.offset_x, c.zoom));
    auto img = render(std::move(in));
    ASSERT_EQ(img.width, 100u);
    EXPECT_TRUE(near(pixel(img, 10, 50), c.left)) << c.fit << " zoom " << c.zoom;
    EXPECT_TRUE(near(pixel(img, 70, 50), c.centre)) << c.fit;
    EXPECT_TRUE(near(pixel(img, 50, 5), c.top)) << c.fit << " zoom " << c.zoom;
  }
}

TEST_F(RenderBoard, NamesQualityAndReplacement) {
  auto in = inputs(64, 32, 1, 1);
  in.sources[0] = photo("p", 10, 10, kRed);
  in.filename = "a/b:c";
  in.quality = 250;
  auto path = render_board(in, nullptr);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "a_b_c.jpg");
  EXPECT_EQ(fs::path(*path).parent_path(), dir / "out" / "deeper");
  EXPECT_EQ(render::testing::run("identify -format %Q " + render::testing::shell_quote(*path)), "100");

  // Without a quality, the default recipe of an unreadable catalog: 85.
  in.quality.reset();
  in.filename.reset();
  path = render_board(in, nullptr);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "planche.jpg");
  EXPECT_EQ(render::testing::run("identify -format %Q " + render::testing::shell_quote(*path)), "85");
}

TEST_F(RenderBoard, FailuresWriteNoFile) {
  auto in = inputs(64, 32, 1, 2);
  in.sources[0] = photo("p", 10, 10, kRed);
  in.sources[1] = BoardSource{(dir / "gone.png").string(), {}, {}, std::nullopt};
  auto path = render_board(in, nullptr);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().rfind("Rendu vignette échoué (" + (dir / "gone.png").string() + "): ", 0), 0u)
      << path.error();
  EXPECT_FALSE(fs::exists(dir / "out" / "deeper" / "planche.jpg"));

  auto huge = inputs(20000, 20000, 1, 1);
  huge.sources[0] = photo("p", 10, 10, kRed);
  EXPECT_NE(render_board(huge, nullptr).error().find("Planche trop grande"), std::string::npos);

  auto zoomed = inputs(1000, 1000, 1, 1);
  zoomed.sources[0] = photo("p", 100, 100, kRed);
  zoomed.board.slots.push_back(slot(0, "p", "contain", 0, 1e6f));
  EXPECT_NE(render_board(zoomed, nullptr).error().find("Vignette trop agrandie"), std::string::npos);
}

TEST_F(RenderBoard, TextsAreDrawnOverTheBoard) {
  auto in = inputs(400, 200, 1, 1);
  in.board.texts.push_back(CompositeText{"HHHHHHHH", 0, 0, 1, 1, 0.5f, "#ffffff", std::nullopt, std::nullopt});
  in.board.texts.push_back(CompositeText{"   ", 0, 0, 1, 1, 0.5f, "#ff0000", std::nullopt, std::nullopt});
  auto img = render(std::move(in));
  std::size_t white = 0, red = 0;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const Rgb p = pixel(img, x, y);
      if (p[0] > 200 && p[1] > 200) ++white;
      if (p[0] > 200 && p[1] < 60) ++red;
    }
  EXPECT_GT(white, 1000u);
  EXPECT_EQ(red, 0u);
}

}  // namespace
}  // namespace ostrel::boards
