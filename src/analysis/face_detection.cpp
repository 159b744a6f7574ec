// The face detector through OpenCV's DNN module.
#include "analysis/face_detection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "platform/folders.h"
#include "platform/resources.h"
#include "render/resample.h"

namespace ostrel::analysis {

namespace fs = std::filesystem;

namespace {

// These two sizes fix both the buffer built by network_input and the blob shape in
// detect_faces_all; they have to match what the model expects.
constexpr int kNetWidth = 320;
constexpr int kNetHeight = 240;
constexpr float kScoreThreshold = 0.6f;
constexpr float kNmsThreshold = 0.3f;
// Starts with a space because the log messages place it directly after a word.
constexpr std::string_view kEngine = " OpenCV DNN";

std::string shape_text(const std::vector<int>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

std::optional<std::vector<FaceDetection>> decode_detections(const TensorView& scores, const TensorView& boxes,
                                                            float W, float H) {
  const auto& ss = scores.shape;
  const auto& bs = boxes.shape;
  // Only the first batch entry is read. Both tensors must list the same number of boxes, since row
  // i of the scores belongs to row i of the boxes.
  if (ss.size() != 3 || bs.size() != 3 || ss[0] < 1 || bs[0] < 1 || ss[1] < 1 || ss[1] != bs[1] || ss[2] < 2 ||
      bs[2] < 4)
    return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(ss[1]);
  // The row strides come from the shapes, so extra columns are skipped over and not mistaken for
  // the next row.
  const std::size_t sk = static_cast<std::size_t>(ss[2]), bk = static_cast<std::size_t>(bs[2]);
  // The shape alone does not prove that the values are there: view_of leaves them empty for a
  // tensor that is not contiguous.
  if (scores.values.size() < n * sk || boxes.values.size() < n * bk) return std::nullopt;
  std::vector<FaceDetection> out;
  for (std::size_t i = 0; i < n; ++i) {
    const float score = scores.values[i * sk + 1];
    // Written as a negated comparison so that a NaN score is skipped too; nms relies on this for
    // its sort.
    if (!(score >= kScoreThreshold)) continue;
    const float* b = boxes.values.data() + i * bk;
    // Turns fractions into pixels and cuts the box at the image edge. With W = 640, -0.1 and 0.5
    // become 0 and 320; a box from 1.1 to 1.3 collapses to 640 and 640 and is skipped by the next
    // test, as is a NaN.
    const float x1 = std::clamp(b[0] * W, 0.0f, W), x2 = std::clamp(b[2] * W, 0.0f, W);
    if (!(x1 < x2)) continue;
    const float y1 = std::clamp(b[1] * H, 0.0f, H), y2 = std::clamp(b[3] * H, 0.0f, H);
    if (!(y1 < y2)) continue;
    const float w = x2 - x1, h = y2 - y1, cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    FaceDetection f;
    f.x1 = x1;
    f.y1 = y1;
    f.x2 = x2;
    f.y2 = y2;
    // For a box from 0 to 100 in both directions, the eyes land at (28, 32) and (72, 32), the nose
    // at (50, 52) and the mouth corners at (33, 78) and (67, 78). Left means the smaller x in the
    // image.
    f.left_eye = {cx - 0.22f * w, cy - 0.18f * h};
    f.right_eye = {cx + 0.22f * w, cy - 0.18f * h};
    f.nose = {cx, cy + 0.02f * h};
    f.mouth_left = {cx - 0.17f * w, cy + 0.28f * h};
    f.mouth_right = {cx + 0.17f * w, cy + 0.28f * h};
    f.confidence = score;
    out.push_back(f);
  }
  // An empty list means that no face was found; nullopt is kept for tensors of the wrong form,
  // which the caller logs.
  return out;
}

std::vector<FaceDetection> nms(std::vector<FaceDetection> faces) {
  // The comparison is a valid ordering only without NaN confidences, which decode_detections has
  // already skipped.
  std::stable_sort(faces.begin(), faces.end(),
                   [](const FaceDetection& a, const FaceDetection& b) { return a.confidence > b.confidence; });
  auto area = [](const FaceDetection& f) { return std::max(0.0f, (f.x2 - f.x1) * (f.y2 - f.y1)); };
  std::vector<FaceDetection> kept;
  // Each face is compared with kept ones only, so one that overlaps just a dropped face survives.
  // Two 100x100 boxes shifted by 50 share 5000 of 15000, or 0.33, and the weaker goes; shifted by
  // 60 they share 4000 of 16000, or 0.25, and both stay.
  for (const auto& c : faces) {
    bool drop = false;
    for (const auto& k : kept) {
      const float iw = std::max(0.0f, std::min(c.x2, k.x2) - std::max(c.x1, k.x1));
      const float ih = std::max(0.0f, std::min(c.y2, k.y2) - std::max(c.y1, k.y1));
      const float inter = iw * ih;
      const float uni = area(c) + area(k) - inter;
      // The test on the union avoids a division by zero for boxes without area.
      if (uni > 0 && inter / uni >= kNmsThreshold) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(c);
  }
  return kept;
}

std::vector<float> network_input(const render::Image& rgba) {
  // An empty image or a pixel buffer that is too short returns this zero-filled tensor, so callers
  // get the full size in every case.
  std::vector<float> input(static_cast<std::size_t>(3) * kNetWidth * kNetHeight, 0.0f);
  if (rgba.width == 0 || rgba.height == 0 ||
      rgba.pixels.size() < static_cast<std::size_t>(rgba.width) * rgba.height * 4)
    return input;
  // Stretches the image without keeping its aspect ratio. decode_detections undoes this by
  // multiplying the box fractions by the original width and height separately.
  const render::Image small = render::resample_rgba(rgba, kNetWidth, kNetHeight, render::Filter::Triangle);
  // Interleaved RGBA becomes three consecutive planes, and alpha is dropped. A value of 127 maps
  // to 0, 255 to 1 and 0 to about -0.992.
  constexpr std::size_t plane = static_cast<std::size_t>(kNetWidth) * kNetHeight;
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      input[c * plane + i] = (static_cast<float>(small.pixels[i * 4 + c]) - 127.0f) * 0.0078125f;
  return input;
}

std::vector<fs::path> default_model_candidates() {
  std::vector<fs::path> out;
  if (auto dir = platform::models_dir()) out.push_back(*dir / kModelFileName);
  if (auto exe = platform::current_executable()) {
    fs::path folder = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    out.push_back(folder / "models" / kModelFileName);
  }
  const auto folders = platform::app_folders();
  if (!folders.app_data.empty()) out.push_back(folders.app_data / "models" / kModelFileName);
  return out;
}

// ---- the model ------------------------------------------------------------------

class FaceModel {
 public:
  // Defined here and only declared in the header, which keeps OpenCV out of the files that include
  // it.
  cv::dnn::Net net;
  std::vector<std::string> outputs;  // graph outputs in declared order
};

namespace {

// The first candidate that exists is final: if it cannot be read or parsed, the later ones are not
// tried. Every failure is logged and returns null.
std::unique_ptr<FaceModel> load_model(const std::vector<fs::path>& candidates) {
  std::optional<fs::path> chosen;
  for (const auto& c : candidates) {
    std::error_code ec;
    // With the error_code overload, a place that cannot be examined counts as absent instead of
    // throwing.
    if (fs::exists(c, ec)) {
      chosen = c;
      break;
    }
  }
  if (!chosen) {
    const fs::path reported = candidates.empty() ? fs::path("models") / kModelFileName : candidates.front();
    log::warn(kFaceTarget, "Modèle de détection faciale non trouvé: \"{}\"", reported.string());
    log::warn(kFaceTarget, "L'alignement et l'anonymisation automatiques ne seront pas disponibles.");
    log::info(kFaceTarget,
              "Placez {} dans le dossier models/ (livré avec les ressources de la configuration de l'application)",
              kModelFileName);
    return nullptr;
  }
  log::info(kFaceTarget, "Chargement du modèle de détection faciale (Ultra-Light MIT): \"{}\"", chosen->string());
  auto bytes = read_file(*chosen);
  if (!bytes) {
    log::error(kFaceTarget, "Erreur chargement modèle{}: {}", kEngine, bytes.error());
    return nullptr;
  }
  try {
    static std::once_flag quiet;
    // Silences OpenCV's own log for the whole process, once; failures still arrive here as
    // exceptions and go to this program's log.
    std::call_once(quiet, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
    auto model = std::make_unique<FaceModel>();
    model->net = cv::dnn::readNetFromONNX(bytes->data(), bytes->size());
    if (model->net.empty()) {
      log::error(kFaceTarget, "Erreur chargement modèle{}: réseau vide", kEngine);
      return nullptr;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    model->outputs = onnx_output_names({data, bytes->size()});
    // Order matters, because detect_faces_all takes output 0 as scores and output 1 as boxes. The
    // names OpenCV reports are used only if none could be read from the model file.
    if (model->outputs.empty())
      for (const auto& n : model->net.getUnconnectedOutLayersNames()) model->outputs.push_back(n);
    log::info(kFaceTarget, "Modèle de détection faciale chargé avec succès (Ultra-Light MIT, OpenCV DNN)");
    return model;
  } catch (const cv::Exception& e) {
    log::error(kFaceTarget, "Erreur chargement modèle{}: {}", kEngine, e.what());
  } catch (const std::exception& e) {
    log::error(kFaceTarget, "Erreur chargement modèle{}: {}", kEngine, e.what());
  }
  return nullptr;
}

// The view owns nothing, so the Mat has to outlive it. The cast is valid only for float data,
// which the caller checks first.
TensorView view_of(const cv::Mat& m) {
  TensorView v;
  for (int i = 0; i < m.dims; ++i) v.shape.push_back(m.size[i]);
  if (m.isContinuous()) v.values = {reinterpret_cast<const float*>(m.data), m.total()};
  return v;
}

}  // namespace

FaceDetector::FaceDetector(Candidates candidates) : candidates_(std::move(candidates)) {}
// Defined here because destroying the unique_ptr needs the complete FaceModel, which the header
// does not have.
FaceDetector::~FaceDetector() = default;

bool FaceDetector::ensure_loaded() {
  // A failed load leaves the pointer null, so the next call asks for the candidates again and can
  // find a model added in the meantime.
  if (!model_) model_ = load_model(candidates_());
  return model_ != nullptr;
}

bool FaceDetector::is_ai_available() {
  std::lock_guard lock(mutex_);
  return ensure_loaded();
}

std::vector<FaceDetection> FaceDetector::detect_faces_all(const render::Image& rgba) {
  // Held during inference as well: setInput and forward change the one shared network, so
  // concurrent calls have to take turns.
  std::lock_guard lock(mutex_);
  if (!ensure_loaded()) {
    log::debug(kFaceTarget, "Modèle IA non disponible, détection ignorée");
    return {};
  }
  const float W = static_cast<float>(rgba.width), H = static_cast<float>(rgba.height);
  std::vector<float> input = network_input(rgba);
  std::vector<cv::Mat> outs;
  try {
    const int dims[4] = {1, 3, kNetHeight, kNetWidth};
    // The Mat wraps the input vector without copying it, so the vector must live until forward has
    // finished. Height comes before width in the shape.
    cv::Mat blob(4, dims, CV_32F, input.data());
    model_->net.setInput(blob);
    // forward fills outs in the order of these names, which is what makes the indices 0 and 1
    // below meaningful.
    std::vector<cv::String> names(model_->outputs.begin(), model_->outputs.end());
    model_->net.forward(outs, names);
  } catch (const cv::Exception& e) {
    log::error(kFaceTarget, "Erreur inférence{}: {}", kEngine, e.what());
    return {};
  } catch (const std::exception& e) {
    log::error(kFaceTarget, "Erreur inférence{}: {}", kEngine, e.what());
    return {};
  }
  if (outs.size() < 2) {
    log::error(kFaceTarget, "Sortie modèle inattendue: {} tenseur(s)", outs.size());
    return {};
  }
  // The text "None" doubles as the mark for a usable tensor and is compared below, so it cannot be
  // reworded on its own.
  auto float_error = [](const cv::Mat& m) -> std::string {
    if (m.depth() != CV_32F) return fmt::format("Some(\"type {} au lieu de f32\")", m.type());
    if (!m.isContinuous()) return "Some(\"tenseur non contigu\")";
    return "None";
  };
  const std::string se = float_error(outs[0]), be = float_error(outs[1]);
  if (se != "None" || be != "None") {
    log::error(kFaceTarget, "Erreur extraction outputs: {} / {}", se, be);
    return {};
  }
  const TensorView scores = view_of(outs[0]), boxes = view_of(outs[1]);
  auto candidates = decode_detections(scores, boxes, W, H);
  if (!candidates) {
    log::warn(kFaceTarget, "Format de sortie inattendu: scores={} boxes={}", shape_text(scores.shape),
              shape_text(boxes.shape));
    return {};
  }
  auto kept = nms(std::move(*candidates));
  log::debug(kFaceTarget, "Ultra-Light: {} visage(s) après NMS", kept.size());
  return kept;
}

FaceDetector& face_detector() {
  // Never destroyed: a render may still be detecting while the program ends.
  static FaceDetector* detector = new FaceDetector(default_model_candidates);
  return *detector;
}

bool is_ai_available() { return face_detector().is_ai_available(); }

// Shares the process-wide detector, its model and its mutex, whereas comparison_align_images uses
// the detector it is given.
std::vector<FaceDetection> detect_faces_all(const render::Image& rgba) {
  return face_detector().detect_faces_all(rgba);
}

}  // namespace ostrel::analysis
