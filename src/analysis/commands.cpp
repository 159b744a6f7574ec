// Front-end commands of image analysis: eye detection, before/after
// alignment and the patient evolution data.
#include "analysis/records.h"
#include "catalog/catalog_state.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"

namespace ostrel {

// Connects the front end to the analysis functions by binding command names to handlers. A handler
// reads its arguments by name, stops at the first one that fails, and passes the values on; the
// work and its errors belong to the analysis functions. The render hook is installed here too, so
// registering the commands also equips exports.
void register_analysis_commands(Dispatcher& d) {
  // Exports that mask eyes without regions from the front end ask the
  // face detector through the render path.
  analysis::install_eye_detection_in_render();

  d.bind("anonymize_detect_eyes", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, c.arg<std::string>("imagePath"));
    OSTREL_TRY(auto result, analysis::anonymize_detect_eyes(analysis::face_detector(), path));
    return write_json(result);
  });
  // Takes catalogue ids rather than paths, hence the catalogue state, which is fetched at each
  // call and not at registration.
  d.bind("comparison_align_images", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto before_id, c.arg<std::string>("beforeId"));
    OSTREL_TRY(auto after_id, c.arg<std::string>("afterId"));
    OSTREL_TRY(auto method, c.arg<std::string>("method"));
    return analysis::comparison_align_images(c.app().state().get<CatalogState>(), analysis::face_detector(),
                                             before_id, after_id, method);
  });
  // Works from paths and landmarks given by the caller, so neither the catalogue nor the face
  // detector is passed.
  d.bind("comparison_align_with_landmarks", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto before_path, c.arg<std::string>("beforePath"));
    OSTREL_TRY(auto after_path, c.arg<std::string>("afterPath"));
    OSTREL_TRY(auto before, c.arg<analysis::LandmarkSet>("landmarksBefore"));
    OSTREL_TRY(auto after, c.arg<analysis::LandmarkSet>("landmarksAfter"));
    return analysis::comparison_align_with_landmarks(before_path, after_path, before, after);
  });
  d.bind("evolution_get_patient_data", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto patient_id, c.arg<std::string>("patientId"));
    return analysis::evolution_get_patient_data(c.app().state().get<CatalogState>(), patient_id);
  });
}

}  // namespace ostrel
