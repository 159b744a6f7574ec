#pragma once
// Helpers shared by the import's source files (not part of the area's API).
#include "core/json_fwd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/ingest.h"

namespace ostrel::ingest {

// The extension of a file name as written (no dot), or none for a name
// without one ("README", ".DS_Store", "name.").
std::optional<std::string> extension_of(const std::filesystem::path& path);

// The path's last component when it is valid UTF-8, else "unknown".
std::string display_name(const std::filesystem::path& path);

// Sends an event when an emitter is set; a failing emitter is ignored.
void emit_event(const EventEmitter& emit, std::string_view name, const OrderedJson& payload);

}  // namespace ostrel::ingest
