// The single render path on real files, with and without the GPU pass, and
// the choice of the render source.
#include <gtest/gtest.h>

#include "catalog/database.h"
#include "core/log.h"
#include "develop/adjustments_json.h"
#include "render/gpu_block.h"
#include "render/render.h"
#include "render/render_test_support.h"

namespace ostrel::render::testing {
namespace {

TEST(Renderer, NeutralRenderEqualsTheDecodedFile) {
  TempDir dir;
  const auto file = dir / "photo.jpg";
  write_jpeg(pattern(37, 23), file);
  // ImageMagick serves as the independent reference for the decoded pixels.
  const Image decoded = read_rgba(file);
  PhotoAdjustments neutral;
  PhotoTransforms none;
  // Missing records and neutral records must give the same result, so both are run through the
  // same checks.
  for (auto [a, t] : {std::pair<const PhotoAdjustments*, const PhotoTransforms*>{nullptr, nullptr},
                      {&neutral, &none}}) {
    auto r = render_photo_rgba(file.string(), a, t, nullptr);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->width, decoded.width);
    ASSERT_EQ(r->height, decoded.height);
    ASSERT_EQ(r->pixels.size(), decoded.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < decoded.pixels.size(); ++i)
      worst = std::max(worst, std::abs(int(r->pixels[i]) - int(decoded.pixels[i])));
    // Two JPEG decoders may round differently, so a difference of one step per channel is
    // accepted.
    EXPECT_LE(worst, 1);
  }
}

TEST(Renderer, SettingsThatNeverStartTheGpuPass) {
  PhotoAdjustments a;
  // These fields shape a vignette or grain whose amount is 0 here, so on their own they do not
  // call for the pass.
  a.vignette_size = 30;
  a.grain_size = 10;
  a.grain_roughness = 10;
  a.vignette_feather = 10;
  a.vignette_roundness = 10;
  // 0.001 still counts as neutral; the pass starts above it, as 0.0011 shows.
  a.exposure = 0.001f;
  EXPECT_FALSE(needs_gpu_pass(a));
  a.exposure = 0.0011f;
  EXPECT_TRUE(needs_gpu_pass(a));
  PhotoAdjustments groups;
  // An existing levels group is not enough: a channel must be enabled. The four groups in the loop
  // below start the pass by being present, even with default values.
  groups.levels.emplace();
  EXPECT_FALSE(needs_gpu_pass(groups));
  groups.levels->red.enabled = true;
  EXPECT_TRUE(needs_gpu_pass(groups));
  for (int i = 0; i < 4; ++i) {
    PhotoAdjustments g;
    if (i == 0) g.hsl.emplace();
    if (i == 1) g.curves.emplace();
    if (i == 2) g.color_grading.emplace();
    if (i == 3) g.color_calibration.emplace();
    EXPECT_TRUE(needs_gpu_pass(g)) << i;
  }
}

TEST(Renderer, ErrorsNameTheFile) {
  TempDir dir;
  auto missing = render_photo_rgba((dir / "absent.jpg").string(), nullptr, nullptr, nullptr);
  ASSERT_FALSE(missing);
  PhotoTransforms raw;
  raw.source_is_raw = true;
  auto r = render_photo_rgba((dir / "absent.CR3").string(), nullptr, &raw, nullptr);
  ASSERT_FALSE(r);
  // rfind with position 0 succeeds only at the very start, so this is a prefix test. What follows
  // the file name is left open.
  EXPECT_EQ(r.error().rfind("Décodage original (export RAW) " + (dir / "absent.CR3").string() + ": ", 0), 0u);
}

TEST(Renderer, PaddedCropIsOpaqueBlackWithoutGpu) {
  TempDir dir;
  const auto file = dir / "p.jpg";
  write_jpeg(pattern(20, 10), file);
  PhotoTransforms t;
  // The crop reaches 5 pixels beyond the 20 x 10 image on each side, which gives 30 x 20 with a
  // border all round.
  t.crop = CropData{-5, -5, 30, 20, 0, true};
  auto r = render_photo_rgba(file.string(), nullptr, &t, nullptr);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->width, 30u);
  // Checks the alpha of each pixel, border included: the padding must not stay transparent in a
  // finished render.
  for (std::size_t i = 0; i < r->pixels.size(); i += 4) EXPECT_EQ(r->pixels[i + 3], 255);
  EXPECT_EQ(r->pixels[0], 0);
}

TEST(Renderer, OriginalSourceIsTurnedByItsExifOrientation) {
  TempDir dir;
  const auto file = dir / "o.jpg";
  write_jpeg(pattern(20, 10), file);
  PhotoTransforms t;
  t.source_is_raw = true;
  // EXIF orientation 6 calls for a quarter turn clockwise, so 20 x 10 becomes 10 x 20. The
  // source_is_raw flag is enough for this, even though the file is a JPEG.
  t.exif_orientation = 6;
  auto r = render_photo_rgba(file.string(), nullptr, &t, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->width, 10u);
  EXPECT_EQ(r->height, 20u);
}

// The develop pass works pixel by pixel for exposure, so developing then
// moving pixels equals moving them then developing.
TEST(Renderer, GpuRendersOfEachTransform) {
  if (!gpu_available()) GTEST_SKIP() << "no GPU adapter on this machine";
  TempDir dir;
  const auto file = dir / "g.jpg";
  write_jpeg(pattern(24, 16), file);
  PhotoAdjustments a;
  a.exposure = 0.4f;
  auto base = render_photo_rgba(file.string(), &a, nullptr, nullptr);
  ASSERT_TRUE(base) << base.error();
  auto plain = render_photo_rgba(file.string(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(plain);
  // Byte 4 * 30 + 1 is the green of pixel 30, which is column 6 of row 1 in an image 24 wide.
  EXPECT_GT(base->pixels[4 * 30 + 1], plain->pixels[4 * 30 + 1]);  // exposure brightens

  std::vector<PhotoTransforms> cases(5);
  cases[0].flip_h = true;
  cases[1].flip_v = true;
  cases[2].orientation_quarter_turns = 1;
  cases[3].orientation_quarter_turns = 3;
  cases[4].crop = CropData{3, 2, 10, 8, 0, false};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = render_photo_rgba(file.string(), &a, &cases[i], nullptr);
    ASSERT_TRUE(r) << r.error();
    // The expected image is the developed one, moved afterwards by apply_transforms. This holds
    // for exposure, but an effect that depends on position, such as a vignette, could not be
    // compared this way.
    auto expected = apply_transforms(*base, cases[i]);
    ASSERT_TRUE(expected);
    ASSERT_EQ(r->width, expected->width) << i;
    ASSERT_EQ(r->height, expected->height) << i;
    int worst = 0;
    for (std::size_t k = 0; k < r->pixels.size(); ++k)
      worst = std::max(worst, std::abs(int(r->pixels[k]) - int(expected->pixels[k])));
    EXPECT_LE(worst, 1) << "case " << i;
  }
  PhotoTransforms padded;
  // Four extra pixels on each side of 24 x 16. The corner must come out opaque black here too, as
  // it does without the GPU.
  padded.crop = CropData{-4, -4, 32, 24, 0, true};
  auto r = render_photo_rgba(file.string(), &a, &padded, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pixels[0], 0);
  EXPECT_EQ(r->pixels[3], 255);
}

TEST(GpuBlock, SlidersDefaultsAndCurves) {
  PhotoAdjustments a;
  a.exposure = 0.8f;
  a.curves.emplace();
  // Four points more than the 16 the block accepts per curve; the count below must be cut to 16.
  a.curves->red.resize(20, CurvePoint{1, 2});
  auto block = build_render_block(a);
  // Slider values are rescaled on the way into the block: an exposure of 0.8 arrives as 1.0.
  // Vignette and grain shape fields left at 0 arrive with working defaults such as 0.5.
  EXPECT_FLOAT_EQ(block->global.exposure, 1.0f);
  EXPECT_FLOAT_EQ(block->global.vignette_midpoint, 0.5f);
  EXPECT_FLOAT_EQ(block->global.vignette_feather, 0.5f);
  EXPECT_FLOAT_EQ(block->global.grain_size, 1.0f);
  EXPECT_FLOAT_EQ(block->global.grain_roughness, 0.5f);
  EXPECT_FLOAT_EQ(block->global.color_grading_blending, 1.0f);
  EXPECT_EQ(block->global.red_curve_count, 16u);
  // The luma curve was left empty, yet the block gets two points, the second at x = 255, so the
  // curve spans the full range.
  EXPECT_EQ(block->global.luma_curve_count, 2u);
  EXPECT_FLOAT_EQ(block->global.luma_curve[1].x, 255);
  EXPECT_EQ(block->mask_atlas_cols, 1u);
  EXPECT_FLOAT_EQ(block->global.negative_red_balance, 1.0f);

  PhotoAdjustments toned;
  toned.exposure = 0.8f;
  toned.tone = free_json(Json::parse("[1, 0, 0, 0]"));
  auto t = build_render_block(toned);
  EXPECT_GT(t->tone.mode, 0.5f);
  // Once a tone is set, the exposure of the global section must be 0 even though the slider holds
  // 0.8.
  EXPECT_FLOAT_EQ(t->global.exposure, 0.0f);
}

class Source : public ::testing::Test {
 protected:
  // Declaration order matters: both the catalog and the path of the original are built from dir.
  TempDir dir;
  catalog::CatalogManager cat = make_catalog(dir.path());
  std::filesystem::path original = dir / "orig.jpg";

  void SetUp() override {
    write_jpeg(pattern(8, 8), original);
    add_photo(cat.db(), "ph", 2560, 1707);
  }
  // Returns true when the original is to be rendered and false for the proxy. t is changed in
  // place, so each check starts with a fresh record.
  bool resolve(PhotoTransforms& t, bool allow = true) {
    return resolve_export_source(cat.db(), "ph", original.string(), t, allow);
  }
};

TEST_F(Source, FallsBackToTheProxy) {
  PhotoTransforms t;
  EXPECT_FALSE(resolve(t, false));
  // The original is still recorded as colour source when the proxy is used, provided its path is
  // not empty.
  EXPECT_EQ(t.color_source, original.string());
  EXPECT_FALSE(t.source_is_raw);

  PhotoTransforms e;
  EXPECT_FALSE(resolve_export_source(cat.db(), "ph", std::string(), e, true));
  EXPECT_FALSE(e.color_source);

  PhotoTransforms h;
  h.crop = CropData{0, 0, 100, 100, 0, false};
  EXPECT_FALSE(resolve(h));  // history crop without a cumulative one

  // The geometry model is the one thing changed in a row that resolves to the original in the next
  // test, so it alone causes the fallback.
  exec(cat.db(), "UPDATE photos SET geometry_model = 'legacy_baked' WHERE id = 'ph'");
  PhotoTransforms l;
  EXPECT_FALSE(resolve(l));
}

TEST_F(Source, OriginalWithOrWithoutCrops) {
  PhotoTransforms t;
  EXPECT_TRUE(resolve(t));
  EXPECT_TRUE(t.source_is_raw);
  EXPECT_EQ(t.exif_orientation, 1);
  EXPECT_FALSE(t.crop);

  // Orientation 6 swaps the sides, so the 4000 x 6000 original is 6000 wide when upright. Against
  // the proxy width of 2560 that is a scale of 2.34375.
  exec(cat.db(),
       "UPDATE photos SET orientation = 6, original_width = 4000, original_height = 6000, width = 2560, "
       "cumulative_crop_x = 10, cumulative_crop_y = 20, cumulative_crop_width = 2400, cumulative_crop_height = 900, "
       "cumulative_crop_rotation = 1.5 WHERE id = 'ph'");
  PhotoTransforms residual;
  EXPECT_TRUE(resolve(residual));
  EXPECT_FALSE(residual.crop);  // cumulative crop without a shown crop: full frame

  PhotoTransforms close;
  // The shown crop is in proxy pixels: its width of 1000 scales to 2343.75. The stored 2400 is
  // close enough to be used, together with its own rotation of 1.5, while pad_outside comes from
  // the shown crop.
  close.crop = CropData{100, 50, 1000, 400, 0.5, true};
  EXPECT_TRUE(resolve(close));
  ASSERT_TRUE(close.crop);
  EXPECT_FLOAT_EQ(close.crop->width, 2400);  // 2.4 % off 2343.75: kept
  EXPECT_DOUBLE_EQ(close.crop->rotation_angle, 1.5);
  EXPECT_TRUE(close.crop->pad_outside);

  // Moves the stored width out of tolerance. The crop is then scaled from the shown one, x from
  // 100 to 234.375, and keeps the shown rotation of 0.5.
  exec(cat.db(), "UPDATE photos SET cumulative_crop_width = 2500 WHERE id = 'ph'");
  PhotoTransforms stale;
  stale.crop = CropData{100, 50, 1000, 400, 0.5, false};
  EXPECT_TRUE(resolve(stale));
  EXPECT_FLOAT_EQ(stale.crop->width, 2343.75f);  // 6.7 % off: recomputed from the shown crop
  EXPECT_FLOAT_EQ(stale.crop->x, 234.375f);
  EXPECT_DOUBLE_EQ(stale.crop->rotation_angle, 0.5);

  // Without the original width there is no scale to convert the shown crop, so the proxy is used.
  exec(cat.db(), "UPDATE photos SET original_width = NULL WHERE id = 'ph'");
  PhotoTransforms unknown;
  unknown.crop = CropData{100, 50, 1000, 400, 0, false};
  EXPECT_FALSE(resolve(unknown));
}

}  // namespace
}  // namespace ostrel::render::testing
