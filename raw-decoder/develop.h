// Development of a decoded raw image to 8-bit sRGB: the camera's levels, white
// balance and colour matrix through LibRaw's own steps, then our scaling, the
// soft roll-off of highlights and the sRGB encoding.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "raw-decoder/failure.h"
#include "raw-decoder/raw_image.h"

namespace raw_decoder {

// A crop in pixels of the active area (the DNG DefaultCrop).
struct CropRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The developed image: width * height * 3 bytes, R, G, B, rows top to bottom.
struct Developed {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgb;
};

// Develops the unpacked image (its processing parameters are set here).
// `default_crop`, in pixels of the active area, is applied after the colour
// conversion. The bytes are written over LibRaw's developed 16-bit pixels,
// which they replace as they are read (3 bytes a pixel where there were 8):
// no second image is allocated, and the bytes stay valid until the image is
// released.
std::expected<Developed, Failure> develop(RawImage& image, const std::optional<CropRect>& default_crop);

// One value to a byte: clamp to [0, 1], sRGB curve in 32-bit floats,
// times 255, truncated. 1.0 gives 254.
std::uint8_t encode_srgb(float v);

// The same byte without the power function: the encoding never decreases,
// so the byte is the number of thresholds (smallest values that give bytes
// 1..254) at or below v.
std::uint8_t encode_srgb_by_thresholds(float v);

// Moves a pixel whose brightest channel passes 1.0 towards neutral, keeping
// its brightest level; from 4.0 on it is neutral. Negative channels become 0.
std::array<float, 3> soften_highlights(float r, float g, float b);

// The sRGB-encoded bytes of one linear pixel after scaling.
std::array<std::uint8_t, 3> encode_pixel(float r, float g, float b);

}  // namespace raw_decoder
