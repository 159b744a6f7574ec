#pragma once
// Synthetic photographs for the look-matching tests: flat patches of
// moderate colour with soft shading, so that the registration has edges to
// follow and the colour stage has flat areas to pair.
#include <array>
#include <cstdint>

#include "analysis/look_match/colour.h"
#include "render/render.h"

namespace ostrel::look_match::testing {

// The scene seen through a window of width x height pixels whose top-left
// corner sits at (left, top) of the scene.
Rgbf scene(std::size_t width, std::size_t height, int left = 0, int top = 0);

// The image with every channel multiplied in linear light by `gains`
// (0..255 scale kept, clamped).
Rgbf with_linear_gains(const Rgbf& image, std::array<double, 3> gains);

// 8-bit RGBA of a working image (rounded, clamped).
render::Image to_rgba(const Rgbf& image);

// 0..255 value of a linear-light value (the sRGB encoding).
float linear_to_srgb(float v);

}  // namespace ostrel::look_match::testing
