// The adjusted render of edited copies: the gate, the parameter block, the
// sizes of both outputs, orientation of every source kind, and the GPU and
// CPU paths agreeing on every setting.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "gpu/context.h"
#include "ingest/adjusted_render.h"
#include "ingest/import_fixture.h"

namespace ostrel::ingest {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using imaging::CurvePoint;
using imaging::ImageAdjustments;

// Mean of the 8-bit values of an image file (ImageMagick).
double mean_of(const fs::path& file) {
  // The fx mean runs from 0 to 1, so the factor 255 puts it on the 8-bit scale that the margins in
  // the tests are written in.
  std::istringstream in(sh("convert " + q(file) + " -format '%[fx:mean*255]' info:"));
  double m = 0;
  in >> m;
  return m;
}

TEST(AdjustedRender, GateOpensForEverySettingThatChangesTheImage) {
  // Settings left at their defaults must keep the gate closed, so an unedited copy needs no
  // adjusting.
  EXPECT_FALSE(needs_adjusting(ImageAdjustments{}));
  using Set = void (*)(ImageAdjustments&);
  // The lambdas capture nothing, so they convert to plain function pointers and one table can hold
  // them all.
  const std::pair<const char*, Set> opening[] = {
      {"brightness", [](ImageAdjustments& a) { a.brightness = 5; }},
      {"gamma", [](ImageAdjustments& a) { a.gamma = 1.5f; }},
      {"temperature", [](ImageAdjustments& a) { a.temperature = -10; }},
      {"exposure", [](ImageAdjustments& a) { a.exposure = 0.5f; }},
      {"whitePoint", [](ImageAdjustments& a) { a.white_point = 50; }},
      {"blackPoint", [](ImageAdjustments& a) { a.black_point = -20; }},
      {"vignetteAmount", [](ImageAdjustments& a) { a.vignette_amount = -30; }},
      {"grainAmount", [](ImageAdjustments& a) { a.grain_amount = 10; }},
      {"curves", [](ImageAdjustments& a) { a.curves = imaging::ImageCurves{{{0, 0}, {128, 160}, {255, 255}}, {}, {}, {}}; }},
  };
  for (const auto& [name, set] : opening) {
    // A fresh object for each row means that one setting alone has to open the gate.
    ImageAdjustments a;
    set(a);
    EXPECT_TRUE(needs_adjusting(a)) << name;
  }
  // These rows must not open the gate: a value too small to matter, a size whose amount is still
  // zero, and curves that map every level to itself.
  const std::pair<const char*, Set> closed[] = {
      {"tiny brightness", [](ImageAdjustments& a) { a.brightness = 0.005f; }},
      {"vignetteSize alone", [](ImageAdjustments& a) { a.vignette_size = 40; }},
      {"grainSize alone", [](ImageAdjustments& a) { a.grain_size = 40; }},
      {"identity curves",
       [](ImageAdjustments& a) {
         // Two end points on the diagonal describe a curve that changes nothing, here for all four
         // curves at once.
         std::vector<CurvePoint> id{{0, 0}, {255, 255}};
         a.curves = imaging::ImageCurves{id, id, id, id};
       }},
  };
  for (const auto& [name, set] : closed) {
    ImageAdjustments a;
    set(a);
    EXPECT_FALSE(needs_adjusting(a)) << name;
  }
}

TEST(AdjustedRender, ParameterBlockAndCurvePoints) {
  ImageAdjustments a;
  a.exposure = 2;
  a.brightness = 8;
  a.contrast = 50;
  a.white_point = 50;
  a.temperature = 25;
  a.grain_size = 10;
  a.vignette_amount = -40;
  // Each setting has its own scale on the way into the block: exposure 2 becomes 0.5, brightness 8
  // becomes 10, temperature 25 becomes 0.5 and vignette -40 becomes -0.4. A changed divisor shows
  // up here before it shows in pixels.
  auto b = gpu_block(a);
  EXPECT_FLOAT_EQ(b.global.exposure, 0.5f);
  EXPECT_FLOAT_EQ(b.global.brightness, 10.0f);
  EXPECT_FLOAT_EQ(b.global.contrast, 0.5f);
  EXPECT_FLOAT_EQ(b.global.whites, 0.5f);
  EXPECT_FLOAT_EQ(b.global.temperature, 0.5f);
  EXPECT_FLOAT_EQ(b.global.grain_size, 1.0f);
  EXPECT_FLOAT_EQ(b.global.vignette_amount, -0.4f);
  EXPECT_FLOAT_EQ(b.global.centre, 0.5f);
  EXPECT_FLOAT_EQ(b.global.grain_roughness, 0.5f);
  EXPECT_FLOAT_EQ(b.global.negative_green_balance, 1.0f);
  EXPECT_EQ(b.global.wb_matrix, Mat3x3::identity());
  EXPECT_EQ(b.global.is_raw_image, 0u);
  EXPECT_EQ(b.mask_count, 0u);
  EXPECT_EQ(b.mask_atlas_cols, 1u);
  // No curve was set above, yet the block still carries a two-point curve ending at 255, so the
  // shader side gets end points to work with.
  EXPECT_EQ(b.global.luma_curve_count, 2u);
  EXPECT_FLOAT_EQ(b.global.luma_curve[1].x, 255.0f);

  std::vector<CurvePoint> many;
  // Twenty points exceed the 16 that fit. The last one kept is index 15, at x = 15 * 10 = 150 and
  // y = 15 * 12 = 180, which shows that the first 16 are taken as they are and not resampled.
  for (int i = 0; i < 20; ++i) many.push_back({static_cast<float>(i * 10), static_cast<float>(i * 12)});
  auto c = convert_curves_to_gpu_points(many);
  EXPECT_EQ(c.count, 16u);
  EXPECT_FLOAT_EQ(c.points[15].x, 150.0f);
  EXPECT_FLOAT_EQ(c.points[15].y, 180.0f);
  auto three = convert_curves_to_gpu_points(std::vector<CurvePoint>{{0, 10}, {100, 120}, {255, 250}});
  EXPECT_EQ(three.count, 3u);
  // Slots past the count stay zero, so index 3 of a three-point curve reads 0.
  EXPECT_FLOAT_EQ(three.points[3].x, 0.0f);
}

class Render : public ImportFixture {};

TEST_F(Render, SizesOfBothOutputs) {
  struct Case {
    const char* name;
    int w, h;
    std::pair<int, int> proxy, thumb;
  };
  // The long side is capped and the other follows with rounding: 2000 * 2560 / 3000 = 1706.7 gives
  // 1707. The second picture is already under 2560 and must not be enlarged, while its thumbnail
  // still shrinks to 300 by 1500 * 300 / 2000 = 225.
  const Case cases[] = {
      {"big.jpg", 3000, 2000, {2560, 1707}, {300, 200}},
      {"mid.jpg", 2000, 1500, {2000, 1500}, {300, 225}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = jpeg(c.name, c.w, c.h);
    auto proxy = dir_ / "p.jpg";
    auto thumb = dir_ / "t.jpg";
    auto info = apply_adjustments_and_generate(src, proxy, thumb, ImageAdjustments{}, 1, 2560, 300, 92);
    ASSERT_TRUE(info) << info.error();
    // The GPU is allowed by default, but default adjustments leave the gate closed, so the CPU
    // path must be the one reported.
    EXPECT_FALSE(info->gpu_used);
    EXPECT_EQ(size_of(proxy), c.proxy);
    EXPECT_EQ(size_of(thumb), c.thumb);
  }
}

TEST_F(Render, EverySourceKindIsTurnedUpright) {
  struct Case {
    fs::path source;
    int orientation;
    std::pair<int, int> proxy;
  };
  const Case cases[] = {
      {jpeg("turned.jpg", 80, 40), 6, {40, 80}},
      {dng("turned.dng", 64, 48), 6, {0, 0}},  // filled below from the decoded size
      {image("plain.png", 80, 40), 1, {80, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    auto proxy = dir_ / "p.jpg";
    auto thumb = dir_ / "t.jpg";
    // This first render, with orientation 1, gives the sides to compare with. The second one
    // writes to the same paths, so the files measured below are those of the turned render.
    auto upright = apply_adjustments_and_generate(c.source, proxy, thumb, ImageAdjustments{}, 1, 2560, 300, 92);
    ASSERT_TRUE(upright) << upright.error();
    auto info = apply_adjustments_and_generate(c.source, proxy, thumb, ImageAdjustments{}, c.orientation, 2560, 300, 92);
    ASSERT_TRUE(info) << info.error();
    if (c.orientation == 6) {
      // A quarter turn swaps the sides, RAW files included.
      EXPECT_EQ(info->proxy_width, upright->proxy_height);
      EXPECT_EQ(info->proxy_height, upright->proxy_width);
    }
    // A width of 0 means the row has no fixed size to check. The DNG is held only to the swap of
    // sides against its own upright render.
    if (c.proxy.first) {
      EXPECT_EQ(size_of(proxy), c.proxy);
    }
  }
}

TEST_F(Render, GammaAndWhitePointAreHonouredWhicheverPathRuns) {
  auto src = jpeg("grey.jpg", 96, 64, "gray30");
  // The base needs a name of its own because it is measured against later; the thumbnail is not
  // examined and may be overwritten.
  auto base_p = dir_ / "base.jpg";
  auto t = dir_ / "t.jpg";
  ASSERT_TRUE(apply_adjustments_and_generate(src, base_p, t, ImageAdjustments{}, 1, 2560, 300, 92));
  double base = mean_of(base_p);

  ImageAdjustments gamma;
  gamma.gamma = 1.8f;
  // True only permits the GPU. On a machine without one the render must still succeed and
  // brighten, so the path is asserted only for false.
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu allowed" : "cpu only");
    auto out = dir_ / "gamma.jpg";
    auto info = apply_adjustments_and_generate(src, out, t, gamma, 1, 2560, 300, 92, gpu);
    ASSERT_TRUE(info) << info.error();
    if (!gpu) {
      EXPECT_FALSE(info->gpu_used);
    }
    EXPECT_GT(mean_of(out), base + 15) << "gamma 1.8 brightens";
  }

  // The skip comes after the gamma checks, so those run on every machine.
  if (!gpu::GPU_CONTEXT.available()) GTEST_SKIP() << "no GPU here: the white point needs the GPU path";
  ImageAdjustments white;
  white.white_point = 50;
  auto out = dir_ / "white.jpg";
  auto info = apply_adjustments_and_generate(src, out, t, white, 1, 2560, 300, 92);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->gpu_used);
}

// Means of R, G, B and the standard deviation of an image file (ImageMagick).
std::array<double, 4> stats_of(const fs::path& file) {
  // The order of the four numbers, R, G, B and then deviation, must match the order of want in the
  // test below, which compares them by index.
  std::istringstream in(sh("convert " + q(file) +
                           " -format '%[fx:mean.r*255] %[fx:mean.g*255] %[fx:mean.b*255] %[fx:standard_deviation*255]'"
                           " info:"));
  std::array<double, 4> s{};
  for (double& v : s) in >> v;
  return s;
}

TEST_F(Render, CpuPathHonoursEverySettingAsTheGpuDoes) {
  // Dark to light, dull to colourful: every stage finds pixels it acts on.
  const auto src = files_ / "colour.png";
  // The second gradient is turned to run across the first. The exclamation mark forces it back to
  // 96x64 whatever its proportions, so both layers cover each other before they are blended half
  // and half.
  sh("convert -size 96x64 'gradient:rgb(10,14,20)-rgb(230,200,150)' \\( -size 96x64 "
     "'gradient:rgb(200,40,40)-rgb(40,60,200)' -rotate 90 -resize 96x64! \\) -compose blend "
     "-define compose:args=50 -composite " + q(src));
  auto t = dir_ / "t.jpg";
  // The bases: untouched on the CPU; on the GPU a vignette too slight to see
  // opens the gate, so that both sides compare changes, not their bases.
  auto render = [&](const ImageAdjustments& a, bool gpu, const char* name) {
    auto out = dir_ / name;
    auto info = apply_adjustments_and_generate(src, out, t, a, 1, 2560, 300, 92, gpu);
    // The lambda returns a value, so a fatal ASSERT cannot be used here; the checks are written to
    // avoid reading a missing result.
    EXPECT_TRUE(info) << (info ? "" : info.error());
    // The path must be the one asked for. A silent fall back to the CPU would otherwise compare
    // the CPU with itself.
    EXPECT_EQ(info && info->gpu_used, gpu) << name;
    return stats_of(out);
  };
  const bool with_gpu = gpu::GPU_CONTEXT.available();
  ImageAdjustments faint;
  // Going by the vignette scale in the parameter block, where -40 becomes -0.4, this reaches the
  // shader as about 0.0002.
  faint.vignette_amount = 0.02f;
  const auto cpu_base = render(ImageAdjustments{}, false, "cpu_base.jpg");
  // Without a GPU this copy only fills the variable; the loop leaves each round before reading it.
  const auto gpu_base = with_gpu ? render(faint, true, "gpu_base.jpg") : cpu_base;
  using Set = void (*)(ImageAdjustments&);
  struct Case {
    const char* name;
    Set set;
    int r, g, b, spread;  // expected sign of the change of each mean and of the deviation (0: not checked)
  };
  // A 0 marks a value that the row does not judge. Vibrance and grain are judged by the deviation
  // alone, not by the means.
  const Case cases[] = {
      {"exposure", [](ImageAdjustments& a) { a.exposure = 2; }, 1, 1, 1, 0},
      {"temperature", [](ImageAdjustments& a) { a.temperature = 40; }, 1, 0, -1, 0},
      {"tint", [](ImageAdjustments& a) { a.tint = 40; }, 1, -1, 1, 0},
      {"whites", [](ImageAdjustments& a) { a.white_point = 60; }, 1, 1, 1, 0},
      {"blacks", [](ImageAdjustments& a) { a.black_point = -80; }, -1, -1, -1, 0},
      {"vibrance", [](ImageAdjustments& a) { a.vibrance = 60; }, 0, 0, 0, 1},
      {"vignette", [](ImageAdjustments& a) { a.vignette_amount = -80; a.vignette_size = 30; }, -1, -1, -1, 0},
      {"grain", [](ImageAdjustments& a) { a.grain_amount = 60; a.grain_size = 5; }, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageAdjustments a;
    c.set(a);
    const auto cpu = render(a, false, "cpu.jpg");
    const int want[4] = {c.r, c.g, c.b, c.spread};
    for (int k = 0; k < 4; ++k) {
      if (want[k] > 0) {
        // A change must exceed one 8-bit level, so rounding and JPEG noise do not pass for an
        // effect.
        EXPECT_GT(cpu[k], cpu_base[k] + 1) << "value " << k;
      } else if (want[k] < 0) {
        EXPECT_LT(cpu[k], cpu_base[k] - 1) << "value " << k;
      }
    }
    if (!with_gpu) continue;
    const auto gpu = render(a, true, "gpu.jpg");
    for (int k = 0; k < 4; ++k) {
      // Each side is measured against its own base. The tolerance grows with the change but never
      // falls under 2 levels: a GPU change of 20 allows 9, while a change of 3 would allow only
      // 1.35 and gets 2.
      const double on_cpu = cpu[k] - cpu_base[k], on_gpu = gpu[k] - gpu_base[k];
      // The GPU pass also runs its centre stage before these, which moves the
      // deep shadows the black point reshapes: changes agree within 45 %.
      EXPECT_NEAR(on_cpu, on_gpu, std::max(2.0, 0.45 * std::fabs(on_gpu))) << "value " << k << " against the GPU";
    }
  }
}

TEST_F(Render, UndecodableSourceWritesNothing) {
  // The name promises a JPEG but the content is four letters, so the failure has to come from
  // decoding, not from a missing file.
  write_text(files_ / "broken.jpg", "nope");
  auto proxy = dir_ / "p.jpg";
  auto thumb = dir_ / "t.jpg";
  auto info = apply_adjustments_and_generate(files_ / "broken.jpg", proxy, thumb, ImageAdjustments{}, 1, 2560, 300, 92);
  EXPECT_FALSE(info);
  EXPECT_FALSE(fs::exists(proxy));
  EXPECT_FALSE(fs::exists(thumb));
}

}  // namespace
}  // namespace ostrel::ingest
