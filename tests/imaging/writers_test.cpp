// Proxy and thumbnail writing: target sizes, upright output, the JPEG's
// segments read back byte by byte and with exiftool, the quality rules, the
// resize kernels against ImageMagick's, and writes that never leave a
// partial file.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "imaging/imaging.h"
#include "imaging/internal.h"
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
  // The longer side becomes the limit and the other is scaled and rounded: 6000 × 4000 at 2560
  // gives 1706.67, so 1707, and 200 × 3 at 100 gives 1.5, so 2. For 10000 × 1 the short side would
  // be 0.19 and is held at 1. Images already within the limit keep their size.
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
  // The start marker has no length field, so it is added by hand and the walk begins behind its
  // two bytes.
  out.push_back({0xD8, ""});
  while (at + 4 <= jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF) {
    const int marker = std::uint8_t(jpeg[at + 1]);
    // The length is stored high byte first and counts its own two bytes but not the marker. A JFIF
    // segment of length 16 therefore has a payload of 14 bytes, and with the marker takes 18 bytes
    // of the file.
    const std::size_t len = std::size_t(std::uint8_t(jpeg[at + 2])) << 8 | std::uint8_t(jpeg[at + 3]);
    out.push_back({marker, jpeg.substr(at + 4, len - 2)});
    // Compressed picture data follow the scan header without a length of their own, so the walk
    // cannot step any further.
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
    // The widths in the table differ, so no row overwrites another's files; proxy4000.jpg is read
    // again after the loop.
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
  // The checks below index the first segments directly, so a shorter list has to stop the test
  // here.
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(order[0], 0xD8);
  EXPECT_EQ(order[1], 0xE0);  // JFIF
  // The explicit length keeps the zero byte; without it the string would end after "JFIF".
  EXPECT_EQ(segs[1].second.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(segs[1].second[5], 1);
  EXPECT_EQ(segs[1].second[6], 2);  // version 1.02
  EXPECT_EQ(segs[1].second[7], 0);  // aspect ratio only
  EXPECT_EQ(order[2], 0xE2);        // ICC profile next
  EXPECT_EQ(segs[2].second.substr(0, 12), std::string("ICC_PROFILE\0", 12));
  EXPECT_EQ(std::count(order.begin(), order.end(), 0xE1), 0);  // no EXIF
  // 0xC0 is the baseline frame header; a progressive file would carry 0xC2. Its payload holds one
  // byte of precision, two each of height and width, then the component count at index 5.
  auto sof = std::find_if(segs.begin(), segs.end(), [](auto& s) { return s.first == 0xC0; });
  ASSERT_NE(sof, segs.end());  // baseline
  ASSERT_EQ(sof->second[5], 3);
  // Each component takes three bytes from index 6 on: its id, its sampling factors and its table
  // number. The factors are thus at 7, 10 and 13, and 0x11 on all three means that colour is kept
  // at full resolution.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(std::uint8_t(sof->second[6 + c * 3 + 1]), 0x11);  // 4:4:4
  EXPECT_EQ(order.back(), 0xDA);

  // A second reader confirms what the byte checks found. The repeated -s makes exiftool print bare
  // values without tag names.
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
  // 0 acts as 1 and 200 acts as 100. The comparison of 1 with 100 shows that the setting has an
  // effect at all, without which the two equalities would prove little.
  EXPECT_EQ(*q0, *q1);
  EXPECT_EQ(*q100, *q200);
  EXPECT_NE(*q1, *q100);
  // Ten bytes are far short of the 64 * 64 * 3 = 12288 needed, and of the 48 a 4 × 4 source needs
  // on the next line. Both must be refused by text, not read past their end.
  EXPECT_EQ(encode_jpeg_raw(Pixels(10), 64, 64, 80).error(), "Failed to create image buffer");
  EXPECT_EQ(fast_resize_raw(Pixels(10), 4, 4, 2, 2, ResizeFilter::CatmullRom).error().rfind("Source image error: ", 0), 0u);
}

TEST(ProxyWriting, ProxiesAreUprightAndHeifIsNotTurnedTwice) {
  TempDir dir;
  const auto jpg = dir / "wide.jpg";
  // The blue band covers rows 0 to 20 across the full width, so its place after the turn tells a
  // clockwise turn from the other directions.
  sh("convert -size 400x300 xc:red -fill blue -draw 'rectangle 0,0 399,20' " + quote(jpg));
  test::StdoutCapture quiet;
  // Orientation 6 is a quarter turn: 400 × 300 stands as 300 × 400, and a limit of 192 on the long
  // side gives 144 × 192.
  auto proxy = generate_proxy_jpeg(jpg, 192, 90, 6, nullptr);
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_EQ(proxy->width, 144u);
  EXPECT_EQ(proxy->height, 192u);
  test::write_bytes(dir / "proxy.jpg", proxy->bytes);
  // The blue band along the stored top is now on the right.
  auto px = decode_jpeg_fast(dir / "proxy.jpg");
  ASSERT_TRUE(px);
  // Row 96 is the middle of the height. The band is about 10 pixels wide after scaling, so a
  // sample two pixels from the edge lies well inside it. Index 2 is blue and index 0 is red.
  const std::uint8_t* right = px->pixels.data() + (std::size_t{96} * px->width + px->width - 2) * 3;
  const std::uint8_t* left = px->pixels.data() + (std::size_t{96} * px->width + 2) * 3;
  EXPECT_GT(right[2], 200);
  EXPECT_GT(left[0], 200);

  // The "#=" form writes the number itself as the tag's value. It has to be set before the
  // conversion, so that heif-enc sees a picture marked as turned.
  sh("exiftool -q -overwrite_original -Orientation#=6 " + quote(jpg));
  sh("heif-enc -q 90 " + quote(jpg) + " -o " + quote(dir / "wide.heic"));
  auto heif_proxy = generate_proxy_jpeg(dir / "wide.heic", 192, 90, 6, nullptr);
  ASSERT_TRUE(heif_proxy) << heif_proxy.error();
  // The same orientation is passed as for the JPEG. If the turn were applied twice, the picture
  // would lie on its side again and measure 192 × 144.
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
  // The source of a thumbnail may be a PNG too, not just the JPEG written as a proxy.
  ASSERT_TRUE(generate_thumbnail(dir / "proxy.png", dir / "thumb3.jpg", 150, 75));

  EXPECT_FALSE(generate_thumbnail(dir / "missing.jpg", dir / "t.jpg", 150, 75));
  EXPECT_FALSE(std::filesystem::exists(dir / "t.jpg"));

  // A destination that cannot be written: nothing is left behind, and an
  // existing proxy stays whole when its replacement fails to decode.
  test::write_bytes(dir / "blocker", "file");
  // The parent of the destination is a regular file, so nothing can be created below it, whatever
  // rights the test runs with.
  EXPECT_FALSE(generate_proxy(dir / "proxy.jpg", dir / "blocker" / "p.jpg", 100, 80, 1, nullptr));
  const std::string before = test::read_bytes(dir / "thumb.jpg");
  test::write_bytes(dir / "broken.jpg", "not a jpeg");
  // The destination already holds a good thumbnail. Its bytes are compared before and after, which
  // would show a file that had been opened or emptied before the source was decoded.
  auto failed = generate_proxy(dir / "broken.jpg", dir / "thumb.jpg", 100, 80, 1, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("JPEG decode error: ", 0), 0u);
  EXPECT_EQ(test::read_bytes(dir / "thumb.jpg"), before);
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // The seven are proxy.jpg, thumb.jpg, thumb2.jpg, proxy.png, thumb3.jpg, blocker and broken.jpg.
  // A step added above that writes another file has to raise this number.
  EXPECT_EQ(files, 7u);  // no temporary files left
}

TEST(ProxyWriting, ShrinkOnLoadGivesThePictureOfAFullDecode) {
  TempDir dir;
  const auto src = dir / "big.jpg";
  // A smooth gradient has no fine detail, so two different ways of shrinking it should agree
  // closely; noise or hard edges would differ by the method alone.
  sh("convert -size 2000x1500 xc: -sparse-color bilinear '0,0 rgb(250,20,10) 1999,0 rgb(10,40,240) 0,1499 "
     "rgb(20,220,30) 1999,1499 rgb(240,230,20)' -quality 95 " + quote(src));
  test::StdoutCapture quiet;
  auto proxy = generate_proxy_jpeg(src, 250, 100, 1, nullptr);
  quiet.take();
  ASSERT_TRUE(proxy) << proxy.error();
  ASSERT_EQ(proxy->width, 250u);
  // 250 / 2000 is one eighth, and 1500 / 8 = 187.5 rounds up to 188.
  ASSERT_EQ(proxy->height, 188u);
  test::write_bytes(dir / "proxy.jpg", proxy->bytes);
  auto shrunk = decode_jpeg_fast(dir / "proxy.jpg");
  auto full = decode_jpeg_fast(src);
  ASSERT_TRUE(shrunk && full);
  // The reference decodes at full size and reduces in one step, without the JPEG encoding that the
  // proxy goes through.
  auto reference = fast_resize_raw(full->pixels, 2000, 1500, 250, 188, ResizeFilter::CatmullRom);
  ASSERT_TRUE(reference);
  // The proxy was encoded and decoded once more, so exact equality cannot be expected, even at
  // quality 100.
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
  // 97 × 61 is a reduction by an uneven factor that also changes the proportions slightly; 480 ×
  // 320 doubles both sides and tests enlargement.
  const Row rows[] = {{ResizeFilter::CatmullRom, "Catrom", 97, 61},
                      {ResizeFilter::Lanczos3, "Lanczos", 97, 61},
                      {ResizeFilter::CatmullRom, "Catrom", 480, 320}};
  for (const auto& r : rows) {
    auto ours = fast_resize_raw(src, w, h, r.tw, r.th, r.filter);
    ASSERT_TRUE(ours);
    ASSERT_EQ(ours->size(), std::size_t{r.tw} * r.th * 3);
    // The "!" makes ImageMagick take the size literally; without it, the proportions would be kept
    // and the byte count would differ. "rgb:-" writes bare pixel bytes to the output, in the same
    // layout as ours.
    const std::string cmd = "convert " + quote(dir / "src.png") + " -colorspace sRGB -filter " + r.magick +
                            " -resize " + std::to_string(r.tw) + "x" + std::to_string(r.th) + "! -depth 8 rgb:-";
    std::string theirs = sh(cmd);
    int worst = test::max_difference(*ours, std::vector<std::uint8_t>(theirs.begin(), theirs.end()));
    EXPECT_LE(worst, 6) << r.magick << " " << r.tw;
  }
  // The weights for each output pixel must add up to one even after rounding. If they did not, a
  // flat area would drift from 77 to a neighbouring value.
  auto flat = fast_resize_raw(Pixels(100 * 50 * 3, 77), 100, 50, 33, 17, ResizeFilter::Lanczos3);
  ASSERT_TRUE(flat);
  for (auto v : *flat) ASSERT_EQ(v, 77);
}

TEST(JpegDecode, BandsSideBySideGiveTheWholeDecodesPixels) {
  TempDir dir;
  struct Row {
    const char* name;
    const char* options;
    std::uint32_t w, h, min_w, min_h;
  };
  // For the scaled row, 3/8 of 1200 × 800 is 450 × 300, which still covers the requested 400 ×
  // 250, while 2/8 would give 300 × 200 and fall short. The odd sizes leave partly filled blocks
  // at the right and bottom edges.
  const Row rows[] = {
      {"444", "-sampling-factor 1x1", 603, 457, 0, 0},
      {"420", "-sampling-factor 2x2", 603, 457, 0, 0},  // fancy upsampling across band edges
      {"422", "-sampling-factor 2x1", 640, 381, 0, 0},
      {"grey", "-colorspace Gray", 377, 355, 0, 0},
      {"scaled", "-sampling-factor 2x2", 1200, 800, 400, 250},  // shrunk on load (3/8)
      {"progressive", "-interlace JPEG", 400, 300, 0, 0},      // decoded whole
      {"small", "", 64, 40, 0, 0},                             // too few rows to band
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto file = dir / (std::string(r.name) + ".jpg");
    // The noise makes neighbouring rows differ, so a band placed one row off or joined badly shows
    // up in the pixels. The seed keeps the noise the same from run to run.
    sh("convert -seed 3 -size " + std::to_string(r.w) + "x" + std::to_string(r.h) +
       " gradient:'#c04020'-'#2080e0' -attenuate 0.6 +noise Gaussian -quality 90 " + r.options + " " + quote(file));
    const std::string bytes = test::read_bytes(file);
    // The span borrows the string's memory, so the string must stay alive and unchanged through
    // the decodes below.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto whole = decode_jpeg_bytes(data, r.min_w, r.min_h, &file);
    ASSERT_TRUE(whole) << whole.error();
    // Different counts move the band edges to different rows, so one lucky split cannot hide a
    // fault at a seam.
    for (unsigned bands : {2u, 3u, 5u}) {
      auto banded = decode_jpeg_bytes(data, r.min_w, r.min_h, &file, bands);
      ASSERT_TRUE(banded) << banded.error();
      EXPECT_EQ(banded->width, whole->width);
      EXPECT_EQ(banded->height, whole->height);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pixel buffers.
      EXPECT_TRUE(banded->pixels == whole->pixels) << bands << " bands";
    }
  }
  // Data cut short are refused as the whole decode refuses them, and bytes
  // that are no JPEG give the decoder's text.
  const std::string bytes = test::read_bytes(dir / "420.jpg");
  // Two thirds of the file keep its headers, so the decode can start and runs out of data later,
  // in the middle of the picture.
  const std::string cut = bytes.substr(0, bytes.size() * 2 / 3);
  const std::span<const std::uint8_t> short_data(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size());
  const auto named = dir / "420.jpg";
  auto whole = decode_jpeg_bytes(short_data, 0, 0, &named);
  auto banded = decode_jpeg_bytes(short_data, 0, 0, &named, 3);
  ASSERT_FALSE(whole);
  ASSERT_FALSE(banded);
  EXPECT_EQ(banded.error(), whole.error());
  // Starts with the bytes of a real JPEG, so a check of the signature alone would let it through.
  // The two bytes after the marker, a space and an "n", read as a length of 0x206E = 8302, far
  // beyond the end of the string.
  const std::string junk = "\xFF\xD8\xFF\xE0 not a JPEG at all";
  const std::span<const std::uint8_t> junk_data(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size());
  auto refused = decode_jpeg_bytes(junk_data, 0, 0, nullptr, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), decode_jpeg_bytes(junk_data, 0, 0).error());
}

TEST(RowsReady, ReadersWakeForTheirRowsAndAStoppedMakerReleasesThem) {
  // A maker marks rows of two bands a few at a time, with pauses; readers
  // ask rows across both bands. Every wait ends, and says true exactly when
  // all its rows were written in the end. A maker that stops half way leaves
  // the rest missing, and the readers already asleep on them are woken.
  for (int round = 0; round < 20; ++round) {
    const bool stops = round % 2 == 1;
    // A multiple of 4, so the last group marked ends exactly at this row and nothing beyond it
    // counts as written.
    const std::uint32_t made = stops ? 52 : 100;  // rows y and 100 + y, y below this, are written
    RowsReady rows(200);
    std::thread maker([&] {
      // The bands grow together, so row 100 is ready long before row 99. A reader must not take a
      // late row as a sign that the earlier ones are done.
      for (std::uint32_t y = 0; y < made; y += 4) {
        rows.mark(y, y + 4);
        rows.mark(100 + y, 104 + y);
        // The pauses give readers time to ask for rows that are not there yet, so that waiting and
        // waking are really exercised.
        if (y % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Called in the complete rounds too. There it comes after the last mark and must not turn a
      // wait for written rows into false, even if the reader asks after the stop. In the other
      // rounds it is what releases the readers, and without it the joins below would hang.
      rows.stop();
    });
    struct Asked {
      std::uint32_t first, end;
      bool ok;
    };
    // The outer vector has its final size before the threads start, and each reader appends to its
    // own entry, so no lock is needed.
    std::vector<std::vector<Asked>> asked(4);
    std::vector<std::thread> readers;
    for (std::uint32_t r = 0; r < 4; ++r)
      readers.emplace_back([&, r] {
        // Each reader asks for nine rows at a time, with the end excluded and held to 200. Reader
        // 1 starts at 7 and reaches 95 after eight steps; its range 95 to 104 spans both bands.
        for (std::uint32_t first = r * 7; first < 200; first += 11) {
          const std::uint32_t end = std::min<std::uint32_t>(first + 9, 200);
          asked[r].push_back({first, end, rows.wait_rows(first, end)});
        }
      });
    for (auto& t : readers) t.join();
    // The answers are read after both joins, when no thread can still be changing them.
    maker.join();
    // With made at 52, row 151 is row 51 of the second band and written, while row 152 is not.
    auto written = [&](std::uint32_t y) { return (y >= 100 ? y - 100 : y) < made; };
    for (const auto& reader : asked)
      for (const Asked& a : reader) {
        bool all = true;
        for (std::uint32_t y = a.first; y < a.end; ++y) all = all && written(y);
        EXPECT_EQ(a.ok, all) << "rows " << a.first << " to " << a.end << ", round " << round;
      }
  }
}

TEST(ProxyWriting, AStreamedProxyIsTheProxyMadeStepByStep) {
  // A JPEG needing neither a turn nor a colour conversion is decoded,
  // resized and encoded side by side; the pixels and the file are those of
  // the steps run one after another, in one band or several, and a source
  // cut short fails (or, read leniently, shows grey) the same way.
  TempDir dir;
  const auto src = dir / "photo.jpg";
  // Noise and halved colour resolution make errors at band edges visible, and the seed makes the
  // source repeatable.
  sh("convert -seed 4 -size 1600x1100 gradient:'#d06030'-'#3070c0' -attenuate 0.5 +noise Gaussian "
     "-sampling-factor 2x2 -quality 90 " + quote(src));
  const std::string whole = test::read_bytes(src);
  const auto cut = dir / "cut.jpg";
  // Half the file keeps the headers, so the failure comes while rows are already passing from one
  // step to the next.
  test::write_bytes(cut, whole.substr(0, whole.size() / 2));
  test::StdoutCapture quiet;
  for (const auto& file : {src, cut}) {
    for (auto reading : {SourceReading::Whole, SourceReading::Lenient}) {
      // The step by step result serves as the reference for both band counts, whether it is a
      // picture or an error.
      auto stepwise = proxy_pixels(file, 600, 1, nullptr, reading);
      for (unsigned bands : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << file.filename() << " bands " << bands << " whole "
                                        << (reading == SourceReading::Whole));
        auto streamed = proxy_image(file, 600, 80, 1, nullptr, reading, bands);
        ASSERT_EQ(streamed.has_value(), stepwise.has_value());
        if (!stepwise) {
          EXPECT_EQ(streamed.error(), stepwise.error());
          // Both sides have failed with the same text, so there are no pixels to compare.
          continue;
        }
        EXPECT_EQ(streamed->pixels.width, stepwise->width);
        EXPECT_EQ(streamed->pixels.height, stepwise->height);
        EXPECT_TRUE(streamed->pixels.pixels == stepwise->pixels);
        // The quality must equal the 80 passed to proxy_image, since the two files are compared
        // byte by byte.
        auto encoded = encode_jpeg_raw(stepwise->pixels, stepwise->width, stepwise->height, 80);
        ASSERT_TRUE(encoded);
        EXPECT_TRUE(streamed->jpeg == *encoded);
      }
    }
  }
  auto missing = proxy_image(dir / "absent.jpg", 600, 80, 1, nullptr);
  ASSERT_FALSE(missing);
  // A source that cannot be opened has to give the same error text by both routes as well.
  EXPECT_EQ(missing.error(), proxy_pixels(dir / "absent.jpg", 600, 1, nullptr).error());
  quiet.take();
}

// Bytes that end exactly where an unreadable page begins: a kernel that
// reads one byte past the image stops the test.
class Guarded {
 public:
  explicit Guarded(std::size_t n) : n_(n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds n up to whole pages and adds one page as the guard. With pages of 4096 bytes, n = 105
    // gives 4096 + 4096 = 8192.
    span_ = (n + page - 1) / page * page + page;
    base_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base_ + span_ - page, page, PROT_NONE);
    // Counts back from the guard so that the last data byte touches it. In the example the data
    // start at 8192 - 4096 - 105 = 3991, an odd address, so the kernels also meet unaligned input.
    data_ = base_ + span_ - page - n;
  }
  // Unmaps the guard together with the data, which ends the life of a span obtained from bytes().
  ~Guarded() { ::munmap(base_, span_); }
  std::span<std::uint8_t> bytes() { return {data_, n_}; }

 private:
  std::size_t n_, span_;
  std::uint8_t* base_;
  std::uint8_t* data_;
};

TEST(Resize, EveryKernelPathGivesTheSameBytes) {
  struct Row {
    std::uint32_t sw, sh, dw, dh;
    unsigned channels;
    ResizeFilter filter;
  };
  const Row rows[] = {
      {4000, 30, 1920, 14, 3, ResizeFilter::CatmullRom},  // the proxy's reduction
      {1920, 40, 512, 11, 3, ResizeFilter::CatmullRom},   // the thumbnail's
      {601, 41, 257, 17, 3, ResizeFilter::Lanczos3},      // odd sizes, odd factor
      {601, 41, 257, 17, 4, ResizeFilter::Lanczos3},
      {333, 57, 100, 21, 4, ResizeFilter::Triangle},
      {640, 48, 37, 5, 3, ResizeFilter::Gaussian},        // a strong reduction: many taps
      {64, 48, 101, 77, 3, ResizeFilter::Lanczos3},       // enlargement
      {64, 48, 101, 77, 4, ResizeFilter::CatmullRom},
      {7, 5, 3, 2, 3, ResizeFilter::CatmullRom},          // rows shorter than one load
      {3, 3, 1, 1, 4, ResizeFilter::Lanczos3},
      {2, 9, 5, 4, 3, ResizeFilter::Triangle},
      {1, 6, 1, 3, 3, ResizeFilter::CatmullRom},
      {500, 1, 2, 1, 3, ResizeFilter::Lanczos3},
      {2000, 2000, 31, 31, 3, ResizeFilter::Triangle},    // sent to several workers
  };
  // The fixed seed gives the same noise on each run, so a failing row can be repeated.
  std::mt19937 rng(5);
  // Remembered because the choice of kernels is kept outside this test and is changed in the loop
  // below.
  const ResizeKernels best = resize_kernels();
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << "x" << r.channels << " -> " << r.dw << "x" << r.dh);
    // A fresh buffer for each row, sized to the exact byte, so that the guard page sits directly
    // behind the last pixel.
    Guarded src(std::size_t{r.sw} * r.sh * r.channels);
    // Noise with runs of black and white, so the kernels' overshoot is clamped too.
    for (auto& v : src.bytes()) v = (rng() % 7 == 0) ? ((rng() & 1) ? 255 : 0) : static_cast<std::uint8_t>(rng());
    std::vector<Pixels> outs;
    for (ResizeKernels k : {ResizeKernels::Plain, ResizeKernels::Sse41, ResizeKernels::Avx2}) {
      // The comparison relies on the enum values rising from Plain to Avx2, so that a processor
      // able to run one path can also run those below it.
      if (static_cast<int>(k) > static_cast<int>(best)) continue;  // this processor lacks it
      use_resize_kernels(k);
      auto out = resample(src.bytes(), r.sw, r.sh, r.dw, r.dh, PixelLayout{r.channels, 1}, r.filter);
      ASSERT_TRUE(out) << out.error();
      outs.push_back(std::move(*out));
    }
    // Restores the fastest path before the next row and for tests that run later in the same
    // process.
    use_resize_kernels(best);
    // The first path run is the reference, and the others must match it byte for byte, with no
    // tolerance for rounding. Where the processor has a single path, the loop has nothing to
    // compare.
    for (std::size_t i = 1; i < outs.size(); ++i) EXPECT_TRUE(outs[i] == outs[0]) << "path " << i;
  }
}

}  // namespace
}  // namespace ostrel::imaging
