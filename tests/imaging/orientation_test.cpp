// Orientation transforms and quarter turns on small labelled images.
#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging_test_support.h"

namespace ostrel::imaging {
namespace {

// A w × h image whose pixel (x, y) holds (x, y, 7).
Pixels labelled(std::uint32_t w, std::uint32_t h) {
  // Pixels are appended row by row from the top, so pixel (x, y) starts at byte (y * w + x) * 3.
  // The casts keep labels distinct while w and h stay at or below 256.
  Pixels p;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p.insert(p.end(), {std::uint8_t(x), std::uint8_t(y), 7});
  return p;
}

struct Case {
  std::int32_t orientation;
  // where input pixel (x, y) of a 3 × 2 image lands, as a function
  std::uint32_t out_w, out_h;
  // A plain function pointer suffices because the lambdas in the table capture nothing; W and H
  // are constexpr and can be read without a capture.
  std::pair<std::uint32_t, std::uint32_t> (*map)(std::uint32_t x, std::uint32_t y);
};

TEST(Orientation, EveryCodeMovesEachPixelWhereItBelongs) {
  constexpr std::uint32_t W = 3, H = 2;
  // Example for code 6: the input's top left pixel (0, 0) maps to (H - 1 - 0, 0) = (1, 0), the top
  // right of the 2 × 3 result. The codes 0, 9 and -3 lie outside 1 to 8 and must leave the image
  // as it is.
  const Case cases[] = {
      {1, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair{x, y}; }},
      {2, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - x, y}; }},
      {3, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - x, H - 1 - y}; }},
      {4, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair{x, H - 1 - y}; }},
      {5, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair{y, x}; }},
      {6, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair{H - 1 - y, x}; }},
      {7, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair{H - 1 - y, W - 1 - x}; }},
      {8, 2, 3, [](std::uint32_t x, std::uint32_t y) { return std::pair{y, W - 1 - x}; }},
      {0, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair{x, y}; }},
      {9, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair{x, y}; }},
      {-3, 3, 2, [](std::uint32_t x, std::uint32_t y) { return std::pair{x, y}; }},
  };
  for (const auto& c : cases) {
    test::StdoutCapture capture;
    Image out = apply_orientation_raw(labelled(W, H), W, H, c.orientation);
    // The trace is taken before the first assertion, so text printed by a failing check does not
    // mix with the output under test.
    const std::string trace = capture.take();
    ASSERT_EQ(out.width, c.out_w) << c.orientation;
    ASSERT_EQ(out.height, c.out_h) << c.orientation;
    // These three checks are ASSERTs because the loop below indexes with out.width; a wrong size
    // could otherwise send it past the buffer.
    ASSERT_EQ(out.pixels.size(), W * H * 3);
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x) {
        auto [ox, oy] = c.map(x, y);
        // Code 6 sends input (2, 1) to (0, 2); with an output width of 2 that is byte (2 * 2 + 0)
        // * 3 = 12 of 18.
        const std::size_t at = (std::size_t{oy} * out.width + ox) * 3;
        EXPECT_EQ(out.pixels[at], x) << "orientation " << c.orientation;
        EXPECT_EQ(out.pixels[at + 1], y) << "orientation " << c.orientation;
      }
    EXPECT_NE(trace.find("[ApplyOrientation] Orientation " + std::to_string(c.orientation) + " | dimensions: 3x2"),
              std::string::npos);
    EXPECT_NE(trace.find("[ApplyOrientation] Résultat: " + std::to_string(c.out_w) + "x" + std::to_string(c.out_h)),
              std::string::npos);
    // Code 1 shares this message with the codes outside the range, so the condition starts at 2.
    if (c.orientation < 2 || c.orientation > 8) {
      EXPECT_NE(trace.find("Cas " + std::to_string(c.orientation) + ": Pas de transformation (Normal ou autre)"),
                std::string::npos)
          << trace;
    }
  }
}

TEST(Orientation, QuarterTurnsOfATwoPixelImage) {
  const Pixels ab{1, 1, 1, 2, 2, 2};  // [A B]
  // A single row turned clockwise becomes a single column read top to bottom, so the bytes keep
  // their order although the shape changes.
  EXPECT_EQ(rotate_90(ab, 2, 1), (Pixels{1, 1, 1, 2, 2, 2}));   // A above B
  EXPECT_EQ(rotate_270(ab, 2, 1), (Pixels{2, 2, 2, 1, 1, 1}));  // B above A
  EXPECT_EQ(rotate_180(ab, 2, 1), (Pixels{2, 2, 2, 1, 1, 1}));  // [B A]
  // Code 5 sends (x, 0) to (0, x), which keeps A first; code 7 sends it to (0, 1 - x), which puts
  // B first.
  EXPECT_EQ(apply_orientation_raw(ab, 2, 1, 5).pixels, (Pixels{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(apply_orientation_raw(ab, 2, 1, 7).pixels, (Pixels{2, 2, 2, 1, 1, 1}));

  Image big = apply_orientation_raw(Pixels(std::size_t{400} * 300 * 3, 9), 400, 300, 6);
  EXPECT_EQ(big.width, 300u);
  EXPECT_EQ(big.height, 400u);
}

TEST(Orientation, ShortBuffersAreNeverReadPastTheirEnd) {
  for (std::int32_t o = 1; o <= 8; ++o) {
    // A 4 × 4 image needs 48 bytes and gets five. The check accepts a shortened or empty result,
    // as long as it is no longer than the input.
    Image out = apply_orientation_raw(Pixels(5, 1), 4, 4, o);
    EXPECT_LE(out.pixels.size(), 5u) << o;
  }
  EXPECT_EQ(rotate_90(Pixels(4, 1), 10, 10).size(), 4u);
}

TEST(Orientation, RgbaBuffersKeepWholePixels) {
  Pixels rgba{1, 2, 3, 4, 5, 6, 7, 8};  // 2 × 1
  Image out = orient_pixels(rgba, 2, 1, 6, 4);
  EXPECT_EQ(out.width, 1u);
  EXPECT_EQ(out.height, 2u);
  EXPECT_EQ(out.pixels, rgba);
  // A half turn swaps the two pixels but keeps the four bytes inside each in order; reversing the
  // bytes would give 8, 7, 6 and so on.
  EXPECT_EQ(orient_pixels(rgba, 2, 1, 3, 4).pixels, (Pixels{5, 6, 7, 8, 1, 2, 3, 4}));
  // Seven bytes hold two whole pixels; the seventh is dropped, and each pixel gains an alpha of
  // 255.
  EXPECT_EQ(rgb_to_rgba(Pixels{1, 2, 3, 4, 5, 6, 7}), (Pixels{1, 2, 3, 255, 4, 5, 6, 255}));
}

}  // namespace
}  // namespace ostrel::imaging
