#pragma once
// A key-value store file: one JSON object, keys to values, written whole
// (atomically). Access to a store file is serialised inside the process.
//
// Internal header of the settings area (pulls in nlohmann/json).
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace ostrel::settings {

using StoreEntries = std::map<std::string, Json>;

// Runs `change` on the entries of the store file under the process-wide lock
// of that file. An absent file is an empty store. When `change` answers true
// the entries are written back at once (mode 0600 for a new file).
// Errors: "Erreur lecture du fichier {name}: {}", "Fichier {name} illisible: {}",
// "Erreur écriture du fichier {name}: {}".
Status with_store(const std::filesystem::path& file, const std::function<Result<bool>(StoreEntries&)>& change);

}  // namespace ostrel::settings
