// Pixel buffers: EXIF orientations and quarter turns.
#include <cstring>

#include <fmt/core.h>

#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {

bool consistent(std::size_t bytes, std::uint32_t w, std::uint32_t h, unsigned channels) {
  return bytes >= std::size_t{w} * h * channels;
}

// Writes every input pixel (x, y) to the output position that `map` gives
// for an output image `out_w` wide.
template <class Map>
Pixels remap(std::span<const std::uint8_t> in, std::uint32_t w, std::uint32_t h, unsigned ch, std::uint32_t out_w,
             Map map) {
  Pixels out(in.size(), 0);
  if (!consistent(in.size(), w, h, ch)) return Pixels(in.begin(), in.end());
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = in.data() + std::size_t{y} * w * ch;
    for (std::uint32_t x = 0; x < w; ++x) {
      auto [ox, oy] = map(x, y);
      std::memcpy(out.data() + (std::size_t{oy} * out_w + ox) * ch, row + std::size_t{x} * ch, ch);
    }
  }
  return out;
}

Pixels turn_90(std::span<const std::uint8_t> in, std::uint32_t w, std::uint32_t h, unsigned ch) {
  return remap(in, w, h, ch, h, [&](std::uint32_t x, std::uint32_t y) { return std::pair{h - 1 - y, x}; });
}
Pixels turn_180(std::span<const std::uint8_t> in, std::uint32_t w, std::uint32_t h, unsigned ch) {
  return remap(in, w, h, ch, w, [&](std::uint32_t x, std::uint32_t y) { return std::pair{w - 1 - x, h - 1 - y}; });
}
Pixels turn_270(std::span<const std::uint8_t> in, std::uint32_t w, std::uint32_t h, unsigned ch) {
  return remap(in, w, h, ch, h, [&](std::uint32_t x, std::uint32_t y) { return std::pair{y, w - 1 - x}; });
}

void swap_pixels(std::uint8_t* a, std::uint8_t* b, unsigned ch) {
  for (unsigned c = 0; c < ch; ++c) std::swap(a[c], b[c]);
}

Image orient(Pixels pixels, std::uint32_t w, std::uint32_t h, std::int32_t orientation, unsigned ch, bool trace) {
  if (trace) fmt::print("[ApplyOrientation] Orientation {} | dimensions: {}x{}\n", orientation, w, h);
  const bool ok = consistent(pixels.size(), w, h, ch);
  Image out{{}, w, h};
  switch (orientation) {
    case 2:
      if (trace) fmt::print("[ApplyOrientation] Cas 2: HorizontalFlip (in-place)\n");
      if (ok && h > 0 && w > 1) {
        for (std::uint32_t y = 0; y < h; ++y) {
          std::uint8_t* row = pixels.data() + std::size_t{y} * w * ch;
          for (std::uint32_t x = 0; x < w / 2; ++x) swap_pixels(row + std::size_t{x} * ch, row + std::size_t{w - 1 - x} * ch, ch);
        }
      }
      out.pixels = std::move(pixels);
      break;
    case 3: {
      if (trace) fmt::print("[ApplyOrientation] Cas 3: Rotate180 (in-place)\n");
      const std::size_t n = pixels.size() / ch;
      if (pixels.size() > 5) {
        for (std::size_t k = 0; k < n / 2; ++k) swap_pixels(pixels.data() + k * ch, pixels.data() + (n - 1 - k) * ch, ch);
      }
      out.pixels = std::move(pixels);
      break;
    }
    case 4:
      if (trace) fmt::print("[ApplyOrientation] Cas 4: VerticalFlip (in-place)\n");
      if (ok && h > 1) {
        const std::size_t stride = std::size_t{w} * ch;
        for (std::uint32_t y = 0; y < h / 2; ++y)
          std::swap_ranges(pixels.data() + y * stride, pixels.data() + (y + 1) * stride,
                           pixels.data() + std::size_t{h - 1 - y} * stride);
      }
      out.pixels = std::move(pixels);
      break;
    case 5:
      if (trace) fmt::print("[ApplyOrientation] Cas 5: Transpose (90 + HFlip, une passe)\n");
      out = {remap(pixels, w, h, ch, h, [](std::uint32_t x, std::uint32_t y) { return std::pair{y, x}; }), h, w};
      break;
    case 6:
      if (trace) fmt::print("[ApplyOrientation] Cas 6: Rotate90CW\n");
      out = {turn_90(pixels, w, h, ch), h, w};
      break;
    case 7:
      if (trace) fmt::print("[ApplyOrientation] Cas 7: Transverse (270 + HFlip, une passe)\n");
      out = {remap(pixels, w, h, ch, h,
                   [&](std::uint32_t x, std::uint32_t y) { return std::pair{h - 1 - y, w - 1 - x}; }),
             h, w};
      break;
    case 8:
      if (trace) fmt::print("[ApplyOrientation] Cas 8: Rotate270CW\n");
      out = {turn_270(pixels, w, h, ch), h, w};
      break;
    default:
      if (trace) fmt::print("[ApplyOrientation] Cas {}: Pas de transformation (Normal ou autre)\n", orientation);
      out.pixels = std::move(pixels);
      break;
  }
  if (!ok) {  // an inconsistent buffer is handed back untouched in shape
    out.width = w;
    out.height = h;
  }
  if (trace) fmt::print("[ApplyOrientation] Résultat: {}x{}\n", out.width, out.height);
  return out;
}

}  // namespace

Image apply_orientation_raw(Pixels pixels, std::uint32_t width, std::uint32_t height, std::int32_t orientation) {
  return orient(std::move(pixels), width, height, orientation, 3, true);
}

Image orient_pixels(Pixels pixels, std::uint32_t width, std::uint32_t height, std::int32_t orientation,
                    unsigned channels) {
  return orient(std::move(pixels), width, height, orientation, channels == 0 ? 3 : channels, false);
}

Pixels rotate_90(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  return turn_90(pixels, width, height, 3);
}
Pixels rotate_180(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  return turn_180(pixels, width, height, 3);
}
Pixels rotate_270(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  return turn_270(pixels, width, height, 3);
}

Pixels rgb_to_rgba(std::span<const std::uint8_t> rgb) {
  const std::size_t n = rgb.size() / 3;
  Pixels out(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    out[i * 4] = rgb[i * 3];
    out[i * 4 + 1] = rgb[i * 3 + 1];
    out[i * 4 + 2] = rgb[i * 3 + 2];
    out[i * 4 + 3] = 255;
  }
  return out;
}

}  // namespace ostrel::imaging
