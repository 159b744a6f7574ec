#pragma once
// The small state files of the Nikon capture ("index.json", "cameras.json",
// "profiles.json", "client-id.bin"): never written in place, but whole to
// the same name plus ".tmp", then renamed over the target.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace ostrel::nikon {

// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);

// `path` with ".tmp" appended to its file name (".tmp" when it has none).
std::filesystem::path sibling_tempfile(const std::filesystem::path& path);

// Creates the parent folders, writes the sibling ".tmp" file, renames it.
Status write_via_tempfile(const std::filesystem::path& path, std::string_view bytes);

// The whole file; none when it does not exist. Other failures are errors.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace ostrel::nikon
