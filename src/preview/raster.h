#pragma once
// Local masks turned into 8-bit coverage planes (0 none, 255 full), the
// colour routines they share (CIELAB of sRGB bytes, averaged colour around a
// point), the cache key of a mask's raster, and the packed mask layers that
// whole-image renderers carry through their crops and rotations.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "develop/masks.h"

namespace ostrel::local_masks {

using Lab = std::array<float, 3>;

// The plane of one mask, W x H bytes. `photo` is the RGBA8 picture at W x H
// that colour masks and colour-aware strokes read; one shorter than
// W x H x 4 bytes counts as absent.
std::vector<std::uint8_t> rasterize(const LocalMask& mask, std::uint32_t width, std::uint32_t height,
                                    std::optional<std::span<const std::uint8_t>> photo);

// Draws the strokes in order into a W x H coverage plane (0..1). With
// `erase_only`, painting strokes are skipped.
void paint_strokes(std::span<float> coverage, std::uint32_t width, std::uint32_t height,
                   std::span<const BrushStroke> strokes, bool erase_only,
                   std::optional<std::span<const std::uint8_t>> photo);

// Two passes of a running-sum box blur of the given radius, in place.
void box_blur(std::span<float> values, std::uint32_t width, std::uint32_t height, std::uint32_t radius);

Lab srgb8_to_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// Linear light of one 8-bit sRGB channel.
float srgb8_to_linear(std::uint8_t v);

// Mean CIELAB of the photo in a disc (pixels); (50, 0, 0) when the disc holds
// no pixel of the photo.
Lab mean_lab(std::span<const std::uint8_t> photo, std::uint32_t width, std::uint32_t height, float x, float y,
             float radius);
// The same around a point given as fractions, radius 2 % of the shorter side.
Lab pick_lab(std::span<const std::uint8_t> photo, std::uint32_t width, std::uint32_t height, float x, float y);

// SipHash-1-3 of the mask's geometry (kind, invert, strokes, pick): the cache
// key of its raster. Opacity, visibility, settings and names do not enter it.
std::uint64_t geometry_key(const LocalMask& mask);

// Planes of the given active masks at W x H, four to an RGBA8 layer (mask i
// in channel i % 4 of layer i / 4), drawn at no more than `cap` pixels on the
// longer side and enlarged with a bilinear filter.
std::vector<std::vector<std::uint8_t>> pack_layers(std::span<const LocalMask* const> masks, std::uint32_t width,
                                                   std::uint32_t height,
                                                   std::optional<std::span<const std::uint8_t>> photo,
                                                   std::uint32_t cap);
// The n planes held by the layers.
std::vector<std::vector<std::uint8_t>> unpack_layers(std::span<const std::vector<std::uint8_t>> layers, std::size_t n);

// Whether rasterising needs the photo (a colour mask, or a colour-aware stroke).
bool needs_photo(const LocalMask& mask);

}  // namespace ostrel::local_masks
