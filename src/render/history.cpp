// Rebuilding a photo's develop state from its edit history.
#include "render/history.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "catalog/database.h"
#include "develop/adjustments_json.h"
#include "develop/levels.h"

namespace ostrel::render {
namespace {

// Rebuilds the develop state of a photo by replaying its stored edits, oldest first, on a default
// state. load_photo_adjustments reads the rows up to the photo's current sequence and hands each
// one to apply_history_row, which picks a handler by edit type. Single adjustments and the nested
// groups of a preset both end in apply_adjustment_to_struct, which finds the target by a dotted
// path. Later rows overwrite earlier ones, so the order of replay decides the result. Text that
// does not parse and paths that match nothing leave existing values alone.
float number_or(const Json& value, float fallback) {
  if (value.is_number()) return static_cast<float>(value.get<double>());
  return fallback;
}

// Returns a pointer into a, or null when the path is not a plain slider, so the caller can go on
// to the other kinds. Note that "whites" and "blacks" map to white_point and black_point.
float* slider(PhotoAdjustments& a, std::string_view path) {
  struct Entry {
    std::string_view path;
    float PhotoAdjustments::*member;
  };
  static constexpr Entry kSliders[] = {
      {"exposure", &PhotoAdjustments::exposure},
      {"brightness", &PhotoAdjustments::brightness},
      {"contrast", &PhotoAdjustments::contrast},
      {"highlights", &PhotoAdjustments::highlights},
      {"shadows", &PhotoAdjustments::shadows},
      {"temperature", &PhotoAdjustments::temperature},
      {"tint", &PhotoAdjustments::tint},
      {"vibrance", &PhotoAdjustments::vibrance},
      {"saturation", &PhotoAdjustments::saturation},
      {"sharpness", &PhotoAdjustments::sharpness},
      {"clarity", &PhotoAdjustments::clarity},
      {"dehaze", &PhotoAdjustments::dehaze},
      {"structure", &PhotoAdjustments::structure},
      {"lumaNoiseReduction", &PhotoAdjustments::luma_noise_reduction},
      {"colorNoiseReduction", &PhotoAdjustments::color_noise_reduction},
      {"vignetteAmount", &PhotoAdjustments::vignette_amount},
      {"vignetteRoundness", &PhotoAdjustments::vignette_roundness},
      {"grainAmount", &PhotoAdjustments::grain_amount},
      {"whites", &PhotoAdjustments::white_point},
      {"blacks", &PhotoAdjustments::black_point},
  };
  for (const auto& e : kSliders)
    if (e.path == path) return &(a.*e.member);
  return nullptr;
}

// Sliders whose non-number value gives a default other than 0.
struct DefaultedSlider {
  std::string_view path;
  float PhotoAdjustments::*member;
  float fallback;
};
// A null value for "vignetteMidpoint" stores 50, which build_render_block scales to 0.5.
constexpr DefaultedSlider kDefaulted[] = {
    {"vignetteMidpoint", &PhotoAdjustments::vignette_size, 50},
    {"vignetteFeather", &PhotoAdjustments::vignette_feather, 50},
    {"grainSize", &PhotoAdjustments::grain_size, 25},
    {"grainRoughness", &PhotoAdjustments::grain_roughness, 50},
};

HslValue* hsl_band(HslAdjustments& hsl, std::string_view band) {
  if (band == "reds") return &hsl.reds;
  if (band == "oranges") return &hsl.oranges;
  if (band == "yellows") return &hsl.yellows;
  if (band == "greens") return &hsl.greens;
  if (band == "aquas") return &hsl.aquas;
  if (band == "blues") return &hsl.blues;
  if (band == "purples") return &hsl.purples;
  if (band == "magentas") return &hsl.magentas;
  return nullptr;
}

float* hsl_member(HslValue& v, std::string_view member) {
  if (member == "hue") return &v.hue;
  if (member == "saturation") return &v.saturation;
  if (member == "luminance") return &v.luminance;
  return nullptr;
}

// "band.member" into one value of an HslValue group.
float* band_member(std::string_view rest, auto&& find_band) {
  // Splits at the first dot: "reds.hue" gives band "reds" and member "hue". A second dot would
  // stay in the member name, which then matches nothing.
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return nullptr;
  HslValue* band = find_band(rest.substr(0, dot));
  if (!band) return nullptr;
  return hsl_member(*band, rest.substr(dot + 1));
}

// A malformed entry is dropped on its own and the others keep their order. The number of points is
// not limited here; convert_curve_points does that when the block is built.
std::vector<CurvePoint> curve_points(const Json& array) {
  std::vector<CurvePoint> points;
  for (const auto& e : array) {
    if (!e.is_object()) continue;
    auto x = e.find("x");
    auto y = e.find("y");
    if (x == e.end() || y == e.end() || !x->is_number() || !y->is_number()) continue;
    points.push_back({static_cast<float>(x->get<double>()), static_cast<float>(y->get<double>())});
  }
  return points;
}

void apply_curves_adjustment(CurvesAdjustments& curves, std::string_view channel, const Json& value) {
  std::vector<CurvePoint>* target = nullptr;
  if (channel == "luma") target = &curves.luma;
  else if (channel == "red") target = &curves.red;
  else if (channel == "green") target = &curves.green;
  else if (channel == "blue") target = &curves.blue;
  // A value that is not an array keeps the current curve, but an empty array replaces it with an
  // empty list, which renders as the identity.
  if (!target || !value.is_array()) return;
  *target = curve_points(value);
}

void apply_color_calibration_adjustment(ColorCalibrationAdjustments& c, std::string_view name, const Json& value) {
  float* target = nullptr;
  if (name == "shadowsTint") target = &c.shadows_tint;
  else if (name == "redHue") target = &c.red_hue;
  else if (name == "redSaturation") target = &c.red_saturation;
  else if (name == "greenHue") target = &c.green_hue;
  else if (name == "greenSaturation") target = &c.green_saturation;
  else if (name == "blueHue") target = &c.blue_hue;
  else if (name == "blueSaturation") target = &c.blue_saturation;
  // Unlike a curve, a known member given a non-number is reset to 0.
  if (target) *target = number_or(value, 0);
}

template <class T>
std::vector<T> list_or_empty(const Json& value) {
  // All or nothing: if the list as a whole cannot be read, the result is empty rather than
  // partial.
  auto read = read_json<std::vector<T>>(value);
  if (!read) return {};
  return std::move(*read);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Removes one pair of quotes and only when both ends have one; the size test keeps a lone quote
// from counting as both. Escapes are not decoded.
std::string_view unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

std::optional<double> parse_decimal(std::string_view text) {
  // strtod stops at the start of an empty string, which is also its end, so the check below would
  // accept it as 0.
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text has to be consumed: "-90" is a number, "90deg" is not.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<Json> parse_value(const std::string& text) {
  // The last argument turns off exceptions, so bad text comes back as a discarded value. A JSON
  // null is valid and is returned as a value, not as nullopt.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void apply_crop(DevelopState& state, const std::string& text) {
  auto parsed = parse_value(text);
  if (!parsed) return;
  Json value = std::move(*parsed);
  // The crop may be encoded twice, as a JSON string that itself contains the object; one such
  // layer is unwrapped.
  if (value.is_string()) {
    auto inner = parse_value(value.get<std::string>());
    if (!inner) return;
    value = std::move(*inner);
  }
  if (!value.is_object()) return;
  auto num = [&](const char* key) -> std::optional<double> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
  // An incomplete or empty rectangle is ignored as a whole, so an earlier crop stays in force.
  if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return;
  // Built from scratch rather than merged: a row without rotationAngle or padOutside sets them to
  // 0 and false, whatever the previous crop had.
  CropData crop;
  crop.x = static_cast<float>(*x);
  crop.y = static_cast<float>(*y);
  crop.width = static_cast<float>(*w);
  crop.height = static_cast<float>(*h);
  crop.rotation_angle = num("rotationAngle").value_or(0);
  auto pad = value.find("padOutside");
  crop.pad_outside = pad != value.end() && pad->is_boolean() && pad->get<bool>();
  state.transforms.crop = crop;
}

}  // namespace

// Tries exact names first, then prefixes, each of which strips its own length before the lookup:
// "hsl.reds.hue" leaves "reds.hue". A non-number resets a known slider to its default instead of
// being skipped.
void apply_adjustment_to_struct(PhotoAdjustments& a, std::string_view path, const Json& value) {
  if (float* s = slider(a, path)) {
    *s = number_or(value, 0);
    return;
  }
  for (const auto& d : kDefaulted) {
    if (d.path == path) {
      a.*d.member = number_or(value, d.fallback);
      return;
    }
  }
  if (path == "wb" || path == "tone" || path == "toneCurves") {
    // Kept as free JSON and replaced whole; build_render_block interprets it later.
    FreeJson setting = free_json(value);
    (path == "wb" ? a.wb : path == "tone" ? a.tone : a.tone_curves) = setting;
    return;
  }
  if (path == "masks") {
    a.masks = list_or_empty<LocalMask>(value);
    return;
  }
  if (path == "healing") {
    a.healing = list_or_empty<HealSpot>(value);
    return;
  }
  if (path == "levels" || starts_with(path, "levels.")) {
    levels::apply_path(a.levels, path, value);
    return;
  }
  if (starts_with(path, "hsl.")) {
    // The group is created before the rest of the path is checked, so an unknown band still leaves
    // a group with default values behind.
    if (!a.hsl) a.hsl.emplace();
    HslAdjustments& hsl = *a.hsl;
    if (float* t = band_member(path.substr(4), [&](std::string_view b) { return hsl_band(hsl, b); }))
      *t = number_or(value, 0);
    return;
  }
  if (starts_with(path, "curves.")) {
    if (!a.curves) a.curves.emplace();
    apply_curves_adjustment(*a.curves, path.substr(7), value);
    return;
  }
  if (starts_with(path, "colorGrading.")) {
    if (!a.color_grading) a.color_grading.emplace();
    ColorGradingAdjustments& g = *a.color_grading;
    std::string_view rest = path.substr(13);
    // These two names have no dot, so band_member could not resolve them.
    if (rest == "blending") {
      g.blending = number_or(value, 0);
    } else if (rest == "balance") {
      g.balance = number_or(value, 0);
    } else if (float* t = band_member(rest, [&](std::string_view w) -> HslValue* {
                 if (w == "shadows") return &g.shadows;
                 if (w == "midtones") return &g.midtones;
                 if (w == "highlights") return &g.highlights;
                 return nullptr;
               })) {
      *t = number_or(value, 0);
    }
    return;
  }
  if (starts_with(path, "colorCalibration.")) {
    if (!a.color_calibration) a.color_calibration.emplace();
    apply_color_calibration_adjustment(*a.color_calibration, path.substr(17), value);
    return;
  }
}

// Flattens nested objects into dotted paths: {"reds": {"hue": 10}} under "hsl" becomes
// "hsl.reds.hue" with 10. Arrays count as leaves, which lets "curves.red" receive its whole point
// list. Null members are skipped and keep their current value.
void apply_preset_group(PhotoAdjustments& a, std::string_view prefix, const Json& value) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    apply_adjustment_to_struct(a, prefix, value);
    return;
  }
  // Json objects keep their members sorted by name (byte order).
  for (const auto& [name, member] : value.items()) {
    apply_preset_group(a, fmt::format("{}.{}", prefix, name), member);
  }
}

void apply_preset(PhotoAdjustments& a, const Json& preset) {
  if (!preset.is_object()) return;
  auto has = [&](const char* key) { return preset.contains(key); };
  // A preset overlays the current state: missing keys and non-numbers leave the target alone,
  // whereas apply_adjustment_to_struct would reset it.
  auto set_number = [&](const char* key, float& target) {
    auto it = preset.find(key);
    if (it != preset.end() && it->is_number()) target = static_cast<float>(it->get<double>());
  };
  set_number("exposure", a.exposure);
  set_number("brightness", a.brightness);
  set_number("contrast", a.contrast);
  set_number("highlights", a.highlights);
  set_number("shadows", a.shadows);
  set_number("whites", a.white_point);
  set_number("blacks", a.black_point);
  set_number("temperature", a.temperature);
  set_number("tint", a.tint);

  // A preset that sets temperature or tint but brings no "wb" clears the setting left by earlier
  // edits, so the two do not add up.
  if (has("wb")) a.wb = free_json(preset.at("wb"));
  else if (has("temperature") || has("tint")) a.wb = FreeJson{};

  // The same idea for curves: plain curves without "toneCurves" drop the earlier tone curves. A
  // null lumaCurve does not count, but a null "curves" does.
  if (has("toneCurves")) a.tone_curves = free_json(preset.at("toneCurves"));
  else if (has("curves") || (has("lumaCurve") && !preset.at("lumaCurve").is_null())) a.tone_curves = FreeJson{};

  // An active tone mode makes build_render_block zero exposure, brightness, contrast and
  // saturation, so a leftover tone could hide the values this preset has just set.
  if (has("tone")) a.tone = free_json(preset.at("tone"));
  else if (has("exposure") || has("brightness") || has("contrast") || has("saturation")) a.tone = FreeJson{};

  set_number("vibrance", a.vibrance);
  set_number("saturation", a.saturation);
  set_number("sharpness", a.sharpness);
  set_number("clarity", a.clarity);
  set_number("dehaze", a.dehaze);
  set_number("structure", a.structure);
  set_number("lumaNoiseReduction", a.luma_noise_reduction);
  set_number("colorNoiseReduction", a.color_noise_reduction);
  set_number("vignetteAmount", a.vignette_amount);
  set_number("vignetteMidpoint", a.vignette_size);
  set_number("vignetteRoundness", a.vignette_roundness);
  set_number("vignetteFeather", a.vignette_feather);
  set_number("grainAmount", a.grain_amount);
  set_number("grainSize", a.grain_size);
  set_number("grainRoughness", a.grain_roughness);

  // An explicit null removes the group. It needs its own step because the loop below takes objects
  // only.
  auto is_null = [&](const char* key) { return has(key) && preset.at(key).is_null(); };
  if (is_null("curves")) a.curves.reset();
  if (is_null("hsl")) a.hsl.reset();
  if (is_null("colorGrading")) a.color_grading.reset();
  if (is_null("colorCalibration")) a.color_calibration.reset();

  if (has("levels")) levels::apply_path(a.levels, "levels", preset.at("levels"));

  for (const char* group : {"hsl", "curves", "colorGrading", "colorCalibration"}) {
    if (has(group) && preset.at(group).is_object()) apply_preset_group(a, group, preset.at(group));
  }
  // Runs after the groups, so lumaCurve wins over a "luma" list inside "curves".
  if (has("lumaCurve") && preset.at("lumaCurve").is_array())
    apply_adjustment_to_struct(a, "curves.luma", preset.at("lumaCurve"));
}

// A row without an edit type counts as an adjustment, and an unknown type changes nothing.
void apply_history_row(DevelopState& state, const std::optional<std::string>& path, const std::string& value,
                       const std::optional<std::string>& edit_type) {
  const std::string type = edit_type.value_or("adjustment");
  if (type == "adjustment") {
    if (!path) return;
    if (auto parsed = parse_value(value)) apply_adjustment_to_struct(state.adjustments, *path, *parsed);
  } else if (type == "preset") {
    if (auto parsed = parse_value(value)) apply_preset(state.adjustments, *parsed);
  } else if (type == "reset") {
    // Discards transforms as well as adjustments, so crop, mirrors and turns from earlier rows are
    // gone too.
    state = DevelopState{};
  } else if (type == "flip") {
    if (auto parsed = parse_value(value)) {
      if (parsed->is_object()) {
        // Each flag changes only if present as a boolean; an object with flipH alone leaves flipV
        // as it was.
        auto h = parsed->find("flipH");
        if (h != parsed->end() && h->is_boolean()) state.transforms.flip_h = h->get<bool>();
        auto v = parsed->find("flipV");
        if (v != parsed->end() && v->is_boolean()) state.transforms.flip_v = v->get<bool>();
      }
    } else if (path == "flipH" || path == "flipV") {
      bool on = unquote(value) == "true";
      (*path == "flipH" ? state.transforms.flip_h : state.transforms.flip_v) = on;
    }
  } else if (type == "rotation") {
    // Accepts 90, "90" or an object with a "rotation" member. The angle replaces the previous one
    // rather than adding to it.
    if (auto number = parse_decimal(unquote(value))) {
      state.transforms.rotation = *number;
    } else if (auto parsed = parse_value(value); parsed && parsed->is_object()) {
      auto r = parsed->find("rotation");
      if (r != parsed->end() && r->is_number()) state.transforms.rotation = r->get<double>();
    }
  } else if (type == "crop" || type == "straighten") {
    apply_crop(state, value);
  } else if (type == "orientation") {
    auto parsed = parse_value(value);
    if (!parsed || !parsed->is_object()) return;
    auto q = parsed->find("quarterTurns");
    if (q == parsed->end()) return;
    // In this JSON library is_number_integer is also true for unsigned values, so the second test
    // singles out the signed ones. Masking with 3 wraps to 0..3 for negatives too: -1 gives 3, and
    // 5 gives 1 in the branch below.
    if (q->is_number_integer() && !q->is_number_unsigned()) {
      state.transforms.orientation_quarter_turns = static_cast<std::int32_t>(q->get<std::int64_t>() & 3);
    } else if (q->is_number_unsigned()) {
      auto u = q->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) state.transforms.orientation_quarter_turns = static_cast<std::int32_t>(u & 3);
    }
  }
}

Result<DevelopState> load_photo_adjustments(catalog::Database& db, std::string_view photo_id) {
  // Stays -1 when the photo or its current_sequence is absent; the replay is then skipped and the
  // default state is returned.
  std::int64_t cursor = -1;
  {
    auto c = db.query_optional<std::optional<std::int64_t>>("SELECT current_sequence FROM photos WHERE id = ?1",
                                                           std::string(photo_id));
    if (c && *c && **c) cursor = ***c;
  }
  DevelopState state;
  // Rows past the cursor are left out, so the state matches the photo's current position in its
  // history, not its newest edit.
  auto stmt = db.prepare(
      "SELECT parameter_path, parameter_value, edit_type FROM photo_adjustments_history "
      "WHERE photo_id = ?1 AND sequence <= ?2 ORDER BY sequence ASC");
  if (!stmt) return fail(fmt::format("Erreur préparation requête: {}", stmt.error()));
  if (auto st = stmt->bind_all(std::string(photo_id), cursor); !st) return fail(fmt::format("Query error: {}", st.error()));
  if (cursor >= 0) {
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row || !*has_row) break;
      auto row = stmt->row();
      auto path = row.get<std::optional<std::string>>(0);
      auto value = row.get<std::string>(1);
      auto type = row.get<std::optional<std::string>>(2);
      // Tests whether the columns could be read, not whether they are NULL: a NULL path or type
      // goes on to apply_history_row, which handles both.
      if (!path || !value || !type) continue;
      apply_history_row(state, *path, *value, *type);
    }
  }
  std::printf("[ExportQueue] Ajustements chargés pour photo %s: brightness=%s, contrast=%s, rotation=%s\n",
              std::string(photo_id).c_str(), fmt::format("{}", state.adjustments.brightness).c_str(),
              fmt::format("{}", state.adjustments.contrast).c_str(),
              fmt::format("{}", state.transforms.rotation).c_str());
  std::fflush(stdout);
  return state;
}

}  // namespace ostrel::render
