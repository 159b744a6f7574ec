#pragma once
// Photo duplication (a new photo in the same session sharing the original,
// with its own proxy and thumbnail, its history, tags and classification)
// and the move of photos with their files into a session of another
// patient. The caller holds the catalog lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_manager.h"
#include "core/result.h"

namespace ostrel::catalog {

// The capture time of a duplicate: the source's text plus one second, in
// the source's own form ("2024-03-05 14:07:59" -> "2024-03-05 14:08:00",
// "2024-03-05T14:07:59.250+01:00" -> "2024-03-05T14:08:00+01:00"); a text in
// no known form is kept unchanged.
std::optional<std::string> capture_time_plus_one_second(const std::optional<std::string>& text);

// Duplicates a photo; answers the new photo row (its "id" names it).
Result<nlohmann::json> photo_duplicate(CatalogManager& catalog, const std::filesystem::path& thumbnail_cache,
                                       std::string_view photo_id);

struct MovePhotosRequest {
  std::vector<std::string> photo_ids;
  std::string target_patient_id;
  std::optional<std::string> target_session_id;
  std::optional<std::string> new_session_title;
  std::optional<std::string> specialty_id;
};

struct MovePhotosResult {
  std::uint64_t moved_count = 0;
  std::string session_id;
  std::string target_patient_name;
};
nlohmann::ordered_json move_photos_result_json(const MovePhotosResult& result);

Result<MovePhotosResult> photo_move_to_patient(CatalogManager& catalog, const MovePhotosRequest& request);

// Moves one file of a photo into `target_dir` and answers its new stored
// path (none when the stored path is empty or the file is missing). With
// `keep_source` the file is copied and the source stays (another photo row
// still names it).
Result<std::optional<std::string>> move_file_to_dir(const std::optional<std::string>& stored,
                                                    const std::filesystem::path& target_dir,
                                                    const CatalogConfig& config, bool keep_source = false);

}  // namespace ostrel::catalog
