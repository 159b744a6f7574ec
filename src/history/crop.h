#pragma once
// Crop and straighten: the crop rectangle, the shared crop maths and the
// cumulative crop of a photo (its crop in pixels of the oriented original),
// plus the two crop commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "history/history.h"

namespace ostrel::history {

// A crop rectangle: a request, a stored cumulative crop, or the value of a
// crop entry (in the pixels of the frame it was drawn on).
struct CropData {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double rotation_angle = 0;  // straighten angle, degrees

  bool operator==(const CropData&) const = default;
};

// Reads a crop entry's value: an object with the numbers "x", "y", "width"
// and "height" and an optional angle ("rotationAngle", or the older
// "rotation_angle"), or an array [x, y, width, height, angle?]. Errors are
// the JSON reader's texts naming "struct CropData".
Result<CropData> read_crop_data(const Json& value);

// The bounding box of a width x height frame turned by `angle` degrees.
std::pair<std::uint32_t, std::uint32_t> rot_bbox(std::uint32_t width, std::uint32_t height, double angle);

// The rectangle lies within the frame, one pixel of slack on every side.
Status check_crop_in_frame(const CropData& rect, std::uint32_t frame_width, std::uint32_t frame_height);
// The rectangle overlaps the frame and is at most three times its size
// (crops padded outside the picture).
Status check_crop_overlaps_frame(const CropData& rect, std::uint32_t frame_width, std::uint32_t frame_height);

// The cumulative crop, in pixels of the oriented original, of a rectangle
// drawn on a frame: scaled from the full frame, or composed with an
// existing cumulative crop (legacy proxies that show a crop already).
CropData calculate_cumulative_crop(const CropData& rect, std::uint32_t frame_width, std::uint32_t frame_height,
                                   std::uint32_t original_width, std::uint32_t original_height,
                                   const std::optional<CropData>& existing,
                                   const std::optional<std::pair<std::uint32_t, std::uint32_t>>& unrotated_source);

// The shared crop reads and writes; the caller holds the catalog lock.
Result<std::optional<CropData>> get_current_cumulative_crop(catalog::Database& db, std::string_view photo_id);
// Stores the crop, raises proxy_generation and marks the crop baked.
Status update_cumulative_crop(catalog::Database& db, std::string_view photo_id, const CropData& crop);
// The crop or straighten entry in force at `sequence`, as drawn.
Result<std::optional<CropData>> get_crop_at_sequence(catalog::Database& db, std::string_view photo_id,
                                                     std::int64_t sequence);

// The cumulative crop in force at `sequence`: the entry there converted to
// pixels of the oriented original (its frame is the entry's "refWidth" x
// "refHeight", else the photo's stored size); none without an entry.
Result<std::optional<CropData>> cumulative_crop_at_sequence(catalog::Database& db, std::string_view photo_id,
                                                            std::int64_t sequence);

std::string_view default_crop_edit_type();

// The argument of photo_apply_crop.
struct CropParams {
  std::string photo_id;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool pad_outside = false;
  double rotation_angle = 0;
  std::optional<std::uint32_t> source_width;
  std::optional<std::uint32_t> source_height;
  std::string edit_type = "crop";
};

// The value a crop entry stores: compact JSON with its members in
// ascending key order.
std::string crop_entry_value(const CropParams& params);

Result<std::int64_t> photo_apply_crop(CatalogState& state, const HistoryHost& host, const CropParams& params);
// Removes every crop and straighten entry and the cumulative crop; answers
// the new cursor (entries left - 1).
Result<std::int64_t> photo_clear_crop(CatalogState& state, const HistoryHost& host, std::string_view photo_id);

// The oriented size of an original: swapped for EXIF orientations 5 to 8.
std::pair<std::uint32_t, std::uint32_t> oriented_size(std::uint32_t width, std::uint32_t height,
                                                      std::int32_t orientation);

}  // namespace ostrel::history
