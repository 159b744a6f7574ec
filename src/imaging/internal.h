#pragma once
// Helpers shared by the imaging area's own files (not part of its API).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "imaging/imaging.h"

namespace ostrel::imaging {

// The extension without its dot, ASCII letters lower-cased; nothing when the
// path has none.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// "12.3ms", "1.2s": a duration in its usual short form.
std::string format_elapsed(std::chrono::steady_clock::duration d);

}  // namespace ostrel::imaging
