#pragma once
// "ui_settings.json": how the application comes forward at start-up.
#include <filesystem>

#include "core/result.h"

namespace ostrel::settings {

struct UiSettings {
  // True: the splash window and then the main window come in front of the
  // other applications; false: start behind them without taking the focus.
  bool splash_foreground = true;

  bool operator==(const UiSettings&) const = default;
};

// Never fails: an absent or unreadable file gives the defaults silently, a
// malformed one gives them with the warning "[UiSettings] {} illisible ({}), défauts".
UiSettings load_ui_settings(const std::filesystem::path& config_dir);

// Writes "ui_settings.json" whole and answers the record it was given.
// Errors: the folder's texts, "Erreur écriture {path}: {system error}".
Result<UiSettings> update_ui_settings(const std::filesystem::path& config_dir, const UiSettings& settings);

}  // namespace ostrel::settings
