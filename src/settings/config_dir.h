#pragma once
// The configuration folder: "$XDG_CONFIG_HOME/ostrel" (App::folders().config),
// where the settings files of the application live.
#include <filesystem>

#include "core/result.h"

namespace ostrel::settings {

// Makes sure the configuration folder exists (with its missing parents,
// permission bits 0777 before the umask) and answers it. Nothing is cached:
// every settings load and save calls it afresh.
// Errors: "Impossible de trouver le dossier config" (empty path),
// "Erreur création dossier config: {system error}".
Result<std::filesystem::path> get_ostrel_config_dir(const std::filesystem::path& config_dir);

// The configuration folder as the environment gives it now (XDG_CONFIG_HOME,
// else ~/.config, joined with "ostrel"); nothing is created. For callers that
// do not hold the application handle.
std::filesystem::path config_dir_from_environment();

}  // namespace ostrel::settings
