#include "thumbnails/presets.h"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "catalog/catalog_state.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "core/record.h"
#include "core/uuid.h"

namespace ostrel::thumbnails {

const std::array<PresetSlider, kPresetSliderCount> kPresetSliders = {{
    {"brightness", "brightness"},
    {"contrast", "contrast"},
    {"saturation", "saturation"},
    {"exposure", "exposure"},
    {"highlights", "highlights"},
    {"shadows", "shadows"},
    {"whites", "whites"},
    {"blacks", "blacks"},
    {"temperature", "temperature"},
    {"tint", "tint"},
    {"vibrance", "vibrance"},
    {"clarity", "clarity"},
    {"hueRed", "hue_red"},
    {"hueOrange", "hue_orange"},
    {"hueYellow", "hue_yellow"},
    {"hueGreen", "hue_green"},
    {"hueCyan", "hue_cyan"},
    {"hueBlue", "hue_blue"},
    {"huePurple", "hue_purple"},
    {"hueMagenta", "hue_magenta"},
    {"saturationRed", "saturation_red"},
    {"saturationOrange", "saturation_orange"},
    {"saturationYellow", "saturation_yellow"},
    {"saturationGreen", "saturation_green"},
    {"saturationCyan", "saturation_cyan"},
    {"saturationBlue", "saturation_blue"},
    {"saturationPurple", "saturation_purple"},
    {"saturationMagenta", "saturation_magenta"},
    {"luminanceRed", "luminance_red"},
    {"luminanceOrange", "luminance_orange"},
    {"luminanceYellow", "luminance_yellow"},
    {"luminanceGreen", "luminance_green"},
    {"luminanceCyan", "luminance_cyan"},
    {"luminanceBlue", "luminance_blue"},
    {"luminancePurple", "luminance_purple"},
    {"luminanceMagenta", "luminance_magenta"},
    {"sharpness", "sharpness"},
    {"noiseReduction", "noise_reduction"},
    {"vignette", "vignette"},
    {"grain", "grain"},
}};

namespace {

constexpr std::size_t kParamCount = 44;

Result<std::optional<std::string>> read_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<float>> read_number(const Json& v) {
  if (v.is_null()) return std::optional<float>{};
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  return std::optional<float>(static_cast<float>(v.get<double>()));
}

Result<std::optional<std::vector<std::array<float, 2>>>> read_points(const Json& v) {
  using Points = std::vector<std::array<float, 2>>;
  if (v.is_null()) return std::optional<Points>{};
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  Points points;
  for (const auto& p : v) {
    if (!p.is_array()) return fail(invalid_type(p, "a tuple of size 2"));
    if (p.size() != 2) return fail(invalid_length(p.size(), "a tuple of size 2"));
    std::array<float, 2> point{};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!p[i].is_number()) return fail(invalid_type(p[i], "f32"));
      point[i] = static_cast<float>(p[i].get<double>());
    }
    points.push_back(point);
  }
  return std::optional<Points>(std::move(points));
}

// Field i (0..43) of the record from its JSON value.
Status read_field(PresetParams& out, std::size_t i, const Json& v) {
  if (i == 0) {
    OSTREL_TRY(out.name, read_text(v));
  } else if (i == 1) {
    OSTREL_TRY(out.description, read_text(v));
  } else if (i < 2 + kPresetSliderCount) {
    OSTREL_TRY(out.sliders[i - 2], read_number(v));
  } else if (i == 42) {
    OSTREL_TRY(out.luma_curve_points, read_points(v));
  } else {
    OSTREL_TRY(out.adjustments_json, read_text(v));
  }
  return {};
}

std::string_view key_of(std::size_t i) {
  if (i == 0) return "name";
  if (i == 1) return "description";
  if (i < 2 + kPresetSliderCount) return kPresetSliders[i - 2].key;
  if (i == 42) return "lumaCurvePoints";
  return "adjustmentsJson";
}

// A double as the shortest text that reads back the same, whole values
// with ".0"; not finite: null.
std::string number_text(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

Json f32_json(double v) {
  const auto f = static_cast<float>(v);
  if (!std::isfinite(f)) return Json(nullptr);
  return Json(static_cast<double>(f));
}

Result<OpenCatalog> lock_presets(CatalogState& catalog) {
  auto open = lock_open_catalog(catalog);
  if (!open && open.error() == kPoisonedLock) return fail(fmt::format("Database lock error: {}", open.error()));
  return open;
}

}  // namespace

Result<PresetParams> read_preset_params(const Json& value) {
  PresetParams out;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kParamCount; ++i) {
      auto it = value.find(key_of(i));
      if (it == value.end()) continue;
      if (auto r = read_field(out, i, *it); !r) return fail(r.error());
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < kParamCount)
      return fail(invalid_length(value.size(), "struct PresetParams with 44 elements"));
    if (value.size() > kParamCount) return fail(invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < kParamCount; ++i)
      if (auto r = read_field(out, i, value[i]); !r) return fail(r.error());
    return out;
  }
  return fail(invalid_type(value, "struct PresetParams"));
}

std::string luma_curve_text(const std::vector<std::array<float, 2>>& points) {
  std::string out = "[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{{\"input\":{},\"output\":{}}}", number_text(points[i][0]), number_text(points[i][1]));
  }
  out += ']';
  return out;
}

Result<std::string> preset_create(CatalogState& catalog, const PresetParams& p) {
  OSTREL_TRY(auto open, lock_presets(catalog));
  const std::string id = "preset_" + uuid_v4();
  if (!p.name) return fail("Name is required");
  const std::string curve = p.luma_curve_points ? luma_curve_text(*p.luma_curve_points) : "null";
  std::string columns = "id, name, description";
  std::string marks = "?, ?, ?";
  for (const auto& s : kPresetSliders) {
    columns += fmt::format(", {}", s.column);
    marks += ", ?";
  }
  columns += ", luma_curve_json, adjustments_json";
  marks += ", ?, ?";
  auto stmt = open.db().prepare(fmt::format("INSERT INTO proxy_presets ({}) VALUES ({})", columns, marks));
  if (!stmt) return fail(fmt::format("Failed to insert preset: {}", stmt.error()));
  int index = 0;
  Status bound = stmt->bind(++index, id);
  if (bound) bound = stmt->bind(++index, *p.name);
  if (bound) bound = stmt->bind(++index, p.description);
  for (const auto& v : p.sliders)
    if (bound) bound = stmt->bind(++index, static_cast<double>(v.value_or(0.0f)));
  if (bound) bound = stmt->bind(++index, curve);
  if (bound) bound = stmt->bind(++index, p.adjustments_json);
  if (!bound) return fail(fmt::format("Failed to insert preset: {}", bound.error()));
  if (auto r = stmt->execute(); !r) return fail(fmt::format("Failed to insert preset: {}", r.error()));
  return id;
}

Status preset_update(CatalogState& catalog, std::string_view preset_id, const PresetParams& p) {
  OSTREL_TRY(auto open, lock_presets(catalog));
  using Value = std::variant<std::string, double>;
  std::vector<std::string> assignments;
  std::vector<Value> values;
  if (p.name) {
    assignments.push_back("name = ?");
    values.emplace_back(*p.name);
  }
  if (p.description) {
    assignments.push_back("description = ?");
    values.emplace_back(*p.description);
  }
  for (std::size_t i = 0; i < kPresetSliderCount; ++i) {
    if (!p.sliders[i]) continue;
    assignments.push_back(fmt::format("{} = ?", kPresetSliders[i].column));
    values.emplace_back(static_cast<double>(*p.sliders[i]));
  }
  if (p.luma_curve_points) {
    assignments.push_back("luma_curve_json = ?");
    values.emplace_back(luma_curve_text(*p.luma_curve_points));
  }
  if (p.adjustments_json) {
    assignments.push_back("adjustments_json = ?");
    values.emplace_back(*p.adjustments_json);
  }
  if (assignments.empty()) return {};
  assignments.push_back("updated_at = datetime('now')");
  std::string sql = "UPDATE proxy_presets SET ";
  for (std::size_t i = 0; i < assignments.size(); ++i) sql += (i ? ", " : "") + assignments[i];
  sql += " WHERE id = ?";
  auto stmt = open.db().prepare(sql);
  if (!stmt) return fail(fmt::format("Failed to update preset: {}", stmt.error()));
  int index = 0;
  Status bound;
  for (const auto& v : values)
    if (bound) bound = std::visit([&](const auto& x) { return stmt->bind(++index, x); }, v);
  if (bound) bound = stmt->bind(++index, preset_id);
  if (!bound) return fail(fmt::format("Failed to update preset: {}", bound.error()));
  if (auto r = stmt->execute(); !r) return fail(fmt::format("Failed to update preset: {}", r.error()));
  return {};
}

namespace {

// The six summary values of a row whose first columns are id, name,
// description, then `flag_at`, `flag_at + 1` (created), `flag_at + 2` (updated).
Status summary_into(Json& out, const catalog::Row& row, int flag_at) {
  OSTREL_TRY(auto id, row.get<std::string>(0));
  OSTREL_TRY(auto name, row.get<std::string>(1));
  OSTREL_TRY(auto description, row.get<std::optional<std::string>>(2));
  OSTREL_TRY(auto flag, row.get<std::int32_t>(flag_at));
  OSTREL_TRY(auto created, row.get<std::string>(flag_at + 1));
  OSTREL_TRY(auto updated, row.get<std::string>(flag_at + 2));
  out["id"] = id;
  out["name"] = name;
  out["description"] = description ? Json(*description) : Json(nullptr);
  out["isDefaultForRawImport"] = flag == 1;
  out["createdAt"] = created;
  out["updatedAt"] = updated;
  return {};
}

Json curve_answer(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "null") return nullptr;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->value.is_array()) return nullptr;
  Json pairs = Json::array();
  for (const auto& e : parsed->value) {
    if (!e.is_object()) continue;
    auto in = e.find("input");
    auto out = e.find("output");
    if (in == e.end() || out == e.end() || !in->is_number() || !out->is_number()) continue;
    pairs.push_back(Json::array({f32_json(in->get<double>()), f32_json(out->get<double>())}));
  }
  return pairs;
}

}  // namespace

Result<OrderedJson> preset_list(CatalogState& catalog) {
  OSTREL_TRY(auto open, lock_presets(catalog));
  auto stmt = open.db().prepare(
      "SELECT id, name, description, is_default_for_raw_import, created_at, updated_at FROM proxy_presets "
      "ORDER BY created_at DESC");
  if (!stmt) return fail(fmt::format("Failed to prepare query: {}", stmt.error()));
  OrderedJson list = OrderedJson::array();
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("Failed to collect results: {}", more.error()));
    if (!*more) break;
    Json summary = Json::object();
    if (auto r = summary_into(summary, stmt->row(), 3); !r)
      return fail(fmt::format("Failed to collect results: {}", r.error()));
    list.push_back(OrderedJson(summary));
  }
  return list;
}

Result<OrderedJson> preset_get(CatalogState& catalog, std::string_view preset_id) {
  OSTREL_TRY(auto open, lock_presets(catalog));
  std::string columns = "id, name, description";
  for (const auto& s : kPresetSliders) columns += fmt::format(", {}", s.column);
  columns += ", luma_curve_json, is_default_for_raw_import, created_at, updated_at, adjustments_json";
  auto not_found = [](const std::string& e) { return fail(fmt::format("Preset not found: {}", e)); };
  auto stmt = open.db().prepare(fmt::format("SELECT {} FROM proxy_presets WHERE id = ?", columns));
  if (!stmt) return not_found(stmt.error());
  if (auto b = stmt->bind_all(preset_id); !b) return not_found(b.error());
  auto more = stmt->step();
  if (!more) return not_found(more.error());
  if (!*more) return not_found(std::string(catalog::kNoRowsError));
  const auto row = stmt->row();
  constexpr int kCurve = 3 + static_cast<int>(kPresetSliderCount);
  Json out = Json::object();
  auto curve = row.get<std::optional<std::string>>(kCurve);
  if (!curve) return not_found(curve.error());
  if (auto r = summary_into(out, row, kCurve + 1); !r) return not_found(r.error());
  for (std::size_t i = 0; i < kPresetSliderCount; ++i) {
    auto v = row.get<double>(3 + static_cast<int>(i));
    if (!v) return not_found(v.error());
    out[std::string(kPresetSliders[i].key)] = f32_json(*v);
  }
  out["lumaCurve"] = curve_answer(*curve);
  Json adjustments = nullptr;
  if (auto text = row.get<std::string>(kCurve + 4); text && !text->empty() && *text != "null") {
    if (auto parsed = parse_json(*text)) adjustments = std::move(parsed->value);
  }
  out["adjustmentsJson"] = std::move(adjustments);
  return OrderedJson(out);
}

Status preset_delete(CatalogState& catalog, std::string_view preset_id) {
  OSTREL_TRY(auto open, lock_presets(catalog));
  if (auto r = open.db().execute("DELETE FROM proxy_presets WHERE id = ?", preset_id); !r)
    return fail(fmt::format("Failed to delete preset: {}", r.error()));
  return {};
}

Status preset_set_default_for_raw(CatalogState& catalog, std::string_view preset_id) {
  OSTREL_TRY(auto open, lock_presets(catalog));
  auto known = open.db().query_optional<std::int64_t>("SELECT 1 FROM proxy_presets WHERE id = ?", preset_id);
  if (!known) return fail(fmt::format("Preset not found: {}", known.error()));
  if (!*known) return fail(fmt::format("Preset not found: {}", catalog::kNoRowsError));
  if (auto r = open.db().execute("UPDATE proxy_presets SET is_default_for_raw_import = 0"); !r)
    return fail(fmt::format("Failed to clear defaults: {}", r.error()));
  if (auto r = open.db().execute("UPDATE proxy_presets SET is_default_for_raw_import = 1 WHERE id = ?", preset_id);
      !r)
    return fail(fmt::format("Failed to set default: {}", r.error()));
  return {};
}

}  // namespace ostrel::thumbnails
