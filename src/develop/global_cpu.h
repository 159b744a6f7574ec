#pragma once
// The shader's global stages that the 8-bit CPU develop has no form of,
// computed on the CPU with the same formulas and the same parameter block:
// exposure, the relative white balance (temperature, tint), whites and
// blacks and vibrance in linear light; grain and vignette at the
// display-referred end of the pass. Used where no GPU is available.
#include <array>
#include <cstdint>
#include <span>

#include "develop/params.h"

namespace ostrel::global_cpu {

using Rgb = std::array<float, 3>;

// One pixel of linear light (the shader's functions of the same names).
Rgb relative_white_balance(Rgb c, float temperature, float tint);
Rgb whites_blacks(Rgb c, float whites, float blacks);
Rgb vibrance(Rgb c, float amount);
// Display-referred pixel at frame position (x, y) of a width x height frame.
Rgb grain(Rgb c, float x, float y, float scale, const GlobalAdjustments& g);
Rgb vignette(Rgb c, float x, float y, float width, float height, const GlobalAdjustments& g);
// The 2-D gradient noise of the grain, about -0.7..0.7.
float gradient_noise(float x, float y);

// Whether the block sets any of the stages above.
bool linear_stages_set(const GlobalAdjustments& g);
bool display_stages_set(const GlobalAdjustments& g);

// In place on 8-bit sRGB RGB pixels (3 bytes each, rows packed): exposure,
// white balance, whites/blacks, vibrance, in that order.
void apply_linear_stages(std::span<std::uint8_t> rgb, const GlobalAdjustments& g);
// Grain, then vignette, over the whole width x height frame.
void apply_display_stages(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                          const GlobalAdjustments& g);

}  // namespace ostrel::global_cpu
