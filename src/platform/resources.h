#pragma once
// The application's resource folder (files shipped beside the program) and
// the face detector's model folder located from it at start-up.
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace ostrel::platform {

// The running executable's path (/proc/self/exe).
Result<std::filesystem::path> current_executable();

// The resource folder: "$OSTREL_RESOURCE_DIR" when set, else
// "<prefix>/share/ostrel" when the program runs from "<prefix>/bin" and that
// folder exists, else the executable's own folder.
Result<std::filesystem::path> resource_dir();

// Resolves a path relative to the resource folder (nothing is checked on disk).
Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative);

// The face detector's model folder: stored once at start-up; later stores
// are ignored. Answers whether this call stored it.
bool set_models_dir_once(const std::filesystem::path& folder);
std::optional<std::filesystem::path> models_dir();

}  // namespace ostrel::platform
