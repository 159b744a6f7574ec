#pragma once
// The edit-history replay, one parameter path at a time. load_photo_adjustments
// (render.h) applies every row of a photo's history with these.
//
// Include from .cpp files only (pulls in nlohmann/json).
#include <string_view>

#include "core/json.h"
#include "render/render.h"

namespace ostrel::render {

// One parameter path with its parsed value; an unknown path changes nothing.
void apply_adjustment_to_struct(PhotoAdjustments& adjustments, std::string_view path, const Json& value);

// A preset group (an object walked by member name, a value applied as a path).
void apply_preset_group(PhotoAdjustments& adjustments, std::string_view prefix, const Json& value);

// A whole preset object.
void apply_preset(PhotoAdjustments& adjustments, const Json& preset);

// One history row by its edit type ("adjustment" when null).
void apply_history_row(DevelopState& state, const std::optional<std::string>& path, const std::string& value,
                       const std::optional<std::string>& edit_type);

}  // namespace ostrel::render
