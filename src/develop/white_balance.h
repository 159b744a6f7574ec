#pragma once
// Kelvin white balance: "wb" = [kelvin, tint, shotKelvin] becomes three
// channel gains (the smallest 1) that the shader applies in linear light.
// Also the picker that neutralises a sampled colour and the translation of
// the older relative sliders; the commands wb_pick_neutral and wb_from_legacy
// are thin wrappers over pick_neutral() and readout_from_legacy().
#include <array>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "develop/free_json.h"

namespace ostrel::white_balance {

inline constexpr std::string_view kUnusableColour = "Couleur inexploitable pour la balance des blancs";

struct WbSetting {
  double kelvin = 5000;       // 800..14000
  double tint = 0;            // -50..50
  double shot_kelvin = 5000;  // 1000..50000, else 5000
  bool operator==(const WbSetting&) const = default;
};

struct Gains {
  double r = 1, g = 1, b = 1;
};

// 3x3 gain matrix given row by row (only the diagonal is not 0).
using Matrix = std::array<std::array<float, 3>, 3>;

// The answer of both commands; written {"kelvin", "tint", "shotKelvin"}.
struct WbReadout {
  double kelvin = 5000;
  double tint = 0;
  double shot_kelvin = 5000;
  bool operator==(const WbReadout&) const = default;
};

struct KelvinTint {
  double kelvin = 5000;
  double tint = 0;
};

// The setting when "wb" is an array whose first three elements are finite
// numbers; none otherwise.
std::optional<WbSetting> setting_parts(const FreeJson& wb);

// Gains of a colour temperature, interpolated in logarithms in the fixed
// 18-row table (800..14000 K).
Gains kelvin_gains(double kelvin);

// Tint factor applied to the red and blue gains.
double tint_factor(double tint);

// The gain matrix, or none when the setting changes nothing (kelvin equal to
// the shot kelvin and no tint) or a gain is not a positive finite number.
std::optional<Matrix> wb_matrix(double kelvin, double tint, double shot_kelvin);

// A usable setting that yields a matrix.
bool setting_changes_image(const FreeJson& wb);

// The (kelvin, tint) under which the linear colour renders neutral.
std::optional<KelvinTint> neutralising_setting(double r, double g, double b, double shot_kelvin);

// A (kelvin, tint) that reproduces the older relative correction.
KelvinTint from_legacy(double temperature, double tint, double shot_kelvin);

// A found (kelvin, tint) as the commands answer it: kelvin rounded to a
// multiple of 50, tint to a whole number (halves away from zero).
WbReadout readout(KelvinTint found, double shot_kelvin);

// wb_pick_neutral: r, g, b are the picked colour in 8-bit sRGB levels.
// Fails with kUnusableColour.
Result<WbReadout> pick_neutral(double r, double g, double b, const FreeJson& wb, std::optional<double> temperature,
                               std::optional<double> tint, std::optional<double> shot_kelvin);

// wb_from_legacy.
WbReadout readout_from_legacy(double temperature, double tint, std::optional<double> shot_kelvin);

}  // namespace ostrel::white_balance
