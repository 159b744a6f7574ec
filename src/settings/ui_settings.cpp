/*
 * Keeps one small record in a JSON file of the configuration folder, where loading replaces any
 * reported failure by the defaults and updating passes it to the caller.
 */
#include "settings/ui_settings.h"

#include <fmt/core.h>

#include "core/log.h"
#include "settings/config_dir.h"
#include "settings/json_forms.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrel_lib::settings::ui_settings";
constexpr const char* kFileName = "ui_settings.json";
}  // namespace

UiSettings load_ui_settings(const fs::path& config_dir) {
  auto dir = get_ostrel_config_dir(config_dir);
  if (!dir) return {};
  fs::path path = *dir / kFileName;
  auto text = detail::read_text_file(path);
  // Absent and unreadable files look the same here, so neither is logged.
  if (!text) return {};
  auto parsed = forms::parse_record<UiSettings>(*text);
  if (!parsed) {
    log::warn(kTarget, "[UiSettings] {} illisible ({}), défauts", path.string(), parsed.error());
    return {};
  }
  return *parsed;
}

Result<UiSettings> update_ui_settings(const fs::path& config_dir, const UiSettings& settings) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  fs::path path = dir / kFileName;
  // Serialised before the file is touched, so a failure here leaves the previous settings in
  // place.
  auto text = detail::to_pretty_text(forms::write_ui_settings(settings));
  if (!text) return fail(fmt::format("Erreur sérialisation ui_settings: {}", text.error()));
  if (auto w = detail::write_text_file(path, *text); !w)
    return fail(fmt::format("Erreur écriture {}: {}", path.string(), w.error()));
  // Reached only after a successful write, so the log shows values that are on disk.
  log::info(kTarget, "[UiSettings] splash_foreground = {}", settings.splash_foreground);
  return settings;
}

}  // namespace ostrel::settings
