/*
 * Works out the per-user folders from environment variables, falling back to defaults under the
 * home folder. Paths are only composed here, and the sole file read is user-dirs.dirs.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

// An unset or empty HOME falls back to the password database, then to the root folder.
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path xdg(const char* var, const char* fallback) {
  // A relative value is ignored like an unset one, so the result does not depend on the working
  // folder.
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
  return home() / fallback;
}

}  // namespace

AppFolders app_folders() {
  AppFolders f;
  fs::path config = xdg("XDG_CONFIG_HOME", ".config");
  fs::path data = xdg("XDG_DATA_HOME", ".local/share");
  fs::path cache = xdg("XDG_CACHE_HOME", ".cache");
  f.config = config / "ostrel";
  f.app_config = config / kAppIdentifier;
  f.app_data = data / kAppIdentifier;
  f.local_data = data / kAppIdentifier;
  f.cache = cache / kAppIdentifier;
  f.log = data / kAppIdentifier / "logs";
  return f;
}

fs::path pictures_folder() {
  // user-dirs.dirs lines look like: XDG_PICTURES_DIR="$HOME/Images"
  std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_PICTURES_DIR=\"";
    if (!line.starts_with(key) || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // "$HOME/Images" leaves "/Images" after substr(5); relative_path drops the slash, because
    // appending an absolute path would replace the home folder.
    if (value.starts_with("$HOME")) return home() / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return value;
  }
  return home() / "Pictures";
}

}  // namespace ostrel::platform
