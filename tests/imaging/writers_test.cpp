// Proxy and thumbnail writing: target sizes, upright output, the JPEG's
// segments read back byte by byte and with exiftool, the quality rules, the
// resize kernels against ImageMagick's, and writes that never leave a
// partial file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging_test_support.h"

namespace ostrel::imaging {
namespace {

using test::quote;
using test::sh;
using test::TempDir;
using Size = std::pair<std::uint32_t, std::uint32_t>;

TEST(ProxyWriting, TargetSizeRule) {
  struct Row {
    std::uint32_t w, h, limit;
    Size expected;
  };
  const Row rows[] = {{4000, 3000, 1920, {1920, 1440}}, {3000, 4000, 1920, {1440, 1920}},
                      {3000, 3000, 1920, {1920, 1920}}, {10000, 1, 1920, {1920, 1}},
                      {1001, 999, 500, {500, 499}},     {200, 3, 100, {100, 2}},
                      {1000, 800, 1920, {1000, 800}},   {300, 200, 512, {300, 200}},
                      {6000, 4000, 2560, {2560, 1707}}, {2000, 1500, 300, {300, 225}}};
  for (const auto& r : rows) EXPECT_EQ(target_size(r.w, r.h, r.limit), r.expected) << r.w << "x" << r.h;
}

// JPEG markers in file order, with each segment's payload.
std::vector<std::pair<int, std::string>> segments(const std::string& jpeg) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 2;
  out.push_back({0xD8, ""});
  while (at + 4 <= jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF) {
    const int marker = std::uint8_t(jpeg[at + 1]);
    const std::size_t len = std::size_t(std::uint8_t(jpeg[at + 2])) << 8 | std::uint8_t(jpeg[at + 3]);
    out.push_back({marker, jpeg.substr(at + 4, len - 2)});
    if (marker == 0xDA) break;
    at += 2 + len;
  }
  return out;
}

TEST(ProxyWriting, SizesAndTheEncodersSegments) {
  TempDir dir;
  struct Row {
    std::uint32_t w, h, limit;
    Size expected;
  };
  const Row rows[] = {{4000, 3000, 1920, {1920, 1440}}, {1001, 999, 500, {500, 499}}, {200, 3, 100, {100, 2}},
                      {1000, 800, 1920, {1000, 800}}};
  for (const auto& r : rows) {
    const auto src = dir / ("src" + std::to_string(r.w) + ".jpg");
    sh("convert -size " + std::to_string(r.w) + "x" + std::to_string(r.h) + " gradient:red-blue " + quote(src));
    const auto proxy = dir / ("proxy" + std::to_string(r.w) + ".jpg");
    test::StdoutCapture trace;
    auto written = generate_proxy(src, proxy, r.limit, 85, 1, nullptr);
    const std::string text = trace.take();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(get_image_dimensions(proxy).value(), r.expected) << r.w;
    EXPECT_NE(text.find("[ImageProcessing] generate_proxy: \"src" + std::to_string(r.w) + ".jpg\" | orientation param: 1"),
              std::string::npos);
    EXPECT_NE(text.find("[ImageProcessing] Total proxy: "), std::string::npos);
  }

  const std::string jpeg = test::read_bytes(dir / "proxy4000.jpg");
  auto segs = segments(jpeg);
  std::vector<int> order;
  for (auto& s : segs) order.push_back(s.first);
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(order[0], 0xD8);
  EXPECT_EQ(order[1], 0xE0);  // JFIF
  EXPECT_EQ(segs[1].second.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(segs[1].second[5], 1);
  EXPECT_EQ(segs[1].second[6], 2);  // version 1.02
  EXPECT_EQ(segs[1].second[7], 0);  // aspect ratio only
  EXPECT_EQ(order[2], 0xE2);        // ICC profile next
  EXPECT_EQ(segs[2].second.substr(0, 12), std::string("ICC_PROFILE\0", 12));
  EXPECT_EQ(std::count(order.begin(), order.end(), 0xE1), 0);  // no EXIF
  auto sof = std::find_if(segs.begin(), segs.end(), [](auto& s) { return s.first == 0xC0; });
  ASSERT_NE(sof, segs.end());  // baseline
  ASSERT_EQ(sof->second[5], 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(std::uint8_t(sof->second[6 + c * 3 + 1]), 0x11);  // 4:4:4
  EXPECT_EQ(order.back(), 0xDA);

  const std::string tags = sh("exiftool -s -s -s -JFIFVersion -ResolutionUnit -YCbCrSubSampling -EncodingProcess "
                              "-ProfileDescription " + quote(dir / "proxy4000.jpg"));
  EXPECT_NE(tags.find("1.02"), std::string::npos) << tags;
  EXPECT_NE(tags.find("None"), std::string::npos) << tags;
  EXPECT_NE(tags.find("4:4:4"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Baseline DCT"), std::string::npos) << tags;
  EXPECT_TRUE(color_profile::jpeg_has_icc(dir / "proxy4000.jpg"));
  EXPECT_TRUE(color_profile::is_srgb_like_icc(color_profile::srgb_icc()));
}

TEST(ProxyWriting, QualityIsClampedTheUsualWay) {
  const Pixels pixels(64 * 64 * 3, 90);
  auto q0 = encode_jpeg_raw(pixels, 64, 64, 0), q1 = encode_jpeg_raw(pixels, 64, 64, 1);
  auto q100 = encode_jpeg_raw(pixels, 64, 64, 100), q200 = encode_jpeg_raw(pixels, 64, 64, 200);
  ASSERT_TRUE(q0 && q1 && q100 && q200);
  EXPECT_EQ(*q0, *q1);
  EXPECT_EQ(*q100, *q200);
  EXPECT_NE(*q1, *q100);
  EXPECT_EQ(encode_jpeg_raw(Pixels(10), 64, 64, 80).error(), "Failed to create image buffer");
  EXPECT_EQ(fast_resize_raw(Pixels(10), 4, 4, 2, 2, ResizeFilter::CatmullRom).error().rfind("Source image error: ", 0), 0u);
}

TEST(ProxyWriting, ProxiesAreUprightAndHeifIsNotTurnedTwice) {
  TempDir dir;
  const auto jpg = dir / "wide.jpg";
  sh("convert -size 400x300 xc:red -fill blue -draw 'rectangle 0,0 399,20' " + quote(jpg));
  test::StdoutCapture quiet;
  auto proxy = generate_proxy_jpeg(jpg, 192, 90, 6, nullptr);
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_EQ(proxy->width, 144u);
  EXPECT_EQ(proxy->height, 192u);
  test::write_bytes(dir / "proxy.jpg", proxy->bytes);
  // The blue band along the stored top is now on the right.
  auto px = decode_jpeg_fast(dir / "proxy.jpg");
  ASSERT_TRUE(px);
  const std::uint8_t* right = px->pixels.data() + (std::size_t{96} * px->width + px->width - 2) * 3;
  const std::uint8_t* left = px->pixels.data() + (std::size_t{96} * px->width + 2) * 3;
  EXPECT_GT(right[2], 200);
  EXPECT_GT(left[0], 200);

  sh("exiftool -q -overwrite_original -Orientation#=6 " + quote(jpg));
  sh("heif-enc -q 90 " + quote(jpg) + " -o " + quote(dir / "wide.heic"));
  auto heif_proxy = generate_proxy_jpeg(dir / "wide.heic", 192, 90, 6, nullptr);
  ASSERT_TRUE(heif_proxy) << heif_proxy.error();
  EXPECT_EQ(heif_proxy->width, 144u);
  EXPECT_EQ(heif_proxy->height, 192u);
  quiet.take();
}

TEST(ProxyWriting, ThumbnailsAreNeverEnlargedAndFailuresLeaveNothing) {
  TempDir dir;
  sh("convert -size 300x200 xc:green " + quote(dir / "proxy.jpg"));
  ASSERT_TRUE(generate_thumbnail(dir / "proxy.jpg", dir / "thumb.jpg", 512, 75));
  EXPECT_EQ(get_image_dimensions(dir / "thumb.jpg").value(), (Size{300, 200}));
  ASSERT_TRUE(generate_thumbnail(dir / "proxy.jpg", dir / "thumb2.jpg", 150, 75));
  EXPECT_EQ(get_image_dimensions(dir / "thumb2.jpg").value(), (Size{150, 100}));
  sh("convert -size 300x200 xc:green " + quote(dir / "proxy.png"));
  ASSERT_TRUE(generate_thumbnail(dir / "proxy.png", dir / "thumb3.jpg", 150, 75));

  EXPECT_FALSE(generate_thumbnail(dir / "missing.jpg", dir / "t.jpg", 150, 75));
  EXPECT_FALSE(std::filesystem::exists(dir / "t.jpg"));

  // A destination that cannot be written: nothing is left behind, and an
  // existing proxy stays whole when its replacement fails to decode.
  test::write_bytes(dir / "blocker", "file");
  EXPECT_FALSE(generate_proxy(dir / "proxy.jpg", dir / "blocker" / "p.jpg", 100, 80, 1, nullptr));
  const std::string before = test::read_bytes(dir / "thumb.jpg");
  test::write_bytes(dir / "broken.jpg", "not a jpeg");
  auto failed = generate_proxy(dir / "broken.jpg", dir / "thumb.jpg", 100, 80, 1, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("JPEG decode error: ", 0), 0u);
  EXPECT_EQ(test::read_bytes(dir / "thumb.jpg"), before);
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 7u);  // no temporary files left
}

TEST(ProxyWriting, ShrinkOnLoadGivesThePictureOfAFullDecode) {
  TempDir dir;
  const auto src = dir / "big.jpg";
  sh("convert -size 2000x1500 xc: -sparse-color bilinear '0,0 rgb(250,20,10) 1999,0 rgb(10,40,240) 0,1499 "
     "rgb(20,220,30) 1999,1499 rgb(240,230,20)' -quality 95 " + quote(src));
  test::StdoutCapture quiet;
  auto proxy = generate_proxy_jpeg(src, 250, 100, 1, nullptr);
  quiet.take();
  ASSERT_TRUE(proxy) << proxy.error();
  ASSERT_EQ(proxy->width, 250u);
  ASSERT_EQ(proxy->height, 188u);
  test::write_bytes(dir / "proxy.jpg", proxy->bytes);
  auto shrunk = decode_jpeg_fast(dir / "proxy.jpg");
  auto full = decode_jpeg_fast(src);
  ASSERT_TRUE(shrunk && full);
  auto reference = fast_resize_raw(full->pixels, 2000, 1500, 250, 188, ResizeFilter::CatmullRom);
  ASSERT_TRUE(reference);
  EXPECT_LE(test::max_difference(shrunk->pixels, *reference), 6);
}

TEST(Resize, KernelsMatchImageMagicksOnAGradient) {
  TempDir dir;
  sh("convert -size 240x160 xc: -sparse-color bilinear '0,0 rgb(250,20,10) 239,0 rgb(10,40,240) 0,159 "
     "rgb(20,220,30) 239,159 rgb(240,230,20)' -depth 8 " + quote(dir / "src.png"));
  std::uint32_t w = 0, h = 0;
  auto src = test::magick_rgb(dir / "src.png", &w, &h);
  struct Row {
    ResizeFilter filter;
    const char* magick;
    std::uint32_t tw, th;
  };
  const Row rows[] = {{ResizeFilter::CatmullRom, "Catrom", 97, 61},
                      {ResizeFilter::Lanczos3, "Lanczos", 97, 61},
                      {ResizeFilter::CatmullRom, "Catrom", 480, 320}};
  for (const auto& r : rows) {
    auto ours = fast_resize_raw(src, w, h, r.tw, r.th, r.filter);
    ASSERT_TRUE(ours);
    ASSERT_EQ(ours->size(), std::size_t{r.tw} * r.th * 3);
    const std::string cmd = "convert " + quote(dir / "src.png") + " -colorspace sRGB -filter " + r.magick +
                            " -resize " + std::to_string(r.tw) + "x" + std::to_string(r.th) + "! -depth 8 rgb:-";
    std::string theirs = sh(cmd);
    int worst = test::max_difference(*ours, std::vector<std::uint8_t>(theirs.begin(), theirs.end()));
    EXPECT_LE(worst, 6) << r.magick << " " << r.tw;
  }
  auto flat = fast_resize_raw(Pixels(100 * 50 * 3, 77), 100, 50, 33, 17, ResizeFilter::Lanczos3);
  ASSERT_TRUE(flat);
  for (auto v : *flat) ASSERT_EQ(v, 77);
}

}  // namespace
}  // namespace ostrel::imaging
