#pragma once
// JSON forms of the settings records: readers with the system's error texts
// and writers in field order. Shared by the settings files and the command
// handlers.
//
// Internal header of the settings area (pulls in nlohmann/json).
#include "core/json.h"
#include "core/record.h"
#include "settings/capture_settings.h"
#include "settings/keyboard_shortcuts.h"
#include "settings/pdf_export_settings.h"
#include "settings/proxy_settings.h"
#include "settings/settings_file.h"
#include "settings/ui_settings.h"
#include "settings/vdds_settings.h"

namespace ostrel::settings::forms {

using detail::OrderedJson;

Result<UiSettings> read_ui_settings(const Json& v, const ReadContext& ctx);
OrderedJson write_ui_settings(const UiSettings& s);

Result<ProxyConfig> read_proxy_config(const Json& v, const ReadContext& ctx);
OrderedJson write_proxy_config(const ProxyConfig& c);

Result<VddsSettings> read_vdds_settings(const Json& v, const ReadContext& ctx);
OrderedJson write_vdds_settings(const VddsSettings& s);

Result<OrientationOverride> read_orientation_override(const Json& v, const ReadContext& ctx);
OrderedJson write_orientation_override(const OrientationOverride& o);
Result<CaptureSettings> read_capture_settings(const Json& v, const ReadContext& ctx);
OrderedJson write_capture_settings(const CaptureSettings& s);

Result<PdfExportConfig> read_pdf_export_config(const Json& v, const ReadContext& ctx);
OrderedJson write_pdf_export_config(const PdfExportConfig& c);

Result<KeyCombination> read_key_combination(const Json& v, const ReadContext& ctx);
OrderedJson write_key_combination(const KeyCombination& k);
Result<KeyboardShortcut> read_keyboard_shortcut(const Json& v, const ReadContext& ctx);
OrderedJson write_keyboard_shortcut(const KeyboardShortcut& s);

// Parses a whole text as one record (white space around it allowed, nothing
// else), finding keys given twice.
template <class T>
Result<T> parse_record(std::string_view text) {
  OSTREL_TRY(ParsedJson parsed, parse_json(text));
  return read_json<T>(parsed.value, context_of(parsed));
}

// The same value with plain (sorted) objects, for command answers.
Json to_answer(const OrderedJson& v);

}  // namespace ostrel::settings::forms

namespace ostrel {

#define OSTREL_SETTINGS_READER(Type, fn)                                   \
  template <>                                                              \
  struct JsonReader<settings::Type> {                                      \
    static Result<settings::Type> read(const Json& v, const ReadContext& c) { \
      return settings::forms::fn(v, c);                                    \
    }                                                                      \
  };

OSTREL_SETTINGS_READER(UiSettings, read_ui_settings)
OSTREL_SETTINGS_READER(ProxyConfig, read_proxy_config)
OSTREL_SETTINGS_READER(VddsSettings, read_vdds_settings)
OSTREL_SETTINGS_READER(OrientationOverride, read_orientation_override)
OSTREL_SETTINGS_READER(CaptureSettings, read_capture_settings)
OSTREL_SETTINGS_READER(PdfExportConfig, read_pdf_export_config)
OSTREL_SETTINGS_READER(KeyCombination, read_key_combination)
OSTREL_SETTINGS_READER(KeyboardShortcut, read_keyboard_shortcut)

#undef OSTREL_SETTINGS_READER

}  // namespace ostrel
