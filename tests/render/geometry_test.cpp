// Geometry of a render: canvas sizes, crops, mirrors and quarter turns.
#include <gtest/gtest.h>

#include "render/render.h"
#include "render/render_test_support.h"

namespace ostrel::render::testing {
namespace {

// Reads the four bytes of one pixel from tightly packed rows. Coordinates are not checked, so
// tests assert the size first where it is in doubt; the cast keeps the offset from being computed
// in 32 bits.
std::array<std::uint8_t, 4> px(const Image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Returns an empty image after a failure, so the size checks in the calling test fail too.
Image transformed(const Image& img, const PhotoTransforms& t) {
  auto r = apply_transforms(img, t);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Image{};
}

TEST(Geometry, RotationCanvasSizes) {
  struct Case {
    std::uint32_t w, h;
    float angle;
    std::uint32_t ew, eh;
  };
  // The canvas is the bounding box of the turned image, rounded up. For 4000 x 3000 by 2 degrees
  // the width is 4000 * cos + 3000 * sin = 3997.6 + 104.7 = 4102.3, hence 4103, and the sign of
  // the angle makes no difference. At 90 degrees the expected width is 301, not 300: rounding up
  // counts even a tiny residue of the cosine.
  for (auto c : {Case{100, 100, 45, 142, 142}, Case{4000, 3000, 2, 4103, 3138}, Case{4000, 3000, -2, 4103, 3138},
                 Case{400, 300, 90, 301, 400}, Case{1, 1, 45, 2, 2}}) {
    Image src;
    src.width = c.w;
    src.height = c.h;
    src.pixels.assign(static_cast<std::size_t>(c.w) * c.h * 4, 200);
    Image out = rotate_bicubic(src, c.angle);
    EXPECT_EQ(out.width, c.ew) << c.w << "x" << c.h << " by " << c.angle;
    EXPECT_EQ(out.height, c.eh) << c.w << "x" << c.h << " by " << c.angle;
  }
  Image one;
  one.width = one.height = 1;
  one.pixels = {255, 255, 255, 255};
  // Each of the four output centres lies 0.71 from the middle. Turned back by 45 degrees it falls
  // outside the single source pixel, which reaches just 0.5, so the result is fully transparent.
  Image out = rotate_bicubic(one, 45);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) EXPECT_EQ(px(out, x, y), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Geometry, RotationTurnsClockwise) {
  // Left half black, right half white: turned clockwise, the black half
  // comes up above the centre and the white half goes down below it.
  Image src;
  src.width = src.height = 40;
  src.pixels.assign(40 * 40 * 4, 255);
  // Alpha stays at 255 in the black half, so transparency can later tell "outside the source" from
  // "black".
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 20; ++x)
      for (int k = 0; k < 3; ++k) src.pixels[(y * 40 + x) * 4 + k] = 0;
  Image out = rotate_bicubic(src, 30.0f);
  const std::uint32_t cx = out.width / 2, cy = out.height / 2;
  // Ten rows above the centre, turned back by 30 degrees, is 5 columns left of it in the source,
  // well inside the black half; ten rows below is 5 columns right. The wide bounds leave room for
  // interpolation.
  EXPECT_LT(px(out, cx, cy - 10)[0], 60);
  EXPECT_GT(px(out, cx, cy + 10)[0], 200);
  EXPECT_EQ(px(out, 0, 0)[3], 0);  // outside the source: transparent
}

TEST(Geometry, PaddedCrop) {
  Image src = pattern(100, 100);
  // With the origin at (-50, -20), source pixel (0, 0) lands on (50, 20), and the 100 source
  // columns fill 50 to 149. Columns 49 and 150 and row 19 are therefore the first ones that must
  // hold the fill.
  Image out = crop_padded(src, -50, -20, 200, 100, 0);
  ASSERT_EQ(out.width, 200u);
  ASSERT_EQ(out.height, 100u);
  EXPECT_EQ(px(out, 50, 20), px(src, 0, 0));
  EXPECT_EQ(px(out, 149, 99), px(src, 99, 79));
  EXPECT_EQ(px(out, 49, 50), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(out, 150, 50), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(out, 60, 19), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // A rectangle entirely off the image is filled throughout. The fill has red in its lowest byte,
  // so 0x11223344 gives red 0x44 and alpha 0x11.
  Image miss = crop_padded(src, 500, 500, 3, 2, 0x11223344);
  EXPECT_EQ(px(miss, 2, 1), (std::array<std::uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
}

TEST(Geometry, CropsAreClampedOrSkipped) {
  Image src = pattern(40, 30);
  struct Case {
    CropData crop;
    std::uint32_t w, h;
  };
  for (auto c : {Case{{10, 5, 100, 10, 0, false}, 30, 10},   // past the right edge: shortened
                 Case{{50, 5, 10, 10, 0, false}, 40, 30},    // starts beyond the image: uncropped
                 Case{{5, 5, 0.5f, 10, 0, false}, 40, 30},   // narrower than one pixel: uncropped
                 Case{{5, 5, 0.5f, 0.2f, 0, true}, 1, 1},    // padded: at least 1 x 1
                 Case{{2, 3, 10, 8, 0.1, false}, 10, 8},     // 0.1 degree: no rotation
                 Case{{2, 3, 10, 8, -0.1, false}, 10, 8}}) {
    PhotoTransforms t;
    t.crop = c.crop;
    Image out = transformed(src, t);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
  }
  PhotoTransforms t;
  t.crop = CropData{2, 3, 10, 8, 0, false};
  // Without padding or rotation a crop copies pixels unchanged, starting at its x and y.
  EXPECT_EQ(px(transformed(src, t), 0, 0), px(src, 2, 3));
  // The crop is larger than the image, so it cuts nothing away and the width shows the rotated
  // canvas: 40 * cos + 30 * sin of 0.11 degrees is about 40.06, which rounds up past 40. This also
  // requires the rotation to run before the crop.
  t.crop = CropData{0, 0, 1000, 1000, 0.11, false};
  Image rotated = transformed(src, t);
  EXPECT_GT(rotated.width, 40u);  // 0.11 degree is applied
}

TEST(Geometry, MirrorsAndQuarterTurns) {
  Image src = pattern(6, 4);
  PhotoTransforms both;
  both.flip_h = both.flip_v = true;
  PhotoTransforms half;
  half.orientation_quarter_turns = 2;
  // Mirroring both ways equals a half turn, so the two paths check each other.
  EXPECT_EQ(transformed(src, both).pixels, transformed(src, half).pixels);

  PhotoTransforms quarter;
  quarter.orientation_quarter_turns = 1;
  Image q = transformed(src, quarter);
  ASSERT_EQ(q.width, 4u);
  ASSERT_EQ(q.height, 6u);
  EXPECT_EQ(px(q, 3, 0), px(src, 0, 0));  // clockwise: top-left goes to top-right
  EXPECT_EQ(px(q, 0, 5), px(src, 5, 3));

  struct Case {
    int turns;
    double rotation;
    bool turned;
  };
  // Quarter turns and the rotation, rounded to the nearest quarter, are added up: 1 turn and -90
  // degrees cancel out, 5 turns act as 1, 44 degrees rounds to none and 46 to one.
  for (auto c : {Case{1, -90, false}, Case{5, 0, true}, Case{0, 44, false}, Case{0, 46, true}, Case{4, 0, false}}) {
    PhotoTransforms t;
    t.orientation_quarter_turns = c.turns;
    t.rotation = c.rotation;
    Image out = transformed(src, t);
    // The source is 6 x 4, so a width of 4 means an odd number of quarter turns.
    EXPECT_EQ(out.width == 4, c.turned) << c.turns << " " << c.rotation;
  }
}

TEST(Geometry, ShortBuffersAreRefused) {
  Image src = pattern(4, 4);
  // One byte less than 4 x 4 pixels need. The buffer is refused even though neutral transforms
  // would move nothing.
  src.pixels.resize(4 * 4 * 4 - 1);
  auto r = apply_transforms(src, PhotoTransforms{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create image buffer for transforms");
}

TEST(EyeMasking, OnlyRegionsChangeAndAlphaStays) {
  Image src = pattern(64, 48);
  // Gives every fourth pixel an alpha of 77. With the uniform 255 of the pattern, a mask that
  // overwrites alpha with 255 would go unnoticed.
  for (std::size_t i = 3; i < src.pixels.size(); i += 16) src.pixels[i] = 77;
  Image img = src;
  AnonymizeReq req;
  req.regions = std::vector<NormRect>{};  // detector not run
  // Rectangles are fractions of the image: 0.25 and 0.5 of 64 x 48 cover columns 16 to 47 and rows
  // 12 to 35. The second one lies wholly outside and must change nothing.
  req.manual_regions = {{0.25f, 0.25f, 0.5f, 0.5f}, {1.5f, 1.5f, 0.1f, 0.1f}};
  req.strength = 2;  // behaves as 1
  mask_eyes(img, req);
  bool changed_inside = false;
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      auto a = px(img, x, y), b = px(src, x, y);
      EXPECT_EQ(a[3], b[3]);
      const bool inside = x >= 16 && x < 48 && y >= 12 && y < 36;
      if (!inside) {
        EXPECT_EQ(a, b) << x << "," << y;
      }
      // One changed pixel inside is enough, because masking need not alter each pixel of the
      // rectangle.
      if (inside && a != b) changed_inside = true;
    }
  EXPECT_TRUE(changed_inside);
}

}  // namespace
}  // namespace ostrel::render::testing
