#pragma once
// Helpers shared by the settings files: reading a whole UTF-8 text file,
// writing one atomically, and the indented JSON layout.
//
// Internal header of the settings area (pulls in nlohmann/json).
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ostrel::settings::detail {

using OrderedJson = nlohmann::ordered_json;

// True when the path's metadata can be read (following links).
bool file_exists(const std::filesystem::path& path);

// The whole file as UTF-8 text; the error is the bare system text (or
// "stream did not contain valid UTF-8").
Result<std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file atomically; the error is the bare system text.
Status write_text_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

// The indented layout: two spaces per level, one entry per line, no final
// line break. Errors carry the writer's text (invalid UTF-8 in a string).
Result<std::string> to_pretty_text(const OrderedJson& value);

}  // namespace ostrel::settings::detail
