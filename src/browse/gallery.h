#pragma once
// The gallery: photos of every patient searched with combined filters,
// sorted and paged; counts of photos per filter value; saved searches.
// The caller holds the catalog lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/photos.h"
#include "core/result.h"

namespace ostrel::browse {

struct GallerySearchParams {
  std::optional<std::string> search_text;
  std::optional<std::vector<std::string>> patient_ids;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> captured_day;
  std::optional<std::vector<std::string>> tag_codes;
  std::optional<std::vector<std::string>> pick_status;
  std::optional<std::int32_t> min_rating;
  std::optional<std::int32_t> max_rating;
  std::optional<std::vector<std::int32_t>> ratings;
  std::optional<std::vector<std::string>> color_labels;
  std::optional<std::vector<std::string>> label_ids;
  std::optional<std::vector<std::string>> hashtag_ids;
  std::optional<std::vector<std::string>> specialty_ids;
  std::optional<std::vector<std::string>> class_ids;
  std::optional<std::vector<std::string>> photo_ids;
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_order;
  std::optional<bool> exclude_demo;
};

struct GalleryPhoto {
  std::string id;
  std::string session_id;
  std::string patient_id;
  std::string patient_name;
  std::string patient_type;
  std::optional<std::string> thumb_path;
  std::optional<std::string> cached_thumbnail_path;
  std::optional<std::string> proxy_path;
  std::optional<std::string> raw_path;
  std::int32_t rating = 0;
  std::string pick_status;
  std::string color_label;
  std::optional<std::string> label_text;
  std::string captured_at;
  std::string created_at;
  std::string original_filename;
  std::optional<std::string> session_title;
  std::optional<std::string> session_date;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  bool is_reference = false;
  std::optional<std::int32_t> orientation;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> captured_at_exif;
  std::optional<std::int32_t> original_width;
  std::optional<std::int32_t> original_height;
  std::optional<double> cumulative_crop_x;
  std::optional<double> cumulative_crop_y;
  std::optional<double> cumulative_crop_width;
  std::optional<double> cumulative_crop_height;
  std::optional<std::int32_t> proxy_generation;
  std::optional<std::string> baked_transforms;
  std::optional<std::string> exif_json;
  std::optional<std::string> last_edited_at;
  std::optional<std::string> parent_id;
  bool has_metadata = false;
  std::optional<std::string> scenario_step_name;
  // The patient's names apart, so that the page shows them in its one order.
  std::string patient_nom;
  std::string patient_prenom;
};

struct GallerySearchResult {
  std::vector<GalleryPhoto> photos;
  std::int32_t total_count = 0;
  bool has_more = false;
};

// Page sizes are held to 0..500.
inline constexpr std::int32_t kMaxGalleryPage = 500;

// One page of matches. The header reader fills in the original size of the
// returned photos that lack it (and the rows are updated).
Result<GallerySearchResult> gallery_search(catalog::Database& db, const MediaContext& media,
                                           const OriginalReader& reader, const GallerySearchParams& params);

struct GalleryFilterStats {
  std::int32_t total_photos = 0;
  std::map<std::string, std::int32_t> by_pick_status;
  std::map<std::string, std::int32_t> by_color_label;
  std::map<std::string, std::int32_t> by_rating;
  std::map<std::string, std::int32_t> by_label;
  std::map<std::string, std::int32_t> by_hashtag;
  std::map<std::string, std::int32_t> by_specialty;
  std::map<std::string, std::int32_t> by_class;
};

// `forced_slices` (tests): the whole catalog's photos walked in that many
// slices side by side whatever its size, without the kept counts; 0 lets
// the size decide.
Result<GalleryFilterStats> gallery_get_filter_stats(catalog::Database& db, const std::optional<std::string>& patient_id,
                                                    bool exclude_demo, std::size_t forced_slices = 0);
// The whole catalog's statistics come from photo counts kept with the
// connection and brought up to date as photos change; this forgets them, so
// that the next call counts them again (bench: what the first call costs).
void gallery_forget_filter_counts(catalog::Database& db);

struct GalleryPreset {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string params_json;
  std::int32_t usage_count = 0;
  bool is_pinned = false;
  std::string created_at;
};

Result<std::vector<GalleryPreset>> gallery_preset_list(catalog::Database& db);
// `params_json` is the stored form of the parameters.
Result<std::string> gallery_preset_save(catalog::Database& db, const std::string& name,
                                        const std::optional<std::string>& description, const std::string& params_json);
Status gallery_preset_use(catalog::Database& db, std::string_view preset_id);
Status gallery_preset_delete(catalog::Database& db, std::string_view preset_id);

}  // namespace ostrel::browse
