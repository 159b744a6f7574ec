/*
 * Rebuilds a photo's edit state by reading its history rows in sequence order and folding them one
 * by one into a record. Both replays fetch their rows through rows_of, which stops at the photo's
 * cursor, so later rows have no effect. On the develop side, single adjustments go straight to
 * merge_adjustment_into, while presets are first broken into dotted paths that end there too. The
 * geometry side keeps a crop together with the type of its row, because scale_crop_to_file_space,
 * meant to run on that result, rescales just one of the two types. Nothing is remembered between
 * calls.
 */
#include "thumbnails/replay.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "catalog/database.h"
#include "core/log.h"
#include "develop/adjustments_json.h"
#include "develop/levels.h"
#include "preview/decode.h"
#include "thumbnails/replay_paths.h"

namespace ostrel::thumbnails {

namespace {

constexpr std::string_view kLog = "ostrel_lib::catalog::progressive_thumbnails";

// `value` stays raw text, because how it is read depends on `type`: a rotation may be a bare
// number, the others are tried as JSON first. `path` is empty when the column is NULL.
struct HistoryRow {
  std::optional<std::string> path;
  std::string value;
  std::string type;
};

// Gives -1 for a failed query, an unknown photo and a NULL cursor alike, and rows_of takes a
// negative cursor as no history. A cursor of 0 is a real position and still reads a row with
// sequence 0.
std::int64_t cursor_of(catalog::Database& db, std::string_view photo_id) {
  auto c = db.query_optional<std::int64_t>("SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?",
                                           photo_id);
  if (!c || !*c) return -1;
  return **c;
}

// The rows of the given types at or before the cursor, in sequence order;
// unreadable rows are left out. `count` gets the number of rows read.
std::vector<HistoryRow> rows_of(catalog::Database& db, std::string_view photo_id, std::string_view types) {
  std::vector<HistoryRow> rows;
  const std::int64_t cursor = cursor_of(db, photo_id);
  if (cursor < 0) return rows;
  // `types` goes into the SQL text itself, since one placeholder can't stand for a list. Pass
  // fixed, quoted literals there; the photo id and the cursor are bound as values.
  auto stmt = db.prepare(fmt::format(
      "SELECT parameter_path, parameter_value, edit_type FROM photo_adjustments_history "
      "WHERE photo_id = ? AND sequence <= ? AND edit_type IN ({}) ORDER BY sequence ASC",
      types));
  if (!stmt) return rows;
  if (!stmt->bind_all(photo_id, cursor)) return rows;
  for (;;) {
    auto more = stmt->step();
    // A failed step ends the loop just as the last row does, so the rows read so far are still
    // replayed.
    if (!more || !*more) break;
    auto row = stmt->row();
    auto path = row.get<std::optional<std::string>>(0);
    auto value = row.get<std::string>(1);
    auto type = row.get<std::string>(2);
    // `!path` tests whether the column could be read, not whether it is NULL: a NULL path is a
    // good result holding an empty optional, and its row is kept.
    if (!path || !value || !type) continue;
    rows.push_back({std::move(*path), std::move(*value), std::move(*type)});
  }
  return rows;
}

std::optional<Json> parse(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

// A whole text as a decimal number (an optional sign, digits, fraction,
// exponent, or inf / NaN), nothing else around it.
std::optional<double> whole_number(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped first:
  // "+90" is read as 90. The check of `end` below then refuses trailing text, as in "90deg".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The parser stores 3 as unsigned, while a Json built in code may hold it as signed, hence the two
// tests. A float such as 2.0 and a negative number both give nullopt.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string path_debug(const std::optional<std::string>& path) {
  return path ? fmt::format("Some({:?})", *path) : "None";
}


std::string plain(double v) { return fmt::format("{}", v); }

}  // namespace

// Folds the rows in order, so for a given setting the last row wins. A reset starts again from a
// default record, while a preset is laid over what is there and keeps the settings it doesn't
// name. An adjustment without a path, or a value that isn't JSON, changes nothing.
FrontendAdjustments edits_to_adjustments(catalog::Database& db, std::string_view photo_id) {
  FrontendAdjustments record;
  for (const auto& row : rows_of(db, photo_id, "'adjustment', 'preset', 'reset'")) {
    if (row.type == "reset") {
      record = FrontendAdjustments{};
    } else if (row.type == "preset") {
      if (auto preset = parse(row.value)) apply_preset_entry(record, *preset);
    } else if (row.type == "adjustment" && row.path) {
      if (auto value = parse(row.value)) merge_adjustment_into(record, *row.path, *value);
    }
  }
  return record;
}

// Each row replaces what it names and nothing is added up: a rotation of 90 followed by one of 180
// ends at 180, not 270. An entry that can't be read leaves the values from earlier rows in place.
ThumbnailTransforms load_transforms(catalog::Database& db, std::string_view photo_id) {
  ThumbnailTransforms t;
  log::info(kLog, "[Load Transforms] photo_id={}", photo_id);
  auto rows = rows_of(db, photo_id, "'rotation', 'flip', 'crop', 'straighten', 'orientation', 'reset'");
  for (const auto& row : rows) {
    log::info(kLog, "[Load Transforms] Found edit: type={}, path={}", row.type, path_debug(row.path));
    if (row.type == "flip") {
      auto v = parse(row.value);
      if (!v || !v->is_object()) continue;
      // Each flip is changed just when its own member is present and boolean, so {"flipV": true}
      // leaves flip_h as an earlier row set it.
      if (auto it = v->find("flipH"); it != v->end() && it->is_boolean()) {
        t.flip_h = it->get<bool>();
        log::info(kLog, "[Load Transforms] Applied flipH: {}", t.flip_h);
      }
      if (auto it = v->find("flipV"); it != v->end() && it->is_boolean()) {
        t.flip_v = it->get<bool>();
        log::info(kLog, "[Load Transforms] Applied flipV: {}", t.flip_v);
      }
    } else if (row.type == "rotation") {
      // The bare number is tried first because "90" is also valid JSON, but not the object with a
      // "rotation" member that the second form needs.
      if (auto n = whole_number(row.value)) {
        t.rotation = *n;
        log::info(kLog, "[Load Transforms] Applied rotation: {}", plain(t.rotation));
      } else if (auto v = parse(row.value); v && v->is_object()) {
        if (auto it = v->find("rotation"); it != v->end() && it->is_number()) {
          t.rotation = it->get<double>();
          log::info(kLog, "[Load Transforms] Applied rotation from JSON: {}", plain(t.rotation));
        }
      }
    } else if (row.type == "crop" || row.type == "straighten") {
      auto v = parse(row.value);
      if (!v) continue;
      // The crop may be stored as a JSON string that itself holds JSON, so the inner text is
      // parsed once more. The temporary string lives until the end of that statement, long enough
      // for the parse.
      if (v->is_string()) {
        v = parse(v->get<std::string>());
        if (!v) continue;
      }
      auto crop = read_json<CropData>(*v);
      if (!crop) {
        log::warn(kLog, "[Load Transforms] Échec parsing CropData pour edit_type={}", row.type);
        continue;
      }
      // These two must change together: scale_crop_to_file_space goes by the type to tell which
      // pixel space the crop is in. A crop replaces the earlier one whole, whichever type that
      // had.
      t.crop = *crop;
      t.crop_edit_type = row.type;
      log::info(kLog, "[Load Transforms] {} appliqué: x={}, y={}, w={}, h={}, rot={}°", row.type, crop->x, crop->y,
                crop->width, crop->height, crop->rotation_angle);
    } else if (row.type == "orientation") {
      if (auto v = parse(row.value)) {
        if (!v->is_object()) continue;
        auto it = v->find("quarterTurns");
        if (it == v->end()) continue;
        if (auto n = non_negative_integer(*it)) {
          // Whole turns drop out, keeping the value in 0..3: 5 becomes 1 and 4 becomes 0.
          t.orientation_quarter_turns = static_cast<std::uint8_t>(*n % 4);
          log::info(kLog, "[Load Transforms] Applied orientation quarterTurns: {}", t.orientation_quarter_turns);
        }
      } else {
        std::string_view text = row.value;
        while (text.starts_with('"')) text.remove_prefix(1);
        while (text.ends_with('"')) text.remove_suffix(1);
        if (text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size())
          t.orientation_quarter_turns = static_cast<std::uint8_t>(n % 4);
      }
    } else if (row.type == "reset") {
      auto v = parse(row.value);
      // A reset row without a "transforms" member leaves the geometry as it was, although
      // edits_to_adjustments clears the develop record for the same row.
      if (!v || !v->is_object()) continue;
      auto it = v->find("transforms");
      if (it == v->end()) continue;
      const Json& tr = *it;
      // Gives nullptr for a missing member, and for each name when "transforms" isn't an object.
      // The lines below then fall back to 0 or false, so {"rotation": 90} sets the rotation and
      // clears both flips and the quarter turns.
      auto member = [&tr](const char* name) -> const Json* {
        if (!tr.is_object()) return nullptr;
        auto m = tr.find(name);
        return m == tr.end() ? nullptr : &*m;
      };
      const Json* rot = member("rotation");
      t.rotation = rot && rot->is_number() ? rot->get<double>() : 0.0;
      const Json* fh = member("flipH");
      t.flip_h = fh && fh->is_boolean() ? fh->get<bool>() : false;
      const Json* fv = member("flipV");
      t.flip_v = fv && fv->is_boolean() ? fv->get<bool>() : false;
      // The crop is dropped whatever "transforms" holds; a crop can only come back from a later
      // row.
      t.crop.reset();
      t.crop_edit_type.reset();
      const Json* q = member("orientationQuarterTurns");
      auto n = q ? non_negative_integer(*q) : std::nullopt;
      t.orientation_quarter_turns = n ? static_cast<std::uint8_t>(*n % 4) : 0;
      log::info(kLog, "[Load Transforms] Reset appliqué: rotation={}, crop=None", plain(t.rotation));
    }
  }
  log::info(kLog, "[Load Transforms] Total transforms found: {}, Final: rotation={}, flip_h={}, flip_v={}, crop={}",
            rows.size(), plain(t.rotation), t.flip_h, t.flip_v, t.crop.has_value());
  return t;
}

ThumbnailTransforms scale_crop_to_file_space(ThumbnailTransforms t, const std::filesystem::path& proxy_path,
                                             std::uint32_t recorded_width, std::uint32_t recorded_height) {
  // The recorded size is the divisor below, so a zero side means no scale can be worked out and
  // the crop stays as it is.
  if (recorded_width == 0 || recorded_height == 0) return t;
  // Comparing with an optional makes an unset type count as different too, so both "crop" and no
  // type return here without opening the proxy file.
  if (t.crop_edit_type != std::optional<std::string>("straighten")) {
    if (t.crop)
      log::debug(kLog, "[Thumbnail Scale] crop_edit_type={} → coords déjà en espace fichier, pas de scale",
                 path_debug(t.crop_edit_type));
    return t;
  }
  if (!t.crop) return t;
  auto dims = preview::image_dimensions(proxy_path);
  if (!dims) {
    log::warn(kLog, "[Thumbnail Scale] Impossible de lire dimensions du fichier {}: {} - crop non scalé",
              proxy_path.string(), dims.error());
    return t;
  }
  auto [fw, fh] = *dims;
  if (fw == recorded_width && fh == recorded_height) {
    log::debug(kLog, "[Thumbnail Scale] Dimensions DB = fichier, pas de scale nécessaire");
    return t;
  }
  // Each axis has its own factor, since a proxy's rounded sides may not keep the exact aspect
  // ratio. With 6000x4000 recorded and a 1500x1000 file both are 0.25, so x = 1200 becomes 300.
  // The angle isn't a length and is left alone.
  const float sx = static_cast<float>(fw) / static_cast<float>(recorded_width);
  const float sy = static_cast<float>(fh) / static_cast<float>(recorded_height);
  CropData before = *t.crop;
  t.crop->x *= sx;
  t.crop->width *= sx;
  t.crop->y *= sy;
  t.crop->height *= sy;
  log::info(kLog, "[Thumbnail Scale] Crop straighten scalé {}x{} (DB) → {}x{} (fichier) ×{:.3f}: ({},{},{},{}) → ({},{},{},{})",
            recorded_width, recorded_height, fw, fh, sx, before.x, before.y, before.width, before.height, t.crop->x,
            t.crop->y, t.crop->width, t.crop->height);
  return t;
}

// ---- the develop paths ----------------------------------------------------------

void apply_scalar_field(FrontendAdjustments& r, std::string_view name, float v) {
  // Pairs a JSON name with the float member it sets. Several names may share a member:
  // "whitePoint" and "whites" both write `whites`, so the one applied last stays.
  struct Slot {
    std::string_view name;
    float FrontendAdjustments::*member;
  };
  static constexpr Slot kSlots[] = {
      {"brightness", &FrontendAdjustments::brightness},
      {"contrast", &FrontendAdjustments::contrast},
      {"exposure", &FrontendAdjustments::exposure},
      {"saturation", &FrontendAdjustments::saturation},
      {"vibrance", &FrontendAdjustments::vibrance},
      {"temperature", &FrontendAdjustments::temperature},
      {"tint", &FrontendAdjustments::tint},
      {"highlights", &FrontendAdjustments::highlights},
      {"shadows", &FrontendAdjustments::shadows},
      {"whites", &FrontendAdjustments::whites},
      {"whitePoint", &FrontendAdjustments::whites},
      {"blacks", &FrontendAdjustments::blacks},
      {"blackPoint", &FrontendAdjustments::blacks},
      {"sharpness", &FrontendAdjustments::sharpness},
      {"clarity", &FrontendAdjustments::clarity},
      {"dehaze", &FrontendAdjustments::dehaze},
      {"structure", &FrontendAdjustments::structure},
      {"denoise", &FrontendAdjustments::denoise},
      {"lumaNoiseReduction", &FrontendAdjustments::luma_noise_reduction},
      {"colorNoiseReduction", &FrontendAdjustments::color_noise_reduction},
      {"chromaticAberrationRedCyan", &FrontendAdjustments::chromatic_aberration_red_cyan},
      {"chromaticAberrationBlueYellow", &FrontendAdjustments::chromatic_aberration_blue_yellow},
      {"vignetteIntensity", &FrontendAdjustments::vignette_intensity},
      {"vignetteAmount", &FrontendAdjustments::vignette_intensity},
      {"vignetteMidpoint", &FrontendAdjustments::vignette_midpoint},
      {"vignetteSize", &FrontendAdjustments::vignette_midpoint},
      {"vignetteFeather", &FrontendAdjustments::vignette_feather},
      {"vignetteRoundness", &FrontendAdjustments::vignette_roundness},
      {"grainAmount", &FrontendAdjustments::grain_amount},
      {"grainSize", &FrontendAdjustments::grain_size},
      {"grainRoughness", &FrontendAdjustments::grain_roughness},
  };
  for (const auto& s : kSlots)
    if (s.name == name) {
      r.*(s.member) = v;
      return;
    }
  // These names are recognised but have no member here; they return early just to keep them out of
  // the log line for unknown paths.
  for (std::string_view quiet : {"center", "texture", "lutIntensity", "negativeRedBalance", "negativeGreenBalance",
                                 "negativeBlueBalance"})
    if (quiet == name) return;
  log::debug(kLog, "[apply_scalar_field] path inconnu ignoré: {} = {}", name, v);
}

// Sets the field by way of JSON: the struct is written out, one member is changed and the whole is
// read back. The names thus come from the struct's own JSON form and need no second table here.
void apply_color_grading_field(FrontendColorGrading& g, std::string_view name, float v) {
  // The record's own JSON form names its eleven fields.
  auto current = parse_json(to_json_string(g));
  // Without this test an unknown name would be added as a new key instead of being ignored.
  if (!current || !current->value.contains(name)) return;
  current->value[std::string(name)] = v;
  if (auto back = read_json<FrontendColorGrading>(current->value)) g = *back;
}

namespace {

void set_hsl(FrontendHsl& hsl, std::string_view colour, std::string_view component, float v) {
  struct Colour {
    std::string_view a, b, c, d;
    float FrontendHsl::*hue;
    float FrontendHsl::*sat;
    float FrontendHsl::*lum;
  };
  using H = FrontendHsl;
  static constexpr Colour kColours[] = {
      {"red", "reds", "", "", &H::red_hue, &H::red_saturation, &H::red_luminance},
      {"orange", "oranges", "", "", &H::orange_hue, &H::orange_saturation, &H::orange_luminance},
      {"yellow", "yellows", "", "", &H::yellow_hue, &H::yellow_saturation, &H::yellow_luminance},
      {"green", "greens", "", "", &H::green_hue, &H::green_saturation, &H::green_luminance},
      {"aqua", "aquas", "cyan", "cyans", &H::cyan_hue, &H::cyan_saturation, &H::cyan_luminance},
      {"blue", "blues", "", "", &H::blue_hue, &H::blue_saturation, &H::blue_luminance},
      {"purple", "purples", "", "", &H::purple_hue, &H::purple_saturation, &H::purple_luminance},
      {"magenta", "magentas", "", "", &H::magenta_hue, &H::magenta_saturation, &H::magenta_luminance},
  };
  for (const auto& c : kColours) {
    // The unused name slots hold "", so an empty colour would match the first row: "hsl..hue"
    // would set the red hue. The test for empty prevents that.
    if (colour.empty() || (colour != c.a && colour != c.b && colour != c.c && colour != c.d)) continue;
    if (component == "hue") hsl.*(c.hue) = v;
    else if (component == "saturation") hsl.*(c.sat) = v;
    else if (component == "luminance") hsl.*(c.lum) = v;
    return;
  }
}

// Keeps empty pieces, so n dots give n + 1 pieces: "hsl.red.hue" gives three. The pieces are views
// into `path`, whose text must outlive them.
std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto dot = path.find('.');
    pieces.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// The single place where a path turns into a field, for adjustments and flattened presets alike.
// The order of tests matters: levels first, then null, then the named blocks, and plain scalars
// last as the paths without a dot. A value of the wrong kind is ignored, except for masks and
// healing, where an unreadable list becomes an empty one.
void merge_adjustment_into(FrontendAdjustments& r, std::string_view path, const Json& value) {
  if (levels::apply_path(r.levels, path, value)) return;
  // Null clears just the six blocks listed here. For other paths, "exposure" or "masks" for
  // instance, it leaves the record unchanged.
  if (value.is_null()) {
    if (path == "wb") r.wb = {};
    else if (path == "tone") r.tone = {};
    else if (path == "toneCurves") r.tone_curves = {};
    else if (path == "hsl") r.hsl.reset();
    else if (path == "curves") r.curves.reset();
    else if (path == "colorGrading") r.color_grading.reset();
    return;
  }
  if (path == "wb") {
    r.wb = free_json(value);
  } else if (path == "tone") {
    r.tone = free_json(value);
  } else if (path == "toneCurves") {
    r.tone_curves = free_json(value);
  } else if (path == "masks") {
    auto masks = read_json<std::vector<LocalMask>>(value);
    r.masks = masks ? std::move(*masks) : std::vector<LocalMask>{};
  } else if (path == "healing") {
    auto spots = read_json<std::vector<HealSpot>>(value);
    r.healing = spots ? std::move(*spots) : std::vector<HealSpot>{};
  } else if (path.starts_with("curves.")) {
    // Both checks come before the curves block is created, so bad input can't turn an absent block
    // into an empty one. The hsl and colorGrading branches keep the same order.
    if (!value.is_array()) return;
    auto points = read_json<std::vector<CurvePoint>>(value);
    if (!points) return;
    if (!r.curves) r.curves = FrontendCurves{};
    std::string_view channel = path.substr(7);
    if (channel == "luma") r.curves->luma = std::move(*points);
    else if (channel == "red") r.curves->red = std::move(*points);
    else if (channel == "green") r.curves->green = std::move(*points);
    else if (channel == "blue") r.curves->blue = std::move(*points);
  } else if (path.starts_with("hsl.")) {
    if (!value.is_number()) return;
    auto pieces = split_dots(path);
    // "hsl.red" has two pieces and names no component, so it is ignored.
    if (pieces.size() < 3) return;
    if (!r.hsl) r.hsl = FrontendHsl{};
    set_hsl(*r.hsl, pieces[1], pieces[2], value.get<float>());
  } else if (path.starts_with("colorGrading.")) {
    if (!value.is_number()) return;
    if (!r.color_grading) r.color_grading = FrontendColorGrading{};
    apply_color_grading_field(*r.color_grading, path.substr(13), value.get<float>());
  } else if (path.find('.') == std::string_view::npos) {
    if (!value.is_number()) return;
    apply_scalar_field(r, path, value.get<float>());
  }
}

// Walks down to the first value that isn't an object: {"hsl": {"red": {"hue": 10}}} arrives as
// "hsl.red.hue" with 10. Arrays count as leaves, so masks and curve points are handed over whole.
// The key order settles aliases: "blackPoint" sorts before "blacks", so "blacks" wins when a
// preset has both.
void flatten_and_apply(FrontendAdjustments& r, std::string_view prefix, const Json& value) {
  if (value.is_object()) {
    // Json keeps its object keys sorted: ascending byte order.
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string path = prefix.empty() ? it.key() : fmt::format("{}.{}", prefix, it.key());
      flatten_and_apply(r, path, it.value());
    }
    return;
  }
  // An empty prefix means the top value wasn't an object; it has no path and is dropped.
  if (!prefix.empty()) merge_adjustment_into(r, prefix, value);
}

void apply_preset_entry(FrontendAdjustments& r, const Json& preset) {
  if (preset.is_object()) {
    auto has = [&preset](const char* k) { return preset.contains(k); };
    // A packed block left by an earlier row would otherwise stay beside the preset's loose values.
    // With {"tint": 5} wb is emptied and tint set; if the preset has its own "wb", nothing is
    // cleared here. The tone curves and tone below follow the same pattern.
    if (!has("wb") && (has("temperature") || has("tint"))) r.wb = {};
    // The has() test must come first: operator[] on a const Json requires the key to exist.
    bool luma_curve = has("lumaCurve") && !preset["lumaCurve"].is_null();
    if (!has("toneCurves") && (has("curves") || luma_curve)) r.tone_curves = {};
    if (!has("tone") && (has("exposure") || has("brightness") || has("contrast") || has("saturation"))) r.tone = {};
  }
  flatten_and_apply(r, "", preset);
}

}  // namespace ostrel::thumbnails
