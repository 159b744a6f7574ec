#pragma once
// The two-stage trash: moving patients and photos to the trash, listing and
// restoring trash entries (one per deletion gesture, named by its root id),
// then purging them for good with their media files, emptying the trash,
// the automatic purge at opening, and the immediate erasure of a patient.
//
// Every function works on the open catalog; the caller holds the catalog
// lock. `thumbnail_cache` is the folder of cached thumbnails ("thumbnails"
// in the application cache folder), empty when it cannot be determined.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "core/result.h"

namespace ostrel::catalog {

// The absolute path of a stored cached-thumbnail path (relative to the
// cache folder, or absolute). "Impossible d'obtenir le cache dir" when the
// cache folder is unknown.
Result<std::filesystem::path> resolve_cached_thumb(const std::filesystem::path& thumbnail_cache,
                                                   std::string_view stored);
// The same as text, or none when absent, unresolvable or missing on disk.
std::optional<std::string> resolve_cached_thumb_opt(const std::filesystem::path& thumbnail_cache,
                                                    const std::optional<std::string>& stored);
// A stored media path made absolute against the catalog root, as text; none
// when absent or empty.
std::optional<std::string> resolve_path_opt(const CatalogConfig& config, const std::optional<std::string>& stored);

Status photo_delete(CatalogManager& catalog, std::string_view photo_id);
Status patient_delete(CatalogManager& catalog, std::string_view patient_id);
Result<nlohmann::json> trash_list(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache);
Status trash_restore(CatalogManager& catalog, std::string_view root_id);

Status purge_root(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache, std::string_view root_id);
Status hard_delete_photo(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache,
                         std::string_view photo_id);
Status hard_delete_session(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache,
                           std::string_view session_id);
Status hard_delete_patient(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache,
                           std::string_view patient_id);
Result<std::vector<std::string>> collect_trash_roots(CatalogManager& catalog, bool expired_only);
// The number of roots purged without error.
Result<std::int64_t> trash_empty(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache);
// Old tombstones (45 days) and trash roots older than 30 days; logs, never fails.
void trash_autopurge(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache);
// Queues for server erasure the content hashes of the patient's originals
// that no other patient's photo uses, then deletes the patient for good.
// Answers the number of hashes queued.
Result<std::int64_t> patient_erase_immediate(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache,
                                             std::string_view patient_id);

// What the clean-up at opening removed.
struct LeftoverCleaning {
  std::int64_t files = 0;
  std::uintmax_t bytes = 0;
};

// Removes what an interrupted import, purge or file rewrite left in the
// media tree of the open catalog: the sessions' staging folders are emptied,
// and the files of the session folders ("raw", "proxy", "thumbs"; the whole
// folder of a session or patient whose row is gone) that no photo row
// names are removed. Only files last written before `opened` are touched,
// so work started since the opening is left alone. The catalog lock is taken
// to read the rows and again, after the walk, to check each file against
// them before removing it. Logs one line with the count and the size.
Result<LeftoverCleaning> clean_catalog_leftovers(CatalogState& state, std::filesystem::file_time_type opened);

}  // namespace ostrel::catalog
