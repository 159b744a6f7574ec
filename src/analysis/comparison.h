#pragma once
// The comparison commands: before/after alignment of two catalog photos,
// alignment by four dental landmarks, and a patient's evolution data.
#include <optional>
#include <string>

#include "analysis/face_detection.h"
#include "catalog/catalog_state.h"
#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel::analysis {

// A point in percent of the image's width (x) and height (y).
struct LandmarkPoint {
  double x = 0;
  double y = 0;
};

// The four landmarks of one photo, each optional.
struct LandmarkSet {
  std::optional<LandmarkPoint> incisor_left;
  std::optional<LandmarkPoint> incisor_right;
  std::optional<LandmarkPoint> canine_left;
  std::optional<LandmarkPoint> canine_right;
};

// The similarity transform of four point pairs in pixels (before, after).
struct LandmarkFit {
  double offset_x = 0, offset_y = 0, scale = 1, rotation = 0, confidence = 0;
};
// Scale: mean ratio of the six pair distances; rotation: mean of the six
// angle differences, each wrapped to (-180, 180]; offset: centre-relative,
// bringing the after centroid onto the before centroid.
LandmarkFit fit_landmarks(const std::array<std::pair<double, double>, 4>& before, std::uint32_t before_w,
                          std::uint32_t before_h, const std::array<std::pair<double, double>, 4>& after,
                          std::uint32_t after_w, std::uint32_t after_h);

// The aligned folder of a before path: its grandparent joined with "aligned".
// "Impossible de déterminer le répertoire du catalogue" without a grandparent.
Result<std::filesystem::path> aligned_folder_of(const std::filesystem::path& before_path);

// `comparison_align_images`: holds the catalog lock only to read the two
// photos' paths, then decodes, aligns and writes without it.
Result<OrderedJson> comparison_align_images(CatalogState& state, FaceDetector& detector, const std::string& before_id,
                                            const std::string& after_id, const std::string& method);

// `comparison_align_with_landmarks`: takes no lock.
Result<OrderedJson> comparison_align_with_landmarks(const std::string& before_path, const std::string& after_path,
                                                    const LandmarkSet& before, const LandmarkSet& after);

// `evolution_get_patient_data`: sessions, photos and label groups of one
// patient, without the sessions marked deleted and their photos.
Result<OrderedJson> evolution_get_patient_data(CatalogState& state, const std::string& patient_id);

}  // namespace ostrel::analysis
