#pragma once
// Copy of the whole open catalog into another folder: a consistent copy of
// the database made by SQLite (VACUUM INTO), then every other file of the
// catalog tree with progress events ("catalog_copy_progress"), the copy's
// configuration rewritten for its new root (the owner carried over), and by
// default a switch to the copy.
//
// Everything is first built in a staging folder inside the destination and
// moved into place at the end, the database last: a copy cut short leaves
// no "catalog.db" in the destination, so it is either whole or absent.
#include <cstdint>
#include <filesystem>
#include <string>

#include "catalog/catalog_state.h"
#include "patients/patients_support.h"
#include "core/result.h"

namespace ostrel::catalog {

inline constexpr std::string_view kCopyProgressEvent = "catalog_copy_progress";
// The staging folder inside the destination.
inline constexpr std::string_view kCopyStagingName = ".ostrel-copie-en-cours";

// True when both paths have the same components ("a/b/" and "a/./b" are "a/b").
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// {"copiedBytes", "totalBytes", "currentFile", "percentage"}.
nlohmann::ordered_json copy_progress_json(std::uint64_t copied, std::uint64_t total, const std::string& current_file);

Status catalog_copy_to(CatalogState& state, const std::filesystem::path& dest, bool switch_to_destination,
                       const EmitFn& emit, const RunBlocking& run_blocking);

}  // namespace ostrel::catalog
