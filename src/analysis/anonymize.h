#pragma once
// Eye anonymisation regions: the eye band of each detected face, the answer
// of `anonymize_detect_eyes`, and the detector hook of the render path's
// eye masking.
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/face_detection.h"
#include "core/result.h"
#include "render/render.h"

namespace ostrel::analysis {

// The band over the eyes of one face in a W x H image: the face width, from
// 18 % to 56 % of the face height, at least 1 x 1, source "ai".
render::EyeMaskRegion eye_band(const FaceDetection& face, float width, float height);

// One band per face found by `detector` (descending confidence); empty
// without a model or a face.
std::vector<render::EyeMaskRegion> detect_eye_regions(FaceDetector& detector, const render::Image& rgba);
std::vector<render::EyeMaskRegion> detect_eye_regions(const render::Image& rgba);

struct AnonymizeDetectResult {
  bool ai_available = false;
  std::vector<render::EyeMaskRegion> regions;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

// The automatic bands of an image file, in its stored pixels (no EXIF
// orientation). Errors: "Ouverture image échouée: {}", "Décodage image échoué: {}".
Result<AnonymizeDetectResult> anonymize_detect_eyes(FaceDetector& detector, const std::string& image_path);

// Gives the render path's eye masking a detector (the process-wide one by
// default); the detector must outlive every render.
void install_eye_detection_in_render(FaceDetector& detector = face_detector());

}  // namespace ostrel::analysis
