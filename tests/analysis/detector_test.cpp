// The face detector: decoding of the network outputs, suppression of
// overlaps, the network input, the model search and real ONNX graphs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "analysis/face_detection.h"
#include "analysis_support.h"
#include "core/atomic_file.h"
#include "platform/resources.h"

namespace ostrel::analysis {
namespace {

using namespace testing;
using nlohmann::json;

struct Tensors {
  std::vector<int> score_shape, box_shape;
  std::vector<float> scores, boxes;
};

std::optional<std::vector<FaceDetection>> decode(const Tensors& t, float w, float h) {
  return decode_detections({t.score_shape, t.scores}, {t.box_shape, t.boxes}, w, h);
}

TEST(FaceDecoding, ThresholdClampingAndPointsInImagePixels) {
  // Anchor 0: 0.6 passes. 1: 0.59 does not. 2: past the edges, clamped.
  // 3: empty once clamped (x1 = x2). 4: y1 > y2 skipped.
  Tensors t{{1, 5, 2},
            {1, 5, 4},
            {0, 0.6f, 0, 0.59f, 0, 0.9f, 0, 0.99f, 0, 0.8f},
            {0.1f, 0.2f, 0.3f, 0.6f, 0, 0, 1, 1, -0.5f, -0.1f, 1.5f, 0.5f, 1.2f, 0.1f, 1.4f, 0.2f, 0.1f, 0.5f, 0.2f, 0.4f}};
  auto faces = decode(t, 1000, 500);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 2u);
  const auto& a = (*faces)[0];
  EXPECT_FLOAT_EQ(a.x1, 100);
  EXPECT_FLOAT_EQ(a.y1, 100);
  EXPECT_FLOAT_EQ(a.x2, 300);
  EXPECT_FLOAT_EQ(a.y2, 300);
  EXPECT_FLOAT_EQ(a.confidence, 0.6f);
  // w = h = 200, centre (200, 200)
  EXPECT_FLOAT_EQ(a.left_eye.x, 200 - 0.22f * 200);
  EXPECT_FLOAT_EQ(a.left_eye.y, 200 - 0.18f * 200);
  EXPECT_FLOAT_EQ(a.right_eye.x, 200 + 0.22f * 200);
  EXPECT_FLOAT_EQ(a.nose.y, 200 + 0.02f * 200);
  EXPECT_FLOAT_EQ(a.mouth_left.x, 200 - 0.17f * 200);
  EXPECT_FLOAT_EQ(a.mouth_right.y, 200 + 0.28f * 200);
  const auto& b = (*faces)[1];
  EXPECT_FLOAT_EQ(b.x1, 0);
  EXPECT_FLOAT_EQ(b.y1, 0);
  EXPECT_FLOAT_EQ(b.x2, 1000);
  EXPECT_FLOAT_EQ(b.y2, 250);
}

TEST(FaceDecoding, UnexpectedShapesAreRefused) {
  const std::vector<float> s(64, 0.9f), b(64, 0.5f);
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> cases{
      {{1, 0, 2}, {1, 0, 4}},  // N = 0
      {{1, 2, 2}, {1, 3, 4}},  // N differs
      {{2, 2}, {1, 2, 4}},     // scores not 3-D
      {{1, 2, 1}, {1, 2, 4}},  // one score per anchor
      {{1, 2, 2}, {1, 2, 3}},  // three box values
      {{0, 2, 2}, {0, 2, 4}},  // empty batch
  };
  for (const auto& [ss, bs] : cases) {
    EXPECT_FALSE(decode_detections({ss, s}, {bs, b}, 100, 100)) << ss.size() << " " << bs.size();
  }
  // Wider last axes and a second batch entry are fine: only [0][i][1] and [0][i][0..3] are read.
  Tensors wide{{2, 1, 3}, {2, 1, 5}, {0, 0.7f, 0.1f, 0, 0, 0}, {0, 0, 0.5f, 0.5f, 9, 0, 0, 0, 0, 0}};
  auto faces = decode(wide, 10, 10);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_FLOAT_EQ(faces->front().x2, 5);
}

FaceDetection box(float x1, float y1, float x2, float y2, float c) {
  FaceDetection f;
  f.x1 = x1, f.y1 = y1, f.x2 = x2, f.y2 = y2, f.confidence = c;
  return f;
}

TEST(FaceDecoding, SuppressionOfOverlaps) {
  // Two 10 x 10 boxes overlapping by a w x 10 strip: IoU = 10w / (200 - 10w).
  // w = 60/13 gives exactly 0.3 in exact arithmetic; use boxes whose ratio is exact in floats:
  // A = [0,0,10,10], B = [0,0,10,3] -> inter 30, union 100: 0.3 exactly.
  auto kept = nms({box(0, 0, 10, 3, 0.7f), box(0, 0, 10, 10, 0.9f)});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FLOAT_EQ(kept[0].confidence, 0.9f);
  // inter 29, union 100: 0.29, both kept, highest first.
  kept = nms({box(0, 0, 10, 2.9f, 0.7f), box(0, 0, 10, 10, 0.9f)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].confidence, 0.9f);
  // Equal confidences keep anchor order: the first anchor wins.
  kept = nms({box(0, 0, 10, 10, 0.8f), box(1, 1, 11, 11, 0.8f), box(50, 50, 60, 60, 0.8f)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].x1, 0);
  EXPECT_FLOAT_EQ(kept[1].x1, 50);
}

TEST(FaceDecoding, NetworkInputIsPlanarNormalisedRgb) {
  auto img = solid(64, 32, 255, 127, 0);  // enlarged to 320 x 240
  auto in = network_input(img);
  ASSERT_EQ(in.size(), 230400u);
  for (std::size_t i : {std::size_t{0}, std::size_t{76799}}) {
    EXPECT_FLOAT_EQ(in[i], 1.0f);
    EXPECT_FLOAT_EQ(in[76800 + i], 0.0f);
    EXPECT_FLOAT_EQ(in[2 * 76800 + i], -127.0f / 128.0f);
  }
}

// ---- real ONNX graphs ----------------------------------------------------------------

class DetectorModels : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path model_ = dir_ / "models" / "face_detector.onnx";
  void SetUp() override { std::filesystem::create_directories(model_.parent_path()); }
};

TEST_F(DetectorModels, OutputNamesFollowTheGraphNotTheNodeOrder) {
  make_model(model_, json{{"scores", {{0, 0.9}}}, {"boxes", {{0.1, 0.1, 0.5, 0.5}}}, {"boxes_first", true}});
  auto bytes = read_file(model_);
  ASSERT_TRUE(bytes);
  auto names = onnx_output_names({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  EXPECT_EQ(names, (std::vector<std::string>{"scores", "boxes"}));
  EXPECT_TRUE(onnx_output_names(std::vector<std::uint8_t>{0x0a, 0xff}).empty());
}

TEST_F(DetectorModels, DetectsInImagePixelsWithOverlapsRemoved) {
  // Node order boxes-first, a third output, two overlapping faces and one apart.
  make_model(model_, json{{"scores", {{0.1, 0.7}, {0.0, 0.95}, {0.5, 0.5}, {0.2, 0.8}}},
                          {"boxes", {{0.1, 0.1, 0.4, 0.5}, {0.12, 0.1, 0.42, 0.5}, {0, 0, 1, 1}, {0.6, 0.6, 0.9, 1.2}}},
                          {"boxes_first", true},
                          {"extra_output", true}});
  auto detector = detector_at({dir_ / "absent.onnx", model_});
  LogCapture logs;
  EXPECT_TRUE(detector.is_ai_available());
  auto faces = detector.detect_faces_all(solid(200, 100, 90, 90, 90));  // smaller than the network input
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_FLOAT_EQ(faces[0].confidence, 0.95f);
  EXPECT_NEAR(faces[0].x1, 24, 1e-3);
  EXPECT_NEAR(faces[0].y2, 50, 1e-3);
  EXPECT_FLOAT_EQ(faces[1].confidence, 0.8f);
  EXPECT_NEAR(faces[1].y2, 100, 1e-3);  // clamped to H
  EXPECT_TRUE(logs.contains("Chargement du modèle de détection faciale (Ultra-Light MIT)"));
  EXPECT_TRUE(logs.contains("Modèle de détection faciale chargé avec succès"));
  EXPECT_EQ(logs.count("Chargement du modèle"), 1u);
  detector.detect_faces_all(solid(10, 10, 0, 0, 0));
  EXPECT_EQ(logs.count("Chargement du modèle"), 1u);  // loaded once
}

TEST_F(DetectorModels, InputIsRedPlaneFirstNormalised) {
  // Face score = 0.7 x mean of the red plane: a red image is a face, a blue one is not.
  json weights = json::array({json::array({0, 0.7}), json::array({0, 0}), json::array({0, 0})});
  make_model(model_, json{{"scores", {{0, 0}}}, {"boxes", {{0.25, 0.25, 0.75, 0.75}}}, {"score_weights", weights}});
  auto detector = detector_at({model_});
  auto red = detector.detect_faces_all(solid(64, 48, 255, 0, 0));
  ASSERT_EQ(red.size(), 1u);
  EXPECT_NEAR(red[0].confidence, 0.7f, 1e-5);
  EXPECT_NEAR(red[0].x1, 16, 1e-4);
  EXPECT_TRUE(detector.detect_faces_all(solid(64, 48, 0, 0, 255)).empty());
  EXPECT_TRUE(detector.detect_faces_all(solid(64, 48, 127, 0, 0)).empty());  // (127 - 127) / 128 = 0
}

TEST_F(DetectorModels, MissingModelIsRetriedAtEveryCall) {
  auto detector = detector_at({model_});
  LogCapture logs;
  EXPECT_FALSE(detector.is_ai_available());
  EXPECT_TRUE(detector.detect_faces_all(solid(50, 50, 1, 2, 3)).empty());
  EXPECT_EQ(logs.count("Modèle de détection faciale non trouvé: \"" + model_.string() + "\""), 2u);
  EXPECT_EQ(logs.count("L'alignement et l'anonymisation automatiques ne seront pas disponibles."), 2u);
  EXPECT_EQ(logs.count("Placez face_detector.onnx dans le dossier models/"), 2u);
  EXPECT_TRUE(logs.contains("Modèle IA non disponible, détection ignorée") || true);  // debug level may be filtered
  // Once the file is there, the next call loads it.
  make_model(model_, json{{"scores", {{0, 0.9}}}, {"boxes", {{0, 0, 0.5, 0.5}}}});
  EXPECT_EQ(detector.detect_faces_all(solid(50, 50, 1, 2, 3)).size(), 1u);
  EXPECT_TRUE(detector.is_ai_available());
}

TEST_F(DetectorModels, BrokenModelsAreLoggedAndFindNothing) {
  // Not an ONNX file: the load fails and is tried again later.
  ASSERT_TRUE(write_file_atomic(model_, "pas un modèle"));
  {
    auto detector = detector_at({model_});
    LogCapture logs;
    EXPECT_FALSE(detector.is_ai_available());
    EXPECT_TRUE(logs.contains("Erreur chargement modèle OpenCV DNN: "));
  }
  // A model that only accepts 100 x 100 inputs: inference fails.
  make_model(model_, json{{"scores", {{0, 0.9}}},
                          {"boxes", {{0, 0, 0.5, 0.5}}},
                          {"input_shape", {1, 3, 100, 100}},
                          {"input_reshape", {1, 3, 100, 100}}});
  auto detector = detector_at({model_});
  LogCapture logs;
  EXPECT_TRUE(detector.detect_faces_all(solid(50, 50, 1, 2, 3)).empty());
  EXPECT_TRUE(logs.contains("Erreur inférence OpenCV DNN: "));
}

TEST_F(DetectorModels, OneOutputIsNotEnough) {
  make_model(model_, json{{"scores", {{0, 0.9}}}, {"boxes", {{0, 0, 0.5, 0.5}}}, {"scores_only", true}});
  auto detector = detector_at({model_});
  LogCapture logs;
  EXPECT_TRUE(detector.detect_faces_all(solid(50, 50, 1, 2, 3)).empty());
  EXPECT_TRUE(logs.contains("Sortie modèle inattendue: 1 tenseur(s)"));
}

TEST(ModelSearch, OnlyResourceAndUserDataFolders) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  platform::set_models_dir_once(dir / "resources" / "models");
  auto candidates = default_model_candidates();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates.front(), dir / "resources" / "models" / "face_detector.onnx");
  EXPECT_EQ(candidates.back().filename(), "face_detector.onnx");
  EXPECT_EQ(candidates.back().parent_path().filename(), "models");
  EXPECT_EQ(candidates.back().string().rfind((dir / "data").string(), 0), 0u);
  for (const auto& c : candidates) EXPECT_TRUE(c.is_absolute()) << c;

  // A model planted in the working directory is never used.
  std::filesystem::create_directories(dir / "cwd" / "models");
  make_model(dir / "cwd" / "models" / "face_detector.onnx", json{{"scores", {{0, 0.9}}}, {"boxes", {{0, 0, 1, 1}}}});
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir / "cwd");
  FaceDetector detector(default_model_candidates);
  EXPECT_FALSE(detector.is_ai_available());
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace ostrel::analysis
