// Proxy and original decoders on files written by ImageMagick, the caps of
// originals, orientation and header-only sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/atomic_file.h"
#include "preview/decode.h"
#include "preview/resample.h"
#include "preview_test_support.h"

namespace ostrel::preview {
namespace {

using testing::run;
using testing::TempDir;
using testing::write_rgba_image;

TEST(ProxyDecoder, FormatsAndErrors) {
  TempDir dir;
  auto px = testing::gradient(40, 30);
  write_rgba_image(dir / "IMG.JPG", px, 40, 30, "-quality 95");
  write_rgba_image(dir / "img.jpe", px, 40, 30);
  write_rgba_image(dir / "img.png", px, 40, 30);
  write_rgba_image(dir / "img.tiff", px, 40, 30);
  // Half-transparent and 16 bits per channel, to test the reduction to 8 bits.
  run("convert -size 6x4 xc:'rgba(10,20,30,0.5)' -depth 16 " + (dir / "deep.png").string());
  for (const char* name : {"IMG.JPG", "img.jpe", "img.png", "img.tiff"}) {
    auto img = decode_proxy_rgba8(dir / name);
    ASSERT_TRUE(img) << name << ": " << img.error();
    EXPECT_EQ(img->width, 40u);
    EXPECT_EQ(img->height, 30u);
    ASSERT_EQ(img->pixels.size(), 40u * 30 * 4);
    // Red of the pixel at column 20, row 15. The margin of 4 leaves room for JPEG loss.
    EXPECT_NEAR(img->pixels[(15 * 40 + 20) * 4], px[(15 * 40 + 20) * 4], 4) << name;
    EXPECT_EQ(img->pixels[3], 255) << name;
  }
  EXPECT_EQ(decode_proxy_rgba8(dir / "img.png")->pixels, px);  // lossless
  auto deep = decode_proxy_rgba8(dir / "deep.png");
  ASSERT_TRUE(deep) << deep.error();
  // The colour is not multiplied by the alpha: 10 stays 10 at half opacity, where a premultiplied
  // result would be 5.
  EXPECT_EQ(deep->pixels[0], 10);
  EXPECT_EQ(deep->pixels[3], 128);

  auto missing = decode_proxy_rgba8(dir / "absent.jpg");
  EXPECT_EQ(missing.error(), "lecture " + (dir / "absent.jpg").string() + ": No such file or directory (os error 2)");
  testing::write_text(dir / "broken.jpeg", "not a jpeg at all");
  auto broken = decode_proxy_rgba8(dir / "broken.jpeg");
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // decoder's own wording after it is left free.
  EXPECT_EQ(broken.error().rfind("décodage JPEG " + (dir / "broken.jpeg").string() + ": ", 0), 0u) << broken.error();
  testing::write_text(dir / "broken.png", "nope");
  auto bad_png = decode_proxy_rgba8(dir / "broken.png");
  ASSERT_FALSE(bad_png);
  EXPECT_EQ(bad_png.error().rfind("chargement " + (dir / "broken.png").string() + ": ", 0), 0u) << bad_png.error();
}

TEST(ProxyDecoder, RefusesJpegAboveTheSideLimit) {
  TempDir dir;
  // A small JPEG whose frame header claims 16385 columns.
  run("convert -size 8x8 xc:gray " + (dir / "small.jpg").string());
  auto bytes = read_file(dir / "small.jpg");
  ASSERT_TRUE(bytes);
  // FF C0 opens the baseline frame header. After the marker come two length bytes, one for
  // precision and two for height, so the width sits at offsets 7 and 8, high byte first: 0x4001 is
  // 16385.
  auto sof = bytes->find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  (*bytes)[sof + 7] = '\x40';
  (*bytes)[sof + 8] = '\x01';
  testing::write_text(dir / "wide.jpg", *bytes);
  auto r = decode_proxy_rgba8(dir / "wide.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("décodage JPEG ", 0), 0u) << r.error();
}

TEST(ImageDimensions, FromHeaders) {
  TempDir dir;
  run("convert -size 31x17 xc:red " + (dir / "a.jpg").string());
  run("convert -size 31x17 xc:red " + (dir / "a.png").string());
  run("convert -size 31x17 xc:red " + (dir / "a.tif").string());
  for (const char* n : {"a.jpg", "a.png", "a.tif"}) {
    auto d = image_dimensions(dir / n);
    ASSERT_TRUE(d) << n << ": " << d.error();
    // Unequal sides, so that swapped width and height would be noticed.
    EXPECT_EQ(*d, (std::pair<std::uint32_t, std::uint32_t>{31, 17})) << n;
  }
  EXPECT_FALSE(image_dimensions(dir / "none.jpg"));
  EXPECT_FALSE(jpeg_has_icc(dir / "a.jpg"));
  // The same JPEG with an APP2 ICC_PROFILE segment after its start marker.
  auto bytes = read_file(dir / "a.jpg");
  ASSERT_TRUE(bytes);
  // The length 0x0012 counts itself but not the marker: 2 + 18 = 20 bytes. The size is passed
  // explicitly because the segment contains zero bytes, at which a plain C string would end.
  std::string segment("\xff\xe2\x00\x12ICC_PROFILE\x00\x01\x01\x00\x00", 20);
  // The first two bytes are the start marker, which must stay in front of any segment.
  testing::write_text(dir / "icc.jpg", bytes->substr(0, 2) + segment + bytes->substr(2));
  EXPECT_TRUE(jpeg_has_icc(dir / "icc.jpg"));
  // The size must still be found when another segment precedes the frame header.
  EXPECT_EQ(image_dimensions(dir / "icc.jpg")->first, 31u);
}

TEST(OriginalCaps, ScaleFactors) {
  constexpr std::uint64_t k1024 = 1024ull << 20, k512 = 512ull << 20;
  struct Case {
    std::uint32_t w, h;
    std::uint64_t budget;
    // Cap in megapixels. 12 on a 24 megapixel image scales each side by sqrt(0.5), so 6000 becomes
    // 4243. Zero shrinks to the 1 x 1 minimum, while a negative or NaN cap is ignored.
    std::optional<double> cap;
    std::uint32_t nw, nh;  // after round_size when reduced; w, h otherwise
  };
  // Without a cap two limits remain. No side may pass 16384, so 20000 x 1000 is scaled by 0.8192.
  // Half the budget must hold the image at 16/3 bytes per pixel: 256 MiB holds 50,331,648 pixels,
  // so 12000 x 8400 is scaled by about 0.7066.
  const Case cases[] = {
      {6000, 4000, k1024, 12.0, 4243, 2828},
      {6000, 4000, k1024, std::nullopt, 6000, 4000},
      {20000, 1000, k1024, std::nullopt, 16384, 819},
      {6000, 4000, k1024, 0.0, 1, 1},
      {6000, 4000, k1024, -3.0, 6000, 4000},
      {6000, 4000, k1024, std::nan(""), 6000, 4000},
      {12000, 8400, k512, std::nullopt, 8480, 5936},  // half of 512 MiB with its mip chain
  };
  for (const auto& c : cases) {
    double s = original_scale(c.w, c.h, c.budget, c.cap);
    // A scale of 0.999 or more counts as no reduction and keeps the exact original size.
    std::uint32_t nw = s < 0.999 ? round_size(c.w * s) : c.w, nh = s < 0.999 ? round_size(c.h * s) : c.h;
    EXPECT_EQ(nw, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(nh, c.nh) << c.w << "x" << c.h;
  }
  // 100,663,296 pixels fit the default budget exactly.
  EXPECT_EQ(original_scale(12288, 8192, k1024, std::nullopt), 1.0);
}

TEST(OriginalCaps, EnvironmentVariable) {
  struct Case {
    const char* text;
    std::optional<double> cap;
  };
  for (Case c : {Case{"12", 12.0}, Case{"0", 0.0}, Case{"-1", -1.0}, Case{"abc", std::nullopt}, Case{"", std::nullopt}}) {
    setenv("OSTREL_GPU_MAX_HIRES_MP", c.text, 1);
    EXPECT_EQ(original_mp_cap(), c.cap) << c.text;
  }
  // Kept out of the table because NaN never compares equal, not even to itself.
  setenv("OSTREL_GPU_MAX_HIRES_MP", "NaN", 1);
  ASSERT_TRUE(original_mp_cap());
  EXPECT_TRUE(std::isnan(*original_mp_cap()));
  // The environment is shared by the whole process; a cap left set would shrink originals in other
  // tests.
  unsetenv("OSTREL_GPU_MAX_HIRES_MP");
  EXPECT_EQ(original_mp_cap(), std::nullopt);
}

TEST(OriginalDecoder, OrientationAndReduction) {
  TempDir dir;
  // 3 x 2: a red pixel at the top-left corner.
  auto px = testing::flat(3, 2, 0, 0, 255);
  // Makes the first pixel opaque red. The others are blue with no red at all, so a red byte of 255
  // identifies it wherever it lands.
  px[0] = 255, px[2] = 0;
  write_rgba_image(dir / "o.png", px, 3, 2);
  struct Case {
    int orientation;
    std::uint32_t w, h;
    std::size_t red_index;  // where the red pixel ends up
  };
  // Orientations 5 to 8 swap the sides. With 6, a quarter turn clockwise, the top-left pixel goes
  // to the top-right of a 2 x 3 image, index 1; with 8 it goes to the bottom-left, row 2 * 2 + 0 =
  // 4.
  for (Case c : {Case{1, 3, 2, 0}, Case{2, 3, 2, 2}, Case{3, 3, 2, 5}, Case{4, 3, 2, 3}, Case{5, 2, 3, 0},
                 Case{6, 2, 3, 1}, Case{7, 2, 3, 5}, Case{8, 2, 3, 4}}) {
    auto img = decode_original_capped(dir / "o.png", c.orientation, 1024ull << 20, true);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, c.w) << c.orientation;
    EXPECT_EQ(img->height, c.h) << c.orientation;
    EXPECT_EQ(img->pixels[c.red_index * 4], 255) << c.orientation;
  }
  run("convert -size 300x200 gradient:white-black " + (dir / "big.png").string());
  // 300 x 200 is 0.06 megapixels, four times this cap, so each side is halved to 150 x 100.
  setenv("OSTREL_GPU_MAX_HIRES_MP", "0.015", 1);
  auto reduced = decode_original_capped(dir / "big.png", 1, 1024ull << 20, false);
  unsetenv("OSTREL_GPU_MAX_HIRES_MP");
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->width, 150u);
  EXPECT_EQ(reduced->height, 100u);
  EXPECT_NEAR(reduced->pixels[0], 255, 2);
  // First pixel of the last row, the black end of the gradient; averaging with lighter rows may
  // lift it slightly.
  EXPECT_NEAR(reduced->pixels[(99 * 150) * 4], 0, 3);
}

}  // namespace
}  // namespace ostrel::preview

namespace ostrel::preview {
namespace {

TEST(ProxyDecoder, HeifFailures) {
  testing::TempDir dir;
  testing::write_text(dir / "IMG.HEIC", "not a heif file");
  auto r = decode_proxy_rgba8(dir / "IMG.HEIC");
  ASSERT_FALSE(r);
  // With the HEVC decoder installed the file itself is refused; without it,
  // the text says which Linux packages bring it.
  if (r.error() != kHeifCodecMissing) {
    EXPECT_EQ(r.error().rfind("Décodage HEIF impossible: ", 0), 0u) << r.error();
  }
  // Checked outside the branch, so that the text is tested on machines that have the decoder too.
  EXPECT_NE(std::string(kHeifCodecMissing).find("libde265"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::preview
