#pragma once
// The application context: the configuration, the capability the page's
// facility calls are checked against, and the embedded front-end files.
// Built once, on a thread of its own, before the shell starts.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/app_config.h"

namespace ostrel {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct ApplicationContext {
  shell::AppConfig config;
  shell::Capabilities capabilities;
  PackageInfo package;
  std::vector<std::uint8_t> default_icon;  // 32 x 32 RGBA
  std::size_t embedded_file_count = 0;
};

// Throws when the context cannot be built (a defect of the build itself).
ApplicationContext build_application_context();

}  // namespace ostrel
