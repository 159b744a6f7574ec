// Images that can hurt: headers announcing more pixels than any camera
// makes (refused before a pixel is decoded), large PNG and TIFF sources
// reduced band by band (the same picture as a whole decode, in a fraction
// of its memory), JPEG files cut short (refused when the source must be
// whole), and what the first bytes of a file say it is.
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging_test_support.h"

namespace ostrel::imaging {
namespace {

namespace fs = std::filesystem;
using test::quote;
using test::sh;
using test::TempDir;

// Most significant byte first, the order PNG uses for sizes and checksums: 30000 becomes 00 00 75
// 30.
void put32be(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers the type and the data, hence the
// joined body.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put32be(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  put32be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// A small PNG whose header announces width x height RGB pixels; its data
// holds a few rows only (a real bomb holds them all, compressed a
// thousandfold: the decoder must not get that far).
std::string png_announcing(std::uint32_t w, std::uint32_t h) {
  std::string ihdr;
  put32be(ihdr, w);
  put32be(ihdr, h);
  // Bit depth 8 and colour type 2 (RGB), then zero for compression, filter and interlace. The
  // explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  // One row: a filter byte of 0 and w black pixels, 90001 bytes for a width of 30000.
  std::string raw(std::size_t{w} * 3 + 1, '\0');
  // compressBound gives the largest size the output can need; compress then stores the real one in
  // the same variable, and the string is cut to it.
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// A little-endian TIFF of one 8-bit RGB strip announcing width x height.
std::string tiff_announcing(std::uint32_t w, std::uint32_t h) {
  // Byte order mark, the number 42 and the offset of the first directory, which follows at once at
  // byte 8.
  std::string t("II*\0\x08\0\0\0", 8);
  auto u16 = [&](std::uint32_t v) { t.push_back(char(v & 0xFF)), t.push_back(char(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // The entries stay in ascending tag order, as TIFF asks. Tags 273 and 279 place the only strip
  // at byte 200 with 64 bytes; 278 puts all h rows in it, however little data there is.
  const Entry entries[] = {{256, 4, 1, w}, {257, 4, 1, h}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 2},
                           {273, 4, 1, 200}, {277, 3, 1, 3}, {278, 4, 1, h}, {279, 4, 1, 64}};
  u16(std::size(entries));
  for (const auto& e : entries) {
    u16(e.tag), u16(e.type), u32(e.count);
    // A SHORT fills the first half of the four-byte value field, and zeros fill the other half.
    if (e.type == 3) u16(e.value), u16(0);
    else u32(e.value);
  }
  u32(0);
  // Nine entries end at byte 122, well before the strip. Padding to 264, which is 200 + 64, makes
  // the announced strip exist in full.
  t.resize(264, '\0');
  return t;
}

std::string gif_announcing(std::uint32_t w, std::uint32_t h) {
  std::string g("GIF89a", 6);
  // The announced size goes into the logical screen descriptor as two 16-bit little-endian
  // numbers, so 65535 is the largest side possible. The frame that follows is only 1 x 1.
  g += {char(w & 0xFF), char(w >> 8), char(h & 0xFF), char(h >> 8), '\0', '\0', '\0'};
  g += std::string("\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3b", 16);
  return g;
}

std::string bmp_announcing(std::int32_t w, std::int32_t h) {
  std::string b("BM", 2);
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
  };
  // The pixel data starts at 54, after the 14-byte file header and the 40-byte info header. A
  // negative height, which means rows stored from the top down, keeps its two's complement bits
  // through the cast.
  u32(54 + 16), u32(0), u32(54), u32(40), u32(static_cast<std::uint32_t>(w)), u32(static_cast<std::uint32_t>(h));
  b += std::string("\x01\0\x18\0", 4);
  u32(0), u32(16), u32(2835), u32(2835), u32(0), u32(0);
  b += std::string(16, '\0');
  return b;
}

// A JPEG whose frame header says w x h (a real small JPEG, its SOF edited).
std::string jpeg_announcing(const fs::path& dir, std::uint32_t w, std::uint32_t h) {
  sh("convert -size 16x16 xc:white " + quote(dir / "seed.jpg"));
  std::string bytes = test::read_bytes(dir / "seed.jpg");
  // Start of the baseline frame header. After the two marker bytes come two of length and one of
  // precision, so the height is at +5 and the width at +7, both big-endian.
  const auto sof = bytes.find("\xff\xc0");
  bytes[sof + 5] = char(h >> 8), bytes[sof + 6] = char(h & 0xFF);
  bytes[sof + 7] = char(w >> 8), bytes[sof + 8] = char(w & 0xFF);
  return bytes;
}

// The largest resident size reached so far, in KiB, from the kernel's status file; -1 when the
// line is absent. stoll skips the blanks after the label and stops at the unit.
std::int64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}
std::int64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}
// Brings the peak back to the current resident size (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(ImageLimits, BombsAreRefusedFromTheirHeaderBeforeAnyPixel) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t w, h;
  };
  // Every case lies above 200 megapixels; the smallest is the JPEG with 256. The BMP is given a
  // negative height and must still report 20000.
  const Case cases[] = {
      {"bomb.png", png_announcing(30000, 30000), 30000, 30000},
      {"bomb20k.png", png_announcing(20000, 20000), 20000, 20000},
      {"bomb.tif", tiff_announcing(20000, 20000), 20000, 20000},
      {"bomb.gif", gif_announcing(65535, 65535), 65535, 65535},
      {"bomb.bmp", bmp_announcing(20000, -20000), 20000, 20000},
      {"bomb.jpg", jpeg_announcing(dir.path(), 16000, 16000), 16000, 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / c.name;
    test::write_bytes(file, c.bytes);
    auto size = read_header_size(file);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, (std::pair{c.w, c.h}));
    // The expected text comes from the limit check itself, so the proxy and the RGBA decode are
    // both shown to pass on that refusal.
    const std::string expected = check_pixel_limit(c.w, c.h).error();
    EXPECT_TRUE(expected.starts_with("Image trop grande : ")) << expected;
    const auto started = std::chrono::steady_clock::now();
    // The peak must be reset before the baseline is read, or memory used by an earlier case or
    // test would hide or inflate the growth measured here.
    reset_peak();
    const auto before = rss_kib();
    test::StdoutCapture quiet;
    auto proxy = generate_proxy_jpeg(file, 2560, 80, 1, nullptr, SourceReading::Whole);
    auto rgba = decode_image_rgba(file);
    // Ends the capture before the assertions, so that an early return does not leave standard
    // output redirected.
    quiet.take();
    ASSERT_FALSE(proxy);
    EXPECT_NE(proxy.error().find(expected), std::string::npos) << proxy.error();
    ASSERT_FALSE(rgba);
    EXPECT_NE(rgba.error().find(expected), std::string::npos) << rgba.error();
    // Allows 16 MiB of growth, where even the smallest of these images would need 768 MB as RGB.
    EXPECT_LT(peak_rss_kib() - before, 16 * 1024);  // nothing the size of the image was touched
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  EXPECT_EQ(check_pixel_limit(30000, 30000).error(),
            "Image trop grande : 30000 × 30000 pixels (900 mégapixels) ; la limite est de 200 mégapixels");
  // The limit itself is allowed; one more row of 20000 pixels, 200.02 megapixels, is not.
  EXPECT_TRUE(check_pixel_limit(20000, 10000));  // 200 MP exactly
  EXPECT_FALSE(check_pixel_limit(20000, 10001));
}

// A gradient PNG of w x h written row by row (no tool holds it whole).
void write_gradient_png(const fs::path& file, std::uint32_t w, std::uint32_t h) {
  std::string ihdr;
  put32be(ihdr, w);
  put32be(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream out(file, std::ios::binary);
  out << std::string("\x89PNG\r\n\x1a\n", 8) << png_chunk("IHDR", ihdr);
  z_stream zs{};
  // A single stream runs through all the rows, at level 1, the fastest that still compresses. Only
  // one row and one output buffer are held at a time.
  deflateInit(&zs, 1);
  std::string row(std::size_t{w} * 3 + 1, '\0');
  std::string z(1 << 20, '\0');
  for (std::uint32_t y = 0; y < h; ++y) {
    // Red grows from left to right, green from top to bottom, and blue alternates between 0 and
    // 200 in squares of 64 pixels. row[0] stays 0, the PNG filter type for unfiltered data.
    for (std::uint32_t x = 0; x < w; ++x) {
      row[1 + x * 3] = char(x * 255 / w);
      row[2 + x * 3] = char(y * 255 / h);
      row[3 + x * 3] = char(((x / 64 + y / 64) % 2) * 200);
    }
    zs.next_in = reinterpret_cast<Bytef*>(row.data());
    zs.avail_in = static_cast<uInt>(row.size());
    // Only the last row asks deflate to finish; finishing earlier would close the stream with rows
    // still to come.
    const int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may hold more, so it is called again with
    // the buffer emptied.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(z.data());
      zs.avail_out = static_cast<uInt>(z.size());
      deflate(&zs, flush);
      const std::size_t n = z.size() - zs.avail_out;
      // deflate keeps small inputs to itself for a while, so many rows produce no output and no
      // chunk. The IDAT chunks are cut where the output happens to stop, which PNG allows.
      if (n) out << png_chunk("IDAT", std::string_view(z.data(), n));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in != 0));
  }
  deflateEnd(&zs);
  out << png_chunk("IEND", "");
}

TEST(ImageLimits, LargePngIsReducedInBandsWithinAFractionOfItsSize) {
  TempDir dir;
  const auto file = dir / "large.png";
  write_gradient_png(file, 12000, 9000);  // 108 MP: 324 MB of RGB decoded whole
  test::StdoutCapture quiet;
  reset_peak();
  const auto before = rss_kib();
  auto proxy = generate_proxy_jpeg(file, 2560, 90, 1, nullptr, SourceReading::Whole);
  // Read straight after the call, so that the decode of the proxy further down does not count.
  const auto grown_kib = peak_rss_kib() - before;
  quiet.take();
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_EQ(proxy->width, 2560u);
  EXPECT_EQ(proxy->height, 1920u);
  // Reduced by 2 (6000 x 4500, 81 MB) then resized: well under the whole image.
  EXPECT_LT(grown_kib, 160 * 1024) << grown_kib;
  test::write_bytes(dir / "proxy.jpg", proxy->bytes);
  auto got = decode_jpeg_fast(dir / "proxy.jpg");
  ASSERT_TRUE(got);
  // The gradient, where it is.
  auto px = [&](std::uint32_t x, std::uint32_t y) { return got->pixels.data() + (std::size_t{y} * 2560 + x) * 3; };
  // The gradient depends on the relative position only, so it can be worked out at proxy size:
  // column 2000 of 2560 gives red 199, and row 1500 of 1920 gives green 199. The margin of 6
  // covers resizing and JPEG loss.
  EXPECT_NEAR(px(2000, 100)[0], 2000 * 255 / 2560, 6);
  EXPECT_NEAR(px(100, 1500)[1], 1500 * 255 / 1920, 6);
}

TEST(ImageLimits, BandedDecodesGiveThePictureOfAWholeDecode) {
  TempDir dir;
  // A smooth gradient between four corner colours: a misplaced or missing band shifts the values,
  // while the choice of filter hardly does.
  const std::string gradient =
      "-size 3000x2000 xc: -sparse-color bilinear '0,0 rgb(250,20,10) 2999,0 rgb(10,40,240) 0,1999 rgb(20,220,30) "
      "2999,1999 rgb(240,230,20)' -depth 8 ";
  sh("convert " + gradient + quote(dir / "strips.tif"));
  sh("convert " + gradient + "-define tiff:tile-geometry=256x256 -compress lzw " + quote(dir / "tiles.tif"));
  // Seven rows per strip do not divide 2000: 285 strips hold 1995 rows and the last one only five.
  sh("convert " + gradient + "-define tiff:rows-per-strip=7 " + quote(dir / "odd.tif"));
  sh("convert " + gradient + quote(dir / "plain.png"));
  sh("convert " + gradient + "-interlace PNG " + quote(dir / "adam7.png"));
  sh("convert " + gradient + "-type Grayscale " + quote(dir / "grey.png"));
  for (const char* name : {"strips.tif", "tiles.tif", "odd.tif", "plain.png", "adam7.png", "grey.png"}) {
    SCOPED_TRACE(name);
    test::StdoutCapture quiet;
    // Quality 100 keeps the JPEG loss small, since the reference it is compared with is not
    // compressed.
    auto banded = generate_proxy_jpeg(dir / name, 400, 100, 1, nullptr, SourceReading::Whole);
    auto full = decode_source_rgb(dir / name, nullptr, true);
    quiet.take();
    ASSERT_TRUE(banded) << banded.error();
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(banded->width, 400u);
    ASSERT_EQ(banded->height, 267u);
    // The reference decodes the whole image first and resizes it in one step. 2000 x 400 / 3000 is
    // 266.7, hence the height of 267.
    auto reference = fast_resize_raw(full->pixels, full->width, full->height, 400, 267, ResizeFilter::Lanczos3);
    ASSERT_TRUE(reference);
    test::write_bytes(dir / "got.jpg", banded->bytes);
    auto got = decode_jpeg_fast(dir / "got.jpg");
    ASSERT_TRUE(got);
    // Eight levels leave room for the JPEG round trip and for reducing in two steps instead of
    // one.
    EXPECT_LE(test::max_difference(got->pixels, *reference), 8);
  }
}

TEST(ImageLimits, JpegCutShortIsRefusedOnlyWhenTheSourceMustBeWhole) {
  TempDir dir;
  // Noise compresses badly, so the picture data makes up nearly the whole file and the
  // proportional cuts fall inside it.
  const std::string picture =
      "-size 1200x800 xc: -sparse-color bilinear '0,0 red 1199,0 blue 0,799 lime 1199,799 yellow' +noise Gaussian ";
  sh("convert " + picture + "-quality 92 " + quote(dir / "base.jpg"));
  sh("convert " + picture + "-quality 92 -interlace JPEG " + quote(dir / "prog.jpg"));
  const std::string base = test::read_bytes(dir / "base.jpg");
  const std::string prog = test::read_bytes(dir / "prog.jpg");
  struct Cut {
    std::string name;
    std::string bytes;
  };
  // The fourth case loses only the two-byte end marker: all the picture data is there, and it must
  // still be refused in strict reading.
  const Cut cuts[] = {
      {"cut10.jpg", base.substr(0, base.size() / 10)},
      {"cut50.jpg", base.substr(0, base.size() / 2)},
      {"cut99.jpg", base.substr(0, base.size() * 99 / 100)},
      {"no-end-marker.jpg", base.substr(0, base.size() - 2)},
      {"progressive cut.jpg", prog.substr(0, prog.size() / 2)},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    test::write_bytes(dir / c.name, c.bytes);
    test::StdoutCapture quiet;
    // Both calls differ only in the last argument; without it the reading is lenient, and the part
    // that can be decoded is enough.
    auto strict = generate_proxy_jpeg(dir / c.name, 640, 80, 1, nullptr, SourceReading::Whole);
    auto lenient = generate_proxy_jpeg(dir / c.name, 640, 80, 1, nullptr);
    quiet.take();
    ASSERT_FALSE(strict);
    // The message quotes the file name as it is, blank included.
    EXPECT_EQ(strict.error(), "JPEG incomplet : les données de « " + c.name +
                                  " » s'arrêtent avant la fin de l'image (fichier tronqué)");
    EXPECT_TRUE(lenient) << lenient.error();  // a photo already filed is still shown
  }
  // The uncut files pass the strict reading, which shows that the refusals above come from the cut
  // and not from the noise or the progressive coding.
  for (const char* whole : {"base.jpg", "prog.jpg"}) {
    test::StdoutCapture quiet;
    auto ok = generate_proxy_jpeg(dir / whole, 640, 80, 1, nullptr, SourceReading::Whole);
    quiet.take();
    EXPECT_TRUE(ok) << whole << ": " << ok.error();
  }
}

TEST(ImageFormats, FirstBytesAndExtensions) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view head;
    std::optional<Format> format;
  };
  // The sv suffix keeps the zero bytes inside the samples. Near neighbours are told apart: TIFF
  // and RAW files share II, and CR3 and HEIF share the ftyp box and differ in its brand. "BM"
  // alone is too short to be a bitmap. The ftyp literals are split because the f would otherwise
  // be read as part of the \x18 escape.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, Format::Jpeg},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, Format::Png},
      {"II*\0\x08\0\0\0\0\0\0\0\0\0\0\0"sv, Format::Tiff},
      {"MM\0*\0\0\0\x08\0\0\0\0\0\0\0\0"sv, Format::Tiff},
      {"IIRO\x08\0\0\0\0\0\0\0\0\0\0\0"sv, Format::Raw},
      {"IIU\0\x08\0\0\0\0\0\0\0\0\0\0\0"sv, Format::Raw},
      {"FUJIFILMCCD-RAW 0201"sv, Format::Raw},
      {"\0\0\0\x18" "ftypcrx \0\0\0\x01"sv, Format::Raw},
      {"\0\0\0\x18" "ftypheic\0\0\0\0"sv, Format::Heif},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, Format::Webp},
      {"GIF89a\x01\0\x01\0\0\0\0\0\0\0"sv, Format::Gif},
      {"BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"sv, Format::Bmp},
      {"BM"sv, std::nullopt},
      {"<html><body>not"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size());
    EXPECT_EQ(sniff_format(bytes), c.format) << c.head;
  }
  // Extensions are passed without their dot, and less common spellings such as hif lead to the
  // same format.
  EXPECT_EQ(format_of_extension("jpeg"), Format::Jpeg);
  EXPECT_EQ(format_of_extension("hif"), Format::Heif);
  EXPECT_EQ(format_of_extension("nef"), Format::Raw);
  EXPECT_EQ(format_of_extension("bmp"), Format::Bmp);
  EXPECT_EQ(format_of_extension("txt"), std::nullopt);
}

TEST(ImageFormats, HeaderSizesOfEveryStillFormat) {
  TempDir dir;
  // Unequal sides, 123 by 45, reveal a reader that swaps width and height.
  for (const char* name : {"a.jpg", "a.png", "a.tif", "a.webp", "a.gif", "a.bmp"})
    sh("convert -size 123x45 xc:orange " + quote(dir / name));
  // A progressive JPEG uses another frame marker than a baseline one, so the reader must know
  // both.
  sh("convert -size 123x45 xc:orange -interlace JPEG " + quote(dir / "p.jpg"));
  // A frame header far down the file, after a large comment segment.
  sh("convert -size 123x45 xc:orange -set comment \"$(head -c 60000 /dev/zero | tr '\\0' x)\" " +
     quote(dir / "late.jpg"));
  for (const char* name : {"a.jpg", "p.jpg", "late.jpg", "a.png", "a.tif", "a.webp", "a.gif", "a.bmp"}) {
    auto size = read_header_size(dir / name);
    ASSERT_TRUE(size) << name << ": " << size.error();
    EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{123, 45})) << name;
  }
  // The content decides, not the name: text called .png is reported as no image.
  test::write_bytes(dir / "text.png", "hello");
  EXPECT_EQ(read_header_size(dir / "text.png").error(), "Contenu non reconnu : ce n'est pas une image");
  // The first bytes do identify a JPEG, but the data ends before any frame header, so the error
  // differs from the one for unknown content.
  test::write_bytes(dir / "cut.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));
  EXPECT_EQ(read_header_size(dir / "cut.jpg").error(), "JPEG : en-tête illisible");
}

}  // namespace
}  // namespace ostrel::imaging
