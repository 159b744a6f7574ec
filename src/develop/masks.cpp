/*
 * Decides which local masks take effect and turns a mask into its slot of the parameter block.
 * active_masks filters a list through is_active, which asks for both a changed setting and a zone
 * from draws_zone. to_gpu rescales the settings and writes the curves through write_curve. That
 * function and is_active share the curve_changes test, so a curve that counts as unchanged is also
 * written as the identity.
 */
#include "develop/masks.h"

#include <algorithm>
#include <cmath>

namespace ostrel::local_masks {

namespace {

// v limited to lo..hi; 0 when v is not finite.
float clamp_finite(float v, float lo, float hi) {
  // std::clamp would pass NaN on. Infinity also becomes 0 here, not the nearest limit.
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, lo, hi);
}

bool curve_changes(const std::vector<CurvePoint>& points) {
  if (points.size() < 2) return false;
  // A point off the diagonal (or with a coordinate that is not finite).
  return std::any_of(points.begin(), points.end(),
                     [](const CurvePoint& p) { return !(std::fabs(p.x - p.y) < 0.001f); });
}

// Leaves count between 2 and 16: an absent or unchanged curve becomes the two end points of the
// diagonal, and a changed one has at least two points. Points after the sixteenth are dropped.
void write_curve(const std::vector<CurvePoint>* points, Point (&slots)[kCurvePointSlots], std::uint32_t& count) {
  for (auto& s : slots) s = Point{};
  if (!points || !curve_changes(*points)) {
    slots[0] = Point{0.0f, 0.0f, 0.0f, 0.0f};
    slots[1] = Point{255.0f, 255.0f, 0.0f, 0.0f};
    count = 2;
    return;
  }
  std::size_t n = std::min(points->size(), kCurvePointSlots);
  for (std::size_t i = 0; i < n; ++i) {
    slots[i].x = clamp_finite((*points)[i].x, 0.0f, 255.0f);
    slots[i].y = clamp_finite((*points)[i].y, 0.0f, 255.0f);
  }
  count = static_cast<std::uint32_t>(n);
}

}  // namespace

bool LocalMask::is_active() const {
  const LocalAdjustments& a = adjustments;
  const float settings[] = {a.exposure,  a.brightness,  a.contrast, a.highlights,           a.shadows,
                            a.blacks,    a.saturation,  a.temperature, a.tint,               a.sharpness,
                            a.clarity,   a.dehaze,      a.structure, a.luma_noise_reduction, a.color_noise_reduction};
  // A NaN setting is not "above 1e-6": it changes nothing.
  bool changes = std::any_of(std::begin(settings), std::end(settings), [](float v) { return std::fabs(v) > 1e-6f; });
  if (!changes && a.curves) {
    changes = curve_changes(a.curves->luma) || curve_changes(a.curves->red) || curve_changes(a.curves->green) ||
              curve_changes(a.curves->blue);
  }
  if (!changes && a.hsl) {
    const HslValue* bands[] = {&a.hsl->reds,  &a.hsl->oranges, &a.hsl->yellows, &a.hsl->greens,
                               &a.hsl->aquas, &a.hsl->blues,   &a.hsl->purples, &a.hsl->magentas};
    for (const HslValue* b : bands)
      changes = changes || std::fabs(b->hue) > 1e-6f || std::fabs(b->saturation) > 1e-6f ||
                std::fabs(b->luminance) > 1e-6f;
  }
  return changes && draws_zone();
}

bool LocalMask::draws_zone() const {
  // Written as a negation so that a NaN opacity is rejected as well.
  if (!(opacity > 0.0f)) return false;
  if (!visible) return false;
  if (kind == MaskKind::Color) return color.has_value();
  // Erasing strokes alone mark no area, but an inverted brush mask counts even with no strokes.
  bool paints = std::any_of(strokes.begin(), strokes.end(), [](const BrushStroke& s) { return !s.erase; });
  return paints || invert;
}

MaskAdjustments LocalMask::to_gpu() const {
  const LocalAdjustments& a = adjustments;
  MaskAdjustments m{};
  // Exposure and brightness are scaled without a limit: 0.8 becomes 1 and 4 becomes 5.
  m.exposure = a.exposure / 0.8f;
  m.brightness = a.brightness / 0.8f;
  m.contrast = clamp_finite(a.contrast / 100.0f, -1.0f, 1.0f);
  // The divisor is the setting that reaches full strength: highlights of 75 give 0.5, and anything
  // from 150 up gives 1.
  m.highlights = clamp_finite(a.highlights / 150.0f, -1.0f, 1.0f);
  m.shadows = clamp_finite(a.shadows / 100.0f, -1.0f, 1.0f);
  // LocalAdjustments has no whites or vibrance, so both slots are fixed at 0.
  m.whites = 0.0f;
  m.blacks = clamp_finite(a.blacks / 60.0f, -1.0f, 1.0f);
  m.saturation = clamp_finite(a.saturation / 100.0f, -1.0f, 1.0f);
  // Limited before the division, so the result spans -4..4: a setting of 50 gives 2.
  m.temperature = clamp_finite(a.temperature, -100.0f, 100.0f) / 25.0f;
  m.tint = clamp_finite(a.tint, -100.0f, 100.0f) / 100.0f;
  m.vibrance = 0.0f;
  m.sharpness = clamp_finite(a.sharpness / 80.0f, -1.0f, 1.0f);
  m.luma_noise_reduction = clamp_finite(a.luma_noise_reduction, 0.0f, 100.0f) / 100.0f;
  m.color_noise_reduction = clamp_finite(a.color_noise_reduction, 0.0f, 100.0f) / 100.0f;
  m.clarity = clamp_finite(a.clarity / 200.0f, -1.0f, 1.0f);
  m.dehaze = clamp_finite(a.dehaze / 100.0f, -1.0f, 1.0f);
  m.structure = clamp_finite(a.structure / 200.0f, -1.0f, 1.0f);
  m.opacity = clamp_finite(opacity, 0.0f, 100.0f) / 100.0f;
  m.color_grading_blending = 1.0f;
  if (a.hsl) {
    // The order must match the hsl array of the parameter block, red first and magenta last,
    // because only the index links the two.
    const HslValue* bands[] = {&a.hsl->reds,  &a.hsl->oranges, &a.hsl->yellows, &a.hsl->greens,
                               &a.hsl->aquas, &a.hsl->blues,   &a.hsl->purples, &a.hsl->magentas};
    for (std::size_t i = 0; i < 8; ++i) {
      // A hue setting of 100 becomes 30.
      m.hsl[i].hue = clamp_finite(bands[i]->hue, -100.0f, 100.0f) * 0.3f;
      m.hsl[i].saturation = clamp_finite(bands[i]->saturation, -100.0f, 100.0f) / 100.0f;
      m.hsl[i].luminance = clamp_finite(bands[i]->luminance, -100.0f, 100.0f) / 100.0f;
    }
  }
  const LocalCurves* c = a.curves ? &*a.curves : nullptr;
  write_curve(c ? &c->luma : nullptr, m.luma_curve, m.luma_curve_count);
  write_curve(c ? &c->red : nullptr, m.red_curve, m.red_curve_count);
  write_curve(c ? &c->green : nullptr, m.green_curve, m.green_curve_count);
  write_curve(c ? &c->blue : nullptr, m.blue_curve, m.blue_curve_count);
  return m;
}

std::vector<const LocalMask*> active_masks(std::span<const LocalMask> masks) {
  std::vector<const LocalMask*> out;
  for (const LocalMask& m : masks) {
    // Stops at the slot count, so later active masks are left out. The returned pointers refer to
    // the caller's masks and are valid only while those stay in place.
    if (out.size() == kMaxMaskSlots) break;
    if (m.is_active()) out.push_back(&m);
  }
  return out;
}

}  // namespace ostrel::local_masks
