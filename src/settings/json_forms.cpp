#include "settings/json_forms.h"

#include <array>

#include <fmt/core.h>

namespace ostrel::settings::forms {

namespace {

constexpr std::array<std::string_view, 4> kPresetNames{"performance", "balanced", "quality", "custom"};
constexpr std::array<std::string_view, 2> kExportSourceNames{"proxy", "auto"};
constexpr std::array<std::string_view, 3> kSendMomentNames{"eachPhoto", "captureEnd", "sessionExit"};
constexpr std::array<std::string_view, 3> kModeNames{"Auto", "Force", "RotateFromExif"};

// An enumeration written as its text name.
template <class E, const auto& Names>
struct EnumText {
  E value{};
  static Result<EnumText> read(const Json& v, const ReadContext&) {
    OSTREL_TRY(std::size_t i, read_variant_name(v, Names));
    return EnumText{static_cast<E>(i)};
  }
};

using PresetText = EnumText<ProxyPreset, kPresetNames>;
using ExportSourceText = EnumText<ExportSourceMode, kExportSourceNames>;
using SendMomentText = EnumText<SendMoment, kSendMomentNames>;

// Two unsigned 32-bit integers written as a JSON array.
struct U32Pair {
  std::array<std::uint32_t, 2> value{};
  static Result<U32Pair> read(const Json& v, const ReadContext& ctx) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_array()) return fail(invalid_type(v, expected));
    if (v.size() != 2) return fail(invalid_length(v.size(), expected));
    U32Pair out;
    for (std::size_t i = 0; i < 2; ++i) {
      OSTREL_TRY(out.value[i], read_json<std::uint32_t>(v[i], ctx.element(i)));
    }
    return out;
  }
};

OrderedJson optional_text(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

OrderedJson text_list(const std::vector<std::string>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// The payload of a Force or RotateFromExif override.
Result<std::int32_t> read_override_payload(OrientationOverride::Mode mode, const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(std::int32_t value, read_json<std::int32_t>(v, ctx));
  // A forced orientation outside 1..8 would be stored as an invalid EXIF
  // orientation: refuse it here, where settings enter the program.
  if (mode == OrientationOverride::Mode::Force && (value < 1 || value > 8))
    return fail(invalid_value(v, "an EXIF orientation from 1 to 8"));
  return value;
}

Result<OrientationOverride> build_override(const Json& mode_value, const Json* payload, const ReadContext& ctx) {
  OSTREL_TRY(std::size_t index, read_variant_name(mode_value, kModeNames));
  OrientationOverride out;
  out.mode = static_cast<OrientationOverride::Mode>(index);
  if (out.mode == OrientationOverride::Mode::Auto) {
    if (payload && !payload->is_null()) return fail(invalid_type(*payload, "unit variant"));
    return out;
  }
  if (!payload) return fail(missing_field("value"));
  OSTREL_TRY(out.value, read_override_payload(out.mode, *payload, ctx));
  return out;
}

}  // namespace

Json to_answer(const OrderedJson& v) { return Json(v); }

// ---- UiSettings --------------------------------------------------------------

Result<UiSettings> read_ui_settings(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "UiSettings", {"splashForeground"}, ctx));
  UiSettings s;
  r.field_or("splashForeground", s.splash_foreground, true);
  OSTREL_CHECK(r.finish());
  return s;
}

OrderedJson write_ui_settings(const UiSettings& s) {
  OrderedJson o = OrderedJson::object();
  o["splashForeground"] = s.splash_foreground;
  return o;
}

// ---- ProxyConfig -------------------------------------------------------------

Result<ProxyConfig> read_proxy_config(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "ProxyConfig",
                                        {"preset", "proxyMaxSize", "proxyQuality", "autoDetect",
                                         "detectedScreenResolution", "exportSource"},
                                        ctx));
  ProxyConfig c;
  PresetText preset;
  U32Pair screen;
  ExportSourceText source;
  r.field("preset", preset);
  r.field("proxyMaxSize", c.proxy_max_size);
  r.field("proxyQuality", c.proxy_quality);
  r.field("autoDetect", c.auto_detect);
  r.field("detectedScreenResolution", screen);
  r.field_or("exportSource", source, ExportSourceText{ExportSourceMode::Auto});
  OSTREL_CHECK(r.finish());
  c.preset = preset.value;
  c.detected_screen_resolution = screen.value;
  c.export_source = source.value;
  return c;
}

OrderedJson write_proxy_config(const ProxyConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["preset"] = std::string(proxy_preset_text(c.preset));
  o["proxyMaxSize"] = c.proxy_max_size;
  o["proxyQuality"] = c.proxy_quality;
  o["autoDetect"] = c.auto_detect;
  o["detectedScreenResolution"] = OrderedJson::array({c.detected_screen_resolution[0], c.detected_screen_resolution[1]});
  o["exportSource"] = std::string(export_source_text(c.export_source));
  return o;
}

// ---- VddsSettings ------------------------------------------------------------

Result<VddsSettings> read_vdds_settings(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "VddsSettings",
                                        {"autoSend", "autoSendMoment", "resendEdited", "showSendButton",
                                         "sendExcluded", "scenarioMirrorEnabled", "scenarioMirrorDir"},
                                        ctx));
  VddsSettings s;
  SendMomentText moment;
  r.field_or("autoSend", s.auto_send, true);
  r.field_or("autoSendMoment", moment, SendMomentText{SendMoment::EachPhoto});
  r.field_or("resendEdited", s.resend_edited, false);
  r.field_or("showSendButton", s.show_send_button, true);
  r.field_or("sendExcluded", s.send_excluded, std::vector<std::string>{});
  r.field_or("scenarioMirrorEnabled", s.scenario_mirror_enabled, false);
  r.field("scenarioMirrorDir", s.scenario_mirror_dir);
  OSTREL_CHECK(r.finish());
  s.auto_send_moment = moment.value;
  return s;
}

OrderedJson write_vdds_settings(const VddsSettings& s) {
  OrderedJson o = OrderedJson::object();
  o["autoSend"] = s.auto_send;
  o["autoSendMoment"] = std::string(send_moment_text(s.auto_send_moment));
  o["resendEdited"] = s.resend_edited;
  o["showSendButton"] = s.show_send_button;
  o["sendExcluded"] = text_list(s.send_excluded);
  o["scenarioMirrorEnabled"] = s.scenario_mirror_enabled;
  o["scenarioMirrorDir"] = optional_text(s.scenario_mirror_dir);
  return o;
}

// ---- CaptureSettings ---------------------------------------------------------

Result<OrientationOverride> read_orientation_override(const Json& v, const ReadContext& ctx) {
  if (v.is_object()) {
    // {"mode": name, "value": payload}, keys in any order, others ignored.
    for (std::string_view key : {"mode", "value"})
      if (v.contains(key) && ctx.is_duplicate(key)) return fail(duplicate_field(key));
    auto mode = v.find("mode");
    if (mode == v.end()) return fail(missing_field("mode"));
    auto value = v.find("value");
    return build_override(*mode, value == v.end() ? nullptr : &value.value(), ctx.child("value"));
  }
  if (v.is_array()) {
    // [name, payload]
    if (v.size() != 2) return fail(invalid_length(v.size(), "tuple of 2 elements"));
    return build_override(v[0], &v[1], ctx.element(1));
  }
  return fail(invalid_type(v, "adjacently tagged enum OrientationOverride"));
}

OrderedJson write_orientation_override(const OrientationOverride& o) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = std::string(kModeNames[static_cast<std::size_t>(o.mode)]);
  if (o.mode != OrientationOverride::Mode::Auto) j["value"] = o.value;
  return j;
}

Result<CaptureSettings> read_capture_settings(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "CaptureSettings",
                                        {"orientationOverride", "applyToFtp", "applyToCcapi",
                                         "lastAcquisitionMethod", "hotfolderWatchPath"},
                                        ctx));
  CaptureSettings s;
  r.field("orientationOverride", s.orientation_override);
  r.field("applyToFtp", s.apply_to_ftp);
  r.field("applyToCcapi", s.apply_to_ccapi);
  r.field("lastAcquisitionMethod", s.last_acquisition_method);
  r.field("hotfolderWatchPath", s.hotfolder_watch_path);
  OSTREL_CHECK(r.finish());
  return s;
}

OrderedJson write_capture_settings(const CaptureSettings& s) {
  OrderedJson o = OrderedJson::object();
  o["orientationOverride"] = write_orientation_override(s.orientation_override);
  o["applyToFtp"] = s.apply_to_ftp;
  o["applyToCcapi"] = s.apply_to_ccapi;
  o["lastAcquisitionMethod"] = optional_text(s.last_acquisition_method);
  o["hotfolderWatchPath"] = optional_text(s.hotfolder_watch_path);
  return o;
}

// ---- PdfExportConfig ---------------------------------------------------------

Result<PdfExportConfig> read_pdf_export_config(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "PdfExportConfig",
                                        {"cabinetName", "practitionerName", "lastPatientName", "logoPath",
                                         "logoBase64", "logoCoverBase64", "colorPalette", "titleTemplate"},
                                        ctx));
  PdfExportConfig c;
  r.field("cabinetName", c.cabinet_name);
  r.field("practitionerName", c.practitioner_name);
  r.field("lastPatientName", c.last_patient_name);
  r.field("logoPath", c.logo_path);
  r.field("logoBase64", c.logo_base64);
  r.field("logoCoverBase64", c.logo_cover_base64);
  r.field("colorPalette", c.color_palette);
  r.field("titleTemplate", c.title_template);
  OSTREL_CHECK(r.finish());
  return c;
}

OrderedJson write_pdf_export_config(const PdfExportConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["cabinetName"] = c.cabinet_name;
  o["practitionerName"] = c.practitioner_name;
  o["lastPatientName"] = c.last_patient_name;
  o["logoPath"] = optional_text(c.logo_path);
  o["logoBase64"] = optional_text(c.logo_base64);
  o["logoCoverBase64"] = optional_text(c.logo_cover_base64);
  o["colorPalette"] = text_list(c.color_palette);
  o["titleTemplate"] = c.title_template;
  return o;
}

// ---- Keyboard shortcuts ------------------------------------------------------

Result<KeyCombination> read_key_combination(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "KeyCombination", {"ctrl", "shift", "alt", "meta", "key"}, ctx));
  KeyCombination k;
  r.field("ctrl", k.ctrl);
  r.field("shift", k.shift);
  r.field("alt", k.alt);
  r.field("meta", k.meta);
  r.field("key", k.key);
  OSTREL_CHECK(r.finish());
  return k;
}

OrderedJson write_key_combination(const KeyCombination& k) {
  OrderedJson o = OrderedJson::object();
  o["ctrl"] = k.ctrl;
  o["shift"] = k.shift;
  o["alt"] = k.alt;
  o["meta"] = k.meta;
  o["key"] = k.key;
  return o;
}

Result<KeyboardShortcut> read_keyboard_shortcut(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "KeyboardShortcut",
                                        {"id", "action", "description", "keys", "createdAt", "updatedAt"}, ctx));
  KeyboardShortcut s;
  r.field("id", s.id);
  r.field("action", s.action);
  r.field("description", s.description);
  r.field("keys", s.keys);
  r.field("createdAt", s.created_at);
  r.field("updatedAt", s.updated_at);
  OSTREL_CHECK(r.finish());
  return s;
}

OrderedJson write_keyboard_shortcut(const KeyboardShortcut& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["action"] = s.action;
  o["description"] = s.description;
  o["keys"] = write_key_combination(s.keys);
  o["createdAt"] = s.created_at;
  o["updatedAt"] = s.updated_at;
  return o;
}

}  // namespace ostrel::settings::forms
