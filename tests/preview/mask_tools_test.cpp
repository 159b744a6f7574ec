// The work of the mask commands on photos written by the tests: the reduced
// photo and its cache, HSL presence, the overlay and outline PNGs, picking.
#include <gtest/gtest.h>

#include <thread>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "preview/decode.h"
#include "preview/mask_tools.h"
#include "preview_test_support.h"

namespace ostrel::local_masks {
namespace {

using preview::testing::flat;
using preview::testing::run;
using preview::testing::TempDir;
using preview::testing::write_rgba_image;

// The PNG of a data URL, decoded back by ImageMagick into raw RGBA bytes.
std::vector<std::uint8_t> decode_data_url(const std::string& url, const TempDir& dir, std::uint32_t& w, std::uint32_t& h) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  auto png = base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(png);
  std::string bytes(reinterpret_cast<const char*>(png->data()), png->size());
  preview::testing::write_text(dir / "out.png", bytes);
  auto dims = preview::image_dimensions(dir / "out.png");
  EXPECT_TRUE(dims);
  w = dims->first;
  h = dims->second;
  run("convert " + (dir / "out.png").string() + " -depth 8 rgba:" + (dir / "out.rgba").string());
  auto raw = read_file(dir / "out.rgba");
  EXPECT_TRUE(raw);
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

TEST(PhotoReduite, SizesAndCache) {
  TempDir dir;
  run("convert -size 800x600 xc:gray " + (dir / "a.png").string());
  run("convert -size 600x400 xc:gray " + (dir / "b.jpg").string());
  auto a = photo_reduite(dir / "a.png");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)->width, 1024u);
  EXPECT_EQ((*a)->height, 768u);
  auto decodes = photo_reduite_decodes();
  auto again = photo_reduite(dir / "a.png");
  EXPECT_EQ(again->get(), a->get());  // shared, not decoded again
  EXPECT_EQ(photo_reduite_decodes(), decodes);
  auto b = photo_reduite(dir / "b.jpg");
  EXPECT_EQ((*b)->height, 683u);
  EXPECT_EQ(photo_reduite_decodes(), decodes + 1);
  // A proxy rewritten in place under the same path (turned a quarter) is
  // decoded again instead of answering the old copy.
  run("convert -size 400x600 xc:gray " + (dir / "b.jpg").string());
  auto turned = photo_reduite(dir / "b.jpg");
  ASSERT_TRUE(turned);
  EXPECT_EQ((*turned)->width, 683u);
  EXPECT_EQ((*turned)->height, 1024u);
  auto missing = photo_reduite(dir / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("lecture de " + (dir / "none.png").string() + " : ", 0), 0u) << missing.error();
}

TEST(HslPresence, RedGreyAndMasks) {
  auto red = flat(16, 16, 255, 0, 0);
  auto p = hsl_presence(red, 16, 16, std::nullopt);
  EXPECT_NEAR(p[0], 0.7826f, 1e-4f);
  EXPECT_NEAR(p[1], 0.1253f, 1e-4f);
  EXPECT_NEAR(p[7], 0.0920f, 1e-4f);
  for (int k = 2; k < 7; ++k) EXPECT_LT(p[std::size_t(k)], 0.0001f) << k;
  EXPECT_EQ(hsl_presence(flat(8, 8, 128, 128, 128), 8, 8, std::nullopt), (std::array<float, 8>{}));
  std::vector<std::uint8_t> none(256, 0);
  EXPECT_EQ(hsl_presence(red, 16, 16, std::span<const std::uint8_t>(none)), (std::array<float, 8>{}));
  // Half red, half grey under a full mask: red counts half.
  auto half = red;
  for (std::size_t i = 0; i < half.size() / 2; i += 4) half[i] = half[i + 1] = half[i + 2] = 128;
  std::vector<std::uint8_t> full(256, 255);
  EXPECT_NEAR(hsl_presence(half, 16, 16, std::span<const std::uint8_t>(full))[0], 0.7826f / 2, 1e-4f);
}

TEST(MaskCommands, OverlayOutlineAndPick) {
  TempDir dir;
  write_rgba_image(dir / "p.png", flat(64, 32, 255, 0, 0), 64, 32);
  LocalMask empty;
  std::uint32_t w = 0, h = 0;
  auto url = local_mask_preview(dir / "p.png", empty, false);
  ASSERT_TRUE(url) << url.error();
  auto px = decode_data_url(*url, dir, w, h);
  EXPECT_EQ(w, 1024u);
  EXPECT_EQ(h, 512u);
  ASSERT_EQ(px.size(), std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4099 * 4)
    EXPECT_EQ((std::array<std::uint8_t, 4>{px[i], px[i + 1], px[i + 2], px[i + 3]}),
              (std::array<std::uint8_t, 4>{34, 197, 94, 0}));
  LocalMask inverted;
  inverted.invert = true;
  px = decode_data_url(*local_mask_preview(dir / "p.png", inverted, false), dir, w, h);
  EXPECT_EQ(px[3], 150);
  EXPECT_EQ(px[px.size() - 1], 150);
  // The outline of a mask covering everything: only the border, amber.
  px = decode_data_url(*local_mask_preview(dir / "p.png", inverted, true), dir, w, h);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &px[(std::size_t(y) * w + x) * 4];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::array<std::uint8_t, 4>{255, 204, 0, 255}));
  EXPECT_EQ(at(500, 511), (std::array<std::uint8_t, 4>{255, 204, 0, 255}));
  EXPECT_EQ(at(1, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // Outline of a dab: amber inside the edge, dark just outside.
  std::vector<std::uint8_t> plane(25, 0);
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x) plane[std::size_t(y * 5 + x)] = 200;
  auto c = contour_rgba(plane, 5, 5);
  EXPECT_EQ(c[(1 * 5 + 1) * 4 + 3], 255);
  EXPECT_EQ(c[(2 * 5 + 2) * 4 + 3], 0);   // inside, all neighbours inside
  EXPECT_EQ(c[(0 * 5 + 0) * 4 + 3], 150);  // outside, next to the edge
  EXPECT_EQ(c[(0 * 5 + 0) * 4 + 0], 0);
  // Picking: the red of the photo; far outside, the neutral grey.
  auto lab = local_mask_pick_color(dir / "p.png", 0.5f, 0.5f);
  ASSERT_TRUE(lab);
  EXPECT_NEAR((*lab)[0], 53.24f, 0.05f);
  EXPECT_EQ(*local_mask_pick_color(dir / "p.png", 2, 2), (Lab{50, 0, 0}));
  auto presence = local_hsl_presence(dir / "p.png", nullptr);
  ASSERT_TRUE(presence);
  EXPECT_NEAR((*presence)[0], 0.7826f, 1e-3f);
  EXPECT_FALSE(local_mask_preview(dir / "missing.png", empty, false));
}

}  // namespace
}  // namespace ostrel::local_masks
