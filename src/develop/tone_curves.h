#pragma once
// The tone-curve setting "toneCurves": five point curves (RGB, Luma, Red,
// Green, Blue) turned into the five 256-entry tables of CurveLuts, and the
// curves mode of GlobalAdjustments (0 older point curves, 1 tables, 2 none).
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "develop/free_json.h"
#include "develop/params.h"

namespace ostrel::tone_curves {

using CurvePoints = std::vector<std::pair<float, float>>;  // (x, y) on 0..255, sorted by x
using Curves = std::array<CurvePoints, 5>;                 // RGB, Luma, Red, Green, Blue

// The five parsed curves, or none when the value is not a JSON array.
std::optional<Curves> parse(const FreeJson& tone_curves);

// False without a setting, and when each of the five curves is two points
// within 0.1 of (0, 0) and (255, 255).
bool setting_changes_image(const FreeJson& tone_curves);

// The 256 outputs (0..1) of one curve of sorted points (at least two).
std::array<float, kCurveTableSize> table(std::span<const std::pair<float, float>> points);

// Sets curves_mode to 0 and, with a setting, writes the five tables and sets
// curves_mode to 1 (changes the image) or 2 (neutral).
void apply_to(AllAdjustments& block, const FreeJson& tone_curves);

}  // namespace ostrel::tone_curves
