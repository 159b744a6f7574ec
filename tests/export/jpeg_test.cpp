// JPEG files written by the export: segment order, sampling, the EXIF
// blocks read back by exiftool and exiv2, EXIF sanitising in both byte
// orders, copies of originals.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "export/jpeg.h"
#include "render/render_test_support.h"

namespace ostrel::exporting {
namespace {

using render::testing::TempDir;
using render::testing::run;
using render::testing::shell_quote;

// Three -s flags make exiftool print bare values without tag names, and a tag that is absent
// prints nothing, so an expected "" means the tag is not there. args goes to the shell as it is,
// which lets one call pass several options; the path alone is quoted.
std::string exiftool(const std::filesystem::path& file, const std::string& args) {
  return run("exiftool -s -s -s " + args + " " + shell_quote(file.string()));
}

// Discards stderr and ends in "|| true", so neither a warning text nor the exit status of exiv2
// reaches the caller.
std::string exiv2_print(const std::filesystem::path& file) {
  return run("exiv2 -q -Pkv " + shell_quote(file.string()) + " 2>/dev/null || true");
}

// Fills a buffer of w * h * 3 bytes with a repeating ramp. The cast to size_t comes before the
// products so that they are not computed in 32 bits, and each byte wraps modulo 256: index 20
// gives 260, stored as 4.
std::vector<std::uint8_t> rgb_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 13);
  return rgb;
}

TEST(Jpeg, OneByOneFileSegmentsSamplingAndMinimalExif) {
  TempDir dir;
  for (std::uint8_t quality : {50, 95}) {
    const auto path = dir / ("one" + std::to_string(quality) + ".jpg");
    ASSERT_TRUE(save_jpeg(rgb_of(1, 1), 1, 1, path, quality));
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes);
    auto file = parse_jpeg(*bytes);
    ASSERT_TRUE(file) << file.error();
    // An assertion rather than an expectation, because segments[3] is read below and a shorter
    // list would be indexed past its end.
    ASSERT_GE(file->segments.size(), 4u);
    EXPECT_EQ(file->segments[0].marker, 0xE0);
    EXPECT_EQ(file->segments[1].marker, 0xE2);
    // The length 12 is given because the text holds a NUL: built from the literal alone, the
    // string would stop after the 11 letters of ICC_PROFILE and never equal the 12-byte prefix.
    EXPECT_EQ(file->segments[1].payload.substr(0, 12), std::string("ICC_PROFILE\0", 12));
    EXPECT_EQ(file->segments[3].marker, 0xE1);  // EXIF after the first three segments
    EXPECT_EQ(*exif_block_of(*file), minimal_exif(1));
    // 26 bytes is a TIFF block with one tag: 8 of header, 2 for the entry count, 12 for the entry
    // and 4 for the next-directory offset.
    EXPECT_EQ(minimal_exif(1).size(), 26u);
    // Every component sampled 1x1 (4:4:4) whatever the quality.
    EXPECT_EQ(run("identify -format '%[jpeg:sampling-factor]' " + shell_quote(path.string())), "1x1,1x1,1x1");
    EXPECT_EQ(exiftool(path, "-Orientation -n"), "1\n");
    EXPECT_EQ(exiftool(path, "-ICC_Profile:ColorSpaceData"), "RGB\n");
  }
}

TEST(Jpeg, FullExifReadBackByExiftoolAndExiv2) {
  TempDir dir;
  ExportImageMetadata meta;
  meta.exif = ExifSummary{};
  // The summary mixes plain values with ones that must be altered on the way out: spaces around
  // the make are trimmed, an empty model writes no tag at all, and the ISO is too large for its
  // field.
  meta.exif->make = "  Canon  ";
  meta.exif->model = "";
  meta.exif->iso = 100000;
  meta.exif->exposure_time = 0.004;
  meta.exif->f_number = 2.8;
  meta.exif->focal_length = 105;
  meta.exif->lens_model = "EF100mm f/2.8L Macro IS USM";
  meta.exif->date_time_original = "2025-03-05T14:07:09";
  meta.copyright = "Cabinet Martin";
  const std::string block = build_full_exif(&meta);
  auto file = encode_jpeg_rgb(rgb_of(8, 8), 8, 8, 90);
  ASSERT_TRUE(file);
  inject_exif_block(*file, block);
  const auto path = dir / "full.jpg";
  ASSERT_TRUE(write_file_atomic(path, *write_jpeg(*file)));

  EXPECT_EQ(exiftool(path, "-Make"), "Canon\n");
  EXPECT_EQ(exiftool(path, "-Model"), "");
  // The ISO tag is a 16-bit number, so 100000 is capped at 65535; plain truncation would have
  // given 34464.
  EXPECT_EQ(exiftool(path, "-ISO"), "65535\n");
  EXPECT_EQ(exiftool(path, "-ExposureTime"), "1/250\n");
  EXPECT_EQ(exiftool(path, "-FNumber"), "2.8\n");
  EXPECT_EQ(exiftool(path, "-FocalLength -n"), "105\n");
  // The capture date is also expected in ModifyDate, with the ISO dashes and the T turned into
  // EXIF's colons and space.
  EXPECT_EQ(exiftool(path, "-ModifyDate"), "2025:03:05 14:07:09\n");
  EXPECT_EQ(exiftool(path, "-Copyright"), "Cabinet Martin\n");
  EXPECT_EQ(exiftool(path, "-LensModel"), "EF100mm f/2.8L Macro IS USM\n");
  EXPECT_EQ(exiftool(path, "-GPSLatitude"), "");
  const std::string exiv2 = exiv2_print(path);
  EXPECT_NE(exiv2.find("Exif.Image.Make"), std::string::npos) << exiv2;
  EXPECT_NE(exiv2.find("Exif.Photo.ISOSpeedRatings"), std::string::npos) << exiv2;
  EXPECT_EQ(run("exiv2 -q -g Exif.Image.Make -Pv " + shell_quote(path.string())), "Canon\n");

  // No metadata and a summary with nothing set both fall back to the block that carries just
  // orientation 1, so a caller gets a valid block in either case.
  EXPECT_EQ(build_full_exif(nullptr), minimal_exif(1));
  ExportImageMetadata empty;
  empty.exif = ExifSummary{};
  EXPECT_EQ(build_full_exif(&empty), minimal_exif(1));
}

TEST(Jpeg, RationalsAndAsciiPlacement) {
  struct Case {
    double v;
    std::uint32_t n, d;
  };
  // Values below one become 1 over a rounded denominator: 1 / 0.3 is 3.33, hence 1/3. 1.5 is held
  // in thousandths, as 1500/1000. 5000000 in thousandths would need a numerator of 5000000000,
  // beyond 32 bits, so it is written over 1. Zero and NaN both give 0/1, never a zero denominator.
  for (auto c : {Case{0.004, 1, 250}, Case{0.3, 1, 3}, Case{1.5, 1500, 1000}, Case{0, 0, 1},
                 Case{std::nan(""), 0, 1}, Case{5000000, 5000000, 1}, Case{1.0 / 125, 1, 125}}) {
    EXPECT_EQ(exif_rational(c.v), std::make_pair(c.n, c.d)) << c.v;
  }
  std::vector<ExifEntry> e;
  push_ascii(e, 0x010F, "abc");
  push_ascii(e, 0x0110, "abcd");
  // Text made of blanks adds no entry, which is why two entries are expected after three calls.
  push_ascii(e, 0x0131, " \t ");
  ASSERT_EQ(e.size(), 2u);
  // The 8 is where the directory will sit in the whole block, just after the TIFF header. Stored
  // offsets count from the start of the block, so 8 is subtracted before indexing into ifd.
  const std::string ifd = serialize_ifd(e, 8);
  // Entry 1 holds "abc\0" inline; entry 2 points into the data area.
  EXPECT_EQ(ifd.substr(2 + 8, 4), std::string("abc\0", 4));
  // Joins the two low bytes of the little-endian value field of entry 2; that is enough for an
  // offset this small.
  const std::uint32_t offset = static_cast<unsigned char>(ifd[2 + 12 + 8]) | (static_cast<unsigned char>(ifd[2 + 12 + 9]) << 8);
  // The data area follows the 8-byte header, the 2-byte count, two 12-byte entries and the 4-byte
  // next pointer: 8 + 24 + 6 = 38, or index 30 in ifd. "abcd" with its NUL takes 5 bytes, one more
  // than the inline field can hold.
  EXPECT_EQ(offset, 8u + 12 * 2 + 6);
  EXPECT_EQ(ifd.substr(offset - 8, 5), std::string("abcd\0", 5));
}

// Originals made by exiftool: GPS, a thumbnail and ColorSpace 0xFFFF, in
// little- and big-endian byte order.
class Sanitise : public ::testing::TestWithParam<const char*> {};

TEST_P(Sanitise, CopiedExifLosesGpsAndThumbnailAndTakesTheOutputSize) {
  TempDir dir;
  const auto original = dir / "orig.jpg";
  const auto thumb = dir / "thumb.jpg";
  render::testing::write_jpeg(render::testing::pattern(64, 48), original);
  render::testing::write_jpeg(render::testing::pattern(16, 12), thumb);
  // The # after a tag name makes exiftool take the raw number, so 6 and 65535 are stored as they
  // are instead of being looked up as names.
  run("exiftool -q -overwrite_original -ExifByteOrder=" + std::string(GetParam()) +
      " -Make=Nikon -Orientation#=6 -ColorSpace#=65535 -ExifImageWidth=64 -ExifImageHeight=48"
      " -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.35 -GPSLongitudeRef=E"
      " '-ThumbnailImage<=" + thumb.string() + "' " + shell_quote(original.string()));
  // Checks that the original really carries the position and the thumbnail; otherwise the empty
  // results expected at the end would prove nothing.
  ASSERT_NE(exiftool(original, "-GPSLatitude"), "");
  ASSERT_NE(exiftool(original, "-ThumbnailLength"), "");

  ExportImageMetadata meta;
  meta.original_path = original.string();
  const std::string before = *exif_block_of(*parse_jpeg(*read_file(original)));
  const std::string block = choose_export_exif(&meta, 320, 240);
  // The block keeps its length: tags are removed and values changed in place, so the offsets of
  // the remaining tags still hold. The byte order of the original is kept too.
  EXPECT_EQ(block.size(), before.size());
  EXPECT_EQ(block.substr(0, 2), std::string(GetParam()) == "MM" ? "MM" : "II");
  auto file = encode_jpeg_rgb(rgb_of(320, 240), 320, 240, 80);
  ASSERT_TRUE(file);
  inject_exif_block(*file, block);
  const auto out = dir / "out.jpg";
  ASSERT_TRUE(write_file_atomic(out, *write_jpeg(*file)));
  EXPECT_EQ(exiftool(out, "-Make"), "Nikon\n");
  // Orientation 6 tells a viewer to turn the picture, so the copied tag is reset to 1 for the new
  // pixels. ColorSpace goes from 65535, uncalibrated, to 1, sRGB, and the dimensions become those
  // given to choose_export_exif.
  EXPECT_EQ(exiftool(out, "-Orientation -n"), "1\n");
  EXPECT_EQ(exiftool(out, "-ColorSpace -n"), "1\n");
  EXPECT_EQ(exiftool(out, "-ExifImageWidth"), "320\n");
  EXPECT_EQ(exiftool(out, "-ExifImageHeight"), "240\n");
  EXPECT_EQ(exiftool(out, "-GPSLatitude"), "");
  EXPECT_EQ(exiftool(out, "-ThumbnailLength"), "");
  EXPECT_EQ(run("exiv2 -q -g Exif.GPSInfo -Pkv " + shell_quote(out.string()) + " 2>/dev/null || true"), "");
  // The GPS pointer is gone from its directory, not left pointing nowhere.
  EXPECT_EQ(exiftool(out, "-Warning"), "");
  EXPECT_EQ(exiftool(out, "-GPSInfo -n"), "");
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, Sanitise, ::testing::Values("II", "MM"));

TEST(CopyOriginal, JpegLosesGpsOthersAreCopiedOrEdited) {
  TempDir dir;
  const auto jpg = dir / "IMG_1.JPG";
  render::testing::write_jpeg(render::testing::pattern(32, 24), jpg);
  run("exiftool -q -overwrite_original -Make=Canon -GPSLatitude=48.85 -GPSLatitudeRef=N " + shell_quote(jpg.string()));
  // The folder "out" does not exist yet, so copy_original has to create it. The third argument
  // asks for masked eyes.
  auto copied = copy_original(jpg.string(), dir / "out" / "a.jpg", false);
  ASSERT_TRUE(copied) << copied.error();
  // A plain copy reports width 0 rather than the real 32, so callers cannot take the picture size
  // from this result.
  EXPECT_EQ(copied->width, 0u);
  EXPECT_EQ(exiftool(dir / "out" / "a.jpg", "-Make"), "Canon\n");
  EXPECT_EQ(exiftool(dir / "out" / "a.jpg", "-GPSLatitude"), "");
  // Equal sizes show that the position is erased inside the existing metadata instead of the file
  // being encoded again.
  EXPECT_EQ(std::filesystem::file_size(dir / "out" / "a.jpg"), std::filesystem::file_size(jpg));

  // With the first option false the metadata is dropped as a whole, so the make goes as well as
  // the position.
  auto bare = copy_original(jpg.string(), dir / "b.jpg", false, CopyOptions{false, false});
  ASSERT_TRUE(bare);
  EXPECT_EQ(exiftool(dir / "b.jpg", "-Make"), "");

  const auto png = dir / "scan.png";
  render::testing::write_png(render::testing::pattern(8, 8), png);
  ASSERT_TRUE(copy_original(png.string(), dir / "same.png", false));
  EXPECT_EQ(*read_file(dir / "same.png"), *read_file(png));  // no position: byte for byte

  // Masking has to change pixels, which a copy does not do, so the request is refused with a
  // message instead of being ignored.
  auto eyes = copy_original(jpg.string(), dir / "c.jpg", true);
  ASSERT_FALSE(eyes);
  EXPECT_EQ(eyes.error(),
            "Masquage des yeux impossible sur une copie de l'original : choisissez un préréglage JPEG.");
  auto none = copy_original(std::nullopt, dir / "d.jpg", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Fichier d'origine introuvable sur ce poste.");
}

// Every copy of an original leaves without its position, whatever the
// format, wherever the position is stored and whatever the recipe's GPS
// setting: the EXIF GPS pointer and its directory's data (a datum text long
// enough to live in the data area is looked for in the copy's bytes), the
// PNG eXIf chunk, XMP exif:GPS…; other tags stay.
TEST(CopyOriginal, NoCopyKeepsItsPosition) {
  struct Case {
    const char* name;
    bool png;
    const char* tags;
  };
  const Case cases[] = {
      {"exif.jpg", false, "-Make=Canon -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSMapDatum=DATUM-SECRET-4242"},
      {"xmp.jpg", false, "-Make=Canon -XMP:GPSLatitude=48.85 -XMP:GPSLongitude=2.35"},
      {"both.jpg", false, "-Make=Canon -GPSLatitude=48.85 -GPSLatitudeRef=N -XMP:GPSLongitude=2.35"},
      {"exif.png", true, "-Make=Canon -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSMapDatum=DATUM-SECRET-4242"},
      {"xmp.png", true, "-Make=Canon -XMP:GPSLatitude=48.85 -XMP:GPSLongitude=2.35"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto original = dir / c.name;
    if (c.png)
      render::testing::write_png(render::testing::pattern(16, 12), original);
    else
      render::testing::write_jpeg(render::testing::pattern(16, 12), original);
    run(std::string("exiftool -q -overwrite_original ") + c.tags + " " + shell_quote(original.string()));
    // Asks for both tags because some cases set just one of them; any output shows that exiftool
    // stored a position to be removed.
    ASSERT_NE(exiftool(original, "-GPSLatitude -GPSLongitude"), "") << c.name;
    for (bool strip : {false, true}) {
      SCOPED_TRACE(fmt::format("{} strip_gps={}", c.name, strip));
      // Each setting writes to its own folder, so the second pass cannot succeed by reading the
      // file left by the first.
      const auto copy = dir / (strip ? "stripped" : "kept") / c.name;
      auto done = copy_original(original.string(), copy, false, CopyOptions{true, strip});
      ASSERT_TRUE(done) << done.error();
      // -a also lists duplicate tags, so a position held in both EXIF and XMP cannot hide behind
      // one of them. The whole XMP exif group must be empty, not just its latitude and longitude.
      EXPECT_EQ(run("exiftool -s -s -s -a -gps:all -xmp-exif:all " + shell_quote(copy.string())), "");
      EXPECT_EQ(read_file(copy)->find("DATUM-SECRET"), std::string::npos);
      EXPECT_EQ(exiftool(copy, "-Make"), "Canon\n");
    }
  }
}

TEST(Names, TemplatesAndUnsafeNames) {
  const std::string name = generate_output_filename("IMG_1", "{{date}}_{{original_name}}_{{counter}}", "Web", 7);
  // The date is that of the day the test runs, so the literal serves for its length alone and the
  // text is compared from position 10, after the date.
  EXPECT_EQ(name.size(), std::string("2025-03-05_IMG_1_007").size());
  EXPECT_EQ(name.substr(10), "_IMG_1_007");
  // The counter is padded to three digits but not cut: 7 gives 007 and 1234 stays whole.
  EXPECT_EQ(generate_output_filename("x", "{{counter}}", "", 1234), "1234");
  // Slashes become underscores while the dots stay, so the result is one file name and no longer a
  // path that climbs. The recipe name is treated the same way.
  EXPECT_EQ(generate_output_filename("../../etc/passwd", "{{original_name}}", "", 1), ".._.._etc_passwd");
  EXPECT_EQ(generate_output_filename("a", "{{recipe}}-{{original_name}}", "Web/HQ", 1), "Web_HQ-a");
}

}  // namespace
}  // namespace ostrel::exporting
