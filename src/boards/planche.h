#pragma once
// Composite photos (boards imported into a session) and their sources, and
// the temporary folder "planches-temp" that boards are rendered into before
// they are imported.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::boards {

struct PlancheSource {
  std::string id;
  std::string session_id;
};

// Stores the ids as a compact JSON array in photos.composition_sources and
// queues the row for sync. "Planche introuvable" when no photo has the id.
Status photo_set_composition_sources(CatalogState& state, const std::string& photo_id,
                                     const std::vector<std::string>& sources);

// For every composite photo of the session (not in the trash): its sources
// that still exist outside the trash, with their sessions, in stored order.
Result<std::map<std::string, std::vector<PlancheSource>>> session_planche_sources(CatalogState& state,
                                                                                  const std::string& session_id);

// "planches-temp" in the cache folder, created.
Result<std::filesystem::path> planche_temp_path(const std::filesystem::path& cache_dir);

// Removes a file lying directly in the temporary folder (links resolved);
// a path that cannot be resolved is no error. Anything else:
// "Fichier hors du dossier temporaire des planches".
Status planche_temp_discard(const std::filesystem::path& cache_dir, const std::string& path);

}  // namespace ostrel::boards
