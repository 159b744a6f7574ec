#pragma once
// The path-by-path operations of the develop replay (replay.h).
//
// Include from .cpp files only (pulls in nlohmann/json).
#include <string_view>

#include "core/json.h"
#include "develop/adjustments.h"

namespace ostrel::thumbnails {

// One parameter path and its value.
void merge_adjustment_into(FrontendAdjustments& record, std::string_view path, const Json& value);
// An object member by member (names in ascending order), leaves through
// merge_adjustment_into under their dotted path.
void flatten_and_apply(FrontendAdjustments& record, std::string_view prefix, const Json& value);
// One of the 27 scalar settings by name (with the older aliases).
void apply_scalar_field(FrontendAdjustments& record, std::string_view name, float value);
// One colour-grading value by its field name ("shadowsHue", "balance", …).
void apply_color_grading_field(FrontendColorGrading& grading, std::string_view name, float value);
// A "preset" entry: clears the packed settings the preset carries unpacked,
// then flattens it into the record.
void apply_preset_entry(FrontendAdjustments& record, const Json& preset);

}  // namespace ostrel::thumbnails
