/*
 * Turns local masks into byte planes, working on float coverage from 0 to 1 that rasterize rounds
 * to bytes as its last step. A colour mask starts from the photo's distance to the picked colour,
 * a brush mask from an empty plane, and paint_strokes then draws or erases, reading reference
 * colours through the Lab helpers. pack_layers runs rasterize at a capped size, enlarges the
 * planes and interleaves them; unpack_layers undoes the interleaving. The only shared state is a
 * constant table built on first use.
 */
#include "preview/raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "preview/resample.h"
#include "preview/siphash.h"

namespace ostrel::local_masks {

namespace {

using Photo = std::optional<std::span<const std::uint8_t>>;

// Expects u within 0..1, so callers clamp first: outside that range the curve turns back, and u =
// 2 would give -4.
float smoothstep(float u) { return u * u * (3.0f - 2.0f * u); }

// The photo when it covers the plane, else nothing.
const std::uint8_t* usable(const Photo& photo, std::uint32_t w, std::uint32_t h) {
  if (!photo || photo->size() < std::size_t(w) * h * 4) return nullptr;
  return photo->data();
}

// Lightness counts half as much as the colour axes, so shading disturbs a match less than hue: a
// gap of 20 in L alone measures 10.
float lab_distance(const Lab& p, const Lab& ref) {
  float dl = p[0] - ref[0], da = p[1] - ref[1], db = p[2] - ref[2];
  return std::sqrt(0.25f * dl * dl + da * da + db * db);
}

Lab pixel_lab(const std::uint8_t* photo, std::size_t index) {
  const std::uint8_t* p = photo + index * 4;
  return srgb8_to_lab(p[0], p[1], p[2]);
}

// The colour-range weight of one pixel for a pick.
float range_weight(const Lab& lab, const ColorPick& c) {
  // The floor on the feather keeps the division below away from zero. With tolerance 20 and
  // feather 10, a distance of 25 gives weight 0.5 and one of 30 or more gives 0.
  float tol = std::clamp(c.tolerance, 1.0f, 100.0f);
  float feather = std::max(c.feather, 0.5f);
  float d = lab_distance(lab, Lab{c.l, c.a, c.b});
  if (d <= tol) return 1.0f;
  return smoothstep(std::clamp(1.0f - (d - tol) / feather, 0.0f, 1.0f));
}

// One line of a box blur with running sums, `stride` apart.
void blur_line(const float* in, float* out, std::size_t n, std::size_t stride, std::size_t r) {
  if (n == 0) return;
  double sum = 0;
  std::size_t count = 0;
  // Primes the window for output 0. `count` follows the samples really inside the line, so the
  // ends are averaged over fewer values and do not darken: 3, 6, 9 with r = 1 gives 4.5, 6, 7.5.
  for (std::size_t i = 0; i <= std::min(r, n - 1); ++i) {
    sum += in[i * stride];
    ++count;
  }
  for (std::size_t k = 0; k < n; ++k) {
    out[k * stride] = float(sum / double(count));
    if (k + r + 1 < n) {
      sum += in[(k + r + 1) * stride];
      ++count;
    }
    // The sample leaving the window is read after its own output was written, so `in` and `out`
    // must not be the same buffer.
    if (k >= r) {
      sum -= in[(k - r) * stride];
      --count;
    }
  }
}

}  // namespace

namespace {

// Every pixel of a colour-aware stroke goes through this: one table of the
// 256 values instead of a power per channel.
const std::array<float, 256>& srgb8_linear_table() {
  // A function-local static: the language builds it once, even when several threads make the first
  // call together.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) {
      float c = float(v) / 255.0f;
      t[std::size_t(v)] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

}  // namespace

float srgb8_to_linear(std::uint8_t v) { return srgb8_linear_table()[v]; }

Lab srgb8_to_lab(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  float r = srgb8_to_linear(r8), g = srgb8_to_linear(g8), b = srgb8_to_linear(b8);
  // Dividing x and z by the white point brings white to about 1 on all three axes, hence L near
  // 100 with a and b near 0.
  float x = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.95047f;
  float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  float z = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.08883f;
  // The straight segment replaces the cube root near zero, where its slope has no bound. Black
  // gives 16/116 on each axis, which makes L, a and b all 0.
  auto f = [](float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 16.0f / 116.0f; };
  float fx = f(x), fy = f(y), fz = f(z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

namespace {

Lab mean_lab_int(std::span<const std::uint8_t> photo, std::uint32_t w, std::uint32_t h, std::int64_t cx,
                 std::int64_t cy, std::int64_t r) {
  double sl = 0, sa = 0, sb = 0;
  std::size_t n = 0;
  if (photo.size() >= std::size_t(w) * h * 4) {
    // The centre may lie outside the photo: the loops are clipped to its edges and only the part
    // of the disc inside is averaged.
    for (std::int64_t py = std::max<std::int64_t>(cy - r, 0); py <= std::min<std::int64_t>(cy + r, std::int64_t(h) - 1);
         ++py)
      for (std::int64_t px = std::max<std::int64_t>(cx - r, 0);
           px <= std::min<std::int64_t>(cx + r, std::int64_t(w) - 1); ++px) {
        // Keeps a disc out of the square; r = 1 leaves the centre and its four direct neighbours.
        if ((px - cx) * (px - cx) + (py - cy) * (py - cy) > r * r) continue;
        Lab lab = pixel_lab(photo.data(), std::size_t(py) * w + std::size_t(px));
        sl += lab[0];
        sa += lab[1];
        sb += lab[2];
        ++n;
      }
  }
  // Also the answer when the buffer is too short for w x h, since the loops are then skipped.
  if (n == 0) return {50.0f, 0.0f, 0.0f};
  return {float(sl / double(n)), float(sa / double(n)), float(sb / double(n))};
}

// The clamp comes before the cast because converting a float outside the integer's range is
// undefined behaviour. NaN and infinities become 0.
std::int64_t round_i(float v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(std::round(double(v)), -1e15, 1e15));
}

}  // namespace

Lab mean_lab(std::span<const std::uint8_t> photo, std::uint32_t w, std::uint32_t h, float x, float y, float radius) {
  return mean_lab_int(photo, w, h, round_i(x), round_i(y), std::max<std::int64_t>(round_i(radius), 1));
}

Lab pick_lab(std::span<const std::uint8_t> photo, std::uint32_t w, std::uint32_t h, float x, float y) {
  auto trunc = [](float v) -> std::int64_t {
    // Unlike round_i, a non-finite coordinate goes far to the left of or above the photo, so the
    // disc is empty and the neutral default comes back instead of a corner's colour.
    if (!std::isfinite(v)) return std::int64_t(-1) << 40;
    return static_cast<std::int64_t>(std::clamp(double(v), -1e15, 1e15));
  };
  std::int64_t cx = trunc(x * float(w)), cy = trunc(y * float(h));
  // A 1024 x 683 photo gives 13.66, cut to a radius of 13 pixels.
  auto r = static_cast<std::int64_t>(std::max(float(std::min(w, h)) * 0.02f, 1.0f));
  return mean_lab_int(photo, w, h, cx, cy, r);
}

void box_blur(std::span<float> values, std::uint32_t w, std::uint32_t h, std::uint32_t radius) {
  if (radius == 0 || w == 0 || h == 0 || values.size() < std::size_t(w) * h) return;
  // Rows go from values to scratch and columns back again, so each iteration ends in `values` and
  // blur_line never works in place. Two iterations turn the flat box into a tent: with radius 1, a
  // lone 1 spreads along its row as 1, 2, 3, 2, 1 ninths.
  std::vector<float> scratch(std::size_t(w) * h);
  for (int iteration = 0; iteration < 2; ++iteration) {
    for (std::uint32_t y = 0; y < h; ++y)
      blur_line(&values[std::size_t(y) * w], &scratch[std::size_t(y) * w], w, 1, radius);
    for (std::uint32_t x = 0; x < w; ++x) blur_line(&scratch[x], &values[x], h, w, radius);
  }
}

// Each stroke is first drawn into a footprint of its own and merged into the coverage in one step.
// An eraser of partial strength that crosses itself therefore removes its share once, not once per
// crossing. Stroke order matters, because paint laid after an eraser covers the erased area again.
void paint_strokes(std::span<float> coverage, std::uint32_t W, std::uint32_t H, std::span<const BrushStroke> strokes,
                   bool erase_only, Photo photo_opt) {
  if (W == 0 || H == 0 || coverage.size() < std::size_t(W) * H) return;
  const std::uint8_t* photo = usable(photo_opt, W, H);
  const float short_side = float(std::min(W, H));
  for (const BrushStroke& s : strokes) {
    if (erase_only && !s.erase) continue;
    // The radius is stored as a fraction of the shorter side, which keeps a stroke's proportions
    // at any raster size. std::max returns its first argument when that is NaN, hence the separate
    // test that follows.
    float radius = std::max(s.r * short_side, 0.5f);
    if (!(radius == radius)) radius = 0.5f;  // NaN radius: the smallest dab
    // Stopping at 0.99 keeps 1 - hard, the divisor of the edge falloff, above zero.
    float hard = std::min(std::max(s.hardness, 0.0f), 0.99f);
    std::vector<std::array<float, 2>> pts;
    // Points are a flat x, y list of fractions of the plane; an unpaired last value is dropped.
    for (std::size_t i = 0; i + 1 < s.pts.size(); i += 2) pts.push_back({s.pts[i] * float(W), s.pts[i + 1] * float(H)});
    if (pts.empty()) continue;
    bool aware = photo && s.tolerance > 0;
    std::vector<Lab> refs;
    // One reference colour for each point, averaged over 15 % of the brush radius so that a single
    // noisy pixel does not decide what the stroke sticks to.
    if (aware)
      for (auto& p : pts)
        refs.push_back(mean_lab({photo, std::size_t(W) * H * 4}, W, H, p[0], p[1], std::max(radius * 0.15f, 1.0f)));
    float minx = pts[0][0], maxx = minx, miny = pts[0][1], maxy = miny;
    for (auto& p : pts) {
      minx = std::min(minx, p[0]);
      maxx = std::max(maxx, p[0]);
      miny = std::min(miny, p[1]);
      maxy = std::max(maxy, p[1]);
    }
    // The low bound is held at 0 and the high one at the plane's size, so a stroke wholly outside
    // ends up with x1 <= x0 or y1 <= y0 and is skipped before anything is allocated.
    auto box_lo = [&](float v) { return std::int64_t(std::clamp<double>(std::floor(double(v)), 0.0, 1e12)); };
    auto box_hi = [&](float v, std::uint32_t lim) {
      return std::int64_t(std::clamp<double>(std::ceil(double(v)), -1.0, double(lim)));
    };
    if (!std::isfinite(minx) || !std::isfinite(maxx) || !std::isfinite(miny) || !std::isfinite(maxy)) continue;
    std::int64_t x0 = box_lo(minx - radius), y0 = box_lo(miny - radius);
    std::int64_t x1 = box_hi(maxx + radius, W), y1 = box_hi(maxy + radius, H);
    if (x1 <= x0 || y1 <= y0) continue;
    const std::size_t fw = std::size_t(x1 - x0), fh = std::size_t(y1 - y0);
    // Covers only the stroke's bounding box; its indices are relative to x0, y0.
    std::vector<float> foot(fw * fh, 0.0f);
    float tol_s = std::clamp(s.tolerance, 1.0f, 100.0f);
    float feather_s = std::max(tol_s * 0.5f, 4.0f);
    // A lone point becomes a segment with identical ends: len2 is 0, t stays 0 and the result is a
    // round dab.
    std::size_t nseg = pts.size() == 1 ? 1 : pts.size() - 1;
    for (std::size_t k = 0; k < nseg; ++k) {
      std::size_t ia = k, ib = pts.size() == 1 ? k : k + 1;
      auto A = pts[ia], B = pts[ib];
      std::int64_t sx0 = std::max(box_lo(std::min(A[0], B[0]) - radius), x0);
      std::int64_t sy0 = std::max(box_lo(std::min(A[1], B[1]) - radius), y0);
      std::int64_t sx1 = std::min(box_hi(std::max(A[0], B[0]) + radius, W), x1);
      std::int64_t sy1 = std::min(box_hi(std::max(A[1], B[1]) + radius, H), y1);
      float abx = B[0] - A[0], aby = B[1] - A[1];
      float len2 = abx * abx + aby * aby;
      for (std::int64_t py = sy0; py < sy1; ++py)
        for (std::int64_t px = sx0; px < sx1; ++px) {
          float cx = float(px) + 0.5f, cy = float(py) + 0.5f;
          float t = 0.0f;
          // Clamping the projection gives the nearest point of the segment, hence round ends. From
          // (10, 10) to (20, 10), the pixel centre (15.5, 12.5) has t = 0.55 and lies 2.5 away, so
          // dn is 0.5 for a radius of 5.
          if (len2 > 0) t = std::clamp(((cx - A[0]) * abx + (cy - A[1]) * aby) / len2, 0.0f, 1.0f);
          float qx = A[0] + t * abx - cx, qy = A[1] + t * aby - cy;
          float dn = std::sqrt(qx * qx + qy * qy) / radius;
          if (!(dn < 1.0f)) continue;
          float alpha = dn <= hard ? 1.0f : smoothstep(std::clamp(1.0f - (dn - hard) / (1.0f - hard), 0.0f, 1.0f));
          if (aware) {
            // The reference slides between the colours of the two ends, which lets a stroke follow
            // a gradual change such as a sky.
            Lab ref{refs[ia][0] + (refs[ib][0] - refs[ia][0]) * t, refs[ia][1] + (refs[ib][1] - refs[ia][1]) * t,
                    refs[ia][2] + (refs[ib][2] - refs[ia][2]) * t};
            float d = lab_distance(pixel_lab(photo, std::size_t(py) * W + std::size_t(px)), ref);
            if (d > tol_s) alpha *= smoothstep(std::clamp(1.0f - (d - tol_s) / feather_s, 0.0f, 1.0f));
          }
          float& f = foot[std::size_t(py - y0) * fw + std::size_t(px - x0)];
          // The maximum, not a sum, keeps the joints where neighbouring segments overlap from
          // showing as denser spots.
          f = std::max(f, alpha);
        }
    }
    if (aware) {
      // The colour test decides pixel by pixel and leaves ragged edges; this light blur softens
      // them without leaving the footprint's box.
      auto r = static_cast<std::uint32_t>(std::max(short_side * 0.002f, 1.0f));
      box_blur(foot, std::uint32_t(fw), std::uint32_t(fh), r);
    }
    for (std::size_t fy = 0; fy < fh; ++fy)
      for (std::size_t fx = 0; fx < fw; ++fx) {
        float a = foot[fy * fw + fx];
        if (!(a > 0)) continue;
        float& v = coverage[(std::size_t(y0) + fy) * W + std::size_t(x0) + fx];
        // Paint can only raise coverage: 0.5 over 0.8 stays 0.8. Erasing scales it: 0.5 on 0.8
        // leaves 0.4.
        v = s.erase ? v * (1.0f - a) : std::max(v, a);
      }
  }
}

// In a colour mask the painted area limits the colour selection instead of adding to it. Without a
// usable photo or a pick the selection is empty, and `invert` then makes the plane full.
std::vector<std::uint8_t> rasterize(const LocalMask& mask, std::uint32_t W, std::uint32_t H, Photo photo_opt) {
  const std::size_t n = std::size_t(W) * H;
  if (n == 0) return {};
  std::vector<float> cov(n, 0.0f);
  const std::uint8_t* photo = usable(photo_opt, W, H);
  Photo photo_span = photo ? Photo(std::span<const std::uint8_t>(photo, n * 4)) : Photo();
  if (mask.kind == MaskKind::Brush) {
    paint_strokes(cov, W, H, mask.strokes, false, photo_span);
  } else {
    if (photo && mask.color) {
      for (std::size_t i = 0; i < n; ++i) cov[i] = range_weight(pixel_lab(photo, i), *mask.color);
      auto r = static_cast<std::uint32_t>(std::max(float(std::min(W, H)) * 0.003f, 1.0f));
      box_blur(cov, W, H, r);
    }
    bool paints = std::any_of(mask.strokes.begin(), mask.strokes.end(), [](const BrushStroke& s) { return !s.erase; });
    // The strokes get a plane of their own, erasers included, and the product keeps the selection
    // only where paint remains. With erasers alone that plane would stay empty and wipe out the
    // selection, so they cut into it directly.
    if (paints) {
      std::vector<float> painted(n, 0.0f);
      paint_strokes(painted, W, H, mask.strokes, false, photo_span);
      for (std::size_t i = 0; i < n; ++i) cov[i] *= painted[i];
    } else {
      paint_strokes(cov, W, H, mask.strokes, true, photo_span);
    }
  }
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    float v = mask.invert ? 1.0f - cov[i] : cov[i];
    // NaN passes through a clamp and has no defined conversion to a byte, so it becomes 0 here.
    if (!(v == v)) v = 0;
    out[i] = static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  }
  return out;
}

// Whatever rasterize reads from the mask has to be written here, or a changed mask keeps its old
// key. The pick's x and y count too, although the weights use only its colour, tolerance and
// feather.
std::uint64_t geometry_key(const LocalMask& mask) {
  preview::SipHasher h;
  h.write_u8(mask.kind == MaskKind::Color ? 1 : 0);
  h.write_u8(mask.invert ? 1 : 0);
  for (const BrushStroke& s : mask.strokes) {
    h.write_u8(s.erase ? 1 : 0);
    h.write_f32(s.r);
    h.write_f32(s.hardness);
    h.write_f32(s.tolerance);
    for (float p : s.pts) h.write_f32(p);
  }
  if (mask.color) {
    const ColorPick& c = *mask.color;
    for (float v : {c.x, c.y, c.l, c.a, c.b, c.tolerance, c.feather}) h.write_f32(v);
  }
  return h.finish();
}

// Erasers with a tolerance count as well, since they compare colours like painting strokes.
bool needs_photo(const LocalMask& mask) {
  if (mask.kind == MaskKind::Color) return true;
  return std::any_of(mask.strokes.begin(), mask.strokes.end(), [](const BrushStroke& s) { return s.tolerance > 0; });
}

std::vector<std::vector<std::uint8_t>> pack_layers(std::span<const LocalMask* const> masks, std::uint32_t W,
                                                   std::uint32_t H, Photo photo, std::uint32_t cap) {
  // Never above 1, so small images are drawn at full size. 4000 x 3000 with a cap of 1000 is drawn
  // at 1000 x 750.
  double scale = std::min(double(cap) / double(std::max({W, H, 1u})), 1.0);
  std::uint32_t w = preview::round_size(W * scale), h = preview::round_size(H * scale);
  bool need = std::any_of(masks.begin(), masks.end(), [](const LocalMask* m) { return needs_photo(*m); });
  // Owns the reduced pixels that small_photo only views, so it has to live until the last
  // rasterize call.
  std::vector<std::uint8_t> small;
  Photo small_photo;
  if (need && photo && photo->size() >= std::size_t(W) * H * 4) {
    if (w == W && h == H) {
      small_photo = photo;
    } else {
      small = preview::resize_u8(*photo, 4, W, H, w, h, preview::Filter::Triangle);
      small_photo = std::span<const std::uint8_t>(small);
    }
  }
  const std::uint32_t pixels = W * H;  // the layers' size is computed in 32 bits
  // Rounds up to whole layers: five masks take two, and the three unused channels stay 0.
  std::vector<std::vector<std::uint8_t>> layers((masks.size() + 3) / 4, std::vector<std::uint8_t>(std::size_t(pixels) * 4, 0));
  for (std::size_t i = 0; i < masks.size(); ++i) {
    std::vector<std::uint8_t> plane;
    if (w == W && h == H) {
      plane = rasterize(*masks[i], W, H, small_photo);
    } else {
      auto p = rasterize(*masks[i], w, h, small_photo);
      plane = preview::resize_u8(p, 1, w, h, W, H, preview::Filter::Triangle);
    }
    // The copy below reads `pixels` bytes from the plane, so any other size stops the program
    // before a wrong read.
    if (plane.size() != pixels) {
      std::fprintf(stderr, "taille du masque\n");
      std::abort();
    }
    auto& layer = layers[i / 4];
    for (std::size_t p = 0; p < pixels; ++p) layer[p * 4 + i % 4] = plane[p];
  }
  return layers;
}

// Needs at least n / 4 layers, rounded up. The count n is passed in because an unused channel
// looks just like an empty mask.
std::vector<std::vector<std::uint8_t>> unpack_layers(std::span<const std::vector<std::uint8_t>> layers, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> planes;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& layer = layers[i / 4];
    std::vector<std::uint8_t> plane(layer.size() / 4);
    for (std::size_t p = 0; p < plane.size(); ++p) plane[p] = layer[p * 4 + i % 4];
    planes.push_back(std::move(plane));
  }
  return planes;
}

}  // namespace ostrel::local_masks
