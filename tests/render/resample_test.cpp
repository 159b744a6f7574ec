// The one resampler against ImageMagick's Lanczos filter (three lobes) on a
// table of sizes: reductions by whole and odd factors, odd sizes on both
// sides, an enlargement; then the render path shrinking a JPEG on load at
// 1/2, 1/4 and 1/8 against ImageMagick resizing the whole decoded photo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "imaging/imaging.h"
#include "render/render.h"
#include "render/resample.h"
#include "render/render_test_support.h"

namespace ostrel::render {
namespace {

using testing::TempDir;
using testing::run;
using testing::shell_quote;

struct Difference {
  double mean = 0;
  int max = 0;
  double over_one = 0;  // the share of samples more than one level apart
};

Difference compare_rgb(const Image& ours, const Image& theirs) {
  Difference d;
  EXPECT_EQ(ours.width, theirs.width);
  EXPECT_EQ(ours.height, theirs.height);
  if (ours.width != theirs.width || ours.height != theirs.height) return {255, 255};
  double total = 0;
  std::size_t n = 0, over = 0;
  for (std::size_t i = 0; i < ours.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c, ++n) {
      const int v = std::abs(int(ours.pixels[i + c]) - int(theirs.pixels[i + c]));
      total += v;
      d.max = std::max(d.max, v);
      over += v > 1;
    }
  d.mean = total / static_cast<double>(n);
  d.over_one = static_cast<double>(over) / static_cast<double>(n);
  return d;
}

// A smooth photo-like picture with some detail: blurred plasma plus a few
// sharp-edged shapes, so that both the smooth parts and the ringing of the
// filter at edges are compared.
void draw_fixture(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, const std::string& extra = "") {
  run(fmt::format("convert -seed 11 -size {}x{} plasma:fractal -blur 0x3 -fill '#e0d0c0' -draw 'circle {},{} {},{}' "
                  "-fill '#202840' -draw 'rectangle {},{} {},{}' {} {}",
                  w, h, w / 3, h / 2, w / 3 + w / 8, h / 2, w / 2, h / 5, w / 2 + w / 6, h / 5 + h / 4, extra,
                  shell_quote(path.string())));
}

Image imagemagick_lanczos(const std::filesystem::path& source, std::uint32_t w, std::uint32_t h,
                          const std::filesystem::path& out) {
  run(fmt::format("convert {} -filter Lanczos -resize {}x{}! {}", shell_quote(source.string()), w, h,
                  shell_quote(out.string())));
  return testing::read_rgba(out);
}

TEST(Resampler, AgreesWithImageMagickLanczos) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {
      {600, 400, 300, 200},  // 1/2
      {600, 400, 150, 100},  // 1/4
      {600, 400, 75, 50},    // 1/8
      {601, 401, 257, 171},  // odd sizes, odd factor
      {333, 517, 100, 211},  // tall, different factors on each axis
      {640, 480, 640, 97},   // one axis only
      {64, 48, 101, 77},     // enlargement
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} -> {}x{}", c.sw, c.sh, c.dw, c.dh));
    const auto source = dir / fmt::format("in_{}x{}.png", c.sw, c.sh);
    if (!std::filesystem::exists(source)) draw_fixture(source, c.sw, c.sh);
    const Image original = testing::read_rgba(source);
    const Image ours = resample_rgba(original, c.dw, c.dh, Filter::Lanczos3);
    const Image theirs = imagemagick_lanczos(source, c.dw, c.dh, dir / "theirs.png");
    const Difference d = compare_rgb(ours, theirs);
    RecordProperty(fmt::format("d{}x{}", c.dw, c.dh), fmt::format("{:.3f}/{}", d.mean, d.max));
    std::printf("resample %ux%u -> %ux%u: mean %.3f max %d\n", c.sw, c.sh, c.dw, c.dh, d.mean, d.max);
    // One level at most, but where a sharp edge rings past black or white:
    // the 16-bit intermediate clamps there, ImageMagick's floats do not.
    EXPECT_LT(d.mean, 0.25);
    EXPECT_LE(d.max, 3);
  }
}

TEST(Resampler, SixteenBitGreyKeepsItsPrecision) {
  // A ramp of 16-bit values: the resampler's result stays within a few
  // 16-bit levels of ImageMagick's, far below one 8-bit level (257).
  TempDir dir;
  const auto source = dir / "ramp.png";
  run("convert -size 400x300 gradient:'gray(10%)'-'gray(90%)' -depth 16 -define png:color-type=0 " +
      shell_quote(source.string()));
  run("convert " + shell_quote(source.string()) + " -depth 16 -endian MSB gray:" + shell_quote((dir / "in.gray").string()));
  run("convert " + shell_quote(source.string()) + " -filter Lanczos -resize 123x91! -depth 16 -endian MSB gray:" +
      shell_quote((dir / "theirs.gray").string()));
  const auto in = *read_file(dir / "in.gray");
  const auto theirs = *read_file(dir / "theirs.gray");
  // ImageMagick writes raw samples most significant byte first.
  auto samples = [](const std::string& bytes) {
    std::vector<std::uint16_t> v(bytes.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                        static_cast<unsigned char>(bytes[2 * i + 1]));
    return v;
  };
  const auto src = samples(in);
  ASSERT_EQ(src.size(), 400u * 300u);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(src.data()), src.size() * 2);
  auto out = imaging::resample(bytes, 400, 300, 123, 91, imaging::PixelLayout{1, 2}, imaging::ResizeFilter::Lanczos3);
  ASSERT_TRUE(out) << out.error();
  const auto want = samples(theirs);
  ASSERT_EQ(out->size(), want.size() * 2);
  int worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::uint16_t v;
    std::memcpy(&v, out->data() + 2 * i, 2);
    worst = std::max(worst, std::abs(int(v) - int(want[i])));
  }
  std::printf("16-bit grey: worst %d\n", worst);
  EXPECT_LE(worst, 2);
}

TEST(Resampler, RenderShrinksJpegOnLoadAtEachScale) {
  // 2400 x 1600 JPEG, outputs that let the decoder take 1/2, 1/4 and 1/8 (and
  // one that needs the whole photo); each compared with ImageMagick resizing
  // the fully decoded photo.
  TempDir dir;
  const auto source = dir / "photo.jpg";
  draw_fixture(source, 2400, 1600, "-quality 95 -sampling-factor 1x1");
  struct Case {
    std::uint32_t dw, dh;
    std::uint32_t decoded_long_edge;  // what shrink-on-load decodes
  };
  const Case cases[] = {{1000, 667, 1200}, {512, 341, 600}, {300, 200, 300}, {1500, 1000, 2400}, {257, 171, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("-> {}x{}", c.dw, c.dh));
    std::uint32_t decoded = 0;
    auto reduced = imaging::decode_jpeg_reduced(source, [&](std::uint32_t w, std::uint32_t h) {
      for (unsigned d : {8u, 4u, 2u})
        if ((w + d - 1) / d >= c.dw && (h + d - 1) / d >= c.dh) return d;
      return 1u;
    });
    ASSERT_TRUE(reduced) << reduced.error();
    decoded = reduced->width;
    EXPECT_EQ(decoded, c.decoded_long_edge);

    RenderOutput output;
    output.size = [&](std::uint32_t, std::uint32_t) { return std::pair{c.dw, c.dh}; };
    auto ours = render_photo_rgba(source.string(), nullptr, nullptr, nullptr, output);
    ASSERT_TRUE(ours) << ours.error();
    const Image theirs = imagemagick_lanczos(source, c.dw, c.dh, dir / "theirs.png");
    const Difference d = compare_rgb(*ours, theirs);
    std::printf("shrink-on-load -> %ux%u: mean %.3f max %d\n", c.dw, c.dh, d.mean, d.max);
    EXPECT_LT(d.mean, 1.0);
    EXPECT_LE(d.max, 24);
  }
}

}  // namespace
}  // namespace ostrel::render
namespace ostrel::render {
namespace {

// A photo bigger than its output is read at 1/2, 1/4 or 1/8 of its size with
// the crop, straightening and mask scaled to it; the render stays within one
// level of the one that decoded the whole photo. The photo is smooth (a
// blurred plasma enlarged 40 times) so that only the way of reading it
// differs, not its detail.
TEST(Renderer, ShrinkOnLoadMatchesTheFullDecode) {
  TempDir dir;
  const auto photo = dir / "photo.jpg";
  run("convert -seed 5 -size 60x40 plasma:fractal -blur 0x3 -resize 2400x1600! -quality 98 -sampling-factor 1x1 " +
      shell_quote(photo.string()));
  LocalMask mask;
  mask.id = "m1";
  mask.strokes.push_back(local_masks::BrushStroke{false, 0.15f, 0.2f, {0.3f, 0.4f, 0.6f, 0.5f}, 0});
  mask.adjustments.exposure = 0.6f;
  struct Case {
    const char* name;
    bool crop, straighten, turn, masked;
  };
  const Case cases[] = {{"plain", false, false, false, false},
                        {"cropped", true, false, false, false},
                        {"cropped and straightened", true, true, false, false},
                        {"cropped, straightened and turned", true, true, true, false},
                        {"cropped, straightened and masked", true, true, false, true}};
  for (const Case& c : cases) {
    if (c.masked && !testing::gpu_available()) continue;  // the mask needs the develop pass
    PhotoTransforms transforms;
    if (c.crop) transforms.crop = CropData{300, 200, 1800, 1100, c.straighten ? 3.5 : 0.0, false};
    if (c.turn) transforms.orientation_quarter_turns = 1;
    PhotoAdjustments adjustments;
    if (c.masked) adjustments.masks = {mask};
    for (std::uint32_t edge : {800u, 400u, 200u}) {
      SCOPED_TRACE(fmt::format("{}, long edge {}", c.name, edge));
      std::vector<Image> renders;
      for (bool shrink : {false, true}) {
        RenderOutput output;
        output.shrink_on_load = shrink;
        output.size = [edge](std::uint32_t w, std::uint32_t h) {
          return imaging::target_size(w, h, edge);
        };
        auto r = render_photo_rgba(photo.string(), &adjustments, &transforms, nullptr, output);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(std::max(r->width, r->height), edge);
        renders.push_back(std::move(*r));
      }
      const Difference d = compare_rgb(renders[0], renders[1]);
      std::printf("%s, long edge %u: mean %.3f max %d, over one level %.4f %%\n", c.name, edge, d.mean, d.max,
                  d.over_one * 100);
      EXPECT_LT(d.mean, 0.55);
      EXPECT_LT(d.over_one, edge >= 400 ? 0.01 : 0.05);
      EXPECT_LE(d.max, 4);
    }
  }
}

}  // namespace
}  // namespace ostrel::render
