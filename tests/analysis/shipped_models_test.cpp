// The face models that ship with the program: the files of models/ and
// their copy beside the program in the build tree, the detector on a real
// portrait (tests/fixtures/portrait.jpg), and the face-based alignment of
// that portrait with a copy of it scaled and shifted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "analysis/alignment.h"
#include "analysis/anonymize.h"
#include "analysis/comparison.h"
#include "analysis_support.h"
#include "core/atomic_file.h"
#include "core/hash.h"

namespace ostrel::analysis {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kSource = OSTREL_SOURCE_DIR;
const fs::path kModel = kSource / "models" / "face_detector.onnx";
const fs::path kPortrait = kSource / "tests" / "fixtures" / "portrait.jpg";

TEST(ShippedModels, TheFilesOfTheModelsFolderAndTheirCopyBesideTheProgram) {
  struct File {
    std::string name;
    std::size_t size;
    std::string sha256;
  };
  const std::vector<File> files{
      {"face_detector.onnx", 1270727, "34cd7e60aeff28744c657de7a3dc64e872d506741de66987f3426f2b79f88017"},
      {"face_landmarker.task", 3758596, "64184e229b263107bc2b804c6625db1341ff2bb731874b0bcc2fe6544e0bc9ff"},
  };
  for (const auto& f : files) {
    for (const fs::path& folder : {kSource / "models", fs::path(OSTREL_BINARY_DIR) / "models"}) {
      std::error_code ec;
      EXPECT_EQ(fs::file_size(folder / f.name, ec), f.size) << folder / f.name;
      auto sum = sha256_file_hex(folder / f.name);
      ASSERT_TRUE(sum) << folder / f.name;
      EXPECT_EQ(*sum, f.sha256) << folder / f.name;
    }
  }
  for (const char* licence : {"LICENSE-face_detector.txt", "LICENSE-face_landmarker.txt", "README.md"})
    EXPECT_TRUE(fs::is_regular_file(fs::path(OSTREL_BINARY_DIR) / "models" / licence)) << licence;
}

class ShippedDetector : public ::testing::Test {
 protected:
  FaceDetector detector_ = detector_at({kModel});
  TempDir dir_;
};

TEST_F(ShippedDetector, FindsTheFaceOfThePortraitAndItsEyeBand) {
  auto portrait = load(kPortrait);
  ASSERT_EQ(portrait.width, 384u);
  auto faces = detector_.detect_faces_all(portrait);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_GT(faces[0].confidence, 0.99f);
  // The command's answer: one band over the eyes, in the file's pixels (the
  // astronaut's eyes lie at about (150, 78) and (187, 78) in this copy).
  auto r = anonymize_detect_eyes(detector_, kPortrait.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ai_available);
  ASSERT_EQ(r->regions.size(), 1u);
  const auto& band = r->regions[0];
  EXPECT_EQ(band.source, "ai");
  EXPECT_NEAR(band.x, 134.9, 3);
  EXPECT_NEAR(band.y, 61.2, 3);
  EXPECT_NEAR(band.w, 66.5, 3);
  EXPECT_NEAR(band.h, 31.8, 3);
  for (float eye_x : {150.0f, 187.0f}) {
    EXPECT_GT(eye_x, band.x);
    EXPECT_LT(eye_x, band.x + band.w);
  }
  EXPECT_GT(78.0f, band.y);
  EXPECT_LT(78.0f, band.y + band.h);

  // The same portrait in a 24 MP frame: the boxes come back in its pixels.
  const fs::path big = dir_ / "grand.jpg";
  run("convert '" + kPortrait.string() + "' -resize 4000x4000 -gravity west -background 'rgb(40,40,40)' -extent 6000x4000 '" +
      big.string() + "'");
  auto large = detector_.detect_faces_all(load(big));
  ASSERT_FALSE(large.empty());
  EXPECT_NEAR(large[0].x1 / 4000 * 384, faces[0].x1, 8);
  EXPECT_NEAR(large[0].y2 / 4000 * 384, faces[0].y2, 8);
}

TEST_F(ShippedDetector, FindsNoFaceWhereThereIsNone) {
  for (const auto& img : {solid(640, 480, 128, 128, 128), solid(100, 60, 200, 150, 150)})
    EXPECT_TRUE(detector_.detect_faces_all(img).empty());
  const fs::path gradient = dir_ / "degrade.jpg";
  run("convert -size 800x600 gradient:'#e0c0a0-#604030' '" + gradient.string() + "'");
  auto r = anonymize_detect_eyes(detector_, gradient.string());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ai_available);
  EXPECT_TRUE(r->regions.empty());
}

// The portrait's copy: scaled by `s` about the centre (192, 192), whose image
// lands at (192 + dx, 192 + dy), on a grey ground of the same size.
fs::path scaled_copy(const fs::path& dir, double s, double dx, double dy) {
  const fs::path out = dir / "apres.jpg";
  run(fmt::format("convert '{}' -virtual-pixel background -background 'rgb(128,128,128)' "
                  "-distort SRT '192,192 {} 0 {},{}' -quality 92 '{}'",
                  kPortrait.string(), s, 192 + dx, 192 + dy, out.string()));
  return out;
}

// Where the alignment's warp puts the after point q in the before frame (both 384 x 384).
Point2 warped(const FaceAlignment& a, Point2 q) {
  const double th = a.rotation * 0.017453292519943295;
  const double c = std::cos(th), s = std::sin(th);
  const double px = q.x - 192, py = q.y - 192;
  return {static_cast<float>(192 + a.offset_x + a.scale * (c * px - s * py)),
          static_cast<float>(192 + a.offset_y + a.scale * (s * px + c * py))};
}

// The tolerance of the face branch on this portrait. Its eye points are
// fixed fractions of the detector's box, so it sees no rotation, its scale is
// the ratio of the two boxes' widths and its offset brings the after nose
// (the box centre, a little lower) onto the before one. Measured on copies
// scaled by 0.7 to 1.2 and shifted by up to 30 pixels: the box centres follow
// the face within 2.5 pixels, their widths within 7 %; so the nose lands
// within 4 pixels and a point at a distance r from it within 4 + 0.08 r.
constexpr double kScaleTolerance = 0.08;
constexpr double kNoseTolerance = 4;

// The point of the copy made by scaled_copy(s, dx, dy) where the portrait's point p went.
Point2 in_copy(Point2 p, double s, double dx, double dy) {
  return {static_cast<float>(192 + dx + s * (p.x - 192)), static_cast<float>(192 + dy + s * (p.y - 192))};
}

TEST_F(ShippedDetector, FaceAlignmentUndoesAKnownScaleAndShift) {
  const auto before = load(kPortrait);
  const auto faces = detector_.detect_faces_all(before);
  ASSERT_EQ(faces.size(), 1u);
  const Point2 nose = faces[0].nose;
  for (const auto& [s, dx, dy] : {std::tuple{0.8, 30.0, 20.0}, std::tuple{1.2, -25.0, 10.0}}) {
    const auto after = load(scaled_copy(dir_.path(), s, dx, dy));
    LogCapture logs;
    auto a = compute_ai_alignment(detector_, before, after);
    ASSERT_TRUE(a) << s;
    EXPECT_EQ(a->method, "eyes");
    EXPECT_EQ(a->rotation, 0.0f);
    EXPECT_NEAR(a->scale * s, 1, kScaleTolerance) << s;
    EXPECT_GT(a->confidence, 0.99f);
    // The copy's points go back where they were in the portrait: the nose,
    // the eyes, a point of the collar.
    for (Point2 p : {nose, Point2{150, 78}, Point2{187, 78}, Point2{100, 300}}) {
      const Point2 back = warped(*a, in_copy(p, s, dx, dy));
      const double r = std::hypot(p.x - nose.x, p.y - nose.y);
      EXPECT_LT(std::hypot(back.x - p.x, back.y - p.y), kNoseTolerance + kScaleTolerance * r)
          << s << ": (" << p.x << ", " << p.y << ") went to (" << back.x << ", " << back.y << ")";
    }
    EXPECT_TRUE(logs.contains("Visage détecté - Before: conf=1.00, After: conf=1.00"));
    EXPECT_TRUE(logs.contains("Alignement par les yeux"));
    EXPECT_TRUE(logs.contains("Transform calculé: rotation=0.00°, scale="));
  }
}

class ShippedComparison : public CatalogFixture {
 protected:
  void SetUp() override {
    exec("INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'Durand', 'Léa');"
         "INSERT INTO sessions (id, patient_id, title, captured_at) VALUES ('s1', 'pat', 'Avant', '2024-01-01 09:00:00');");
    fs::create_directories(root() / "pat" / "s1" / "proxy");
  }
  void photo(const std::string& id, const fs::path& file) {
    const std::string rel = "pat/s1/proxy/" + id + file.extension().string();
    fs::copy_file(file, root() / rel, fs::copy_options::overwrite_existing);
    auto r = db().execute("INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES (?1, 's1', ?2, ?1)",
                          id, rel);
    ASSERT_TRUE(r) << r.error();
  }
  FaceDetector detector_ = detector_at({kModel});
};

TEST_F(ShippedComparison, ThePortraitAndItsCopyAlignByTheFace) {
  photo("avant", kPortrait);
  photo("apres", scaled_copy(dir_.path(), 0.8, 30, 20));
  LogCapture logs;
  auto r = comparison_align_images(*state_, detector_, "avant", "apres", "auto");
  ASSERT_TRUE(r) << r.error();
  const auto v = json::parse(r->dump());
  EXPECT_EQ(v["method"], "ai_eyes");
  EXPECT_EQ(v["success"], true);
  EXPECT_NEAR(v["scale"].get<double>() * 0.8, 1, kScaleTolerance);
  EXPECT_EQ(v["rotation"], 0.0);
  EXPECT_TRUE(logs.contains("Tentative d'alignement par IA (détection de visage Ultra-Light)..."));
  EXPECT_TRUE(logs.contains("Alignement IA réussi: méthode=eyes, conf=100.0%"));
  EXPECT_FALSE(logs.contains("fallback sur détection par couleur"));
  // The answer's transform takes the copy's nose back onto the portrait's.
  const auto here = detector_.detect_faces_all(load(kPortrait));
  ASSERT_EQ(here.size(), 1u);
  FaceAlignment a;
  a.scale = v["scale"].get<float>();
  a.offset_x = v["offset"]["x"].get<float>();
  a.offset_y = v["offset"]["y"].get<float>();
  const Point2 back = warped(a, in_copy(here[0].nose, 0.8, 30, 20));
  EXPECT_NEAR(back.x, here[0].nose.x, kNoseTolerance);
  EXPECT_NEAR(back.y, here[0].nose.y, kNoseTolerance);
  // The aligned photo holds the face where the portrait has it.
  const auto aligned = load(v["alignedPath"].get<std::string>());
  ASSERT_EQ(aligned.width, 384u);
  const auto there = detector_.detect_faces_all(aligned);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_NEAR(there[0].nose.x, here[0].nose.x, kNoseTolerance);
  EXPECT_NEAR(there[0].nose.y, here[0].nose.y, kNoseTolerance);
  EXPECT_NEAR((there[0].x2 - there[0].x1) / (here[0].x2 - here[0].x1), 1, kScaleTolerance);
}

TEST_F(ShippedComparison, WithoutAFaceTheColourOfTheMouthAligns) {
  // Two dental photos (a mouth, no face): the detector runs and finds none.
  for (const auto& [id, rx] : {std::pair{"m1", 150}, std::pair{"m2", 100}}) {
    const fs::path file = dir_ / (std::string(id) + ".png");
    run(fmt::format("convert -size 800x600 xc:'rgb(70,90,130)' +antialias -fill 'rgb(190,80,90)' "
                    "-draw 'ellipse 400,300 {},{} 0,360' '{}'",
                    rx, rx * 2 / 5, file.string()));
    photo(id, file);
  }
  LogCapture logs;
  auto r = comparison_align_images(*state_, detector_, "m1", "m2", "auto");
  ASSERT_TRUE(r) << r.error();
  const auto v = json::parse(r->dump());
  EXPECT_EQ(v["method"], "color_auto");
  EXPECT_NEAR(v["scale"].get<double>(), 1.5, 0.06);
  EXPECT_TRUE(logs.contains("Modèle de détection faciale chargé avec succès"));
  EXPECT_TRUE(logs.contains("Aucun visage détecté sur l'image AVANT"));
  EXPECT_TRUE(logs.contains("Détection IA échouée, fallback sur détection par couleur..."));
}

}  // namespace
}  // namespace ostrel::analysis
