#pragma once
// Resizing of RGBA8 images for every output (exports, boards, clipboard
// copies, PDF placement, practice-software renders, eye masking): the imaging
// area's one resampler (imaging/imaging.h `resample`), multi-threaded, with a
// 16-bit intermediate.
#include <cstdint>
#include <span>

#include "core/result.h"
#include "render/render.h"

namespace ostrel::render {

enum class Filter { Triangle, Gaussian, Lanczos3 };

// A new width x height image; an empty source or target gives a zero image
// of the target size.
Image resample_rgba(const Image& source, std::uint32_t width, std::uint32_t height, Filter filter);

// Lanczos-3 resize of RGBA8 pixels (at least width x height x 4 bytes).
// Translucent pixels are premultiplied by their alpha during the resize, so
// that transparent colour does not bleed. "Source image error: {}" /
// "Resize error: {}".
Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t target_width,
                                              std::uint32_t target_height);

}  // namespace ostrel::render
