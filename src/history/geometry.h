#pragma once
// Photo geometry beyond the crop: quarter turns of the proxy, removal of
// the newest geometry entry, and the geometry migration of older proxies
// with the process-wide gate of heavy proxy regenerations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_state.h"
#include "core/result.h"
#include "core/turns.h"
#include "history/history.h"

namespace ostrel::history {

// The EXIF orientation code turned by "right" (+90), "180" or any other
// text (-90); the mirror flag is kept. Codes outside 1..8 count as 1.
std::int32_t compute_rotated_orientation(std::int32_t code, std::string_view direction);

struct RotateOrientationResult {
  std::int32_t new_orientation = 1;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool crop_cleared = false;
};
// Turns the photo's proxy by "left", "right" or "180" (any other text is
// refused), carries an applied crop into the turned frame and records an
// "orientation90" entry unless `skip_history`.
Result<RotateOrientationResult> photo_rotate_orientation(CatalogState& state, const HistoryHost& host,
                                                         std::string_view photo_id, std::string_view direction,
                                                         bool skip_history);

struct RemoveTransformResult {
  std::optional<std::string> removed_type;
  std::int64_t new_sequence = -1;
  bool has_remaining_crop = false;
};
// Deletes the newest geometry entry at or before the cursor and closes the
// gap; the cursor moves back by one.
Result<RemoveTransformResult> photo_remove_last_transform(CatalogState& state, const HistoryHost& host,
                                                          std::string_view photo_id);

// ---- Geometry migration ----

// What the migration test reads of a photo row.
struct GeometryRow {
  std::optional<std::int64_t> width, height, original_width, original_height;
  std::int32_t orientation = 1;
  std::string geometry_model = "parametric";
  bool has_raw_path = false;
  bool has_proxy_path = false;
  std::optional<double> crop_width, crop_height;
  std::optional<double> baked_fine_rotation;
};
// True when the photo's proxy must be rebuilt as a full-frame parametric
// proxy. The size test (long edge above `size_limit` × 1.02) runs only when
// asked and the limit is not 0.
bool needs_geometry_migration(const GeometryRow& row, bool size_test, std::uint32_t size_limit);

struct MigrateGeometryResult {
  std::string status;
  std::int32_t proxy_generation = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string geometry_model;
  bool migrated_crop = false;
};
Result<MigrateGeometryResult> photo_migrate_geometry(CatalogState& state, const HistoryHost& host,
                                                     std::string_view photo_id);

// The one permit of heavy proxy regenerations, process-wide; waiters are
// served in arrival order.
Turns& heavy_regen_gate();

}  // namespace ostrel::history
