#include "settings/config_dir.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/core.h>

#include "core/log.h"
#include "platform/folders.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrel_lib::settings::config_path";
}

Result<fs::path> get_ostrel_config_dir(const fs::path& config_dir) {
  if (config_dir.empty()) return fail("Impossible de trouver le dossier config");
  std::error_code ec;
  // create_directories uses bits 0777 before the umask, and accepts a folder
  // that already exists.
  fs::create_directories(config_dir, ec);
  if (!ec && !fs::is_directory(config_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    log::debug(kTarget, "[Config] Dossier config {} indisponible: {}", config_dir.string(), ec.message());
    return fail(fmt::format("Erreur création dossier config: {}", ec.message()));
  }
  return config_dir;
}

fs::path config_dir_from_environment() { return platform::app_folders().config; }

}  // namespace ostrel::settings
