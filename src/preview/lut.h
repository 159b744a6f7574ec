#pragma once
// 3-D colour look-up tables: .cube and .3dl text files, and HALD images
// (PNG, JPEG, TIFF).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::lut {

struct Lut3d {
  std::vector<float> data;  // r, g, b per entry, in file order
  std::uint32_t size = 0;   // edge of the cube
};

// The reader chosen by the lower-cased extension; errors in the parsers' words.
Result<Lut3d> parse_lut_file(const std::filesystem::path& path);
Result<Lut3d> parse_cube(const std::filesystem::path& path);
Result<Lut3d> parse_3dl(const std::filesystem::path& path);
Result<Lut3d> parse_hald(const std::filesystem::path& path);

// Decimal number parsing as the LUT files use it (also inf/NaN forms).
std::optional<float> parse_f32(std::string_view text);

}  // namespace ostrel::lut

namespace ostrel {

// The last table loaded by load_and_parse_lut.
struct LutCacheState {
  std::mutex mutex;
  std::optional<lut::Lut3d> lut;
};

}  // namespace ostrel
