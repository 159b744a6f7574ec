// Source decoding on files made at test time: every format comes out upright
// for the eight orientations, grey and CMYK become RGB, oversized and
// misnamed files fail with their texts, and sizes are read before orientation.
#include <cstdlib>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging_test_support.h"
#include "raw_decoder/dng_fixture.h"
#include "raw_decoder/test_support.h"

namespace ostrel::imaging {
namespace {

using test::quote;
using test::sh;
using test::TempDir;

struct Rgb {
  int r, g, b;
};

Rgb at(const Image& img, std::uint32_t x, std::uint32_t y, unsigned channels) {
  // The row offset is computed in size_t to avoid 32-bit overflow. In a 32 pixel wide RGBA image,
  // point (27, 3) starts at (3 * 32 + 27) * 4 = 492. A fourth channel is left unread.
  const std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * channels;
  return {p[0], p[1], p[2]};
}

// The tolerance applies to each channel separately and leaves room for lossy formats, while red,
// blue and green remain far apart.
bool near(Rgb a, Rgb b, int tolerance = 40) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A 32 × 16 picture: top-left red, top-right blue, bottom half green.
const Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};

void make_quadrants(const std::filesystem::path& file) {
  // Two 16 x 8 tiles are joined side by side and a 32 x 8 tile goes below. The colour is lime
  // because ImageMagick's green is darker than (0, 255, 0).
  sh("convert -size 16x8 xc:red -size 16x8 xc:blue +append -size 32x8 xc:lime -append -quality 98 " +
     quote(file));
}

// Where the sample points of the stored picture land after an orientation.
std::pair<std::uint32_t, std::uint32_t> oriented(std::int32_t o, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                 std::uint32_t h) {
  // The arguments w and h are the stored size, before any swap. For orientation 6, point (4, 3) of
  // the 32 x 16 picture lands at (16 - 1 - 3, 4) = (12, 4). Cases 5 to 8 exchange the axes, so
  // their results lie in a 16 x 32 picture.
  switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
  }
}

void expect_upright(const Image& img, std::int32_t o, unsigned channels, const std::string& label) {
  const std::uint32_t w = 32, h = 16;
  const bool swapped = o >= 5 && o <= 8;
  ASSERT_EQ(img.width, swapped ? h : w) << label;
  ASSERT_EQ(img.height, swapped ? w : h) << label;
  // The points lie inside their colour areas, away from the borders that lossy compression blurs.
  // No flip or turn leaves all three in place, so each of the eight orientations gives a different
  // result.
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, Rgb> samples[] = {
      {{4, 3}, kRed}, {{27, 3}, kBlue}, {{16, 12}, kGreen}};
  for (const auto& [point, colour] : samples) {
    auto [x, y] = oriented(o, point.first, point.second, w, h);
    Rgb got = at(img, x, y, channels);
    EXPECT_TRUE(near(got, colour)) << label << " orientation " << o << " at " << x << "," << y << ": " << got.r
                                   << " " << got.g << " " << got.b;
  }
}

TEST(SourceDecoding, EveryFormatComesOutUprightForEveryOrientation) {
  TempDir dir;
  const auto source = dir / "source.png";
  make_quadrants(source);
  for (const char* ext : {"jpg", "png", "tif", "webp", "gif", "bmp"}) {
    const auto file = dir / (std::string("q.") + ext);
    sh("convert " + quote(source) + (std::string(ext) == "webp" ? " -define webp:lossless=true " : " ") +
       quote(file));
    for (std::int32_t o = 1; o <= 8; ++o) {
      // Catches what the decoder prints. It is taken before the assertions, so their own messages
      // are not swallowed.
      test::StdoutCapture quiet;
      auto img = decode_original_to_rgba8_colors(file, o, nullptr, true);
      quiet.take();
      ASSERT_TRUE(img) << ext << ": " << img.error();
      expect_upright(*img, o, 4, ext);
      // Starts at the first alpha byte and steps by whole pixels: these sources have no
      // transparency, so each one must be opaque.
      for (std::size_t i = 3; i < img->pixels.size(); i += 4) ASSERT_EQ(img->pixels[i], 255);
    }
    // Asked once, outside the orientation loop, because the size is that of the stored picture: 32
    // x 16 even where the decoded image was 16 x 32.
    auto dims = get_image_dimensions(file);
    ASSERT_TRUE(dims) << ext << ": " << dims.error();
    EXPECT_EQ(*dims, (std::pair<std::uint32_t, std::uint32_t>{32, 16})) << ext;
  }
}

TEST(SourceDecoding, HeifIsTurnedOnceByItsOwnExifOrientation) {
  TempDir dir;
  const auto jpg = dir / "q.jpg";
  make_quadrants(jpg);
  for (std::int32_t o = 1; o <= 8; ++o) {
    // Changes the tag in the same JPEG on each round; the stored pixels stay as they are, so only
    // the orientation differs between the HEIC files.
    sh("exiftool -q -overwrite_original -Orientation#=" + std::to_string(o) + " " + quote(jpg));
    const auto heic = dir / ("q" + std::to_string(o) + ".HEIC");
    sh("heif-enc -q 95 " + quote(jpg) + " -o " + quote(heic));
    test::StdoutCapture quiet;
    // Whatever the caller passes, a HEIF file keeps its own orientation.
    auto img = decode_original_to_rgba8_colors(heic, 6, nullptr, true);
    quiet.take();
    ASSERT_TRUE(img) << img.error();
    // The caller passed 6 each time, yet the expected result follows o. Applying the argument as
    // well would turn the picture a second time and already fail at o = 1.
    expect_upright(*img, o, 4, "heic");
    auto rgba = heif_decode::decode_heif_rgba(heic);
    ASSERT_TRUE(rgba);
    expect_upright(*rgba, o, 4, "heic rgba");
    auto rgb = heif_decode::decode_heif_rgb(heic);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->pixels.size(), std::size_t{rgb->width} * rgb->height * 3);
    // The reported size ignores the orientation and stays 32 x 16 for all eight files.
    EXPECT_EQ(get_image_dimensions(heic).value(), (std::pair<std::uint32_t, std::uint32_t>{32, 16}));
    EXPECT_EQ(heif_decode::heif_dimensions(heic).value(), (std::pair<std::uint32_t, std::uint32_t>{32, 16}));
  }
}

TEST(SourceDecoding, HeifCodecMissingIsReportedWithItsText) {
  TempDir dir;
  ::setenv("OSTREL_SIMULATE_HEIF_CODEC_MISSING", "", 1);
  // None of these files exists, so the missing codec has to be reported before the file is opened.
  // The names also cover three extensions and mixed case.
  for (const char* name : {"absent.heic", "absent.Heif", "absent.hif"}) {
    auto dims = heif_decode::heif_dimensions(dir / name);
    ASSERT_FALSE(dims);
    EXPECT_EQ(dims.error().kind, heif_decode::HeifError::Kind::CodecMissing);
    auto decoded = decode_source_rgb(dir / name, nullptr, true);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), heif_decode::kCodecMissingText);
    EXPECT_EQ(get_image_dimensions(dir / name).error(), heif_decode::kCodecMissingText);
  }
  ::unsetenv("OSTREL_SIMULATE_HEIF_CODEC_MISSING");
  EXPECT_NE(heif_decode::kCodecMissingText.find("libde265"), std::string_view::npos);
  // With the simulation off, the same absent file gives the ordinary HEIF failure, which keeps the
  // two causes apart.
  auto missing = decode_source_rgb(dir / "absent.heic", nullptr, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Décodage HEIF impossible: ", 0), 0u) << missing.error();
  EXPECT_FALSE(is_heif("photo.heics"));
  EXPECT_FALSE(is_heif("photo.avif"));
}

TEST(SourceDecoding, GreyAndCmykJpegsBecomeRgb) {
  TempDir dir;
  sh("convert -size 16x16 xc:'rgb(100,100,100)' -colorspace Gray -type Grayscale " + quote(dir / "grey.jpg"));
  sh("convert -size 16x16 xc:red -colorspace CMYK " + quote(dir / "cmyk.jpg"));
  // Confirms that ImageMagick really stored CMYK; an RGB file would pass the check below without
  // testing the conversion.
  ASSERT_NE(sh("identify -format '%[colorspace]' " + quote(dir / "cmyk.jpg")).find("CMYK"), std::string::npos);
  auto grey = decode_jpeg_fast(dir / "grey.JPG").has_value() ? decode_jpeg_fast(dir / "grey.JPG")
                                                               : decode_jpeg_fast(dir / "grey.jpg");
  ASSERT_TRUE(grey) << grey.error();
  // The source is grey, but the result still has three bytes per pixel: 16 * 16 * 3 = 768.
  ASSERT_EQ(grey->pixels.size(), 16u * 16 * 3);
  for (std::size_t i = 0; i < grey->pixels.size(); i += 3) {
    EXPECT_EQ(grey->pixels[i], grey->pixels[i + 1]);
    EXPECT_EQ(grey->pixels[i], grey->pixels[i + 2]);
  }
  auto cmyk = decode_jpeg_fast(dir / "cmyk.jpg");
  ASSERT_TRUE(cmyk) << cmyk.error();
  // Besides the conversion, this covers the polarity of the inks: values read the wrong way round
  // would fall far outside the tolerance.
  EXPECT_TRUE(near(at(*cmyk, 8, 8, 3), kRed, 30));
}

TEST(SourceDecoding, BadFilesFailWithTheirTexts) {
  TempDir dir;
  // A JPEG whose frame header announces 20000 pixels across.
  sh("convert -size 16x2 xc:white " + quote(dir / "small.jpg"));
  std::string wide_bytes = test::read_bytes(dir / "small.jpg");
  // Finds the baseline frame header. After the two marker bytes come the length (2), the precision
  // (1) and the height (2), so the width sits at offsets 7 and 8, high byte first: 20000 is
  // written as 0x4E and 0x20.
  const auto sof = wide_bytes.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  wide_bytes[sof + 7] = char(20000 >> 8);
  wide_bytes[sof + 8] = char(20000 & 0xff);
  test::write_bytes(dir / "wide.jpg", wide_bytes);
  sh("convert -size 4x4 xc:white " + quote(dir / "png-in-disguise.jpg"));
  sh("cp " + quote(dir / "png-in-disguise.jpg") + " " + quote(dir / "pix.png"));
  sh("convert -size 4x4 xc:white " + quote(dir / "real.png"));
  sh("cp " + quote(dir / "real.png") + " " + quote(dir / "png-as.tif"));
  sh("cp " + quote(dir / "real.png") + " " + quote(dir / "noext"));
  sh("cp " + quote(dir / "real.png") + " " + quote(dir / "png-as.jpg"));

  auto wide = decode_source_rgb(dir / "wide.jpg", nullptr, true);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().rfind("JPEG decode error: ", 0), 0u) << wide.error();
  // The size comes from the header alone, so it is still reported for a file whose decoding is
  // refused.
  EXPECT_EQ(get_image_dimensions(dir / "wide.jpg").value(), (std::pair<std::uint32_t, std::uint32_t>{20000, 2}));

  // The extension chooses the decoder, not the content: a valid PNG named .jpg fails with the JPEG
  // text, and one named .tif fails with the TIFF text.
  auto disguised = decode_source_rgb(dir / "png-as.jpg", nullptr, true);
  ASSERT_FALSE(disguised);
  EXPECT_EQ(disguised.error().rfind("JPEG decode error: ", 0), 0u) << disguised.error();

  auto as_tif = decode_source_rgb(dir / "png-as.tif", nullptr, true);
  ASSERT_FALSE(as_tif);
  EXPECT_EQ(as_tif.error().rfind("TIFF", 0), 0u) << as_tif.error();

  // A file without an extension is refused although its bytes are a valid PNG.
  EXPECT_FALSE(decode_source_rgb(dir / "noext", nullptr, true));
  EXPECT_EQ(get_image_dimensions(dir / "noext").error(), "Cannot read dimensions: \"" + (dir / "noext").string() + "\"");
  EXPECT_FALSE(decode_source_rgb(dir / "missing.png", nullptr, true));
  EXPECT_FALSE(decode_jpeg_fast(dir / "missing.jpg"));
}

TEST(SourceDecoding, RawFilesGoThroughTheDecoderAndArePresetButNeverConverted) {
  TempDir dir;
  dng_fixture::DngFile dng = raw_decoder_test::colour_dng(0.2, 0.2, 0.2);
  const auto file = dir / "shot.DNG";
  dng_fixture::write(file, dng);

  test::StdoutCapture neutral_trace;
  auto neutral = decode_source_rgb(file, nullptr, true);
  const std::string neutral_text = neutral_trace.take();
  ASSERT_TRUE(neutral) << neutral.error();
  EXPECT_NE(neutral_text.find("[ImageProcessing] Décodage RAW via sidecar: \"" + file.string() + "\""),
            std::string::npos);
  EXPECT_NE(neutral_text.find("[ImageProcessing] RAW décodé (neutre): "), std::string::npos);

  RawDevelopPreset preset;
  // One stop of exposure doubles the light, which gives the factor of 2 expected below.
  preset.exposure = 1.0f;
  test::StdoutCapture preset_trace;
  auto brighter = decode_source_rgb(file, &preset, true);
  const std::string preset_text = preset_trace.take();
  ASSERT_TRUE(brighter);
  EXPECT_NE(preset_text.find("[ImageProcessing] RAW décodé + preset appliqué: "), std::string::npos);
  ASSERT_EQ(brighter->pixels.size(), neutral->pixels.size());
  // Index of the red byte of the centre pixel. Halving the height before multiplying by the width
  // keeps the result at the start of a row.
  const std::size_t mid = (std::size_t{neutral->height} / 2 * neutral->width + neutral->width / 2) * 3;
  // The doubled value is capped at 255, as brighter pixels are clipped in 8 bits.
  EXPECT_EQ(brighter->pixels[mid], std::min(255, int(neutral->pixels[mid]) * 2));

  auto dims = get_image_dimensions(file);
  ASSERT_TRUE(dims) << dims.error();
  EXPECT_EQ(dims->first, 64u);
}

}  // namespace
}  // namespace ostrel::imaging
