#pragma once
// The face detector: a small ONNX face-detection network ("Ultra-Light MIT")
// run through OpenCV's DNN module. The model file `face_detector.onnx` ships
// with the program (models/ of the resource folder); without it every
// detection finds no face and `is_ai_available` answers false.
//
// Model contract: one input taking a float tensor [1, 3, 240, 320] (planar
// RGB, (v - 127) / 128); output 0 the scores [1, N, 2] (element 1 is the face
// probability), output 1 the boxes [1, N, 4] (x1, y1, x2, y2 as fractions of
// the image size, already decoded).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/onnx_outputs.h"
#include "render/render.h"

namespace ostrel::analysis {

inline constexpr std::string_view kFaceTarget = "ostrel_lib::face_detection";
inline constexpr std::string_view kModelFileName = "face_detector.onnx";

struct Point2 {
  float x = 0, y = 0;
};

// One face, in pixels of the image that was passed in. The five points are
// placed at fixed proportions of the box (the model gives only the box).
struct FaceDetection {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  Point2 left_eye, right_eye, nose, mouth_left, mouth_right;
  float confidence = 0;
};

// A tensor read from the network: its shape and its values in row-major order.
struct TensorView {
  std::vector<int> shape;
  std::span<const float> values;
};

// The faces of the two output tensors for an image of W x H pixels, before
// suppression of overlaps: scores under 0.6 and boxes empty after clamping
// are skipped. None when the shapes are not [B>=1, N>=1, >=2] and
// [B>=1, N, >=4].
std::optional<std::vector<FaceDetection>> decode_detections(const TensorView& scores, const TensorView& boxes,
                                                            float width, float height);

// Non-maximum suppression: highest confidence first (stable), a face
// overlapping a kept one by an intersection over union of 0.3 or more is dropped.
std::vector<FaceDetection> nms(std::vector<FaceDetection> faces);

// The planar, normalised network input of an RGBA8 image (230,400 floats).
std::vector<float> network_input(const render::Image& rgba);

// The places where the model is looked for, in order: the program's
// "models" resource folder (set at start-up), "models" beside the
// executable, then "models" in the user's application-data folder. The
// working directory is never searched.
std::vector<std::filesystem::path> default_model_candidates();

class FaceModel;

// A detector with its own model holder: loaded on first use under its mutex,
// tried again at every call until a load succeeds, then kept.
class FaceDetector {
 public:
  using Candidates = std::function<std::vector<std::filesystem::path>()>;
  explicit FaceDetector(Candidates candidates);
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  bool is_ai_available();
  // Faces of an RGBA8 image by descending confidence; empty when no model
  // can be loaded or the network fails (each case is logged).
  std::vector<FaceDetection> detect_faces_all(const render::Image& rgba);

 private:
  bool ensure_loaded();  // with mutex_ held
  Candidates candidates_;
  std::mutex mutex_;
  std::unique_ptr<FaceModel> model_;
};

// The process-wide detector (default candidates).
FaceDetector& face_detector();
bool is_ai_available();
std::vector<FaceDetection> detect_faces_all(const render::Image& rgba);

}  // namespace ostrel::analysis
