#pragma once
// The application's folders on Linux, from the XDG base directories.
#include <filesystem>

namespace ostrel::platform {

inline constexpr const char* kAppIdentifier = "io.ostrel.desktop";

struct AppFolders {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/ostrel: the settings files
  std::filesystem::path app_config;  // $XDG_CONFIG_HOME/<identifier>: the front end's store files
  std::filesystem::path app_data;    // $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data;  // $XDG_DATA_HOME/<identifier>
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // $XDG_DATA_HOME/<identifier>/logs
};

// Reads the environment now (HOME, XDG_*_HOME); nothing is created.
AppFolders app_folders();

// The user's Pictures folder ($XDG_PICTURES_DIR from user-dirs.dirs, else ~/Pictures).
std::filesystem::path pictures_folder();

}  // namespace ostrel::platform
