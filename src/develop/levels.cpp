/*
 * Applies one levels path and its JSON value to an optional levels record. apply_path picks the
 * channel by name, then passes the value to set_channel for a whole channel or to set_field for
 * one field. Both routes end in derive_enabled, because set_field leaves the flag as it was.
 */
#include "develop/levels.h"

#include <algorithm>
#include <cmath>

namespace ostrel::levels {

namespace {

FrontendLevelsChannel* channel_named(FrontendLevels& levels, std::string_view name) {
  if (name == "rgb") return &levels.rgb;
  if (name == "red") return &levels.red;
  if (name == "green") return &levels.green;
  if (name == "blue") return &levels.blue;
  return nullptr;
}

}  // namespace

void derive_enabled(FrontendLevelsChannel& c) {
  // Exact comparison works here, since 0 / 255 and 255 / 255 give exactly 0 and 1.
  c.enabled = c.in_black != 0.0f || c.in_gamma != 1.0f || c.in_white != 1.0f || c.out_black != 0.0f ||
              c.out_white != 1.0f;
}

void set_field(FrontendLevelsChannel& c, std::string_view field, const Json& value) {
  if (!value.is_number()) return;
  const float v = static_cast<float>(value.get<double>());
  // std::clamp would let a NaN through.
  if (!std::isfinite(v)) return;
  auto point = [v] { return std::clamp(v / 255.0f, 0.0f, 1.0f); };
  if (field == "inBlack") c.in_black = point();
  else if (field == "inWhite") c.in_white = point();
  else if (field == "outBlack") c.out_black = point();
  else if (field == "outWhite") c.out_white = point();
  else if (field == "inGamma") c.in_gamma = std::clamp(v, 0.0625f, 16.0f);
}

void set_channel(FrontendLevelsChannel& c, const Json& value) {
  // Starting from the defaults means a field left out of the object is reset, not kept.
  c = FrontendLevelsChannel{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) set_field(c, it.key(), it.value());
  }
  derive_enabled(c);
}

bool apply_path(std::optional<FrontendLevels>& levels, std::string_view path, const Json& value) {
  constexpr std::string_view kRoot = "levels";
  if (path.size() < kRoot.size() || path.substr(0, kRoot.size()) != kRoot) return false;
  if (path.size() == kRoot.size()) {
    if (value.is_null()) {
      levels.reset();
    } else if (value.is_object()) {
      levels = FrontendLevels{};
      for (auto it = value.begin(); it != value.end(); ++it)
        if (FrontendLevelsChannel* c = channel_named(*levels, it.key())) set_channel(*c, it.value());
    }
    return true;
  }
  // A longer word such as "levelsX" is not a levels path and goes back to the caller.
  if (path[kRoot.size()] != '.') return false;
  if (!levels) levels = FrontendLevels{};
  std::string_view rest = path.substr(kRoot.size() + 1);
  const auto dot = rest.find('.');
  // Without a second dot, substr(0, npos) takes all of the rest as the channel name.
  FrontendLevelsChannel* c = channel_named(*levels, rest.substr(0, dot));
  if (!c) return true;
  if (dot == std::string_view::npos) {
    set_channel(*c, value);
  } else {
    set_field(*c, rest.substr(dot + 1), value);
    derive_enabled(*c);
  }
  return true;
}

}  // namespace ostrel::levels
