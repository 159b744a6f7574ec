// Eye masking: pixelated eye bands with soft edges.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "render/render.h"
#include "render/render_services.h"
#include "render/resample.h"

namespace ostrel::render {
namespace {

// Weight of the mask at relative position t across a band, from 0 at either border to 1 inside.
// The outer 6 % on each side is a smoothstep ramp: t = 0.015 gives s = 0.25 and a weight of about
// 0.16, t = 0.03 gives 0.5.
float edge(float t) {
  constexpr float kFeather = 0.06f;
  float s;
  if (t < kFeather) {
    s = std::min(1.0f, t / kFeather);
  } else if (t > 1.0f - kFeather) {
    s = std::clamp((1.0f - t) / kFeather, 0.0f, 1.0f);
  } else {
    return 1.0f;
  }
  return s * s * (3.0f - 2.0f * s);
}

EyeMaskRegion from_norm(const NormRect& r, std::uint32_t w, std::uint32_t h, const char* source) {
  return EyeMaskRegion{r.x * static_cast<float>(w), r.y * static_cast<float>(h), r.w * static_cast<float>(w),
                       r.h * static_cast<float>(h), 1.0f, source};
}

}  // namespace

void mask_eyes(Image& image, const AnonymizeReq& request) {
  const std::uint32_t W = image.width, H = image.height;
  std::vector<EyeMaskRegion> regions;
  // An absent list runs the detector, if one is set; a list that is present but empty means no
  // detection, so only the manual regions are masked.
  if (!request.regions) {
    if (image.pixels.size() == static_cast<std::size_t>(W) * H * 4) {
      auto detect = render_services().detect_eye_regions;
      if (detect) regions = detect(image.pixels, W, H);
    }
  } else {
    for (const auto& r : *request.regions) regions.push_back(from_norm(r, W, H, "mediapipe"));
  }
  for (const auto& r : request.manual_regions) regions.push_back(from_norm(r, W, H, "manual"));

  const float strength = std::clamp(request.strength, 0.0f, 1.0f);
  // More strength means fewer, coarser blocks across the band: 0 gives 16, 0.5 gives 9, 1 gives 2.
  const std::uint32_t blocks =
      std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::round(2.0f + 14.0f * (1.0f - strength))));

  for (const auto& r : regions) {
    // Bounds round outward and are cut to the image, so partly covered pixels are included: x =
    // 10.4 with width 20.3 spans pixels 10 to 31, end excluded. NaN becomes 0.
    auto lo = [](float v) { return std::isnan(v) ? 0.0 : std::max(0.0, std::floor(static_cast<double>(v))); };
    auto hi = [](float v, std::uint32_t limit) {
      double e = std::ceil(static_cast<double>(v));
      if (std::isnan(e) || e < 0) e = 0;
      return std::min(e, static_cast<double>(limit));
    };
    const double x0 = lo(r.x), y0 = lo(r.y);
    const double x1 = hi(r.x + r.w, W), y1 = hi(r.y + r.h, H);
    // Drops bands that are empty or wholly outside the image, which also keeps rw and rh above
    // zero for the divisions below.
    if (x1 <= x0 || y1 <= y0) continue;
    const auto ix0 = static_cast<std::uint32_t>(x0), iy0 = static_cast<std::uint32_t>(y0);
    const auto rw = static_cast<std::uint32_t>(x1 - x0), rh = static_cast<std::uint32_t>(y1 - y0);

    // Works on a copy of the band, taken after earlier regions were blended, so overlapping bands
    // add up.
    Image region;
    region.width = rw;
    region.height = rh;
    region.pixels.resize(static_cast<std::size_t>(rw) * rh * 4);
    for (std::uint32_t j = 0; j < rh; ++j)
      std::copy_n(image.pixels.data() + (static_cast<std::size_t>(iy0 + j) * W + ix0) * 4, rw * 4,
                  region.pixels.data() + static_cast<std::size_t>(j) * rw * 4);
    const std::uint32_t sw = std::max<std::uint32_t>(1, std::min(blocks, rw));
    // Rows follow the band's proportions to keep blocks roughly square: 9 blocks on a 90 x 30 band
    // give 3 rows.
    const double shf = std::round(static_cast<double>(blocks) * rh / rw);
    const std::uint32_t sh = static_cast<std::uint32_t>(std::clamp(shf, 1.0, static_cast<double>(rh)));
    Image small = resample_rgba(region, sw, sh, Filter::Triangle);
    Image blurred = resample_rgba(small, rw, rh, Filter::Gaussian);

    for (std::uint32_t j = 0; j < rh; ++j) {
      const float ev = edge((static_cast<float>(j) + 0.5f) / static_cast<float>(rh));
      for (std::uint32_t i = 0; i < rw; ++i) {
        // The two ramps multiply, so corners fade faster than sides.
        const float weight = edge((static_cast<float>(i) + 0.5f) / static_cast<float>(rw)) * ev;
        if (!(weight > 0)) continue;
        std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(iy0 + j) * W + ix0 + i) * 4;
        const std::uint8_t* b = blurred.pixels.data() + (static_cast<std::size_t>(j) * rw + i) * 4;
        // Alpha is left as it was.
        for (int k = 0; k < 3; ++k) {
          const float v = static_cast<float>(b[k]) * weight + static_cast<float>(p[k]) * (1.0f - weight);
          p[k] = static_cast<std::uint8_t>(std::min(255.0f, std::round(v)));
        }
      }
    }
  }
}

}  // namespace ostrel::render
