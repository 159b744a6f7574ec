#pragma once
// Develop presets: named sets of develop settings kept in proxy_presets,
// one of which may be flagged for RAW imports. The answers are built key by
// key (keys in ascending order); numbers are single-precision both ways.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::thumbnails {

inline constexpr std::size_t kPresetSliderCount = 40;

// One slider: its JSON key and its column.
struct PresetSlider {
  std::string_view key;
  std::string_view column;
};
extern const std::array<PresetSlider, kPresetSliderCount> kPresetSliders;

// The argument record of preset_create and preset_update: every field is
// optional (absent and null both mean "not given").
struct PresetParams {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::array<std::optional<float>, kPresetSliderCount> sliders;
  std::optional<std::vector<std::array<float, 2>>> luma_curve_points;
  std::optional<std::string> adjustments_json;
};

// Reads "params": an object with any of the 44 keys, or an array of exactly
// 44 values (nulls allowed). Errors are the argument decoder's texts.
Result<PresetParams> read_preset_params(const Json& value);

// The luma curve as stored: [{"input":x,"output":y},…], compact.
std::string luma_curve_text(const std::vector<std::array<float, 2>>& points);

Result<std::string> preset_create(CatalogState& catalog, const PresetParams& params);
Status preset_update(CatalogState& catalog, std::string_view preset_id, const PresetParams& params);
Result<OrderedJson> preset_list(CatalogState& catalog);
Result<OrderedJson> preset_get(CatalogState& catalog, std::string_view preset_id);
Status preset_delete(CatalogState& catalog, std::string_view preset_id);
// Refuses an id that names no preset ("Preset not found: {}") and then
// changes nothing; otherwise the given preset becomes the only default.
Status preset_set_default_for_raw(CatalogState& catalog, std::string_view preset_id);

}  // namespace ostrel::thumbnails
