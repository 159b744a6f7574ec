#pragma once
// Separable resampling of RGBA8 images with the usual filters: the kernel
// widens with the reduction factor when shrinking, weights are normalised,
// edges repeat. Rows are spread over worker threads.
#include <cstdint>

#include "render/render.h"

namespace ostrel::render {

enum class Filter { Triangle, Gaussian, Lanczos3 };

// A new width x height image; an empty source or target gives a zero image
// of the target size.
Image resample_rgba(const Image& source, std::uint32_t width, std::uint32_t height, Filter filter);

}  // namespace ostrel::render
