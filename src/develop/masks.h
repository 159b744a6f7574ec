#pragma once
// The local-mask and heal-spot records that travel inside the develop
// records ("masks", "healing"), and what the parameter block needs of a
// mask: whether it changes the image and its MaskAdjustments slot.
// Rasterisation and the healing itself live with the preview and masks code.
//
// JSON reading and writing: develop/adjustments_json.h.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "develop/params.h"

namespace ostrel {

namespace local_masks {

enum class MaskKind { Brush, Color };  // written "brush", "color"

struct BrushStroke {
  bool erase = false;
  float r = 0;
  float hardness = 0;
  std::vector<float> pts;  // x, y, x, y, ... as fractions of width and height
  float tolerance = 0;
  bool operator==(const BrushStroke&) const = default;
};

struct ColorPick {
  float x = 0, y = 0, l = 0, a = 0, b = 0, tolerance = 0, feather = 0;
  bool operator==(const ColorPick&) const = default;
};

// A point of a mask's curve (0..255); both coordinates default to 0.
struct CurvePoint {
  float x = 0, y = 0;
  bool operator==(const CurvePoint&) const = default;
};

struct LocalCurves {
  std::vector<CurvePoint> luma, red, green, blue;
  bool operator==(const LocalCurves&) const = default;
};

struct HslValue {
  float hue = 0, saturation = 0, luminance = 0;
  bool operator==(const HslValue&) const = default;
};

struct LocalHsl {
  HslValue reds, oranges, yellows, greens, aquas, blues, purples, magentas;
  bool operator==(const LocalHsl&) const = default;
};

struct LocalAdjustments {
  float exposure = 0;
  float brightness = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float blacks = 0;
  float saturation = 0;
  float temperature = 0;
  float tint = 0;
  float sharpness = 0;
  float clarity = 0;
  float dehaze = 0;
  float structure = 0;
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  std::optional<LocalCurves> curves;
  std::optional<LocalHsl> hsl;
  bool operator==(const LocalAdjustments&) const = default;
};

struct LocalMask {
  std::string id;
  std::string name;
  MaskKind kind = MaskKind::Brush;
  bool visible = true;
  bool invert = false;
  std::vector<BrushStroke> strokes;
  std::optional<ColorPick> color;
  LocalAdjustments adjustments;
  float opacity = 100.0f;  // 0..100

  bool operator==(const LocalMask&) const = default;

  // True when the mask changes the image (some setting, visible, opacity > 0,
  // and an area: a colour pick for a colour mask, a painting stroke or
  // `invert` for a brush mask).
  bool is_active() const;

  // True when the mask marks out a zone that shows: visible, opacity > 0, and
  // an area (as above), whether or not a setting changes it yet.
  bool draws_zone() const;

  // The mask's slot of the parameter block. The four uv fields stay 0: the
  // renderer sets them for its pass.
  MaskAdjustments to_gpu() const;
};

// The first kMaxMaskSlots (11) active masks, in list order.
std::vector<const LocalMask*> active_masks(std::span<const LocalMask> masks);

}  // namespace local_masks

namespace healing {

// One heal spot, in fractions of the image (x, y, sx, sy) and of its shorter
// side (r).
struct HealSpot {
  float x = 0, y = 0, r = 0, sx = 0, sy = 0;
  bool operator==(const HealSpot&) const = default;  // a NaN field is never equal
};

}  // namespace healing

using healing::HealSpot;
using local_masks::LocalMask;

}  // namespace ostrel
