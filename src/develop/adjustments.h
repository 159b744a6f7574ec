#pragma once
// The develop-settings records of a photo, in their two forms:
//   FrontendAdjustments  the current form (thumbnail commands, cache key)
//   LegacyPreviewParams  the older form the preview engine still receives
// and their part records. Plain values: whoever reads one owns it.
//
// Reading and writing JSON: develop/adjustments_json.h.
// Conversion to the parameter block: develop/convert.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "develop/free_json.h"
#include "develop/masks.h"

namespace ostrel {

// The eight-colour HSL panel (24 numbers).
struct FrontendHsl {
  float red_hue = 0, red_saturation = 0, red_luminance = 0;
  float orange_hue = 0, orange_saturation = 0, orange_luminance = 0;
  float yellow_hue = 0, yellow_saturation = 0, yellow_luminance = 0;
  float green_hue = 0, green_saturation = 0, green_luminance = 0;
  float cyan_hue = 0, cyan_saturation = 0, cyan_luminance = 0;
  float blue_hue = 0, blue_saturation = 0, blue_luminance = 0;
  float purple_hue = 0, purple_saturation = 0, purple_luminance = 0;
  float magenta_hue = 0, magenta_saturation = 0, magenta_luminance = 0;
  bool operator==(const FrontendHsl&) const = default;
};

// A point of the older point curves, on the 0..255 scale; both required.
struct CurvePoint {
  float x = 0, y = 0;
  bool operator==(const CurvePoint&) const = default;
};

struct FrontendCurves {
  std::vector<CurvePoint> rgb;  // carried for the editor and presets, not rendered
  std::vector<CurvePoint> luma, red, green, blue;
  bool operator==(const FrontendCurves&) const = default;
};

// One levels channel on the 0..1 display scale.
struct FrontendLevelsChannel {
  bool enabled = false;
  float in_black = 0;
  float in_gamma = 1;
  float in_white = 1;
  float out_black = 0;
  float out_white = 1;
  bool operator==(const FrontendLevelsChannel&) const = default;
};

struct FrontendLevels {
  FrontendLevelsChannel rgb, red, green, blue;
  bool operator==(const FrontendLevels&) const = default;
};

struct FrontendColorGrading {
  float shadows_hue = 0, shadows_saturation = 0, shadows_luminance = 0;
  float midtones_hue = 0, midtones_saturation = 0, midtones_luminance = 0;
  float highlights_hue = 0, highlights_saturation = 0, highlights_luminance = 0;
  float balance = 0;
  float blending = 0;
  bool operator==(const FrontendColorGrading&) const = default;
};

// Crop of a thumbnail render (only read).
struct CropData {
  float x = 0, y = 0, width = 0, height = 0;
  float rotation_angle = 0;
  bool pad_outside = false;
  bool operator==(const CropData&) const = default;
  // "CropData { x: 0.1, y: 0.2, width: 0.5, height: 0.5, rotationAngle: 0, padOutside: false }"
  std::string debug_text() const;
};

struct FrontendAdjustments {
  std::vector<HealSpot> healing;
  FreeJson wb;           // [kelvin, tint, shotKelvin], white_balance.h
  FreeJson tone;         // [exposure, contrast, brightness, saturation], tone.h
  FreeJson tone_curves;  // five point lists, tone_curves.h
  std::vector<LocalMask> masks;
  float brightness = 0;
  float contrast = 0;
  float exposure = 0;
  float saturation = 0;
  float vibrance = 0;
  float temperature = 0;  // older relative white balance
  float tint = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float sharpness = 0;
  float clarity = 0;
  float dehaze = 0;
  float structure = 0;
  float denoise = 0;  // kept and logged, not rendered
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  float chromatic_aberration_red_cyan = 0;
  float chromatic_aberration_blue_yellow = 0;
  float vignette_intensity = 0;
  float vignette_midpoint = 0;
  float vignette_feather = 0;
  float vignette_roundness = 0;
  float grain_amount = 0;
  float grain_size = 0;
  float grain_roughness = 0;
  std::optional<FrontendHsl> hsl;
  std::optional<FrontendCurves> curves;
  std::optional<FrontendLevels> levels;
  std::optional<FrontendColorGrading> color_grading;
  bool operator==(const FrontendAdjustments&) const = default;
};

// --- the older preview record ------------------------------------------------

struct LegacyCurvePoint {
  float x = 0, y = 0;
  bool operator==(const LegacyCurvePoint&) const = default;
};

struct LegacyCurves {
  std::vector<LegacyCurvePoint> rgb, luma, red, green, blue;
  bool operator==(const LegacyCurves&) const = default;
};

struct LegacyHslValue {
  float hue = 0, saturation = 0, luminance = 0;
  bool operator==(const LegacyHslValue&) const = default;
};

struct LegacyHsl {
  LegacyHslValue reds, oranges, yellows, greens, aquas, blues, purples, magentas;
  bool operator==(const LegacyHsl&) const = default;
};

struct LegacyColorGrading {
  LegacyHslValue shadows, midtones, highlights;
  float blending = 0;
  float balance = 0;
  bool operator==(const LegacyColorGrading&) const = default;
};

struct LegacyColorCalibration {
  float shadows_tint = 0;
  float red_hue = 0, red_saturation = 0;
  float green_hue = 0, green_saturation = 0;
  float blue_hue = 0, blue_saturation = 0;
  bool operator==(const LegacyColorCalibration&) const = default;
};

struct LegacyPreviewParams {
  std::vector<HealSpot> healing;
  FreeJson wb;
  FreeJson tone;
  FreeJson tone_curves;
  std::vector<LocalMask> masks;
  std::string image_path;
  float brightness = 0;
  float contrast = 0;
  float highlights = 0;
  float saturation = 0;
  float shadows = 0;
  float gamma = 0;  // not rendered
  float temperature = 0;
  float tint = 0;
  float vibrance = 0;
  float exposure = 0;
  float white_point = 0;  // the whites adjustment
  float black_point = 0;  // the blacks adjustment
  float vignette_amount = 0;
  float vignette_size = 0;  // the vignette midpoint
  float vignette_roundness = 0;
  float vignette_feather = 0;
  float grain_amount = 0;
  float grain_size = 0;
  float grain_roughness = 0;
  float sharpness = 0;
  float clarity = 0;
  float dehaze = 0;
  float centre = 0;  // not rendered
  float structure = 0;
  float texture = 0;  // not rendered
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  std::optional<LegacyCurves> curves;
  std::optional<FrontendLevels> levels;
  std::optional<LegacyColorGrading> color_grading;
  std::optional<LegacyHsl> hsl;
  std::optional<LegacyColorCalibration> color_calibration;
  std::optional<std::uint32_t> display_width;
  std::optional<std::uint32_t> display_height;
  bool compute_histogram = false;
  bool operator==(const LegacyPreviewParams&) const = default;
};

}  // namespace ostrel
