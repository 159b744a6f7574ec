// Eye bands, the anonymize_detect_eyes command and the render path's eye masking.
#include <gtest/gtest.h>

#include <cstdlib>

#include "analysis/anonymize.h"
#include "analysis_support.h"
#include "core/atomic_file.h"
#include "imaging/imaging.h"
#include "lib/commands.h"

namespace ostrel::analysis {
namespace {

using namespace testing;
using nlohmann::json;

// Sets only the corners and the confidence, which is all the band expectations in this file derive
// from. A corner may lie outside the image.
FaceDetection face(float x1, float y1, float x2, float y2, float c = 0.8f) {
  FaceDetection f;
  f.x1 = x1, f.y1 = y1, f.x2 = x2, f.y2 = y2, f.confidence = c;
  return f;
}

TEST(EyeBands, EighteenToFiftySixPercentOfTheFace) {
  struct Case {
    FaceDetection f;
    float W, H;
    float x, y, w, h;
  };
  // First case by hand: the face is 200 high from y 40, so the band starts at 40 + 0.18 x 200 = 76
  // and is 0.38 x 200 = 76 high. In the third, the face height 0.2 counts as 1 before the 18
  // percent is taken (10.18), then the band height 0.38 is raised to 1. In the fourth, 736 + 76
  // would pass 800, so 64 remains.
  const std::vector<Case> cases{
      {face(50, 40, 150, 240), 1000, 800, 50, 76, 100, 76},          // the usual band
      {face(0, -100, 100, 100), 1000, 800, 0, 0, 100, 76},           // top clamped, height not lengthened
      {face(10, 10, 10.5f, 10.2f), 100, 100, 10, 10.18f, 1, 1},      // degenerate box: at least 1 x 1
      {face(950, 700, 1050, 900), 1000, 800, 950, 736, 50, 64},      // past the corner: bounded by the image
  };
  for (const auto& c : cases) {
    auto b = eye_band(c.f, c.W, c.H);
    EXPECT_NEAR(b.x, c.x, 1e-3);
    EXPECT_NEAR(b.y, c.y, 1e-3);
    EXPECT_NEAR(b.w, c.w, 1e-3);
    EXPECT_NEAR(b.h, c.h, 1e-3);
    EXPECT_EQ(b.source, "ai");
    EXPECT_FLOAT_EQ(b.confidence, c.f.confidence);
  }
}

class DetectEyes : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // declaration order.
  TempDir dir_;
  std::filesystem::path model_ = dir_ / "face_detector.onnx";
  std::filesystem::path image_ = dir_ / "visage.png";
  // Only the picture is made here. The model path names no file until a test calls make_model, so
  // a test chooses whether detection is available.
  void SetUp() override { run("convert -size 400x300 xc:'rgb(120,100,90)' '" + image_.string() + "'"); }
};

TEST_F(DetectEyes, WithoutModelAnswersTheSizeAndNoRegion) {
  auto detector = detector_at({model_});
  auto r = anonymize_detect_eyes(detector, image_.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ai_available);
  EXPECT_TRUE(r->regions.empty());
  EXPECT_EQ(r->image_width, 400u);
  EXPECT_EQ(r->image_height, 300u);
}

TEST_F(DetectEyes, WithModelAnswersOneBandPerFace) {
  // The second value of each score pair is the face score, and boxes are fractions of the image.
  // The two boxes are disjoint, so overlap suppression keeps both.
  make_model(model_, json{{"scores", {{0, 0.9}, {0, 0.7}}}, {"boxes", {{0.1, 0.1, 0.3, 0.5}, {0.6, 0.2, 0.8, 0.6}}}});
  auto detector = detector_at({model_});
  auto r = anonymize_detect_eyes(detector, image_.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ai_available);
  ASSERT_EQ(r->regions.size(), 2u);
  // First face: box (40, 30)-(120, 150), height 120: band from 51.6 over 45.6.
  EXPECT_NEAR(r->regions[0].x, 40, 1e-3);
  EXPECT_NEAR(r->regions[0].y, 30 + 0.18 * 120, 1e-3);
  EXPECT_NEAR(r->regions[0].w, 80, 1e-3);
  EXPECT_NEAR(r->regions[0].h, 0.38 * 120, 1e-3);
  EXPECT_FLOAT_EQ(r->regions[1].confidence, 0.7f);
}

TEST_F(DetectEyes, FileErrors) {
  auto detector = detector_at({model_});
  // A file that can't be opened and one that opens but isn't an image have different prefixes.
  // Both are reported although no model exists.
  auto missing = anonymize_detect_eyes(detector, (dir_ / "absent.jpg").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Ouverture image échouée: ", 0), 0u) << missing.error();
  ASSERT_TRUE(write_file_atomic(dir_ / "notes.xyz", "rien d'une image"));
  auto unknown = anonymize_detect_eyes(detector, (dir_ / "notes.xyz").string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("Décodage image échoué: ", 0), 0u) << unknown.error();
}

TEST_F(DetectEyes, RenderPathMasksTheDetectedEyes) {
  make_model(model_, json{{"scores", {{0, 0.9}}}, {"boxes", {{0.25, 0.25, 0.75, 0.75}}}});
  // Static storage lets the detector outlive the test body once it is handed to the render path.
  // The lambda copies the path because the fixture that owns model_ is destroyed before the
  // detector.
  static FaceDetector detector([path = model_] { return std::vector<std::filesystem::path>{path}; });
  install_eye_detection_in_render(detector);

  // A checkerboard, so that pixelation shows.
  auto img = solid(200, 200, 0, 0, 0);
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 200; ++x)
      if ((x + y) % 2) std::fill_n(img.pixels.data() + (y * 200 + x) * 4, 3, 255);
  const auto before = img;
  render::AnonymizeReq req;  // no regions: the detector is asked
  req.strength = 1.0f;
  render::mask_eyes(img, req);
  // Face (50, 50)-(150, 150): band rows 68..106. Outside it nothing moves.
  auto changed_in_row = [&](std::uint32_t y) {
    // Comparing the red channel is enough, as every pixel of the board is black or white.
    int n = 0;
    for (std::uint32_t x = 0; x < 200; ++x)
      n += img.pixels[(y * 200 + x) * 4] != before.pixels[(y * 200 + x) * 4];
    return n;
  };
  EXPECT_EQ(changed_in_row(30), 0);
  EXPECT_EQ(changed_in_row(150), 0);
  EXPECT_GT(changed_in_row(87), 50);
  // Regions given (even empty) run no detection.
  auto untouched = before;
  // Strength stays at 1, so only the empty list can explain an unchanged image.
  req.regions = std::vector<render::NormRect>{};
  render::mask_eyes(untouched, req);
  EXPECT_EQ(untouched.pixels, before.pixels);
  // Without this, later tests in the same process would still mask with this test's detector.
  install_eye_detection_in_render();  // back to the process-wide detector
}

TEST(DetectEyesCommand, AnswersTheDeclaredRecord) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  App app(catalog::testing::app_folders_in(dir.path()));
  Dispatcher d(app);
  register_analysis_commands(d);
  run("convert -size 30x20 xc:gray '" + (dir / "a.png").string() + "'");
  auto answer = d.call_now("anonymize_detect_eyes", json{{"imagePath", (dir / "a.png").string()}}.dump());
  ASSERT_TRUE(answer.ok) << answer.body;
  // Key order is read from the raw body because json::parse sorts object keys.
  EXPECT_EQ(keys_in_order(answer.body), (std::vector<std::string>{"aiAvailable", "regions", "imageWidth", "imageHeight"}));
  auto v = json::parse(answer.body);
  EXPECT_EQ(v["imageWidth"], 30);
  EXPECT_EQ(v["imageHeight"], 20);
  // A number where a string is expected is refused as an argument error that names both the
  // argument and the command.
  auto bad = d.call_now("anonymize_detect_eyes", json{{"imagePath", 3}}.dump());
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.body.find("invalid args `imagePath` for command `anonymize_detect_eyes`"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::analysis
