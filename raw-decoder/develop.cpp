#include "raw-decoder/develop.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <limits>
#include <cmath>
#include <string>

namespace raw_decoder {
namespace {

// LibRaw works in 16-bit integers and clips at 65535. The white level it is
// given is this many times the camera's, so that a sample at the camera's
// white point, after white balance and colour matrix, stays far below the
// clip: whatever LibRaw would clip is at least this bright, and the roll-off
// below turns everything from 4.0 on into neutral white anyway.
constexpr double kHeadroom = 4.0;

struct Levels {
  float white = 65535.0f;
  float black = 0.0f;
};

// The camera's first white level and first black level, as read from the file.
Levels camera_levels(const libraw_colordata_t& color) {
  Levels levels;
  if (color.maximum != 0) levels.white = static_cast<float>(color.maximum);
  unsigned black = color.black + color.cblack[0];
  if (color.cblack[4] != 0 && color.cblack[5] != 0) black += color.cblack[6];
  levels.black = static_cast<float>(black);
  return levels;
}

bool valid_multiplier(float m) { return std::isfinite(m) && m > 0.0f; }

}  // namespace

std::uint8_t encode_srgb(float v) {
  if (!(v >= 0.0f)) v = 0.0f;  // negative and NaN
  if (v > 1.0f) v = 1.0f;
  if (v <= 0.0031308f) {
    v = v * 12.92f;
  } else {
    v = 1.055f * std::pow(v, 0.41666666f) - 0.055f;
  }
  v = v * 255.0f;
  v = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v);
}

namespace {

// t[b]: the smallest float v with encode_srgb(v) >= b, for b = 1..254;
// t[0] = -inf starts the search and t[255] = NaN is never passed (not even by
// +inf, which encodes to 254).
struct Thresholds {
  std::array<float, 256> t;
  Thresholds() {
    t[0] = -std::numeric_limits<float>::infinity();
    t[255] = std::numeric_limits<float>::quiet_NaN();
    for (int b = 1; b <= 254; ++b) {
      // Non-negative floats are ordered like their bit patterns.
      std::uint32_t lo = 0, hi = std::bit_cast<std::uint32_t>(1.0f);  // encode(1.0) = 254 >= b
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (encode_srgb(std::bit_cast<float>(mid)) >= b) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      t[static_cast<std::size_t>(b)] = std::bit_cast<float>(lo);
    }
  }
};

const Thresholds& thresholds() {
  static const Thresholds instance;
  return instance;
}

// Largest index whose threshold is at or below v; NaN stays at 0.
inline std::uint8_t search(const std::array<float, 256>& t, float v) {
  std::size_t pos = 0;
  for (std::size_t step = 128; step != 0; step >>= 1) pos = t[pos + step] <= v ? pos + step : pos;
  return static_cast<std::uint8_t>(pos);
}

}  // namespace

std::uint8_t encode_srgb_by_thresholds(float v) { return search(thresholds().t, v); }

std::array<float, 3> soften_highlights(float r, float g, float b) {
  r = r < 0.0f ? 0.0f : r;
  g = g < 0.0f ? 0.0f : g;
  b = b < 0.0f ? 0.0f : b;
  const float m = std::max({r, g, b});
  if (!(m > 1.0f)) return {r, g, b};
  const float t = std::clamp(1.0f - (m - 1.0f) / 3.0f, 0.0f, 1.0f);
  const float n = std::min({r, g, b});
  float r2 = n + (r - n) * t;
  float g2 = n + (g - n) * t;
  float b2 = n + (b - n) * t;
  const float m2 = std::max({r2, g2, b2});
  if (m2 > 0.000001f) {
    const float f = m / m2;
    r2 *= f;
    g2 *= f;
    b2 *= f;
  } else {
    r2 = g2 = b2 = m;
  }
  return {r2, g2, b2};
}

std::array<std::uint8_t, 3> encode_pixel(float r, float g, float b) {
  const auto s = soften_highlights(r, g, b);
  return {encode_srgb_by_thresholds(s[0]), encode_srgb_by_thresholds(s[1]), encode_srgb_by_thresholds(s[2])};
}

std::expected<Developed, Failure> develop(RawImage& image, const std::optional<CropRect>& default_crop) {
  LibRaw& raw = image.lib();
  const Levels levels = camera_levels(raw.imgdata.color);
  const float range = std::max(levels.white - levels.black, 1.0f);
  const std::uint32_t active_width = raw.imgdata.sizes.width;
  const std::uint32_t active_height = raw.imgdata.sizes.height;

  libraw_output_params_t& p = raw.imgdata.params;
  p.use_camera_wb = 1;
  p.use_camera_matrix = 1;
  p.output_color = 1;  // linear sRGB primaries (no curve is applied to image[])
  p.user_flip = 0;     // the raw image's own orientation
  p.half_size = 0;
  p.use_fuji_rotate = 0;  // no 45-degree turn and no stretch of non-square pixels: the sensor's grid
  p.highlight = 0;
  p.no_auto_bright = 1;
  p.adjust_maximum_thr = 0.0f;  // the camera's white level, never one guessed from the data
  const double sat = std::ceil(kHeadroom * range + levels.black);
  p.user_sat = static_cast<int>(std::min(sat, static_cast<double>(INT_MAX)));
  const float* cam_mul = raw.imgdata.color.cam_mul;
  const int colors = raw.imgdata.idata.colors;
  bool camera_wb = true;
  for (int c = 0; c < std::min(colors, 3); ++c) camera_wb = camera_wb && valid_multiplier(cam_mul[c]);
  if (colors > 1 && !camera_wb) {
    for (float& m : p.user_mul) m = 1.0f;
  }

  int rc = raw.dcraw_process();
  if (rc != LIBRAW_SUCCESS) return std::unexpected(Failure{"develop the raw image: " + image.diagnostic(rc), {}});

  int width = 0, height = 0, out_colors = 0, bps = 0;
  raw.get_mem_image_format(&width, &height, &out_colors, &bps);
  if (out_colors != 1 && out_colors != 3) {
    return std::unexpected(Failure{"unsupported development result with " + std::to_string(out_colors) +
                                       " colours: only three-colour and monochrome results are handled",
                                   {}});
  }
  const auto* pixels = raw.imgdata.image;
  const int stride = raw.imgdata.sizes.iwidth;
  if (pixels == nullptr || width <= 0 || height <= 0 || width > stride || height > raw.imgdata.sizes.iheight) {
    return std::unexpected(Failure{"develop the raw image: no pixel data", {}});
  }

  // LibRaw's value v stands for (sample - black) / (maximum) * 65535 times its
  // own white balance, which it normalises to its smallest multiplier; ours is
  // normalised to green (the one channel of a monochrome camera).
  const float* pre_mul = raw.imgdata.color.pre_mul;
  double reference = out_colors == 1 ? pre_mul[0] : pre_mul[1];
  if (!(reference > 0.0) || !std::isfinite(reference)) reference = 1.0;
  const float scale =
      static_cast<float>(static_cast<double>(raw.imgdata.color.maximum) / (65535.0 * range * reference));

  // The default crop, in the developed image's pixels.
  std::uint32_t left = 0, top = 0, out_w = static_cast<std::uint32_t>(width), out_h = static_cast<std::uint32_t>(height);
  if (default_crop && active_width != 0 && active_height != 0) {
    const double sx = static_cast<double>(width) / active_width;
    const double sy = static_cast<double>(height) / active_height;
    const auto l = static_cast<std::uint32_t>(std::lround(default_crop->left * sx));
    const auto t = static_cast<std::uint32_t>(std::lround(default_crop->top * sy));
    if (l < out_w && t < out_h) {
      const auto w = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::lround(default_crop->width * sx)), out_w - l);
      const auto h = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::lround(default_crop->height * sy)), out_h - t);
      if (w != 0 && h != 0) {
        left = l;
        top = t;
        out_w = w;
        out_h = h;
      }
    }
  }

  // Every 16-bit value encodes through one table; a pixel whose brightest
  // channel stays at or below 1.0 after scaling needs nothing else.
  std::array<std::uint8_t, 65536> table;
  const auto& steps = thresholds().t;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = search(steps, static_cast<float>(i) * scale);
  std::uint32_t plain_limit = 0;  // largest value v with v * scale <= 1
  {
    std::uint32_t lo = 0, hi = 65535;
    if (static_cast<float>(hi) * scale <= 1.0f) {
      plain_limit = hi;
    } else {
      while (lo < hi) {  // invariant: lo * scale <= 1 (or lo == 0), hi * scale > 1
        const std::uint32_t mid = lo + (hi - lo + 1) / 2;
        if (static_cast<float>(mid) * scale <= 1.0f) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      plain_limit = lo;
    }
  }

  // Output pixel k goes to bytes 3k..3k+2 of the same buffer; it is read
  // from pixel j >= k at bytes 8j..8j+7 before it is written. So every write
  // lands on pixels already read, and the conversion runs in place.
  auto* const out = reinterpret_cast<std::uint8_t*>(raw.imgdata.image);
  std::uint8_t* dst = out;
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const auto* src = pixels + static_cast<std::size_t>(top + y) * static_cast<std::size_t>(stride) + left;
    if (out_colors == 1) {
      for (std::uint32_t x = 0; x < out_w; ++x) {
        const std::uint8_t v = table[src[x][0]];
        dst[0] = v;
        dst[1] = v;
        dst[2] = v;
        dst += 3;
      }
      continue;
    }
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const unsigned r = src[x][0], g = src[x][1], b = src[x][2];  // read before dst is written
      if (r <= plain_limit && g <= plain_limit && b <= plain_limit) {
        dst[0] = table[r];
        dst[1] = table[g];
        dst[2] = table[b];
      } else {
        const auto px = soften_highlights(static_cast<float>(r) * scale, static_cast<float>(g) * scale,
                                          static_cast<float>(b) * scale);
        dst[0] = search(steps, px[0]);
        dst[1] = search(steps, px[1]);
        dst[2] = search(steps, px[2]);
      }
      dst += 3;
    }
  }
  return Developed{out_w, out_h, {out, static_cast<std::size_t>(out_w) * out_h * 3}};
}

}  // namespace raw_decoder
