#pragma once
// Starting other programs.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::platform {

// Starts `program` (looked up in PATH) with `args` and does not wait for it;
// the child is reaped in the background. Fails when it cannot be started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Opens a file, folder or URL with the desktop's default handler (xdg-open).
Status open_with_default_handler(const std::string& target);

}  // namespace ostrel::platform
