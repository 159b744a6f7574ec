// Geometry of a render: straightening and crop, mirrors and quarter turns.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "render/geometry_internal.h"

namespace ostrel::render {
namespace {

// Turns and cuts four-byte pixels in a fixed order: straighten by resampling, cut or pad to the
// crop rectangle, mirror, then turn in quarter steps. apply_transforms runs that chain, and
// transformed_size repeats its size arithmetic without touching pixels, so the two must change
// together. Crop coordinates therefore refer to the straightened picture, before mirrors and
// turns. Doubles that become sizes or offsets here go through saturating conversions, because
// casting a NaN or out-of-range double to an integer is undefined behaviour.
std::uint32_t to_u32_sat(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::int64_t to_i64_sat(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly. The largest int64 is one less and would round
  // up to it, so >= catches the first value that no longer fits.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t to_i32_sat(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

void say(const std::string& line) {
  const std::string whole = line + '\n';  // one write: never split by another thread's line
  std::fwrite(whole.data(), 1, whole.size(), stdout);
}

// Cubic weight of a sample at distance u. It is 1 at 0 and 0 at 1 and 2, so a point on a pixel
// centre keeps that pixel's value. Halfway between pixels the four weights are -0.0625, 0.5625,
// 0.5625 and -0.0625, which add up to 1.
float keys(float u) {
  u = std::fabs(u);
  if (u < 1.0f) return 1.5f * u * u * u - 2.5f * u * u + 1.0f;
  if (u < 2.0f) return -0.5f * u * u * u + 2.5f * u * u - 4.0f * u + 2.0f;
  return 0.0f;
}

// The rectangle must lie inside src: rows are copied without a bounds check, and apply_transforms
// clamps all four values before the call.
Image crop_rect(const Image& src, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  Image out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t row = 0; row < h; ++row) {
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(row) * w * 4,
                src.pixels.data() + (static_cast<std::size_t>(y + row) * src.width + x) * 4,
                static_cast<std::size_t>(w) * 4);
  }
  return out;
}

}  // namespace

void mirror_h(Image& img) {
  for (std::uint32_t y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(img.pixels.data() + static_cast<std::size_t>(y) * img.width * 4);
    std::uint32_t tmp;
    // Swaps inward from both ends, so an odd width leaves its middle pixel in place. Without the
    // width test, 0 - 1 would wrap to 4294967295 and the loop would run on an empty row.
    for (std::uint32_t a = 0, b = img.width ? img.width - 1 : 0; a < b; ++a, --b) {
      std::memcpy(&tmp, row + a, 4);
      std::memcpy(row + a, row + b, 4);
      std::memcpy(row + b, &tmp, 4);
    }
  }
}

void mirror_v(Image& img) {
  const std::size_t stride = static_cast<std::size_t>(img.width) * 4;
  std::vector<std::uint8_t> tmp(stride);
  for (std::uint32_t a = 0, b = img.height ? img.height - 1 : 0; a < b; ++a, --b) {
    std::memcpy(tmp.data(), img.pixels.data() + a * stride, stride);
    std::memcpy(img.pixels.data() + a * stride, img.pixels.data() + b * stride, stride);
    std::memcpy(img.pixels.data() + b * stride, tmp.data(), stride);
  }
}

// src.pixels must hold at least width * height * 4 bytes, and the output buffer takes its length
// from it. A value other than 90 or 180 takes the 270 path.
Image turn(const Image& src, int degrees) {
  Image out;
  const std::uint32_t w = src.width, h = src.height;
  const bool swap = degrees != 180;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.pixels.resize(src.pixels.size());
  const auto* in = reinterpret_cast<const std::uint32_t*>(src.pixels.data());
  auto* o = reinterpret_cast<std::uint32_t*>(out.pixels.data());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::size_t dst;
      // Source row y becomes output column h - 1 - y. With w = 2 and h = 3 the top-left pixel goes
      // to index 0 * 3 + 2 = 2, the right end of the first output row.
      if (degrees == 90) dst = static_cast<std::size_t>(x) * h + (h - 1 - y);
      else if (degrees == 180) dst = static_cast<std::size_t>(h - 1 - y) * w + (w - 1 - x);
      else dst = static_cast<std::size_t>(w - 1 - x) * h + y;
      std::memcpy(o + dst, in + static_cast<std::size_t>(y) * w + x, 4);
    }
  }
  return out;
}

Image orient(Image image, int exif_orientation) {
  switch (exif_orientation) {
    case 2: mirror_h(image); return image;
    case 3: return turn(image, 180);
    case 4: mirror_v(image); return image;
    // The mirror has to come before the turn here and in case 7; the other way round, the same
    // result would need the opposite angle.
    case 5: mirror_h(image); return turn(image, 270);
    case 6: return turn(image, 90);
    case 7: mirror_h(image); return turn(image, 90);
    case 8: return turn(image, 270);
    default: return image;
  }
}

Image crop_padded(const Image& source, std::int64_t left, std::int64_t top, std::uint32_t width,
                  std::uint32_t height, std::uint32_t fill) {
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const std::uint8_t f[4] = {static_cast<std::uint8_t>(fill), static_cast<std::uint8_t>(fill >> 8),
                             static_cast<std::uint8_t>(fill >> 16), static_cast<std::uint8_t>(fill >> 24)};
  if (fill == 0) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
  } else {
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) std::memcpy(out.pixels.data() + i, f, 4);
  }
  const std::int64_t W = source.width, H = source.height;
  // Overlap of the wanted rectangle with the source, in source coordinates. With left = -10, width
  // = 100 and a source 50 wide, x0 = 0 and x1 = 50, so 50 pixels land from output column x0 - left
  // = 10 onwards; the rest keeps the fill.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t x1 = std::min<std::int64_t>(left + static_cast<std::int64_t>(width), W);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t y1 = std::min<std::int64_t>(top + static_cast<std::int64_t>(height), H);
  if (x1 <= x0 || y1 <= y0) return out;
  for (std::int64_t row = y0; row < y1; ++row) {
    std::memcpy(out.pixels.data() + (static_cast<std::size_t>(row - top) * width + static_cast<std::size_t>(x0 - left)) * 4,
                source.pixels.data() + (static_cast<std::size_t>(row) * source.width + static_cast<std::size_t>(x0)) * 4,
                static_cast<std::size_t>(x1 - x0) * 4);
  }
  return out;
}

// Walks the output and finds each pixel's place in the source by the inverse rotation, so no holes
// appear. A positive angle turns the picture clockwise about its centre.
Image rotate_bicubic(const Image& source, float degrees) {
  const float rad = degrees * 0.017453292f;
  const float s = std::sin(rad), c = std::cos(rad);
  const std::uint32_t W = source.width, H = source.height;
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  Image out;
  // Bounding box of the rotated picture: 400x300 at 30 degrees needs 0.5 * 300 + 0.866 * 400 =
  // 496.4, so 497 columns, and likewise 460 rows.
  out.width = to_u32_sat(std::ceil(std::fabs(s) * fh + std::fabs(c) * fw));
  out.height = to_u32_sat(std::ceil(std::fabs(c) * fh + std::fabs(s) * fw));
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  // Also keeps W - 1 and H - 1 below from wrapping on an empty source.
  if (W == 0 || H == 0 || out.width == 0 || out.height == 0) return out;

  const std::uint32_t NW = out.width, NH = out.height;
  const float half_nw = static_cast<float>(NW) / 2.0f, half_nh = static_cast<float>(NH) / 2.0f;
  const std::uint8_t* in = source.pixels.data();
  std::uint8_t* dst = out.pixels.data();

  auto band = [&](std::uint32_t y_begin, std::uint32_t y_end) {
    for (std::uint32_t y = y_begin; y < y_end; ++y) {
      const float ry = static_cast<float>(y) + 0.5f - half_nh;
      for (std::uint32_t x = 0; x < NW; ++x) {
        const float rx = static_cast<float>(x) + 0.5f - half_nw;
        const float sx = fw / 2.0f + rx * c + ry * s;
        const float sy = fh / 2.0f - rx * s + ry * c;
        if (sx < 0 || sx > fw || sy < 0 || sy > fh) continue;
        // In index space whole numbers are pixel centres: sx = 10.5 gives fx = 10 and tx = 0,
        // exactly source pixel 10.
        const float fx = std::clamp(sx - 0.5f, -0.5f, fw - 0.5f);
        const float fy = std::clamp(sy - 0.5f, -0.5f, fh - 0.5f);
        const float ixf = std::floor(fx), iyf = std::floor(fy);
        const float tx = fx - ixf, ty = fy - iyf;
        const std::int64_t ix = static_cast<std::int64_t>(ixf), iy = static_cast<std::int64_t>(iyf);
        const float wx[4] = {keys(tx + 1), keys(tx), keys(1 - tx), keys(2 - tx)};
        const float wy[4] = {keys(ty + 1), keys(ty), keys(1 - ty), keys(2 - ty)};
        float acc[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4; ++j) {
          const std::int64_t yy = std::clamp<std::int64_t>(iy - 1 + j, 0, H - 1);
          const std::uint8_t* row = in + static_cast<std::size_t>(yy) * W * 4;
          for (int i = 0; i < 4; ++i) {
            // Neighbours beyond an edge repeat the border pixel: at sx = 0, ix is -1 and columns
            // -2, -1, 0, 1 become 0, 0, 0, 1.
            const std::int64_t xx = std::clamp<std::int64_t>(ix - 1 + i, 0, W - 1);
            const float w = wx[i] * wy[j];
            const std::uint8_t* p = row + static_cast<std::size_t>(xx) * 4;
            acc[0] += p[0] * w;
            acc[1] += p[1] * w;
            acc[2] += p[2] * w;
            acc[3] += p[3] * w;
          }
        }
        std::uint8_t* o = dst + (static_cast<std::size_t>(y) * NW + x) * 4;
        // The negative outer weights can push a sum below 0 or above 255 next to a hard edge.
        for (int k = 0; k < 4; ++k) o[k] = static_cast<std::uint8_t>(std::clamp(std::round(acc[k]), 0.0f, 255.0f));
      }
    }
  };

  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  // Rounded up so the bands cover the full height: 1000 rows on 16 threads make 15 bands of 63 and
  // a last one of 55. Bands write disjoint rows, so they need no lock.
  const std::uint32_t rows = std::max<std::uint32_t>(1, (NH + threads - 1) / threads);
  // Declared after the image and the locals that band captures by reference, so the workers are
  // joined while those still exist, even if starting a thread throws.
  std::vector<std::jthread> workers;
  for (std::uint32_t y = 0; y < NH; y += rows) {
    workers.emplace_back(band, y, std::min(NH, y + rows));
  }
  return out;  // jthreads join here, before the image is handed out
}

// Thresholds, float arithmetic and clamping match apply_transforms and rotate_bicubic, since
// another rounding could differ by a pixel. Mirrors do not change the size and are left out.
std::pair<std::uint32_t, std::uint32_t> transformed_size(std::uint32_t W, std::uint32_t H, const PhotoTransforms& t) {
  if (t.crop) {
    const CropData& c = *t.crop;
    if (std::fabs(c.rotation_angle) > 0.1) {
      const float rad = static_cast<float>(c.rotation_angle) * 0.017453292f;
      const float s = std::sin(rad), co = std::cos(rad);
      const float fw = static_cast<float>(W), fh = static_cast<float>(H);
      const std::uint32_t rw = to_u32_sat(std::ceil(std::fabs(s) * fh + std::fabs(co) * fw));
      const std::uint32_t rh = to_u32_sat(std::ceil(std::fabs(co) * fh + std::fabs(s) * fw));
      W = rw;
      H = rh;
    }
    if (c.pad_outside) {
      W = std::max<std::uint32_t>(to_u32_sat(c.width), 1);
      H = std::max<std::uint32_t>(to_u32_sat(c.height), 1);
    } else {
      const std::uint32_t x = std::min(to_u32_sat(c.x), W);
      const std::uint32_t y = std::min(to_u32_sat(c.y), H);
      const std::uint32_t w = std::min(to_u32_sat(c.width), W - x);
      const std::uint32_t h = std::min(to_u32_sat(c.height), H - y);
      if (w != 0 && h != 0) {
        W = w;
        H = h;
      }
    }
  }
  const double total = static_cast<double>(t.orientation_quarter_turns) * 90.0 + t.rotation;
  if (std::fabs(total) > 0.1) {
    // Rounds to the nearest quarter, halves away from zero: one quarter turn with rotation -30
    // totals 60 and snaps to 90. The next line maps -90 to 270.
    const std::int32_t snapped = to_i32_sat(std::round(total / 90.0) * 90.0);
    const int d = ((snapped % 360) + 360) % 360;
    if (d == 90 || d == 270) std::swap(W, H);
  }
  return {W, H};
}

// Adapts settings to a resized picture. Only the crop is in pixels, so angles, mirrors and turns
// carry over: with sx = 0.25, x = 400 and width = 1000 become 100 and 250.
PhotoTransforms scale_transforms(const PhotoTransforms& t, double sx, double sy) {
  PhotoTransforms out = t;
  if (out.crop) {
    out.crop->x = static_cast<float>(out.crop->x * sx);
    out.crop->y = static_cast<float>(out.crop->y * sy);
    out.crop->width = static_cast<float>(out.crop->width * sx);
    out.crop->height = static_cast<float>(out.crop->height * sy);
  }
  return out;
}

Result<Image> apply_transforms(Image image, const PhotoTransforms& t) {
  std::uint64_t need = 0;
  // width * 4 fits 64 bits, but its product with height may not, and a wrapped product would let a
  // short buffer pass the size test.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(image.width) * 4, static_cast<std::uint64_t>(image.height),
                             &need) ||
      image.pixels.size() < need)
    return fail("Failed to create image buffer for transforms");
  // Drops surplus bytes, because turn sizes its output from the buffer length.
  image.pixels.resize(need);

  if (t.crop) {
    const CropData& c = *t.crop;
    const float angle = static_cast<float>(c.rotation_angle);
    if (c.pad_outside) {
      if (std::fabs(c.rotation_angle) > 0.1) image = rotate_bicubic(image, angle);
      const std::uint32_t w = std::max<std::uint32_t>(to_u32_sat(c.width), 1);
      const std::uint32_t h = std::max<std::uint32_t>(to_u32_sat(c.height), 1);
      // floor rather than a plain cast, since truncation would move an offset of -0.5 to 0 instead
      // of -1.
      image = crop_padded(image, to_i64_sat(std::floor(static_cast<double>(c.x))),
                          to_i64_sat(std::floor(static_cast<double>(c.y))), w, h, 0);
      say(fmt::format("[ExportProcessor] Crop comblé appliqué: {}x{} @ ({}, {})", w, h, c.x, c.y));
    } else {
      bool rotated = false;
      if (std::fabs(c.rotation_angle) > 0.1) {
        const std::uint32_t bw = image.width, bh = image.height;
        image = rotate_bicubic(image, angle);
        rotated = true;
        say(fmt::format("[ExportProcessor] Rotation fine appliquée: {}° ({}x{} -> {}x{})", angle, bw, bh,
                        image.width, image.height));
      }
      const std::uint32_t W = image.width, H = image.height;
      // x and y are clamped first so that W - x and H - y cannot wrap. With W = 1000, x = 900 and
      // width = 300, the crop shrinks to 100 columns.
      const std::uint32_t x = std::min(to_u32_sat(c.x), W);
      const std::uint32_t y = std::min(to_u32_sat(c.y), H);
      const std::uint32_t w = std::min(to_u32_sat(c.width), W - x);
      const std::uint32_t h = std::min(to_u32_sat(c.height), H - y);
      if (w != 0 && h != 0) {
        image = crop_rect(image, x, y, w, h);
        say(rotated ? fmt::format("[ExportProcessor] Crop (après rotation fine) appliqué: {}x{}", w, h)
                    : fmt::format("[ExportProcessor] Crop appliqué: {}x{}", w, h));
      }
    }
  }
  if (t.flip_h) {
    mirror_h(image);
    say("[ExportProcessor] Flip horizontal appliqué");
  }
  if (t.flip_v) {
    mirror_v(image);
    say("[ExportProcessor] Flip vertical appliqué");
  }
  const double total = static_cast<double>(t.orientation_quarter_turns) * 90.0 + t.rotation;
  if (std::fabs(total) > 0.1) {
    const std::int32_t snapped = to_i32_sat(std::round(total / 90.0) * 90.0);
    const int d = ((snapped % 360) + 360) % 360;
    // A saturated value need not be a multiple of 90: 2147483647 gives d = 127, which turn would
    // treat as 270.
    if (d == 90 || d == 180 || d == 270) {
      image = turn(image, d);
      say(fmt::format("[ExportProcessor] Rotation 90° appliquée: {}°", snapped));
    }
  }
  std::fflush(stdout);
  return image;
}

}  // namespace ostrel::render
