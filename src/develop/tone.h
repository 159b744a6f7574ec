#pragma once
// The four-value tone setting "tone" = [exposure, contrast, brightness,
// saturation]: tabulated exposure, contrast and brightness curves plus a
// saturation factor, resolved into ToneParams of the parameter block, and the
// same tone stage on the CPU.
#include <array>
#include <optional>
#include <span>

#include "develop/free_json.h"
#include "develop/params.h"

namespace ostrel::tone {

struct ToneSetting {
  float exposure = 0;    // stops, -4..4
  float contrast = 0;    // -50..50
  float brightness = 0;  // -50..50
  float saturation = 0;  // -100..100
  bool operator==(const ToneSetting&) const = default;
};

// One row of a tone table: node j is the output (0..1) for the 8-bit input
// 4 j (j < 64) and 255 (j = 64).
inline constexpr std::size_t kToneNodes = 65;
struct ToneRow {
  float key;
  float nodes[kToneNodes];
};

// The built-in tables: exposure keys -4..4 by 0.5 (17 rows), contrast and
// brightness keys -50..50 by 10 (11 rows each). The key-0 row is the identity.
std::span<const ToneRow> exposure_table();
std::span<const ToneRow> contrast_table();
std::span<const ToneRow> brightness_table();

// The setting, when "tone" is an array whose first four elements are finite
// numbers (each limited to its range); none otherwise.
std::optional<ToneSetting> setting_parts(const FreeJson& tone);

// A setting with at least one value not 0.
bool setting_changes_image(const FreeJson& tone);

// The 64 samples (input k / 63) of the curve of `table` at slider value v.
std::array<float, kToneSamples> lut(std::span<const ToneRow> table, float v);

// ToneParams of the setting; all zeros without one.
ToneParams resolve(const FreeJson& tone);
ToneParams resolve_setting(const ToneSetting& setting);

// Saturation factor: s <= 0 gives max(1 + s / 100, 0); s > 0 gives
// 1 + 0.0113 s - 0.000038 s^2.
float saturation_factor(float s);

// The shader's tone stage on one pixel of linear sRGB light.
std::array<float, 3> apply_cpu(const ToneParams& params, std::array<float, 3> rgb);

}  // namespace ostrel::tone
