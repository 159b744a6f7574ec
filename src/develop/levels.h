#pragma once
// Levels parameter paths of the edit-history replay: "levels" (the whole
// record), "levels.<channel>" (one channel) and "levels.<channel>.<field>".
// Black and white points come in 8-bit units and are stored / 255; the input
// gamma is a plain factor (0.0625..16). `enabled` is always derived: a
// channel is enabled when it differs from the identity. Nothing here fails.
//
// Include from .cpp files only (pulls in nlohmann/json).
#include <optional>
#include <string_view>

#include "core/json.h"
#include "develop/adjustments.h"

namespace ostrel::levels {

// True when `path` is a levels path (then applied, possibly changing nothing);
// false leaves everything unchanged for the caller to handle.
bool apply_path(std::optional<FrontendLevels>& levels, std::string_view path, const Json& value);

// Rebuilds the channel from an object of fields (anything else: identity).
void set_channel(FrontendLevelsChannel& channel, const Json& value);

// Changes at most one value (does not derive `enabled`).
void set_field(FrontendLevelsChannel& channel, std::string_view field, const Json& value);

// `enabled` from the five values.
void derive_enabled(FrontendLevelsChannel& channel);

}  // namespace ostrel::levels
