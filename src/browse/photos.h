#pragma once
// The photo record of the front end: a session's photos in display order
// and chosen photos by id, with absolute media paths and derived flags; the
// repair pass that fills in missing original sizes and EXIF summaries; the
// per-photo flags (pick, rating, colour, notes, reference mark) and the
// reference photos grouped per patient.
//
// Every function works on the open catalog; the caller holds the catalog lock.
#include "core/json_fwd.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_manager.h"
#include "core/result.h"

namespace ostrel::browse {

// What the photo readers need besides the connection.
struct MediaContext {
  catalog::CatalogConfig config;            // root of the stored media paths
  std::filesystem::path thumbnail_cache;    // "thumbnails" in the cache folder; empty when unknown
  std::uint32_t proxy_long_edge = 0;        // proxyMaxSize of the proxy settings; 0 when unreadable
};

// How the repair pass reads an original file. An empty function, or a
// function answering nothing, counts as a failed read.
struct OriginalReader {
  // Pixel width and height from the file's header (camera RAW files through
  // the RAW decoder).
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(const std::filesystem::path&)> dimensions;
  // Pixel width and height read from an image file's header alone, the
  // format chosen by the extension (no camera RAW).
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(const std::filesystem::path&)>
      header_dimensions;
  // The EXIF summary of the file as compact JSON text.
  std::function<std::optional<std::string>(const std::filesystem::path&)> exif_json;
};

// The readers of the imaging area (image headers, EXIF, the RAW decoder).
OriginalReader default_original_reader();

// The photos of one session that are not in the trash, in display order,
// as 40-key records; repairs missing original sizes and EXIF summaries on
// the way and writes them back.
Result<OrderedJson> photo_list_by_session(catalog::Database& db, const MediaContext& media, const OriginalReader& reader,
                                   std::string_view session_id);

// The 44-key records of the given photos (trash included), in display
// order; unknown ids give no record.
Result<OrderedJson> photo_get_by_ids(catalog::Database& db, const MediaContext& media, const std::vector<std::string>& ids);

// The geometry test that makes the front end offer to rebuild a preview.
struct GeometryFacts {
  std::optional<std::int64_t> width, height, original_width, original_height;
  std::int64_t orientation = 1;
  std::string geometry_model = "parametric";
  std::uint32_t proxy_long_edge = 0;
  bool has_original = false;
  bool has_proxy = false;
  std::optional<double> crop_width, crop_height;
  bool check_proxy_size = false;
  std::optional<double> fine_rotation;
};
bool needs_geometry_migration(const GeometryFacts& f);

// ---- flags -------------------------------------------------------------------

// The seven colour names, in their fixed order.
const std::vector<std::string_view>& color_label_names();
// "Couleur invalide: {}. Couleurs valides: [...]" unless `color` is one of them.
Status check_color_label(std::string_view color);

Status photo_set_pick_status(catalog::Database& db, std::string_view photo_id, std::string_view status);
// Clamped to 0..5.
Status photo_set_rating(catalog::Database& db, std::string_view photo_id, std::int32_t rating);
Status photo_set_color_label(catalog::Database& db, std::string_view photo_id, std::string_view color);
// Trimmed of white space; a blank note is stored as NULL.
Status photo_set_notes(catalog::Database& db, std::string_view photo_id, std::string_view notes);
Status photo_set_is_reference(catalog::Database& db, std::string_view photo_id, bool is_reference);
// One statement per id, in order; stops at the first failure.
Status photos_batch_set_is_reference(catalog::Database& db, const std::vector<std::string>& photo_ids,
                                     bool is_reference);

// ---- reference photos ---------------------------------------------------------

struct UserReferencePhoto {
  std::string id;
  std::string thumb_path;
  std::optional<std::string> cached_thumbnail_path;
  std::optional<std::string> proxy_path;
  std::optional<std::string> original_filename;
  std::string session_id;
  std::optional<std::string> captured_at;
};

struct UserReferenceGroup {
  std::string patient_id;
  std::string patient_name;
  std::vector<UserReferencePhoto> photos;
};

// The reference photos of live photos, grouped per patient (groups sorted by
// lower-cased name), optionally filtered on the patient's name.
Result<std::vector<UserReferenceGroup>> get_user_references(catalog::Database& db, const MediaContext& media,
                                                            const std::optional<std::string>& search);

}  // namespace ostrel::browse
