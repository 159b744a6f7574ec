#pragma once
// Shared by the preview tests: a private temporary folder per test, image
// fixtures written with ImageMagick, and small synthetic images.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/temp_dir.h"

namespace ostrel::preview::testing {

using ostrel::test_support::TempDir;

// Runs a shell command (ImageMagick and the like); fails the test when it fails.
inline void run(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Raw RGBA bytes written as an image file by ImageMagick (format from the
// extension).
inline void write_rgba_image(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba,
                             std::uint32_t w, std::uint32_t h, const std::string& extra = "") {
  auto raw = path.string() + ".rgba";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
  run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 rgba:" + raw + " " + extra + " " +
      path.string());
  std::filesystem::remove(raw);
}

inline std::vector<std::uint8_t> flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a = 255) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
  return px;
}

// A smooth colour gradient over the image.
inline std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(40 + 160 * x / std::max(w - 1, 1u));
      p[1] = std::uint8_t(60 + 120 * y / std::max(h - 1, 1u));
      p[2] = std::uint8_t(90 + 60 * (x + y) / std::max(w + h - 2, 1u));
      p[3] = 255;
    }
  return px;
}

}  // namespace ostrel::preview::testing
