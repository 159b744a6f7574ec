// `dimensions`, `exif` and `decode` on DNG files made by the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "raw-decoder/develop.h"
#include "raw-decoder/metadata.h"
#include "raw_decoder/test_support.h"

namespace raw_decoder_test {
namespace {

using dng_fixture::Layout;
using dng_fixture::Rational;
using dng_fixture::DngFile;
using nlohmann::json;

// Runs the decoder with `args`, checks the form of its answer and returns the parsed JSON. The
// dimensions and exif tests go through here, so each of them also checks exit code 0 and an empty
// standard error. Tests that care about key order or number spelling compare the raw output
// themselves, because parsing loses both.
json run_json(const std::vector<std::string>& args) {
  const auto r = run_decoder(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline has to be the last character, which rules out a second line as well as a
  // missing line end.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  return json::parse(r.out);
}

// Writes `dng` to a fresh directory and returns what `exif` prints for it. The result is built
// from the captured output and does not refer to the file.
json exif_of(const DngFile& dng) {
  TempDir dir;
  dng_fixture::write(dir / "in.dng", dng);
  return run_json({"exif", "--input", (dir / "in.dng").string()});
}

// Writes `dng`, decodes it and reads the result back. Callers check the optional with ASSERT_TRUE
// before they dereference it. The checks in here are EXPECTs because gtest's ASSERT macros need a
// function that returns void.
std::optional<Blob> decode(const DngFile& dng) {
  TempDir dir;
  dng_fixture::write(dir / "in.dng", dng);
  const auto r = run_decoder({"decode", "--input", (dir / "in.dng").string(), "--output", (dir / "out.bin").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  return read_blob(dir / "out.bin");
}

// A DNG with masked borders (active area) and a default crop inside it.
DngFile cropped_dng() {
  // The active area is 56 x 44 (60 - 4 by 46 - 2) and the crop origin counts from its corner, so
  // the crop starts at raw (6, 4). It fits: 2 + 50 <= 56 and 2 + 38 <= 44. Output pixel (x, y) is
  // therefore raw pixel (x + 6, y + 4), which the patch tests below rely on.
  DngFile dng = colour_dng();
  dng.active_area = std::array<std::uint32_t, 4>{2, 4, 46, 60};  // top, left, bottom, right
  dng.default_crop_origin = std::array<std::uint32_t, 2>{2, 2};
  dng.default_crop_size = std::array<std::uint32_t, 2>{50, 38};
  return dng;
}

// Compares the three channels of one output pixel, each allowed to differ by `tolerance`
// inclusive. The coordinates are those of the cropped output, not of the raw frame, and must lie
// inside the blob.
void expect_pixel_near(const Blob& blob, std::uint32_t x, std::uint32_t y, std::array<int, 3> rgb, int tolerance,
                       const std::string& what = "") {
  const std::uint8_t* p = blob.pixel(x, y);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(p[c], rgb[static_cast<std::size_t>(c)], tolerance)
        << what << " pixel (" << x << "," << y << ") channel " << c;
}

// ---------------------------------------------------------------- dimensions

TEST(Dimensions, FullRawSizeBeforeAnyCrop) {
  // The same file is given to both commands: `dimensions` reports the full 64 x 48 frame, while
  // `decode` writes the 50 x 38 default crop.
  TempDir dir;
  dng_fixture::write(dir / "in.dng", cropped_dng());
  EXPECT_EQ(run_json({"dimensions", "--input", (dir / "in.dng").string()}), json::parse(R"({"width":64,"height":48})"));

  const auto r = run_decoder({"decode", "--input", (dir / "in.dng").string(), "--output", (dir / "out.bin").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto blob = read_blob(dir / "out.bin");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->width, 50u);
  EXPECT_EQ(blob->height, 38u);
}

// ---------------------------------------------------------------- exif

TEST(Exif, PrintsEveryKeyInOrder) {
  // Compares the whole line as text, since a parsed object would hide a change in key order or in
  // the spelling of numbers such as 50.0. Both ISO tags are set to different values, so 400 shows
  // which one was taken. The fourth white balance coefficient is null because the neutral has
  // three entries.
  DngFile dng = colour_dng();
  dng.make = "NIKON CORPORATION";
  dng.model = "NIKON D850";
  dng.orientation = 6;
  dng.iso_speed = 400;
  dng.photographic_sensitivity = 200;
  dng.exposure_time = Rational{1, 250};
  dng.f_number = Rational{28, 10};
  dng.focal_length = Rational{50, 1};
  dng.date_time_original = "2024:03:05 10:11:12";
  TempDir dir;
  dng_fixture::write(dir / "in.dng", dng);
  const auto r = run_decoder({"exif", "--input", (dir / "in.dng").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Camera names as LibRaw's camera table has them; white balance 1/AsShotNeutral.
  EXPECT_EQ(r.out,
            "{\"width\":64,\"height\":48,\"make\":\"Nikon\",\"model\":\"D850\",\"orientation\":6,"
            "\"wb_coeffs\":[2.0,1.0,1.4285715,null],\"iso\":400,\"exposure_time\":0.004,\"f_number\":2.8,"
            "\"focal_length\":50.0,\"date_time_original\":\"2024:03:05 10:11:12\"}\n");
}

// One row of the EXIF table. `setup` is a plain function pointer, so its lambdas cannot capture
// anything. `expected` lists just the keys that the row is about.
struct ExifCase {
  const char* name;
  void (*setup)(DngFile&);
  json expected;  // the EXIF-derived keys
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the bytes of
// the struct.
void PrintTo(const ExifCase& c, std::ostream* os) { *os << c.name; }

class ExifValues : public ::testing::TestWithParam<ExifCase> {};

// Applies the row's changes to the standard image and compares the listed keys. `at` throws on an
// absent key, so a key that was dropped fails the test instead of passing as null. Width and
// height are checked in each row to show that unusual EXIF values do not disturb the rest of the
// record.
TEST_P(ExifValues, AreReadFromTheTags) {
  DngFile dng = colour_dng();
  GetParam().setup(dng);
  const json out = exif_of(dng);
  for (const auto& [key, value] : GetParam().expected.items()) EXPECT_EQ(out.at(key), value) << key;
  EXPECT_EQ(out.at("width"), 64);
  EXPECT_EQ(out.at("height"), 48);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores. In iso_above_31_bits, 4000000000 would turn into -294967296 if it passed through a
// signed 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Tags, ExifValues,
    ::testing::Values(
        ExifCase{"no_exif_block", [](DngFile&) {},
                 json::parse(R"({"iso":null,"exposure_time":null,"f_number":null,"focal_length":null,
                                 "date_time_original":null})")},
        ExifCase{"iso_speed_first",
                 [](DngFile& s) {
                   // Three different values, so the result tells which tag won: 400 comes from
                   // 0x8833, ahead of 0x8827 and 0x8832.
                   s.iso_speed = 400;
                   s.photographic_sensitivity = 200;
                   s.recommended_exposure_index = 800;
                 },
                 json::parse(R"({"iso":400})")},
        ExifCase{"photographic_sensitivity_before_rei",
                 [](DngFile& s) {
                   // Without 0x8833 the next choice is 0x8827, giving 200 and not 800.
                   s.photographic_sensitivity = 200;
                   s.recommended_exposure_index = 800;
                 },
                 json::parse(R"({"iso":200})")},
        ExifCase{"only_recommended_exposure_index", [](DngFile& s) { s.recommended_exposure_index = 800; },
                 json::parse(R"({"iso":800})")},
        ExifCase{"iso_above_31_bits", [](DngFile& s) { s.iso_speed = 4000000000u; }, json::parse(R"({"iso":4000000000})")},
        ExifCase{"exposure_1_250", [](DngFile& s) { s.exposure_time = Rational{1, 250}; },
                 json::parse(R"({"exposure_time":0.004})")},
        ExifCase{"zero_denominator_is_null",
                 [](DngFile& s) {
                   // A zero denominator counts as no value, whether the numerator is zero or not,
                   // so neither an infinity nor a NaN has to be printed.
                   s.f_number = Rational{28, 0};
                   s.exposure_time = Rational{1, 0};
                   s.focal_length = Rational{0, 0};
                 },
                 json::parse(R"({"f_number":null,"exposure_time":null,"focal_length":null})")},
        ExifCase{"unsigned_rationals",
                 [](DngFile& s) {
                   // 3000000000 is above 2147483647, so a signed read would give a negative
                   // length. Unsigned it is 3000000000 / 1000 = 3000000.0. The 0/10 beside it is a
                   // real zero and must stay 0.0, unlike the null of a zero denominator.
                   s.focal_length = Rational{3000000000u, 1000};
                   s.f_number = Rational{0, 10};
                 },
                 json::parse(R"({"focal_length":3000000.0,"f_number":0.0})")},
        ExifCase{"date_as_written", [](DngFile& s) { s.date_time_original = "2023:12:31 23:59:58"; },
                 json::parse(R"({"date_time_original":"2023:12:31 23:59:58"})")}),
    [](const ::testing::TestParamInfo<ExifCase>& p) { return std::string(p.param.name); });

TEST(Exif, OrientationAsExifCodeUnknownIsOne) {
  // Codes 1 to 8 must come back unchanged. 0 makes the fixture leave the tag out, and the answer
  // is then 1.
  for (std::uint16_t o = 0; o <= 8; ++o) {
    DngFile dng = colour_dng();
    dng.orientation = o;  // 0: no Orientation tag
    EXPECT_EQ(exif_of(dng).at("orientation"), o == 0 ? 1 : o) << o;
  }
}

TEST(Exif, WhiteBalanceOfTheCamera) {
  DngFile dng = colour_dng();
  // The coefficients are the reciprocals: 1/0.25 = 4, 1/1 = 1, 1/0.5 = 2. Powers of two are exact
  // in binary, so equality is fair here.
  dng.as_shot_neutral = std::array<double, 3>{0.25, 1.0, 0.5};
  EXPECT_EQ(exif_of(dng).at("wb_coeffs"), json::parse("[4.0,1.0,2.0,null]"));
}

// ISO and exposure time are written first and then cut off by emptying the EXIF IFD, so their
// nulls show that nothing stale is picked up. Orientation 8 survives because that tag lives in
// IFD0, outside the EXIF block.
TEST(Exif, MetadataWithoutItsValuesLeavesTheFirstSixKeys) {
  DngFile dng = colour_dng();
  dng.orientation = 8;
  dng.iso_speed = 400;
  dng.exposure_time = Rational{1, 250};
  TempDir dir;
  dng_fixture::write(dir / "in.dng", dng);
  dng_fixture::empty_exif_ifd(dir / "in.dng");
  const json out = run_json({"exif", "--input", (dir / "in.dng").string()});
  EXPECT_EQ(out.at("width"), 64);
  EXPECT_EQ(out.at("height"), 48);
  EXPECT_EQ(out.at("make"), "Ostrel");
  EXPECT_EQ(out.at("model"), "Fixture One");
  EXPECT_EQ(out.at("orientation"), 8);
  EXPECT_EQ(out.at("wb_coeffs"), json::parse("[2.0,1.0,1.4285715,null]"));
  for (const char* key : {"iso", "exposure_time", "f_number", "focal_length", "date_time_original"})
    EXPECT_TRUE(out.at(key).is_null()) << key;
}

// Separates two outcomes: an empty optional when the file is absent or is not an image, and a
// present result with empty fields when the file is readable but carries no EXIF values.
TEST(Exif, MetadataPassFailureGivesNoValues) {
  TempDir dir;
  EXPECT_FALSE(raw_decoder::read_exif_values((dir / "missing.dng").string()));
  write_file(dir / "text.dng", std::string("no metadata here"));
  EXPECT_FALSE(raw_decoder::read_exif_values((dir / "text.dng").string()));
  dng_fixture::write(dir / "ok.dng", colour_dng());
  const auto values = raw_decoder::read_exif_values((dir / "ok.dng").string());
  ASSERT_TRUE(values);
  EXPECT_FALSE(values->iso);
}

TEST(Exif, CameraNamesThatAreNotUtf8StayValidJson) {
  DngFile dng = colour_dng();
  // 0xE8 opens a three-byte UTF-8 sequence, but an `l` follows, so the byte is invalid and becomes
  // U+FFFD (EF BF BD). The quotes check escaping at the same time. The hex escape ends at `l`
  // because that is no hex digit; a following letter from a to f would be absorbed into it.
  dng.model = "Mod\xE8le \"1\"";
  const json out = exif_of(dng);
  EXPECT_EQ(out.at("model"), "Mod\xEF\xBF\xBDle \"1\"");
}

// ---------------------------------------------------------------- decode

TEST(Decode, FlatGreyGivesFlatGrey) {
  const auto blob = decode(cropped_dng());
  ASSERT_TRUE(blob);
  const int grey = raw_decoder::encode_srgb(0.18f);
  // Pins the curve itself, so that a changed `encode_srgb` cannot move the expected value and the
  // image together unnoticed.
  ASSERT_EQ(grey, 117);
  for (std::uint32_t y = 0; y < blob->height; ++y) {
    for (std::uint32_t x = 0; x < blob->width; ++x) {
      const std::uint8_t* p = blob->pixel(x, y);
      // The channels must be exactly equal, while the level may be off by one. ASSERT stops at the
      // first bad pixel instead of reporting up to 1900 of them.
      ASSERT_EQ(p[0], p[1]) << x << "," << y;
      ASSERT_EQ(p[1], p[2]) << x << "," << y;
      ASSERT_NEAR(p[0], grey, 1) << x << "," << y;
    }
  }
}

TEST(Decode, LevelsDefaultWithoutBlackAndWhiteTags) {
  DngFile dng = colour_dng();
  // The levels go before `fill_uniform`, which scales the samples by them. With black at 0 and
  // white at 65535, green at 0.5 is stored as about 32768.
  dng.black.reset();
  dng.white.reset();  // 65535
  dng_fixture::fill_uniform(dng, 0.5, 0.5, 0.5);
  const auto blob = decode(dng);
  ASSERT_TRUE(blob);
  expect_pixel_near(*blob, 32, 24, {187, 187, 187}, 1);
}

TEST(Decode, ColourPatchKeepsItsHueAndPlace) {
  // A red patch at raw columns 20..39, rows 10..29; the active area starts at
  // (4, 2) and the default crop 2 pixels further in, so the patch lands at
  // columns 14..33, rows 6..25 of the output.
  DngFile dng = cropped_dng();
  // Refills the whole frame, with the patch's end coordinates exclusive. The points checked below
  // keep two pixels inside or three pixels outside the patch edge, because demosaicing mixes
  // neighbours there. For example, (16, 8) is two in from the corner (14, 6), and (11, 16) is
  // three left of column 14.
  dng_fixture::fill_patch(dng, 0.18, 0.18, 0.18, 20, 10, 40, 30, 0.5, 0.1, 0.1);
  const auto blob = decode(dng);
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->width, 50u);
  const std::array<int, 3> red = {187, 89, 89};  // sRGB of 0.5, 0.1, 0.1
  const std::array<int, 3> grey = {117, 117, 117};
  expect_pixel_near(*blob, 24, 16, red, 2, "centre");
  expect_pixel_near(*blob, 16, 8, red, 2, "inside top-left");
  expect_pixel_near(*blob, 31, 23, red, 2, "inside bottom-right");
  expect_pixel_near(*blob, 11, 16, grey, 2, "left of it");
  expect_pixel_near(*blob, 36, 16, grey, 2, "right of it");
  expect_pixel_near(*blob, 24, 3, grey, 2, "above it");
  expect_pixel_near(*blob, 24, 28, grey, 2, "below it");
}

// `cfa` is read from the top-left corner of `active_area`, not from raw (0, 0), so the two fields
// have to be read together.
struct PatternCase {
  const char* name;
  std::array<std::uint8_t, 4> cfa;
  std::array<std::uint32_t, 4> active_area;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class CfaPatterns : public ::testing::TestWithParam<PatternCase> {};

// Paints a patch of each primary over raw columns 16..47 and rows 12..35, and checks its centre
// and a grey pixel near the corner. All three are needed: swapping red and blue would leave the
// green patch correct.
TEST_P(CfaPatterns, PrimaryPatchesKeepTheirColour) {
  const auto& c = GetParam();
  struct Patch {
    double r, g, b;
    std::array<int, 3> bytes;
  };
  for (const Patch& patch : {Patch{0.5, 0.1, 0.1, {187, 89, 89}}, Patch{0.1, 0.5, 0.1, {89, 187, 89}},
                             Patch{0.1, 0.1, 0.5, {89, 89, 187}}}) {
    DngFile dng = colour_dng();
    // The pattern and active area have to be set before `fill_patch`, because they decide which
    // colour each raw pixel samples.
    dng.cfa = c.cfa;
    dng.active_area = c.active_area;
    dng_fixture::fill_patch(dng, 0.18, 0.18, 0.18, 16, 12, 48, 36, patch.r, patch.g, patch.b);
    const auto blob = decode(dng);
    ASSERT_TRUE(blob);
    // Moves the patch centre, raw (32, 24), into output coordinates. For gbrg_odd_active_area,
    // with top 1 and left 3, it is (29, 23).
    const std::uint32_t cx = 32 - c.active_area[1], cy = 24 - c.active_area[0];
    expect_pixel_near(*blob, cx, cy, patch.bytes, 2, c.name);
    expect_pixel_near(*blob, 4, 4, {117, 117, 117}, 2, c.name);
  }
}

// The first four rows cover the four positions of the pattern on the full frame. The last two
// start the active area at an odd row and an odd column, where counting the pattern from raw (0,
// 0) instead would swap red and blue.
INSTANTIATE_TEST_SUITE_P(Layouts, CfaPatterns,
                         ::testing::Values(PatternCase{"rggb", {0, 1, 1, 2}, {0, 0, 48, 64}},
                                           PatternCase{"bggr", {2, 1, 1, 0}, {0, 0, 48, 64}},
                                           PatternCase{"grbg", {1, 0, 2, 1}, {0, 0, 48, 64}},
                                           PatternCase{"gbrg", {1, 2, 0, 1}, {0, 0, 48, 64}},
                                           PatternCase{"rggb_odd_active_area", {0, 1, 1, 2}, {1, 1, 47, 63}},
                                           PatternCase{"gbrg_odd_active_area", {1, 2, 0, 1}, {1, 3, 48, 63}}),
                         [](const ::testing::TestParamInfo<PatternCase>& p) { return std::string(p.param.name); });

TEST(Decode, HighlightsPastWhiteRollOffInsteadOfClipping) {
  // Red at the sensor's white level becomes 2.0 after the white balance
  // (AsShotNeutral 0.5): the pixel (2.0, 0.3, 0.1) is softened to
  // (2.0, 0.3415, 0.1463). Clipped at 1.0 it would give (254, 149, 89).
  const auto blob = decode(colour_dng(2.0, 0.3, 0.1));
  ASSERT_TRUE(blob);
  // Red is 254 with or without the roll-off, so green and blue carry the test: 157 and 106 against
  // 149 and 89, well apart at a tolerance of 1.
  expect_pixel_near(*blob, 32, 24, {254, 157, 106}, 1);
}

TEST(Decode, FourTimesWhiteIsNeutralWhite) {
  DngFile dng = colour_dng();
  dng.white = 4000;
  // Red and blue are stored at 5.0 * 0.2 = 1.0, exactly the white level, and return to 5.0 after
  // white balance. Green stays at 0.2, so plain clipping would give magenta. The expected white
  // shows that the weak channel is lifted as well.
  dng.as_shot_neutral = std::array<double, 3>{0.2, 1.0, 0.2};  // red and blue multiplied by 5
  dng_fixture::fill_uniform(dng, 5.0, 0.2, 5.0);
  const auto blob = decode(dng);
  ASSERT_TRUE(blob);
  expect_pixel_near(*blob, 32, 24, {254, 254, 254}, 0);
}

TEST(Decode, CameraWithoutAsShotNeutralUsesUnitMultipliers) {
  // Equal raw values in every channel and no white balance from the camera:
  // the colour matrix maps the camera's (1, 1, 1) to white, so the image is
  // grey whatever the matrix.
  DngFile dng = colour_dng();
  // Has to come before `fill_uniform`, which would otherwise multiply each channel by its neutral
  // and make the raw values unequal.
  dng.as_shot_neutral.reset();
  dng.color_matrix1 = std::array<double, 9>{0.6446, -0.0366, -0.0864, -0.4436, 1.2204, 0.2513, -0.0952, 0.2496, 0.6348};
  dng_fixture::fill_uniform(dng, 0.18, 0.18, 0.18);
  const auto blob = decode(dng);
  ASSERT_TRUE(blob);
  const std::uint8_t* p = blob->pixel(32, 24);
  EXPECT_NEAR(p[0], 117, 1);
  EXPECT_NEAR(p[1], 117, 1);
  EXPECT_NEAR(p[2], 117, 1);
}

TEST(Decode, MonochromeCameraGivesGrey) {
  DngFile dng;
  dng.layout = Layout::Mono;
  dng.black = 256;
  dng.white = 4095;
  // The expected levels follow the first component of each colour; the zeros given for the other
  // two have no effect on one-sample pixels. The patch covers the left half, columns 0..31, so x =
  // 16 and x = 48 are the middles of the two halves.
  dng_fixture::fill_patch(dng, 0.18, 0, 0, 0, 0, 32, 48, 0.5, 0, 0);
  const auto blob = decode(dng);
  ASSERT_TRUE(blob);
  expect_pixel_near(*blob, 48, 24, {117, 117, 117}, 1);
  expect_pixel_near(*blob, 16, 24, {187, 187, 187}, 1);
}

TEST(Decode, LinearRawColours) {
  DngFile dng = colour_dng();
  // The layout is set before filling because it decides the number of samples: 64 * 48 * 3 = 9216
  // here instead of 3072.
  dng.layout = Layout::LinearRaw;
  dng_fixture::fill_uniform(dng, 0.5, 0.25, 0.1);
  const auto blob = decode(dng);
  ASSERT_TRUE(blob);
  expect_pixel_near(*blob, 32, 24, {187, 137, 89}, 1);
}

TEST(Decode, OrientationIsNotApplied) {
  DngFile dng = cropped_dng();
  dng.orientation = 6;
  // Raw columns 6..15 and rows 4..13 are output 0..9 both ways. Orientation 6 asks viewers for a
  // quarter turn, which would make the image 38 x 50 and move the patch to the top-right corner.
  dng_fixture::fill_patch(dng, 0.18, 0.18, 0.18, 6, 4, 16, 14, 0.1, 0.1, 0.5);  // blue, top-left
  const auto blob = decode(dng);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->width, 50u);
  EXPECT_EQ(blob->height, 38u);
  expect_pixel_near(*blob, 5, 5, {89, 89, 187}, 2, "top-left stays top-left");
  expect_pixel_near(*blob, 44, 32, {117, 117, 117}, 2);
}

TEST(Decode, ReplacesAnExistingFileWhole) {
  TempDir dir;
  dng_fixture::write(dir / "in.dng", colour_dng());
  // Much longer than the new result, whose pixels take 64 * 48 * 3 = 9216 bytes, so an overwrite
  // that did not shorten the file would leave old bytes behind. Mode 0604 is set next because
  // common umasks do not produce it.
  write_file(dir / "out.bin", std::vector<std::uint8_t>(100000, 0xAB));
  ::chmod((dir / "out.bin").c_str(), 0604);
  const auto r = run_decoder({"decode", "--input", (dir / "in.dng").string(), "--output", (dir / "out.bin").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto blob = read_blob(dir / "out.bin");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->width, 64u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u) << "the replaced file keeps its permissions";
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dng", "out.bin"})) << "no temporary file is left";
}

TEST(Decode, NewFileGetsTheDefaultPermissions) {
  TempDir dir;
  dng_fixture::write(dir / "in.dng", colour_dng());
  // The last argument is the umask for the run: 0666 with the bits of 0027 removed is 0640.
  const auto r = run_decoder({"decode", "--input", (dir / "in.dng").string(), "--output", (dir / "out.bin").string()},
                             0027);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Decode, RelativeOutputPath) {
  TempDir dir;
  dng_fixture::write(dir / "in.dng", colour_dng());
  // The working directory belongs to the whole process, so it is restored right after the run and
  // before the first ASSERT. A failed ASSERT returns at once and would leave later tests in the
  // temporary directory. A bare file name also has an empty parent path, which the output code
  // must cope with.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto r = run_decoder({"decode", "--input", "in.dng", "--output", "out.bin"});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_blob(dir / "out.bin"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dng", "out.bin"}));
}

}  // namespace
}  // namespace raw_decoder_test
