// Logo palettes and reduced PNG copies, from synthetic logos drawn with
// ImageMagick at test time.
#include <gtest/gtest.h>

#include <cstring>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "mail/commands.h"
#include "mail/logo.h"
#include "mail/mail_test_support.h"
#include "render/render_test_support.h"

namespace ostrel::mail {
namespace {

namespace fs = std::filesystem;
using render::testing::TempDir;
using testing::quote;
using testing::run;

// Each test gets its own fixture and so its own temporary folder. Files are told apart only by
// name inside that folder, so a test that draws several images must give them different names.
class Logo : public ::testing::Test {
 protected:
  TempDir dir;
  // The arguments go to the shell unquoted, so each caller must quote colours and draw commands
  // itself; only the path is quoted here. The extension in `name` decides which format ImageMagick
  // writes. A failed convert is recorded as a test failure by `run`, yet the path is still
  // returned.
  fs::path draw(const std::string& name, const std::string& args) {
    const fs::path p = dir / name;
    run("convert " + args + " " + quote(p.string()));
    return p;
  }
  // The size of the PNG inside a data URL.
  std::pair<int, int> size_of(const std::string& url) {
    EXPECT_TRUE(url.starts_with("data:image/png;base64,"));
    // The prefix checked above is 22 characters long, so the Base64 text starts at index 22.
    auto bytes = base64_decode(url.substr(22));
    EXPECT_TRUE(bytes);
    // The name is fixed, so each call replaces the image left by the one before.
    const fs::path p = dir / "decoded.png";
    EXPECT_TRUE(write_file_atomic(p, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    // ImageMagick measures the image here, so the size does not depend on the decoder under test.
    std::string wh = run("identify -format '%w %h' " + quote(p.string()));
    int w = 0, h = 0;
    // Both numbers stay 0 when the output does not start with two integers, which makes the size
    // comparison of the caller fail.
    std::sscanf(wh.c_str(), "%d %d", &w, &h);
    return {w, h};
  }
  // The label is PNG whatever the file holds, so pass a PNG when the label has to match the
  // content.
  std::string data_url(const fs::path& p) {
    return "data:image/png;base64," + base64_encode(*read_file(p));
  }
};

TEST_F(Logo, Palettes) {
  struct Case {
    std::string args;
    std::vector<std::string> palette;
  };
  // With nothing left to count the palette is the single #1a3c5e, for an empty canvas and for one
  // holding only black. In the third case the rectangle covers 40 of 64 columns, so #4060a0 beats
  // #6060a0, which differs by 0x20 in red alone. The six colours fill 16, 14, 12, 10, 7 and 5
  // columns, so #e000e0 with 5 is dropped. In the last case alpha 0.4 is about 102, below 128, and
  // the drawn #2050a0 is reported as #2040a0: 80 becomes 64, the multiple of 32 below.
  const std::vector<Case> cases = {
      {"-size 50x50 xc:none", {"#1a3c5e"}},
      {"-size 100x100 xc:none -fill black -draw 'rectangle 10,10 90,90'", {"#1a3c5e"}},
      // one step apart in a single channel: only the more frequent
      {"-size 64x64 xc:'#6060a0' -fill '#4060a0' -draw 'rectangle 0,0 39,63'", {"#4060a0"}},
      // one step in two channels is far enough
      {"-size 64x64 xc:'#6080a0' -fill '#4060a0' -draw 'rectangle 0,0 39,63'", {"#4060a0", "#6080a0"}},
      // six distinct colours: the five most frequent, in order
      {"-size 64x64 xc:'#e000e0' -fill '#e00000' -draw 'rectangle 0,0 15,63' -fill '#00e000' -draw 'rectangle "
       "16,0 29,63' -fill '#0000e0' -draw 'rectangle 30,0 41,63' -fill '#e0e000' -draw 'rectangle 42,0 51,63' "
       "-fill '#00e0e0' -draw 'rectangle 52,0 58,63'",
       {"#e00000", "#00e000", "#0000e0", "#e0e000", "#00e0e0"}},
      // pixels under alpha 128 never count
      {"-size 64x64 xc:'rgba(0,200,0,0.4)' -fill '#2050a0' -draw 'rectangle 0,0 9,9'", {"#2040a0"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = draw("p" + std::to_string(i) + ".png", cases[i].args);
    auto colors = extract_logo_colors(p);
    // This has to stop the test, since the next line dereferences the result.
    ASSERT_TRUE(colors) << colors.error();
    EXPECT_EQ(*colors, cases[i].palette) << cases[i].args;
  }
}

TEST_F(Logo, ReducedCopiesAndDataUrls) {
  // At 1000x300 the footer copy is 16 high and 1000 * 16 / 300 = 53.3 wide, cut to 53. The cover
  // copy is scaled by 0.4 to 400x120.
  const fs::path wide = draw("wide.png", "-size 1000x300 gradient:'#1a5fb4'-'#ffffff'");
  auto processed = process_logo_base64(data_url(wide));
  ASSERT_TRUE(processed) << processed.error();
  EXPECT_EQ(size_of(processed->footer_base64), std::make_pair(53, 16));
  EXPECT_EQ(size_of(processed->cover_base64), std::make_pair(400, 120));
  // The bare Base64 gives the same answer.
  auto bare = process_logo_base64(data_url(wide).substr(22));
  ASSERT_TRUE(bare);
  // Comparing the encoded strings also requires that two runs on the same logo produce identical
  // PNG bytes.
  EXPECT_EQ(bare->colors, processed->colors);
  EXPECT_EQ(bare->cover_base64, processed->cover_base64);

  // At 80x100 this logo already fits the cover size and keeps its dimensions. Its footer width is
  // 80 * 16 / 100 = 12.8, expected as 12, so the width is cut and not rounded to nearest.
  const fs::path small = draw("small.png", "-size 80x100 xc:'#204080'");
  auto s = process_logo_base64(data_url(small));
  ASSERT_TRUE(s);
  EXPECT_EQ(size_of(s->cover_base64), std::make_pair(80, 100));  // never enlarged
  EXPECT_EQ(size_of(s->footer_base64), std::make_pair(12, 16));
  // A limit of 50 halves the 100 rows, and the 80 columns follow to 40. A limit of 0 is refused
  // with an error and does not give an empty image.
  auto url = logo_to_base64(small, 50);
  ASSERT_TRUE(url);
  EXPECT_EQ(size_of(*url), std::make_pair(40, 50));
  EXPECT_FALSE(logo_to_base64(small, 0));

  // A JPEG logo works too.
  const fs::path jpeg = draw("logo.jpg", "-size 200x100 xc:'#c04020'");
  auto j = extract_logo_colors(jpeg);
  ASSERT_TRUE(j) << j.error();
  // JPEG is lossy, so the test counts the colours and does not compare an exact value; a flat
  // image must still give one entry.
  EXPECT_EQ(j->size(), 1u);
}

// A reduced logo keeps its channel layout and bit depth (IHDR bit depth and
// colour type of the PNG); a flat 16-bit value survives the reduction exactly,
// which an 8-bit step would have rounded to a multiple of 257.
TEST_F(Logo, ReductionKeepsLayoutAndDepth) {
  // `depth` and `colour_type` are compared with raw PNG header bytes, `channels` with the decoded
  // image. In PNG, colour type 0 is grey, 2 is RGB, 4 is grey with alpha and 6 is RGBA.
  struct Case {
    std::string args;
    int depth, colour_type;
    unsigned channels;
  };
  // 7.1106 % of 65535 is 4660. Going through 8 bits would give 18, and 18 * 257 = 4626, so an
  // exact 4660 at the end shows that no such step took place.
  const std::vector<Case> cases = {
      {"-size 90x120 xc:'gray(7.1106%)' -depth 16 -define png:color-type=0", 16, 0, 1},
      {"-size 90x120 xc:'gray(7.1106%)' -depth 8 -define png:color-type=0", 8, 0, 1},
      {"-size 90x120 xc:'graya(7.1106%,0.5)' -depth 16 -define png:color-type=4", 16, 4, 2},
      {"-size 90x120 xc:'rgb(7.1106%,20%,30%)' -depth 16 -define png:color-type=2", 16, 2, 3},
      {"-size 90x120 xc:'rgba(10,50,90,0.5)' -depth 8 -define png:color-type=6", 8, 6, 4},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    const fs::path p = draw("layout" + std::to_string(i) + ".png", cases[i].args);
    // The limit of 40 is a third of the 120 rows, so the 90 columns become 30.
    auto url = logo_to_base64(p, 40);
    ASSERT_TRUE(url) << url.error();
    auto decoded = base64_decode(url->substr(22));
    // The header bytes sit at fixed places: 8 of signature, 4 of chunk length, 4 of chunk type,
    // then width and height at 4 each. That puts the bit depth at 24 and the colour type at 25,
    // and the size check covers both reads.
    ASSERT_TRUE(decoded && decoded->size() > 26);
    // The span only points into `decoded`, which must stay alive while it is used.
    const std::span<const std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size());
    EXPECT_EQ(png[24], cases[i].depth);
    EXPECT_EQ(png[25], cases[i].colour_type);
    auto reduced = decode_logo_bytes(png);
    ASSERT_TRUE(reduced) << reduced.error();
    EXPECT_EQ(reduced->width, 30u);
    EXPECT_EQ(reduced->height, 40u);
    EXPECT_EQ(reduced->channels, cases[i].channels);
    EXPECT_EQ(reduced->bit_depth, static_cast<unsigned>(cases[i].depth));
    // Only the 16-bit grey and RGB cases go through here. An 8-bit sample is a single byte and
    // cannot be read as a pair.
    if (cases[i].depth == 16 && cases[i].channels != 2) {
      std::uint16_t first = 0;
      // The pixels are a byte buffer, so memcpy reads a 16-bit sample without alignment trouble.
      // No bytes are swapped: samples are expected in the byte order of the host.
      std::memcpy(&first, reduced->pixels.data(), 2);
      EXPECT_EQ(first, 4660);  // 7.1106 % of 65535
      // `k` counts samples, not bytes, and steps by one pixel to stay on the first channel. For
      // 30x40 RGB that is 3600 samples and 1200 comparisons.
      for (std::size_t k = 0; k < reduced->pixels.size() / 2; k += cases[i].channels) {
        std::uint16_t v = 0;
        std::memcpy(&v, reduced->pixels.data() + k * 2, 2);
        ASSERT_EQ(v, first) << "sample " << k;
      }
    }
  }
}

// Every format keeps its layout, depth and transparency: a 16-bit grey TIFF
// stays 16-bit grey, a grey JPEG grey, and transparent GIF, WebP, TIFF and
// BMP logos keep their alpha, through the file loader and the bytes alike.
TEST_F(Logo, EveryFormatKeepsLayoutDepthAndTransparency) {
  struct Case {
    std::string name, args;
    unsigned depth, channels;
    bool exact_16 = false;  // a flat 7.1106 % survives as 4660
  };
  // The extension picks the format, and the last two numbers are the expected depth and channel
  // count. GIF stores palette indexes, yet it must come out as 3 channels, or 4 when it has
  // transparent pixels. Unassociated alpha in a TIFF means the colour samples are not multiplied
  // by alpha.
  const std::vector<Case> cases = {
      {"grey16.tif", "-size 90x120 xc:'gray(7.1106%)' -depth 16 -type Grayscale -compress lzw", 16, 1, true},
      {"greya16.tif",
       "-size 90x120 xc:'graya(7.1106%,0.5)' -depth 16 -type GrayscaleAlpha -define tiff:alpha=unassociated", 16, 2},
      {"rgb16.tif", "-size 90x120 xc:'rgb(7.1106%,20%,30%)' -depth 16 -type TrueColor", 16, 3, true},
      {"rgba.tif", "-size 90x120 xc:'rgba(10,50,90,0.5)' -depth 8 -type TrueColorAlpha -define tiff:alpha=unassociated",
       8, 4},
      {"grey.jpg", "-size 90x120 xc:'gray(40%)' -type Grayscale", 8, 1},
      {"colour.jpg", "-size 90x120 xc:'#2040a0'", 8, 3},
      {"alpha.gif", "-size 90x120 xc:none -fill '#2040a0' -draw 'rectangle 10,10 60,60'", 8, 4},
      {"opaque.gif", "-size 90x120 xc:'#2040a0'", 8, 3},
      {"alpha.webp", "-size 90x120 xc:'rgba(10,50,90,0.5)' -define webp:lossless=true", 8, 4},
      {"opaque.webp", "-size 90x120 xc:'#2040a0' -define webp:lossless=true", 8, 3},
      {"alpha.bmp", "-size 90x120 xc:'rgba(10,50,90,0.5)' -define bmp:format=bmp4", 8, 4},
      {"opaque.bmp", "-size 90x120 xc:'#2040a0' -type TrueColor", 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.args);
    const fs::path p = draw(c.name, c.args);
    auto from_file = load_logo_file(p);
    ASSERT_TRUE(from_file) << from_file.error();
    auto bytes = *read_file(p);
    // This path receives no file name, so the format has to be found from the content.
    auto from_bytes = decode_logo_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(from_bytes) << from_bytes.error();
    for (const LogoImage* img : {&*from_file, &*from_bytes}) {
      EXPECT_EQ(img->width, 90u);
      EXPECT_EQ(img->height, 120u);
      EXPECT_EQ(img->channels, c.channels);
      EXPECT_EQ(img->bit_depth, c.depth);
      // Rows are packed without padding: 16-bit RGB needs 90 * 120 * 3 * 2 = 64800 bytes.
      EXPECT_EQ(img->pixels.size(), 90u * 120u * c.channels * (c.depth / 8));
    }
    EXPECT_EQ(from_file->pixels, from_bytes->pixels);
    if (c.exact_16) {
      std::uint16_t first = 0;
      std::memcpy(&first, from_file->pixels.data(), 2);
      EXPECT_EQ(first, 4660);
    }
    // The reduced copy is a PNG of the same layout and depth.
    auto url = logo_to_base64(p, 40);
    ASSERT_TRUE(url) << url.error();
    auto png = base64_decode(url->substr(22));
    ASSERT_TRUE(png && png->size() > 26);
    // Indexed by channel count: 1 gives 0, 2 gives 4, 3 gives 2 and 4 gives 6. Slot 0 only fills
    // the place of a count that does not occur.
    static constexpr int kColourType[] = {0, 0, 4, 2, 6};
    EXPECT_EQ(static_cast<unsigned>((*png)[24]), c.depth);
    EXPECT_EQ(static_cast<int>((*png)[25]), kColourType[c.channels]);
  }
}

// A logo on a transparent background: the background is not drawn (alpha 0
// in the reduced copy) and the palette does not count it.
TEST_F(Logo, ATransparentBackgroundStaysTransparentAndOutOfThePalette) {
  // The background is white under alpha 0, so a loader that dropped the alpha would show white in
  // the palette and in the reduced copy.
  const std::string args = "-size 64x64 xc:'rgba(255,255,255,0)' -fill '#2050a0' -draw 'rectangle 0,0 19,19'";
  for (const std::string name : {"logo.png", "logo.gif", "logo.webp", "logo.tif"}) {
    SCOPED_TRACE(name);
    // Lossless WebP may still alter the colour of fully transparent pixels; the exact option keeps
    // the white there.
    const fs::path p = draw(name, args + (name == "logo.webp" ? " -define webp:lossless=true -define webp:exact=true"
                                          : name == "logo.tif"  ? " -define tiff:alpha=unassociated"
                                                                : ""));
    auto colors = extract_logo_colors(p);
    ASSERT_TRUE(colors) << colors.error();
    EXPECT_EQ(*colors, std::vector<std::string>{"#2040a0"});
    auto url = logo_to_base64(p, 32);
    ASSERT_TRUE(url) << url.error();
    auto png = base64_decode(url->substr(22));
    ASSERT_TRUE(png);
    auto reduced = decode_logo_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
    ASSERT_TRUE(reduced) << reduced.error();
    // The index arithmetic below assumes four channels, so any other layout must end the test
    // first.
    ASSERT_EQ(reduced->channels, 4u);
    auto alpha = [&](std::size_t x, std::size_t y) -> unsigned {  // 0 to 255 whatever the depth
      // Rows are 32 pixels wide and alpha is the fourth sample. For (31, 31) this is 1023 * 4 + 3
      // = 4095, the last sample.
      const std::size_t i = (y * 32 + x) * 4 + 3;
      if (reduced->bit_depth == 8) return reduced->pixels[i];
      std::uint16_t v = 0;
      std::memcpy(&v, reduced->pixels.data() + i * 2, 2);
      // Dividing by 257 maps 65535 to 255 and 0 to 0.
      return v / 257u;
    };
    // The 20-pixel square is about 10 pixels wide after halving, so both points lie well away from
    // its edge, where resampling mixes alpha.
    EXPECT_EQ(alpha(31, 31), 0u);    // bottom-right: background, transparent
    EXPECT_EQ(alpha(2, 2), 255u);    // top-left: the logo, opaque
  }
}

TEST_F(Logo, Errors) {
  const fs::path png = draw("real.png", "-size 20x20 xc:'#204080'");
  // The file loader is expected to go by the extension, so PNG bytes named .jpg fail, while the
  // same bytes without a name are accepted below.
  fs::copy_file(png, dir / "disguised.jpg");
  EXPECT_TRUE(extract_logo_colors(dir / "disguised.jpg").error().starts_with("Erreur chargement image: "));
  EXPECT_TRUE(logo_to_base64(dir / "disguised.jpg", 16).error().starts_with("Erreur chargement image: "));
  auto bytes = *read_file(png);
  EXPECT_TRUE(process_logo_base64(base64_encode(bytes)));  // recognised from its bytes
  EXPECT_TRUE(extract_logo_colors(dir / "missing.png").error().starts_with("Erreur chargement image: "));
  EXPECT_TRUE(extract_logo_colors(dir / "logo.svg").error().starts_with("Erreur chargement image: "));

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"QUJD", ""},
      {"QUI", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      {"QU=I", "Invalid symbol 73, offset 3."},
      {"QU I", "Invalid symbol 32, offset 2."},
      {"QUJDR", "Invalid input length: 5"},
      {"QUI=", ""},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUK=", "Invalid last symbol 75, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // The prefix tells which stage failed. This text stops at the Base64 decoding, while QUJD
  // decodes to the three bytes ABC and fails only when read as an image.
  EXPECT_EQ(process_logo_base64("data:image/png;base64,QUI").error(), "Erreur décodage base64: Invalid padding");
  EXPECT_TRUE(process_logo_base64("QUJD").error().starts_with("Erreur chargement image: "));

  // Through the dispatcher: a negative height is an argument error.
  testing::CommandHarness h(dir.path(), false);
  EXPECT_TRUE(h.err("logo_to_base64", {{"logoPath", png.string()}, {"maxHeight", -1}})
                  .starts_with("invalid args `maxHeight`"));
  // The harness was built without a catalog, so this command must work with none open. The
  // channels 32, 64 and 128 are multiples of 32, so the colour comes back unchanged.
  EXPECT_EQ(h.ok("extract_logo_colors", {{"logoPath", png.string()}}), Json({"#204080"}));
}

}  // namespace
}  // namespace ostrel::mail
