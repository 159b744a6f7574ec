/*
 * Draws flat-colour RGBA images, stores them as PNG proxies of catalog photos and reads single
 * pixels back for comparison. A fixture colour goes through solid() into a file, and the test
 * later compares what pixel() finds with that colour through near(). add_solid_photo() writes the
 * picture before it inserts the row, so the row has a file to name.
 */
#pragma once
// Helpers of the boards tests: solid-colour fixture photos in a real
// catalog, pixels read back from written files.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "boards/board.h"
#include "catalog/catalog_state.h"
#include "render/render.h"
#include "render/render_test_support.h"

namespace ostrel::boards::testing {

using render::testing::TempDir;

inline render::Image solid(std::uint32_t w, std::uint32_t h, Rgb c) {
  render::Image img;
  img.width = w;
  img.height = h;
  // The cast comes before the multiplication, so the byte count is computed in size_t and not in
  // 32 bits.
  img.pixels.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    img.pixels[i * 4] = c[0];
    img.pixels[i * 4 + 1] = c[1];
    img.pixels[i * 4 + 2] = c[2];
    img.pixels[i * 4 + 3] = 255;
  }
  return img;
}

// x and y must lie inside the image, as the index is not checked. In a 60-wide image, (30, 20)
// starts at byte (20 * 60 + 30) * 4 = 4920.
inline Rgb pixel(const render::Image& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

// Within `tolerance` on every channel (JPEG round trips).
inline ::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 12) {
  // The limit is inclusive: with the default, a channel off by 12 passes and one off by 13 fails
  // the whole pixel.
  for (int k = 0; k < 3; ++k)
    if (std::abs(int(got[k]) - int(want[k])) > tolerance)
      return ::testing::AssertionFailure() << "got (" << int(got[0]) << "," << int(got[1]) << "," << int(got[2])
                                           << ") want (" << int(want[0]) << "," << int(want[1]) << ","
                                           << int(want[2]) << ")";
  return ::testing::AssertionSuccess();
}

inline CompositeSlot slot(std::uint64_t index, std::string photo_id, std::string fit = "contain",
                          float offset_x = 0, float zoom = 1) {
  CompositeSlot s;
  s.index = index;
  s.photo_id = std::move(photo_id);
  s.fit = std::move(fit);
  s.offset_x = offset_x;
  s.zoom = zoom;
  return s;
}

inline constexpr Rgb kRed{220, 30, 30}, kBlue{30, 40, 210}, kGreen{30, 200, 60}, kWhite{255, 255, 255},
    kBlack{0, 0, 0};

// A photo of session s1 whose proxy is a solid PNG of w x h in the catalog.
inline void add_solid_photo(CatalogState& state, const std::filesystem::path& root, const std::string& id,
                            std::uint32_t w, std::uint32_t h, Rgb colour,
                            const std::string& original_filename = "IMG_1.JPG") {
  // Only the bare file name goes into proxy_path, so root has to be the catalog root for the proxy
  // to be found.
  const std::filesystem::path file = root / ("proxy_" + id + ".png");
  render::testing::write_png(solid(w, h, colour), file);
  auto cat = lock_open_catalog(state);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(cat) << cat.error();
  render::testing::add_photo(cat->db(), id, w, h, original_filename);
  auto st = cat->db().execute("UPDATE photos SET proxy_path = ?1 WHERE id = ?2", "proxy_" + id + ".png", id);
  ASSERT_TRUE(st) << st.error();
}

}  // namespace ostrel::boards::testing
