#pragma once
// Separable resampling of 8-bit images (one to four channels, rows packed):
// a triangle (bilinear) filter for masks and reduced photos, Catmull-Rom for
// capped originals. Filters widen with the reduction factor, so a strong
// reduction averages every source pixel it covers.
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::preview {

enum class Filter { Triangle, CatmullRom };

// `channels` bytes per pixel. With `premultiply` (four channels), colour is
// weighted by alpha while filtering and divided back out afterwards.
std::vector<std::uint8_t> resize_u8(std::span<const std::uint8_t> pixels, unsigned channels, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height,
                                    Filter filter, bool premultiply = false);

// x rounded half away from zero, limited to 0..4294967295, at least 1.
std::uint32_t round_size(double x);

}  // namespace ostrel::preview
