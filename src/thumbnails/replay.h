#pragma once
// The replay of a photo's edit history, up to its cursor, into the two
// inputs of an edited thumbnail: the develop record (FrontendAdjustments)
// and the geometry (ThumbnailTransforms). Read-only and silent: a missing
// photo, a failed query or a malformed entry leaves the starting values or
// what the earlier entries set.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "develop/adjustments.h"

namespace ostrel::catalog {
class Database;
}

namespace ostrel::thumbnails {

struct ThumbnailTransforms {
  std::optional<std::string> crop_edit_type;  // "crop" or "straighten", set with `crop`
  std::optional<CropData> crop;
  double rotation = 0;  // degrees
  bool flip_h = false;
  bool flip_v = false;
  std::uint8_t orientation_quarter_turns = 0;  // 0..3
  bool operator==(const ThumbnailTransforms&) const = default;
};

// "adjustment", "preset" and "reset" entries at or before the cursor. The
// caller holds the catalog lock.
FrontendAdjustments edits_to_adjustments(catalog::Database& db, std::string_view photo_id);

// "rotation", "flip", "crop", "straighten", "orientation" and "reset"
// entries at or before the cursor. The caller holds the catalog lock.
ThumbnailTransforms load_transforms(catalog::Database& db, std::string_view photo_id);

// A crop from a "straighten" entry is in the pixels of the photo's recorded
// size: rescaled to the proxy file's own size (read from its header).
// Anything else comes back unchanged.
ThumbnailTransforms scale_crop_to_file_space(ThumbnailTransforms transforms, const std::filesystem::path& proxy_path,
                                             std::uint32_t recorded_width, std::uint32_t recorded_height);

}  // namespace ostrel::thumbnails
