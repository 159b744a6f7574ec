// Colour profiles: ICC chunks assembled in sequence order, Adobe RGB declared
// in EXIF (both byte orders), the sRGB-likeness of profiles made here with
// Little CMS, and converted pixels compared with Little CMS's own transform.
#include <lcms2.h>

#include <cmath>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging_test_support.h"

namespace ostrel::imaging::color_profile {
namespace {

using test::quote;
using test::sh;
using test::TempDir;

// The length is big-endian and counts its own two bytes but not the marker: the payload "xx" is
// written with length 4. The field has 16 bits, so a payload can hold at most 65533 bytes.
std::string segment(std::uint8_t marker, std::string_view payload) {
  std::string s{'\xFF', char(marker)};
  const std::size_t len = payload.size() + 2;
  s += char(len >> 8);
  s += char(len & 0xFF);
  s += payload;
  return s;
}

std::string icc_chunk(std::uint8_t seq, std::string_view data) {
  // The explicit length of 12 keeps the terminating zero of the signature, which a plain literal
  // would lose. The chunk count is written as 3 whatever a test really adds, so rows with one or
  // two chunks also show that the reader accepts a count that does not match.
  return segment(0xE2, std::string("ICC_PROFILE\0", 12) + char(seq) + char(3) + std::string(data));
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ColourProfiles, IccChunksAreJoinedInSequenceOrder) {
  const std::string sos = segment(0xDA, "xx");
  struct Row {
    std::string body;
    std::optional<std::string> icc;
  };
  // Chunks are sorted by sequence number, and equal numbers keep their order in the file, hence
  // firstsecond. Reading stops at the start of scan, so the chunk placed behind it is ignored. A
  // chunk with no data yields no profile at all, not an empty one.
  const Row rows[] = {
      {icc_chunk(2, "BB") + icc_chunk(3, "CC") + icc_chunk(1, "AA"), "AABBCC"},
      {icc_chunk(1, "first") + icc_chunk(1, "second"), "firstsecond"},
      {segment(0xE2, std::string("ICC_PROFILE\0", 12) + "\x01\x01"), std::nullopt},  // length 16: no data
      {segment(0xE0, "JFIF") + icc_chunk(1, "X") + sos + icc_chunk(2, "after scan"), "X"},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    auto h = read_jpeg_header(bytes("\xFF\xD8" + row.body + sos));
    ASSERT_EQ(h.icc.has_value(), row.icc.has_value());
    if (row.icc) {
      EXPECT_EQ(std::string(h.icc->begin(), h.icc->end()), *row.icc);
    }
  }
  // Only the first EXIF segment counts; a missing start of image gives nothing.
  auto two = read_jpeg_header(bytes("\xFF\xD8" + segment(0xE1, std::string("Exif\0\0", 6) + "one") +
                                    segment(0xE1, std::string("Exif\0\0", 6) + "two") + sos));
  ASSERT_TRUE(two.exif);
  EXPECT_EQ(std::string(two.exif->begin(), two.exif->end()), "one");
  EXPECT_FALSE(read_jpeg_header(bytes(icc_chunk(1, "A"))).icc);
  // Segments past the 4 MiB header budget are not read.
  std::string big;
  // Seventy segments of 65000 bytes make about 4.55 million bytes, beyond the 4194304 of the
  // budget, so the profile behind them is out of reach.
  for (int i = 0; i < 70; ++i) big += segment(0xE3, std::string(65000, 'x'));
  EXPECT_FALSE(read_jpeg_header(bytes("\xFF\xD8" + big + icc_chunk(1, "late") + sos)).icc);
}

TEST(ColourProfiles, AdobeRgbIsReadFromExifInBothByteOrders) {
  TempDir dir;
  for (const char* order : {"Little-endian", "Big-endian"}) {
    // Both files carry the same interoperability index and differ only in the colour space, so the
    // value 1 shows that R03 alone does not make a file Adobe RGB.
    for (int colour_space : {65535, 1}) {
      const auto jpg = dir / (std::string(order) + std::to_string(colour_space) + ".jpg");
      sh("convert -size 8x8 xc:'rgb(200,40,40)' " + quote(jpg));
      // The # makes exiftool write the number as given, without looking for a matching name.
      sh("exiftool -q -overwrite_original -ExifByteOrder=" + std::string(order) + " -ColorSpace#=" +
         std::to_string(colour_space) + " -InteropIndex=R03 " + quote(jpg));
      auto detected = detect(jpg);
      EXPECT_EQ(detected.kind, colour_space == 65535 ? DetectedProfile::Kind::AdobeRgbExif
                                                     : DetectedProfile::Kind::NoProfile)
          << order << " " << colour_space;
      auto header = read_jpeg_header_file(jpg);
      ASSERT_TRUE(header.exif);
      EXPECT_EQ(exif_says_adobe_rgb(*header.exif), colour_space == 65535);
    }
  }
  EXPECT_FALSE(exif_says_adobe_rgb(bytes("II")));
  EXPECT_FALSE(exif_says_adobe_rgb(bytes("XX*\0\0\0\0\0")));
}

// An RGB profile with the given primaries and one tone curve for all three.
std::vector<std::uint8_t> make_profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  // The function takes over the curve, so callers can pass a newly built one directly and must not
  // use it again. Freeing it here is possible because the profile keeps its own copy.
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  // The first call has no buffer and only reports the size; the second fills a buffer of exactly
  // that size.
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<std::uint8_t> out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

const cmsCIExyYTRIPLE kSrgbPrimaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
const cmsCIExyYTRIPLE kP3Primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};

cmsToneCurve* srgb_curve() {
  // Little CMS takes these as exponent, scale, offset, linear slope and threshold: (a x + b) ^ 2.4
  // from 0.04045 upwards and x / 12.92 below. At x = 1 the scale and offset add up to 1, so white
  // stays white.
  const double params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

cmsToneCurve* srgb_table(int entries) {
  std::vector<cmsUInt16Number> t(static_cast<std::size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    // Dividing by entries - 1 puts the last sample at exactly 1: with 1024 entries, index 1023
    // gives 65535. At least two entries are needed, or the divisor is 0.
    const double x = double(i) / (entries - 1);
    const double y = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    t[static_cast<std::size_t>(i)] = static_cast<cmsUInt16Number>(std::lround(y * 65535));
  }
  return cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(entries), t.data());
}

// Little CMS's own perceptual transform of RGB pixels to its sRGB profile.
std::vector<std::uint8_t> reference_transform(const std::vector<std::uint8_t>& icc, std::vector<std::uint8_t> px) {
  cmsHPROFILE src = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE dst = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_RGB_8, dst, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  // The pixels are transformed in place, in the copy that the by-value parameter holds, so the
  // caller keeps its own. The count is in pixels, hence the division by 3.
  cmsDoTransform(t, px.data(), px.data(), static_cast<cmsUInt32Number>(px.size() / 3));
  cmsDeleteTransform(t);
  cmsCloseProfile(src);
  cmsCloseProfile(dst);
  return px;
}

TEST(ColourProfiles, SrgbLikenessAndConversionMatchLittleCms) {
  TempDir dir;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> icc;
    bool converts;
  };
  // The same primaries with gamma 2.2 pass as sRGB-like, while 1.8 and 2.4 do not, so the rows
  // enclose the tolerance from both sides. The parametric and the tabulated curve describe the
  // same function and must be judged alike.
  const Row rows[] = {
      {"srgb-param", make_profile(kSrgbPrimaries, srgb_curve()), false},
      {"srgb-table", make_profile(kSrgbPrimaries, srgb_table(1024)), false},
      {"gamma22", make_profile(kSrgbPrimaries, cmsBuildGamma(nullptr, 2.2)), false},
      {"gamma18", make_profile(kSrgbPrimaries, cmsBuildGamma(nullptr, 1.8)), true},
      {"gamma24", make_profile(kSrgbPrimaries, cmsBuildGamma(nullptr, 2.4)), true},
      {"p3", make_profile(kP3Primaries, srgb_curve()), true},
  };
  // A gradient between four corners gives many mixed colours, so the comparison covers more than a
  // few pure values.
  sh("convert -size 64x32 xc: -sparse-color bilinear '0,0 red 63,0 lime 0,31 blue 63,31 rgb(240,200,180)' -quality "
     "100 " + quote(dir / "plain.jpg"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_srgb_like_icc(row.icc), !row.converts);
    const auto icc_file = dir / (std::string(row.name) + ".icc");
    test::write_bytes(icc_file, std::string(row.icc.begin(), row.icc.end()));
    for (const char* ext : {"jpg", "png", "tif", "webp"}) {
      const auto file = dir / (std::string(row.name) + "." + ext);
      sh("convert " + quote(dir / "plain.jpg") + (std::string(ext) == "webp" ? " -define webp:lossless=true " : " ") +
         quote(file));
      // Only the profile is attached and the pixels are not converted, so the same numbers get
      // another meaning with each profile.
      sh("exiftool -q -overwrite_original '-ICC_Profile<=" + icc_file.string() + "' " + quote(file));
      auto detected = detect(file);
      ASSERT_EQ(detected.kind, DetectedProfile::Kind::EmbeddedIcc) << ext;
      EXPECT_EQ(source_profile(detected).has_value(), row.converts) << ext;
      if (std::string(ext) != "jpg" && std::string(ext) != "png") continue;
      // Both calls use the same decoder and differ only in the last argument, so JPEG losses are
      // equal on both sides. The reference is built from the raw pixels, which allows an exact
      // comparison without a tolerance.
      auto raw = decode_source_rgb(file, nullptr, false);
      auto converted = decode_source_rgb(file, nullptr, true);
      ASSERT_TRUE(raw && converted);
      if (row.converts) {
        EXPECT_EQ(converted->pixels, reference_transform(row.icc, raw->pixels)) << ext;
        EXPECT_NE(converted->pixels, raw->pixels);
      } else {
        EXPECT_EQ(converted->pixels, raw->pixels) << ext;
      }
    }
  }
  // Formats that are never examined.
  for (const char* ext : {"gif", "bmp", "heic"}) {
    sh("convert -size 4x4 xc:red " + quote(dir / (std::string("x.") + ext)));
    EXPECT_EQ(detect(dir / (std::string("x.") + ext)).kind, DetectedProfile::Kind::NoProfile);
  }
}

TEST(ColourProfiles, AdobeRgbJpegsComeOutInSrgbOnlyWhenAsked) {
  TempDir dir;
  const auto jpg = dir / "adobe.jpg";
  sh("convert -size 16x16 xc:'rgb(30,180,60)' -quality 100 " + quote(jpg));
  sh("exiftool -q -overwrite_original -ColorSpace#=65535 -InteropIndex=R03 " + quote(jpg));
  auto raw = decode_source_rgb(jpg, nullptr, false);
  auto converted = decode_source_rgb(jpg, nullptr, true);
  ASSERT_TRUE(raw && converted);
  // The last argument alone decides: with false the stored numbers come back even though the file
  // declares Adobe RGB.
  EXPECT_NE(raw->pixels, converted->pixels);
  // Adobe RGB's green is wider: the same numbers are a more saturated green in sRGB.
  EXPECT_LT(converted->pixels[0], raw->pixels[0]);
}

TEST(ColourProfiles, ConversionEdgeCases) {
  DetectedProfile p3{DetectedProfile::Kind::EmbeddedIcc, make_profile(kP3Primaries, srgb_curve())};
  // Three RGBA pixels with alpha 7, 0 and 128. The alpha must survive unchanged, even where it is
  // 0.
  std::vector<std::uint8_t> rgba{10, 200, 30, 7, 250, 250, 250, 0, 0, 0, 0, 128};
  ASSERT_TRUE(to_srgb(rgba, 4, p3));
  EXPECT_EQ(rgba[3], 7);
  EXPECT_EQ(rgba[7], 0);
  EXPECT_EQ(rgba[11], 128);
  std::vector<std::uint8_t> empty;
  // No pixels count as a success, so a caller need not test for an empty buffer first.
  EXPECT_TRUE(to_srgb(empty, 3, p3));

  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), g);
  cmsFreeToneCurve(g);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(grey, nullptr, &size);
  DetectedProfile grey_profile{DetectedProfile::Kind::EmbeddedIcc, std::vector<std::uint8_t>(size)};
  cmsSaveProfileToMem(grey, grey_profile.icc.data(), &size);
  cmsCloseProfile(grey);
  // A valid profile for grey has no use as the source of RGB pixels, so none is returned.
  EXPECT_FALSE(source_profile(grey_profile));

  DetectedProfile corrupt{DetectedProfile::Kind::EmbeddedIcc, {1, 2, 3, 4, 5}};
  std::vector<std::uint8_t> px{1, 2, 3};
  // A profile that cannot be opened makes the conversion fail before any pixel is written, leaving
  // the caller with its original data.
  EXPECT_FALSE(to_srgb(px, 3, corrupt));
  EXPECT_EQ(px, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(source_profile(DetectedProfile{}));
  // Adobe RGB declared in EXIF brings no profile bytes, so the source profile has to come from the
  // library itself and not from the empty icc field.
  EXPECT_TRUE(source_profile(DetectedProfile{DetectedProfile::Kind::AdobeRgbExif, {}}));
}

}  // namespace
}  // namespace ostrel::imaging::color_profile
