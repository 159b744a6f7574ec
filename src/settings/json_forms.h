/*
 * Ties the settings structs to their JSON keys at compile time. Specialisations in the outer
 * namespace give an enum its names and a record its table of keys and members, and read_json and
 * write_json work from these. Whole texts come in through parse_record, and the write_ functions
 * turn records into ordered JSON. A value with a shape of its own has a form struct, attached
 * either to one field through with<> or to the type itself through JsonReader and JsonWriter.
 */
#pragma once
// JSON forms of the settings records, each declared once: reading with the
// system's error texts, writing in declared field order. Shared by the
// settings files and the command handlers.
//
// Internal header of the settings area (pulls in nlohmann/json).
#include <array>
#include <cstdint>

#include "core/json.h"
#include "core/record_table.h"
#include "settings/capture_settings.h"
#include "settings/credentials.h"
#include "settings/keyboard_shortcuts.h"
#include "settings/pdf_export_settings.h"
#include "settings/proxy_settings.h"
#include "settings/settings_file.h"
#include "settings/ui_settings.h"
#include "settings/vdds_settings.h"

namespace ostrel::settings::forms {

using detail::OrderedJson;

// Two unsigned 32-bit integers written as a JSON array ("a tuple of size 2").
struct U32PairForm {
  // An array of another length is refused, not padded or cut: [1920, 1080] reads as {1920, 1080},
  // while [1920] is a length error.
  static Result<std::array<std::uint32_t, 2>> read(const Json& v, const ReadContext& ctx);
  static OrderedJson write(const std::array<std::uint32_t, 2>& v);
};

// {"mode": name, "value": payload} (also [name, payload]); the payload is
// absent for Auto.
struct OrientationOverrideForm {
  // {"mode": "Force", "value": 6} and ["Force", 6] give the same result. The range 1 to 8 is
  // enforced for Force only; a RotateFromExif payload may be any value the 32-bit integer reader
  // accepts.
  static Result<OrientationOverride> read(const Json& v, const ReadContext& ctx);
  // An override that was read from an array comes back as an object. For Auto the value member is
  // left out, whatever number it holds.
  static OrderedJson write(const OrientationOverride& o);
};

// Parses a whole text as one record (white space around it allowed, nothing
// else), finding keys given twice.
template <class T>
Result<T> parse_record(std::string_view text) {
  // The parse result stays in a named local until the read is done, because both the value and the
  // context that knows the duplicate keys are taken from it.
  OSTREL_TRY(ParsedJson parsed, parse_json(text));
  return read_json<T>(parsed.value, context_of(parsed));
}

inline OrderedJson write_ui_settings(const UiSettings& s) { return write_json(s); }
inline OrderedJson write_proxy_config(const ProxyConfig& c) { return write_json(c); }
inline OrderedJson write_vdds_settings(const VddsSettings& s) { return write_json(s); }
inline OrderedJson write_capture_settings(const CaptureSettings& s) { return write_json(s); }
inline OrderedJson write_pdf_export_config(const PdfExportConfig& c) { return write_json(c); }
inline OrderedJson write_key_combination(const KeyCombination& k) { return write_json(k); }
inline OrderedJson write_keyboard_shortcut(const KeyboardShortcut& s) { return write_json(s); }

// The same value with plain (sorted) objects.
Json to_answer(const OrderedJson& v);

}  // namespace ostrel::settings::forms

namespace ostrel {

// Names are matched to enumerators by position, so index 2, "quality", is ProxyPreset::Quality.
// proxy_preset_text spells the same words in a switch; a changed name has to be changed in both
// places, and files saved with the old one would no longer match.
template <>
struct EnumSpec<settings::ProxyPreset> {
  static constexpr std::array<std::string_view, 4> names{"performance", "balanced", "quality", "custom"};
};
// Same positional rule, Proxy first and Auto second; export_source_text repeats these two words.
template <>
struct EnumSpec<settings::ExportSourceMode> {
  static constexpr std::array<std::string_view, 2> names{"proxy", "auto"};
};
template <>
struct EnumSpec<settings::SendMoment> {
  static constexpr std::array<std::string_view, 3> names{"eachPhoto", "captureEnd", "sessionExit"};
};

template <>
struct RecordSpec<settings::UiSettings> {
  using T = settings::UiSettings;
  static constexpr std::string_view name = "UiSettings";
  static constexpr auto fields = std::make_tuple(field("splashForeground", &T::splash_foreground).or_default());
};

template <>
struct RecordSpec<settings::ProxyConfig> {
  using T = settings::ProxyConfig;
  static constexpr std::string_view name = "ProxyConfig";
  // exportSource is the one key here marked with or_default(). The screen size names its form
  // explicitly because its type is a general std::array, which carries no hint of the two-element
  // rule.
  static constexpr auto fields = std::make_tuple(
      field("preset", &T::preset), field("proxyMaxSize", &T::proxy_max_size),
      field("proxyQuality", &T::proxy_quality), field("autoDetect", &T::auto_detect),
      field("detectedScreenResolution", &T::detected_screen_resolution).with<settings::forms::U32PairForm>(),
      field("exportSource", &T::export_source).or_default());
};

template <>
struct RecordSpec<settings::VddsSettings> {
  using T = settings::VddsSettings;
  static constexpr std::string_view name = "VddsSettings";
  // Each key but scenarioMirrorDir is marked with or_default(); a new key needs the same mark if
  // files written before it existed are to load.
  static constexpr auto fields = std::make_tuple(
      field("autoSend", &T::auto_send).or_default(), field("autoSendMoment", &T::auto_send_moment).or_default(),
      field("resendEdited", &T::resend_edited).or_default(),
      field("showSendButton", &T::show_send_button).or_default(),
      field("sendExcluded", &T::send_excluded).or_default(),
      field("scenarioMirrorEnabled", &T::scenario_mirror_enabled).or_default(),
      field("scenarioMirrorDir", &T::scenario_mirror_dir));
};

// Binding the form to the type, not to a field, lets the CaptureSettings table below list
// orientationOverride without with<>. Keep both specialisations ahead of that table, since a
// specialisation must be declared before a use that would instantiate the general template.
template <>
struct JsonReader<settings::OrientationOverride> {
  static Result<settings::OrientationOverride> read(const Json& v, const ReadContext& ctx) {
    return settings::forms::OrientationOverrideForm::read(v, ctx);
  }
};
template <>
struct JsonWriter<settings::OrientationOverride> {
  static OrderedJson write(const settings::OrientationOverride& o) {
    return settings::forms::OrientationOverrideForm::write(o);
  }
};

template <>
struct RecordSpec<settings::CaptureSettings> {
  using T = settings::CaptureSettings;
  static constexpr std::string_view name = "CaptureSettings";
  static constexpr auto fields = std::make_tuple(
      field("orientationOverride", &T::orientation_override), field("applyToFtp", &T::apply_to_ftp),
      field("applyToCcapi", &T::apply_to_ccapi), field("lastAcquisitionMethod", &T::last_acquisition_method),
      field("hotfolderWatchPath", &T::hotfolder_watch_path));
};

template <>
struct RecordSpec<settings::PdfExportConfig> {
  using T = settings::PdfExportConfig;
  static constexpr std::string_view name = "PdfExportConfig";
  // The quoted key is what stands in the file, so a member can be renamed freely, while a renamed
  // key cuts the link to values already saved.
  static constexpr auto fields = std::make_tuple(
      field("cabinetName", &T::cabinet_name), field("practitionerName", &T::practitioner_name),
      field("lastPatientName", &T::last_patient_name), field("logoPath", &T::logo_path),
      field("logoBase64", &T::logo_base64), field("logoCoverBase64", &T::logo_cover_base64),
      field("colorPalette", &T::color_palette), field("titleTemplate", &T::title_template));
};

// Also serves as the nested object under "keys" in a KeyboardShortcut, so a change here alters the
// shortcut list's file.
template <>
struct RecordSpec<settings::KeyCombination> {
  using T = settings::KeyCombination;
  static constexpr std::string_view name = "KeyCombination";
  static constexpr auto fields = std::make_tuple(field("ctrl", &T::ctrl), field("shift", &T::shift),
                                                 field("alt", &T::alt), field("meta", &T::meta),
                                                 field("key", &T::key));
};

template <>
struct RecordSpec<settings::KeyboardShortcut> {
  using T = settings::KeyboardShortcut;
  static constexpr std::string_view name = "KeyboardShortcut";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("action", &T::action), field("description", &T::description),
      field("keys", &T::keys), field("createdAt", &T::created_at), field("updatedAt", &T::updated_at));
};

// The password is one of the fields, so JSON written through this table carries it as plain text
// and does not belong in a settings file.
template <>
struct RecordSpec<settings::Credential> {
  using T = settings::Credential;
  static constexpr std::string_view name = "Credential";
  static constexpr auto fields =
      std::make_tuple(field("email", &T::email), field("password", &T::password), field("domain", &T::domain));
};

}  // namespace ostrel
