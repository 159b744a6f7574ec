#pragma once
// The dehaze plane of an image: the blurred dark channel on a coarse grid (at
// most 64 cells on the long side) divided by an airlight taken from a high
// percentile of it. Estimated once per source on the CPU; the shader reads
// it through HazePlane and HazeParams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "develop/params.h"

namespace ostrel::haze {

struct Plane {
  std::vector<float> values;  // row by row, each 0..1
  std::uint32_t width = 1;    // cells, 1..64
  std::uint32_t height = 1;
  float air = 1.0f;           // at least 0.05 when estimated
  bool operator==(const Plane&) const = default;
};

// One cell of value 0 on a 1 x 1 grid.
Plane neutral_plane(float air = 1.0f);

// Grid size for an image of width x height.
struct Grid {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
Grid grid_size(std::uint32_t width, std::uint32_t height);

// How plane_from_srgb8 works on an image of width x height: its grid, the
// Gaussian blur over the grid (sigma, radius in cells) and the rank of the
// airlight among the sorted blurred cells.
struct EstimateShape {
  Grid grid;
  float sigma = 0.5f;
  int radius = 2;
  std::size_t air_rank = 0;
};
EstimateShape estimate_shape(std::uint32_t width, std::uint32_t height);

// Estimates the plane from sRGB pixels; the stride is bytes / (width x
// height): 3 (RGB8) or 4 (RGBA8). Unusable input gives the neutral plane.
Plane plane_from_srgb8(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

// Draws the plane as an RGBA8 image: grey sqrt(value) x 255, alpha 255.
std::vector<std::uint8_t> plane_to_layer(const Plane& plane, std::uint32_t width, std::uint32_t height);

// Rebuilds a plane from a drawn (and transformed) layer, with the given air.
Plane plane_from_layer(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, float air);

// The HazePlane buffer: the plane's values, zeros beyond them (at most 4096).
HazePlane to_buffer(const Plane& plane);

// HazeParams of a full-image render of width x height: the plane's air and
// size, and pixel centres mapped to 0..1 (1/W, 1/H, 0.5/W, 0.5/H).
HazeParams full_image_params(const Plane& plane, std::uint32_t width, std::uint32_t height);

}  // namespace ostrel::haze
