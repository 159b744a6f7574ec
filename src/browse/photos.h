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

// A photo record of the front end (its JSON form is in records.h). The
// listing gives 40 keys, the query by id 44: a key of only one of them is an
// outer optional, empty (the key left out) in the other; inside it, empty is
// null.
struct PhotoRecord {
  std::string id;
  std::string session_id;
  bool media_pending = false;  // no raw, proxy or thumbnail path
  std::optional<std::string> raw_path;  // absolute
  std::optional<std::string> proxy_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> filename;  // the original file name, under "filename" and "originalFilename"
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> byte_size;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::int32_t orientation = 1;
  std::optional<std::string> captured_at_exif;
  std::string pick_status;
  std::int32_t rating = 0;
  std::string color_label;
  bool is_duplicate = false;
  std::string sync_status;
  std::string created_at;
  std::optional<std::string> parent_id;
  std::optional<std::string> label_text;
  std::optional<std::string> last_edited_at;
  std::optional<std::int32_t> original_width;
  std::optional<std::int32_t> original_height;
  std::optional<double> cumulative_crop_x;
  std::optional<double> cumulative_crop_y;
  std::optional<double> cumulative_crop_width;
  std::optional<double> cumulative_crop_height;
  std::optional<std::int32_t> proxy_generation;
  std::optional<std::string> baked_transforms;
  std::optional<std::string> cached_thumbnail_path;  // only when the file is there
  std::optional<std::string> exif_json;
  bool is_reference = false;
  std::optional<std::string> scenario_step_id;
  std::optional<std::string> scenario_step_name;
  bool proxy_oversized = false;
  bool needs_geometry_migration = false;
  // The listing only.
  std::optional<bool> has_metadata;  // notes or hashtags
  std::optional<std::optional<std::int64_t>> scenario_step_position;
  // The query by id only: the photo's session and patient.
  std::optional<std::optional<std::string>> patient_id;
  std::optional<std::optional<std::string>> patient_name;
  std::optional<std::string> patient_type;
  std::optional<std::optional<std::string>> session_title;
  std::optional<std::optional<std::string>> session_date;
  std::optional<std::optional<std::string>> session_specialty_id;
};

// The photos of one session that are not in the trash, in display order;
// repairs missing original sizes and EXIF summaries on the way and writes
// them back.
Result<std::vector<PhotoRecord>> photo_list_by_session(catalog::Database& db, const MediaContext& media,
                                                       const OriginalReader& reader, std::string_view session_id);

// The given photos (trash included), in display order; unknown ids give no
// record.
Result<std::vector<PhotoRecord>> photo_get_by_ids(catalog::Database& db, const MediaContext& media,
                                                const std::vector<std::string>& ids);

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
