// The GPU thumbnail renderer and its geometry, and the cached render in
// front of it.
#include <fmt/core.h>

#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "develop/adjustments_json.h"
#include "gpu/gpu_state.h"
#include "thumbnails/cached.h"
#include "thumbnails/renderer.h"
#include "thumbnails/thumbs_fixture.h"

namespace ostrel::thumbnails::testing {
namespace {

namespace fs = std::filesystem;
using render::Image;

// An image whose pixel (x, y) holds (x, y, 7, 255), for following pixels
// through the geometry.
Image coordinates(std::uint32_t w, std::uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  return img;
}

std::array<int, 2> at(const Image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1]};
}

TEST(ThumbnailGeometry, QuarterTurnsSnapAboveTheThreshold) {
  struct Case {
    double rotation;
    std::uint32_t w, h;        // result size for a 4 x 2 image
    std::array<int, 2> top_left;  // source coordinates now at (0, 0)
  } cases[] = {
      {0.05, 4, 2, {0, 0}},   {44.9, 4, 2, {0, 0}},  {45, 2, 4, {0, 1}},   {89.9, 2, 4, {0, 1}},
      {-90, 2, 4, {3, 0}},    {180, 4, 2, {3, 1}},   {270, 2, 4, {3, 0}},  {450, 2, 4, {0, 1}},
  };
  for (const auto& c : cases) {
    Image out = thumbnail_geometry(c.rotation, coordinates(4, 2), false, false, std::nullopt);
    EXPECT_EQ(out.width, c.w) << c.rotation;
    EXPECT_EQ(out.height, c.h) << c.rotation;
    EXPECT_EQ(at(out, 0, 0), c.top_left) << c.rotation;
  }
  Image flipped = thumbnail_geometry(0, coordinates(4, 2), true, true, std::nullopt);
  EXPECT_EQ(at(flipped, 0, 0), (std::array<int, 2>{3, 1}));
}

TEST(ThumbnailGeometry, CropsClampPadOrStayAway) {
  // Plain crop, clamped to the image.
  Image c = thumbnail_geometry(0, coordinates(10, 8), false, false, CropData{2, 3, 100, 2, 0, false});
  EXPECT_EQ(c.width, 8u);
  EXPECT_EQ(c.height, 2u);
  EXPECT_EQ(at(c, 0, 0), (std::array<int, 2>{2, 3}));
  // Wholly outside: unchanged, also under a straighten angle.
  for (float angle : {0.0f, 5.0f}) {
    Image o = thumbnail_geometry(0, coordinates(10, 8), false, false, CropData{50, 0, 4, 4, angle, false});
    EXPECT_EQ(o.width, 10u) << angle;
    EXPECT_EQ(o.height, 8u) << angle;
  }
  // An angle of exactly 0.1 does not straighten.
  Image t = thumbnail_geometry(0, coordinates(10, 8), false, false, CropData{0, 0, 10, 8, 0.1f, false});
  EXPECT_EQ(at(t, 3, 4), (std::array<int, 2>{3, 4}));
  // Padded: the part beyond the image is transparent (alpha 0).
  Image p = thumbnail_geometry(0, coordinates(10, 8), false, false, CropData{6, -2, 8, 4, 0, true});
  EXPECT_EQ(p.width, 8u);
  EXPECT_EQ(p.height, 4u);
  EXPECT_EQ(p.pixels[(2 * 8 + 0) * 4 + 3], 255);  // (6, 0) of the photo
  EXPECT_EQ(at(p, 0, 2), (std::array<int, 2>{6, 0}));
  EXPECT_EQ(p.pixels[(2 * 8 + 5) * 4 + 3], 0);    // beyond the right edge
  EXPECT_EQ(p.pixels[(0 * 8 + 0) * 4 + 3], 0);    // above the top edge
  // Straightened: the canvas grows to hold the turned picture.
  Image s = thumbnail_geometry(0, coordinates(100, 50), false, false, CropData{0, 0, 1000, 1000, 30, true});
  EXPECT_EQ(s.width, 1000u);
  Image s2 = thumbnail_geometry(0, coordinates(100, 50), false, false, CropData{0, 0, 1000, 1000, 30, false});
  EXPECT_EQ(s2.width, static_cast<std::uint32_t>(std::ceil(100 * std::cos(0.5235988f) + 50 * std::sin(0.5235988f))));
}

TEST(ThumbnailGeometry, LongEdgeSizes) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(fit_long_edge(1600, 1200, 800), (P{800, 600}));
  EXPECT_EQ(fit_long_edge(1200, 1600, 800), (P{600, 800}));
  EXPECT_EQ(fit_long_edge(1000, 1000, 400), (P{400, 400}));
  EXPECT_EQ(fit_long_edge(500, 300, 400), (P{400, 240}));
  EXPECT_EQ(fit_long_edge(800, 600, 0), (P{0, 0}));
}

class Renderer : public ThumbsFixture {
 protected:
  void SetUp() override {
    if (!have_gpu()) GTEST_SKIP() << "no GPU adapter on this machine";
  }
  Result<std::string> render(const fs::path& proxy, double rotation, std::optional<CropData> crop,
                             const FrontendAdjustments& a, std::uint32_t size = 400) {
    return generate_thumbnail_from_proxy_gpu(proxy.string(), rotation, false, false, crop, a, size,
                                             app_.state().get<GpuState>());
  }
};

TEST_F(Renderer, SizeRules) {
  struct Case {
    std::uint32_t w, h, size, rw, rh;
  } cases[] = {{1600, 1200, 400, 400, 300}, {1200, 1600, 400, 300, 400}, {1000, 1000, 400, 400, 400},
               {500, 300, 400, 400, 240},   {400, 200, 400, 400, 200}};
  for (const auto& c : cases) {
    const fs::path proxy = dir_ / fmt::format("p{}x{}.jpg", c.w, c.h);
    make_jpeg(proxy, c.w, c.h);
    auto bytes = render(proxy, 0, std::nullopt, {}, c.size);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(size_of_jpeg_bytes(*bytes), (std::pair{c.rw, c.rh})) << c.w << "x" << c.h;
  }
}

TEST_F(Renderer, ThePadBandStaysBlackAtExposurePlusFour) {
  const fs::path proxy = dir_ / "grey.jpg";
  make_jpeg(proxy, 400, 300, "xc:gray60");
  FrontendAdjustments a;
  a.exposure = 4;
  // The crop reaches 100 px beyond the right edge of the photo.
  auto bytes = render(proxy, 0, CropData{100, 0, 400, 300, 0, true}, a, 400);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_TRUE(write_file_atomic(dir_ / "out.jpg", *bytes));
  auto band = pixel_of(dir_ / "out.jpg", 390, 150);
  auto photo = pixel_of(dir_ / "out.jpg", 100, 150);
  for (int k = 0; k < 3; ++k) {
    EXPECT_LE(band[k], 8) << "band channel " << k;
    EXPECT_GE(photo[k], 200) << "photo channel " << k;  // brightened by +4 EV
  }
}

TEST_F(Renderer, MasksHealingAndDehazeRender) {
  const fs::path proxy = dir_ / "grad.jpg";
  make_jpeg(proxy, 1200, 900);
  auto a = read_json<FrontendAdjustments>(Json::parse(R"({
    "dehaze": 20,
    "healing": [{"x":0.5,"y":0.5,"r":0.05,"sx":0.3,"sy":0.3}],
    "masks": [{"id":"m1","name":"m","kind":"brush","visible":true,"invert":true,"strokes":[],
               "adjustments":{"exposure":1.5},"opacity":100}]})"));
  ASSERT_TRUE(a) << a.error();
  auto bytes = render(proxy, 90, CropData{100, 100, 800, 600, 3, false}, *a, 400);
  ASSERT_TRUE(bytes) << bytes.error();
  auto [w, h] = size_of_jpeg_bytes(*bytes);
  EXPECT_EQ(h, 400u);  // turned a quarter: taller than wide
  EXPECT_LT(w, 400u);
}

TEST_F(Renderer, Errors) {
  auto missing = render(dir_ / "absent.jpg", 0, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Erreur chargement proxy: ")) << missing.error();
  make_jpeg(dir_ / "p.jpg", 64, 48);
  auto zero = render(dir_ / "p.jpg", 0, std::nullopt, {}, 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().starts_with("JPEG encode failed: ")) << zero.error();
  // A padded crop no picture could need is refused before it is made.
  auto wide = render(dir_ / "p.jpg", 0, CropData{0, 0, 1e9f, 1e9f, 0, true}, {});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "Recadrage hors limites: 1000000000x1000000000 (au plus 16384 px de côté)");
  // A straighten angle that is not finite leaves nothing to render.
  auto nothing = render(dir_ / "p.jpg", 0, CropData{0, 0, 10, 10, INFINITY, false}, {});
  EXPECT_TRUE(nothing || nothing.error().starts_with("JPEG encode failed: ")) << nothing.error();
  // A huge thumb size is refused before anything is enlarged.
  auto huge = render(dir_ / "p.jpg", 0, std::nullopt, {}, 4000000000u);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "JPEG encode failed: vignette trop grande (4000000000x3000000000, au plus 8192 px de côté)");
}

TEST_F(Renderer, CachedMissThenByteIdenticalHitAndForceRendersAgain) {
  const fs::path proxy = add_photo("p1", 640, 480);
  nlohmann::json args = {{"photoId", "p1"},  {"proxyPath", proxy.string()}, {"rotation", 90},
                         {"flipH", false},   {"flipV", false},              {"crop", nullptr},
                         {"adjustments", {{"exposure", 0.5}}}, {"thumbSize", 200}, {"forceRegen", false}};
  catalog::testing::LogCapture log;
  auto first = ok("generate_thumbnail_cached", args);
  EXPECT_EQ(log.count("[Thumbnail Cache] MISS - photo: p1"), 1u);
  auto second = ok("generate_thumbnail_cached", args);
  EXPECT_EQ(first, second);
  EXPECT_EQ(log.count("[Thumbnail Cache] HIT - photo: p1"), 1u);
  EXPECT_EQ(log.count("[GPU Thumbnail] Génération thumbnail GPU depuis proxy"), 1u);
  // The thumb size is not part of the key.
  args["thumbSize"] = 100;
  EXPECT_EQ(ok("generate_thumbnail_cached", args), first);
  // Force renders again (at the new size) and replaces the keyed file.
  args["forceRegen"] = true;
  auto forced = ok("generate_thumbnail_cached", args);
  EXPECT_EQ(log.count("[Thumbnail Cache] FORCE REGEN - photo: p1"), 1u);
  EXPECT_EQ(log.count("[GPU Thumbnail] Génération thumbnail GPU depuis proxy"), 2u);
  EXPECT_NE(forced, first);
  // Any change of state is another key; an absent crop is the same as null.
  args["forceRegen"] = false;
  args.erase("crop");
  EXPECT_EQ(ok("generate_thumbnail_cached", args), forced);
  args["flipH"] = true;
  ok("generate_thumbnail_cached", args);
  EXPECT_EQ(log.count("[GPU Thumbnail] Génération thumbnail GPU depuis proxy"), 3u);
  // Nothing is filed for a failed render.
  args["proxyPath"] = (dir_ / "absent.jpg").string();
  EXPECT_TRUE(err("generate_thumbnail_cached", args).starts_with("Erreur chargement proxy: "));
  std::size_t keyed = 0;
  for (const auto& e : fs::directory_iterator(cache_dir())) keyed += e.path().filename().string().size() == 68;
  EXPECT_EQ(keyed, 2u);
  // The direct render command answers the same kind of bytes.
  auto direct = ok("generate_thumbnail_from_proxy_gpu",
                   {{"proxyPath", proxy.string()}, {"rotation", 0}, {"flipH", false}, {"flipV", false},
                    {"adjustments", nlohmann::json::object()}, {"thumbSize", 64}});
  ASSERT_TRUE(direct.is_array());
  EXPECT_EQ(direct[0], 255);
  EXPECT_EQ(direct[1], 216);
}

TEST(CachedGeometryText, PlainNumbers) {
  EXPECT_EQ(geometry_text(90, false, false, CropData{10, 20.5f, 300, 200, 0, true}),
            "rotation:90,flip_h:false,flip_v:false,crop:10,20.5,300,200,rot:0,pad");
  EXPECT_EQ(geometry_text(-90.5, true, false, std::nullopt), "rotation:-90.5,flip_h:true,flip_v:false,crop:none");
  EXPECT_EQ(geometry_text(0, false, true, CropData{0.1f, 1, 2, 3, -2.5f, false}),
            "rotation:0,flip_h:false,flip_v:true,crop:0.1,1,2,3,rot:-2.5");
  EXPECT_EQ(plain_f64(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_f64(0.1), "0.1");
}

}  // namespace
}  // namespace ostrel::thumbnails::testing
