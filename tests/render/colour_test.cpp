// Colours of photos shot in a wide gamut (Adobe RGB, Display P3): imported
// through the real pipeline, then rendered from the proxy and from the
// original, every way must give the colours of one conversion to sRGB, as
// Little CMS computes it here on its own.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "catalog/database.h"
#include "imaging/imaging.h"
#include "ingest/ingest.h"
#include "render/render.h"
#include "render/render_test_support.h"

namespace ostrel::render::testing {
namespace {

namespace fs = std::filesystem;

using Rgb = std::array<int, 3>;

// Side of a square patch in pixels; three of them make a 96 x 32 image. As a multiple of 16 it
// puts the patch borders on JPEG block borders, even with halved chroma, so neighbouring colours
// do not share a block.
constexpr std::uint32_t kPatch = 32;
// Saturated patches, as stored in the wide-gamut file.
constexpr std::array<Rgb, 3> kPatches{{{200, 40, 40}, {40, 180, 60}, {40, 60, 200}}};

// cmsHPROFILE is a plain void pointer, so unique_ptr<void> needs this deleter to close the
// profile.
struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// Takes ownership of `curve` and frees it. The same curve serves all three channels, so it is
// freed once, and callers can pass a newly built one without keeping it.
Profile make_profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve, const char* name) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  // Little CMS stores its own copies of what is written into a profile, so the curve here and the
  // description below can be freed while the profile lives on.
  cmsFreeToneCurve(curve);
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", name);
  cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
  cmsMLUfree(desc);
  return Profile(p);
}

Profile adobe_rgb() {
  // The gamma is 563/256 = 2.19921875, the value Adobe RGB (1998) defines, not a rounded 2.2.
  return make_profile({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, cmsBuildGamma(nullptr, 563.0 / 256.0),
                      "Adobe RGB (1998)");
}

Profile display_p3() {
  // Parameters of curve type 4 in the order g, a, b, c, d: (a*x + b)^g from d upwards and c*x
  // below it. An input of 0.04 is under 0.04045 and gives 0.04 / 12.92, about 0.0031.
  const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return make_profile({{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}},
                      cmsBuildParametricToneCurve(nullptr, 4, srgb_curve), "Display P3");
}

// One conversion to sRGB of an 8-bit colour.
Rgb to_srgb_once(void* source, const Rgb& c) {
  // The sRGB profile is closed on return, whereas `source` is borrowed and stays open, since the
  // caller converts several colours with it.
  Profile srgb(cmsCreate_sRGBProfile());
  cmsHTRANSFORM t = cmsCreateTransform(static_cast<cmsHPROFILE>(source), TYPE_RGB_8, srgb.get(), TYPE_RGB_8,
                                       INTENT_PERCEPTUAL, 0);
  std::uint8_t in[3] = {std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2])}, out[3];
  cmsDoTransform(t, in, out, 1);
  cmsDeleteTransform(t);
  return {out[0], out[1], out[2]};
}

// Mean colour of the middle 8 x 8 pixels of patch `i` of an RGBA image.
Rgb patch_colour(const Image& image, std::size_t i) {
  Rgb sum{0, 0, 0};
  // For patch 1, x0 = 32 + 16 - 4 = 44, so columns 44 to 51 and rows 12 to 19 are read. Staying 12
  // pixels away from the borders keeps JPEG blur between patches out of the mean.
  const std::uint32_t x0 = static_cast<std::uint32_t>(i) * kPatch + kPatch / 2 - 4, y0 = kPatch / 2 - 4;
  for (std::uint32_t y = y0; y < y0 + 8; ++y)
    for (std::uint32_t x = x0; x < x0 + 8; ++x)
      for (int c = 0; c < 3; ++c) sum[c] += image.pixels[(std::size_t{y} * image.width + x) * 4 + c];
  // There are 64 samples per channel; adding 32 before dividing rounds to the nearest value.
  return {(sum[0] + 32) / 64, (sum[1] + 32) / 64, (sum[2] + 32) / 64};
}

// The largest difference on a single channel, so a tolerance bounds each channel separately:
// (200,40,40) and (203,38,40) are 3 apart.
int distance(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

std::string text(const Rgb& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

Image patches() {
  Image img;
  img.width = kPatch * kPatches.size();
  img.height = kPatch;
  img.pixels.resize(std::size_t{img.width} * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // The width is an exact multiple of kPatch, so x / kPatch stays within 0 to 2.
      const Rgb& c = kPatches[x / kPatch];
      std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
      p[0] = std::uint8_t(c[0]), p[1] = std::uint8_t(c[1]), p[2] = std::uint8_t(c[2]), p[3] = 255;
    }
  return img;
}

enum class Tag { Icc, ExifR03 };

// `profile` is a function and not a profile because Profile cannot be copied; each use builds its
// own.
struct Case {
  const char* name;
  Profile (*profile)();
  Tag tag;
};

// A JPEG whose pixels are in `profile`, saying so by an embedded profile or
// by the EXIF colour space "Uncalibrated" with the interoperability index "R03".
fs::path wide_gamut_jpeg(const TempDir& dir, const Case& c) {
  const fs::path file = dir / (std::string(c.name) + ".jpg");
  write_jpeg(patches(), file);
  // The ICC branch embeds the profile itself. The EXIF branch embeds none, so the two tags are all
  // that says the pixels are Adobe RGB.
  if (c.tag == Tag::Icc) {
    const fs::path icc = dir / (std::string(c.name) + ".icc");
    Profile p = c.profile();
    EXPECT_TRUE(cmsSaveProfileToFile(p.get(), icc.c_str()));
    // The single quotes keep the shell from taking "<" as a redirection; for exiftool, "<=" means
    // that the tag's value is read from that file.
    run("exiftool -q -overwrite_original '-ICC_Profile<=" + icc.string() + "' " + shell_quote(file.string()));
  } else {
    run("exiftool -q -overwrite_original -ColorSpace=Uncalibrated -InteropIndex=R03 " + shell_quote(file.string()));
  }
  return file;
}

TEST(RenderColours, WideGamutPhotosAreConvertedOnceFromProxyAndOriginal) {
  const Case cases[] = {
      {"adobe_icc", adobe_rgb, Tag::Icc},
      {"p3_icc", display_p3, Tag::Icc},
      {"adobe_exif", adobe_rgb, Tag::ExifR03},
  };
  TempDir dir;
  catalog::CatalogManager cat = make_catalog(dir / "catalog");
  add_photo(cat.db(), "ph");
  const ingest::IngestPipeline pipeline{ingest::IngestConfig{}, dir / "work"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = wide_gamut_jpeg(dir, c);
    // Checked first: if the tag were not recognised, the later colour failures would point at the
    // conversion instead of the detection.
    ASSERT_EQ(imaging::color_profile::detect(source).kind, c.tag == Tag::Icc
                                                               ? imaging::color_profile::DetectedProfile::Kind::EmbeddedIcc
                                                               : imaging::color_profile::DetectedProfile::Kind::AdobeRgbExif);

    // The reference: the stored values, converted once.
    const Image stored = read_rgba(source);
    Profile profile = c.profile();
    std::array<Rgb, kPatches.size()> once, twice;
    int from_none = 0, from_two = 0;
    for (std::size_t i = 0; i < kPatches.size(); ++i) {
      once[i] = to_srgb_once(profile.get(), patch_colour(stored, i));
      // Treats the sRGB result as wide-gamut values again, which is the colour a second, mistaken
      // conversion would give.
      twice[i] = to_srgb_once(profile.get(), once[i]);
      // Every patch tells one conversion from none and from two, well
      // beyond the tolerance below.
      EXPECT_GT(distance(once[i], patch_colour(stored, i)), 6);
      // More than 6 is twice the tolerance of 3 used below. A rendering within 3 of `once` is
      // therefore more than 3 away from both the stored and the twice-converted colour, and cannot
      // pass for either.
      EXPECT_GT(distance(once[i], twice[i]), 6);
      from_none = std::max(from_none, distance(once[i], patch_colour(stored, i)));
      from_two = std::max(from_two, distance(once[i], twice[i]));
    }
    EXPECT_GT(from_none, 15);
    EXPECT_GT(from_two, 15);

    // The import writes an sRGB proxy that says so.
    auto imported = pipeline.process_file(source, "s1", dir / c.name, {});
    ASSERT_TRUE(imported) << imported.error().text();
    ASSERT_TRUE(ingest::place_result_files(*imported));
    const fs::path proxy = imported->proxy_path, original = imported->raw_path;
    const auto proxy_profile = imaging::color_profile::detect(proxy);
    ASSERT_EQ(proxy_profile.kind, imaging::color_profile::DetectedProfile::Kind::EmbeddedIcc);
    EXPECT_TRUE(imaging::color_profile::is_srgb_like_icc(proxy_profile.icc));

    struct Way {
      const char* name;
      fs::path file;
      bool allow_original;
    };
    // A proxy written before the import managed colours: the stored values
    // and no profile.
    const fs::path unmanaged = dir / (std::string(c.name) + "_unmanaged_proxy.jpg");
    // Holds the same pixel values as the source but no tag, so the renderer can learn their colour
    // space from the original alone.
    write_jpeg(patches(), unmanaged);
    ASSERT_FALSE(imaging::color_profile::jpeg_has_icc(unmanaged));
    // The last two ways read the same original file and differ in allow_original, which covers
    // both ways of decoding it.
    const Way ways[] = {
        {"proxy", proxy, false},
        {"unmanaged proxy", unmanaged, false},
        {"original, decoded as an original", original, true},
        {"original, decoded as a plain file (no proxy)", original, false},
    };
    for (const auto& w : ways) {
      SCOPED_TRACE(w.name);
      PhotoTransforms transforms;
      EXPECT_EQ(resolve_export_source(cat.db(), "ph", original.string(), transforms, w.allow_original),
                w.allow_original);
      // The colour source is the original in all four ways, even when a proxy is rendered. This is
      // what lets the untagged proxy be converted, while the proxy that already carries sRGB must
      // not be converted again.
      ASSERT_EQ(transforms.color_source, std::optional<std::string>(original.string()));
      auto rendered = render_photo_rgba(w.file.string(), nullptr, &transforms, nullptr);
      ASSERT_TRUE(rendered) << rendered.error();
      // patch_colour uses fixed pixel positions, so the rendered image must have the source's
      // width for the patches to line up.
      ASSERT_EQ(rendered->width, stored.width);
      for (std::size_t i = 0; i < kPatches.size(); ++i) {
        const Rgb got = patch_colour(*rendered, i);
        std::printf("[colour] %s / %s / patch %zu: stored %s, rendered %s, once %s, twice %s\n", c.name, w.name, i,
                    text(patch_colour(stored, i)).c_str(), text(got).c_str(), text(once[i]).c_str(),
                    text(twice[i]).c_str());
        // The 3 levels leave room for the proxy's extra JPEG encoding and for rounding.
        EXPECT_LE(distance(got, once[i]), 3) << "patch " << i << ": " << text(got) << " instead of " << text(once[i]);
      }
    }
  }
}

// Files that are sRGB already, tagged or not, come out as stored.
TEST(RenderColours, SrgbFilesAreLeftAlone) {
  TempDir dir;
  const fs::path untagged = dir / "untagged.jpg", tagged = dir / "tagged.jpg";
  write_jpeg(patches(), untagged);
  write_jpeg(patches(), tagged);
  const fs::path icc = dir / "srgb.icc";
  Profile srgb(cmsCreate_sRGBProfile());
  ASSERT_TRUE(cmsSaveProfileToFile(srgb.get(), icc.c_str()));
  run("exiftool -q -overwrite_original '-ICC_Profile<=" + icc.string() + "' " + shell_quote(tagged.string()));
  for (const auto& file : {untagged, tagged}) {
    SCOPED_TRACE(file.filename().string());
    const Image stored = read_rgba(file);
    PhotoTransforms transforms;
    // Set directly to the file itself, since this test has no catalog from which
    // resolve_export_source could fill it in.
    transforms.color_source = file.string();
    auto rendered = render_photo_rgba(file.string(), nullptr, &transforms, nullptr);
    ASSERT_TRUE(rendered) << rendered.error();
    for (std::size_t i = 0; i < kPatches.size(); ++i)
      EXPECT_LE(distance(patch_colour(*rendered, i), patch_colour(stored, i)), 1);
  }
}

}  // namespace
}  // namespace ostrel::render::testing
