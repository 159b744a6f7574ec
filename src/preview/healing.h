#pragma once
// Spot healing: each spot's source disc is copied onto its target disc and
// blended into the surroundings by a seamless (Poisson) clone, solved per
// colour channel on a small grid with a coarse-to-fine relaxation; and the
// search that proposes a source for a new spot.
#include <cstdint>
#include <span>
#include <vector>

#include "develop/masks.h"

namespace ostrel::healing {

// Heals an RGBA8 image in place, spot after spot. Does nothing when a side is
// below 4, when the buffer is not width x height x 4 bytes, or without spots.
// Alpha is never written.
void apply_spots(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 std::span<const HealSpot> spots);

// A source for a spot at (x, y) with radius r on an RGBA8 image; the spot
// itself (source on target) when no place fits.
HealSpot find_source(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, float x,
                     float y, float r);

// The working grid of the clone: mask 1 = free cell, 0 = fixed.
struct Grid {
  std::vector<std::uint8_t> mask;
  std::vector<float> values;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Red-black over-relaxation of the free cells towards the mean of their
  // neighbours; stops when no cell moved by 1e-5 or after max_iterations.
  void relax(std::uint32_t max_iterations, float omega);
};

}  // namespace ostrel::healing
