/*
 * Resizes RGBA8 pixels by way of the imaging resampler, through two entry points. One takes an
 * Image and a filter choice and answers bad sizes with a blank image; the other takes raw bytes,
 * reports bad input as an error, and weights colour by alpha around the Lanczos pass when a pixel
 * is not fully opaque.
 */
#include "render/resample.h"

#include <algorithm>

#include <fmt/format.h>

#include "imaging/imaging.h"

namespace ostrel::render {
namespace {

imaging::ResizeFilter filter_of(Filter f) {
  switch (f) {
    case Filter::Triangle: return imaging::ResizeFilter::Triangle;
    case Filter::Gaussian: return imaging::ResizeFilter::Gaussian;
    case Filter::Lanczos3: return imaging::ResizeFilter::Lanczos3;
  }
  return imaging::ResizeFilter::Lanczos3;
}

}  // namespace

Image resample_rgba(const Image& src, std::uint32_t width, std::uint32_t height, Filter filter) {
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0 ||
      src.pixels.size() < static_cast<std::size_t>(src.width) * src.height * 4) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    return out;
  }
  (void)imaging::resample_into(src.pixels, src.width, src.height, out.pixels, width, height,
                               imaging::PixelLayout{4, 1}, filter_of(filter));
  return out;
}

Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t tw, std::uint32_t th) {
  const std::size_t n = static_cast<std::size_t>(width) * height * 4;
  // With a zero width or height n is 0, so this test passes and the next one reports the
  // dimension.
  if (pixels.size() < n) return fail(fmt::format("Source image error: {}", "tampon plus court que la taille de l'image"));
  if (width == 0 || height == 0 || tw == 0 || th == 0) return fail(fmt::format("Resize error: {}", "dimension nulle"));
  pixels = pixels.first(n);
  bool opaque = true;
  for (std::size_t i = 3; i < n; i += 4)
    if (pixels[i] != 255) {
      opaque = false;
      break;
    }
  std::vector<std::uint8_t> premultiplied;
  if (!opaque) {
    premultiplied.assign(pixels.begin(), pixels.end());
    for (std::size_t i = 0; i < n; i += 4) {
      const unsigned a = premultiplied[i + 3];
      // Adding 127 rounds to nearest: colour 200 at alpha 128 gives 25727 / 255 = 100.
      for (int k = 0; k < 3; ++k)
        premultiplied[i + k] = static_cast<std::uint8_t>((premultiplied[i + k] * a + 127) / 255);
    }
    // The span now views this copy, which is declared outside the block because the resampler
    // still reads it below.
    pixels = premultiplied;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(tw) * th * 4);
  OSTREL_CHECK(imaging::resample_into(pixels, width, height, out, tw, th, imaging::PixelLayout{4, 1},
                                      imaging::ResizeFilter::Lanczos3));
  if (!opaque) {
    for (std::size_t i = 0; i < out.size(); i += 4) {
      const unsigned a = out[i + 3];
      // Undoes the weighting: 100 at alpha 128 gives 25564 / 128 = 199. Lanczos can overshoot and
      // leave a colour above its alpha, so 120 at alpha 100 would give 306 and is capped at 255.
      // Alpha 0 has no colour to recover and would divide by zero.
      for (int k = 0; k < 3; ++k)
        out[i + k] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[i + k] * 255 + a / 2) / a));
    }
  }
  return out;
}

}  // namespace ostrel::render
