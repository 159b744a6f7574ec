// The comparison commands through the dispatcher on a real catalog, and the
// landmark fit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "analysis/alignment.h"
#include "analysis/comparison.h"
#include "analysis_support.h"

namespace ostrel::analysis {
namespace {

using namespace testing;
using nlohmann::json;
using Pts = std::array<std::pair<double, double>, 4>;

// The fit takes pixel points with the size of their own image and returns the transform that
// carries the after points onto the before points. Identical input must therefore give the
// identity with full confidence.
TEST(LandmarkFit, SpecCases) {
  const Pts square{{{10, 10}, {30, 10}, {10, 30}, {30, 30}}};
  auto same = fit_landmarks(square, 100, 100, square, 100, 100);
  EXPECT_NEAR(same.scale, 1, 1e-12);
  EXPECT_NEAR(same.rotation, 0, 1e-12);
  EXPECT_NEAR(same.offset_x, 0, 1e-12);
  EXPECT_NEAR(same.confidence, 1, 1e-12);

  // After points twice as far apart around the same centroid: scale 0.5, confidence 1.
  const Pts doubled{{{0, 0}, {40, 0}, {0, 40}, {40, 40}}};
  auto half = fit_landmarks(square, 100, 100, doubled, 100, 100);
  EXPECT_NEAR(half.scale, 0.5, 1e-12);
  EXPECT_NEAR(half.confidence, 1, 1e-12);

  // All after points equal: no ratio, scale 1, confidence 0.
  const Pts point{{{5, 5}, {5, 5}, {5, 5}, {5, 5}}};
  // The after points have no distance between them to divide by, so fixed values come back and are
  // compared exactly.
  auto none = fit_landmarks(square, 100, 100, point, 100, 100);
  EXPECT_EQ(none.scale, 1);
  EXPECT_EQ(none.confidence, 0);
}

TEST(LandmarkFit, AnglesAcrossTheHalfTurnAreWrapped) {
  // Before points along a line at 179 degrees, after points along -179 degrees:
  // each pair differs by -2 degrees once wrapped, not 358.
  auto line = [](double deg) {
    const double r = deg * M_PI / 180;
    Pts p;
    // The points are 40 pixels apart along one direction, so every pair has the same angle, and
    // the fitted rotation is the before angle minus the after angle.
    for (int i = 0; i < 4; ++i) p[i] = {500 + 40.0 * i * std::cos(r), 500 + 40.0 * i * std::sin(r)};
    return p;
  };
  auto f = fit_landmarks(line(179), 1000, 1000, line(-179), 1000, 1000);
  EXPECT_NEAR(f.rotation, -2, 1e-9);
  // Swapping the sets gives -179 - 179 = -358, which must wrap upwards to 2, so both directions of
  // the wrap are covered.
  auto g = fit_landmarks(line(-179), 1000, 1000, line(179), 1000, 1000);
  EXPECT_NEAR(g.rotation, 2, 1e-9);
}

TEST(LandmarkFit, RecoversAKnownSimilarity) {
  // After = before turned by 12 degrees, scaled by 1.3 and moved, in an image of another size.
  const Pts before{{{400, 500}, {600, 500}, {300, 560}, {700, 560}}};
  const double th = 12 * M_PI / 180, s = 1.3;
  Pts after;
  for (int i = 0; i < 4; ++i) {
    const double x = before[i].first - 500, y = before[i].second - 500;
    // Before points are turned about (500, 500) and placed around (320, 240), the centre of the
    // 640 x 480 after image. The before image's own centre is (500, 400), so the fit has to find
    // an offset of about (0, 100), not zero.
    after[i] = {320 + s * (std::cos(th) * x - std::sin(th) * y), 240 + s * (std::sin(th) * x + std::cos(th) * y)};
  }
  auto f = fit_landmarks(before, 1000, 800, after, 640, 480);
  // The fit runs from after to before, so it returns the inverse of the transform applied above: 1
  // / 1.3 for the scale and -12 degrees for the rotation.
  EXPECT_NEAR(f.scale, 1 / s, 1e-9);
  EXPECT_NEAR(f.rotation, -12, 1e-9);
  EXPECT_NEAR(f.confidence, 1, 1e-9);
  // Each after point lands on its before point.
  const double r = f.rotation * M_PI / 180;
  // This spells out the convention of the offsets: take the after point relative to its image
  // centre, rotate and scale it, then add the before image's centre (500, 400) and the offset.
  // Rotating about a corner instead would need other offsets.
  for (int i = 0; i < 4; ++i) {
    const double px = after[i].first - 320, py = after[i].second - 240;
    const double x = 500 + f.offset_x + f.scale * (std::cos(r) * px - std::sin(r) * py);
    const double y = 400 + f.offset_y + f.scale * (std::sin(r) * px + std::cos(r) * py);
    EXPECT_NEAR(x, before[i].first, 1e-6);
    EXPECT_NEAR(y, before[i].second, 1e-6);
  }
}

// Fixture with one patient and one session whose folders mirror the catalog layout. Tests add
// photos with photo() and expect results in an aligned folder next to proxy.
class Comparison : public CatalogFixture {
 protected:
  void SetUp() override {
    exec("INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'Durand', 'Léa');"
         "INSERT INTO sessions (id, patient_id, title, captured_at) VALUES ('s1', 'pat', 'Avant', '2024-01-01 09:00:00');");
    // ImageMagick doesn't create missing folders, so the proxy folder must exist before photo() is
    // called.
    std::filesystem::create_directories(root() / "pat" / "s1" / "proxy");
  }
  // A photo row whose proxy is a mouth drawn by ImageMagick (stored relative).
  void photo(const std::string& id, int w, int h, int cx, int cy, int rx, int ry) {
    const std::string rel = "pat/s1/proxy/" + id + ".png";
    // With antialiasing off, the picture has exactly two colours and a hard ellipse edge, which
    // gives the colour branch a clear mouth to measure. The radii are half the width and height of
    // that mouth.
    run("convert -size " + std::to_string(w) + "x" + std::to_string(h) +
        " xc:'rgb(70,90,130)' +antialias -fill 'rgb(190,80,90)' -draw 'ellipse " + std::to_string(cx) + "," +
        std::to_string(cy) + " " + std::to_string(rx) + "," + std::to_string(ry) + " 0,360' '" + (root() / rel).string() +
        "'");
    // ?1 is bound once and used twice, so the id also serves as the original filename.
    auto r = db().execute("INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES (?1, 's1', ?2, ?1)",
                          id, rel);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(Comparison, ColourBranchWritesTheAlignedFileBesideTheSession) {
  photo("p1", 800, 600, 400, 300, 150, 60);
  photo("p2", 800, 600, 350, 280, 100, 40);
  auto a = call("comparison_align_images", json{{"beforeId", "p1"}, {"afterId", "p2"}, {"method", "auto"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(keys_in_order(a.body),
            (std::vector<std::string>{"alignedPath", "confidence", "method", "offset", "rotation", "scale", "success"}));
  // The requested method is not checked against a list here: it is appended to color_, so "auto"
  // gives color_auto and "x" below gives color_x.
  EXPECT_EQ(a.value["method"], "color_auto");
  EXPECT_EQ(a.value["success"], true);
  const auto out = root() / "pat" / "s1" / "aligned" / "aligned_p1_p2.jpg";
  EXPECT_EQ(a.value["alignedPath"], out.string());
  // The before mouth has radii 150 and 60, the after mouth 100 and 40, so both axes ask for 1.5.
  // The tolerance allows for a size measured on pixels.
  EXPECT_NEAR(a.value["scale"].get<double>(), 1.5, 0.06);
  auto img = load(out);
  EXPECT_EQ(img.width, 800u);
  // Run again: the same file is overwritten.
  auto again = call("comparison_align_images", json{{"beforeId", "p1"}, {"afterId", "p2"}, {"method", "x"}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["method"], "color_x");
  EXPECT_EQ(again.value["alignedPath"], out.string());
}

TEST_F(Comparison, FaceBranchWhenTheDetectorFindsFaces) {
  photo("p1", 320, 240, 160, 120, 60, 20);
  photo("p2", 320, 240, 160, 120, 60, 20);
  const auto model = dir_ / "face_detector.onnx";
  make_model(model, json{{"scores", {{0, 0.9}}}, {"boxes", {{0.25, 0.25, 0.75, 0.75}}}});
  auto detector = detector_at({model});
  // Called directly, not through the dispatcher, so that the test can pass a detector whose model
  // it has just written.
  auto r = comparison_align_images(*state_, detector, "p1", "p2", "auto");
  ASSERT_TRUE(r) << r.error();
  auto v = json::parse(r->dump());
  EXPECT_EQ(v["method"], "ai_eyes");
  // Both photos have the same drawing and the model gives the same box for each, so the transform
  // is exactly the identity.
  EXPECT_EQ(v["scale"], 1.0);
  EXPECT_EQ(v["rotation"], 0.0);
  EXPECT_EQ(v["offset"], (json{{"x", 0.0}, {"y", 0.0}}));
  // The points match perfectly, yet the result is 0.9 and not 1: the face score of the detector
  // carries into the confidence.
  EXPECT_NEAR(v["confidence"].get<double>(), 0.9, 1e-6);
  // The identity warp keeps the whole photo, its last column and row too.
  auto before = load(root() / "pat/s1/proxy/p1.png");
  auto out = load(root() / "pat/s1/aligned/aligned_p1_p2.jpg");
  // Byte offset of the bottom right pixel in four-byte pixels: (239 x 320 + 319) x 4 = 307196.
  // Adding 2 selects blue, which is 130 in the background, so a border left black by the warp
  // would fail the check above 80.
  const std::size_t last = (static_cast<std::size_t>(239) * 320 + 319) * 4;
  EXPECT_NEAR(out.pixels[last + 2], before.pixels[last + 2], 12);
  EXPECT_GT(out.pixels[last + 2], 80);
}

TEST_F(Comparison, ErrorsAndTheFailedColourAnswer) {
  photo("p1", 200, 100, 100, 50, 40, 15);
  exec("INSERT INTO photos (id, session_id, original_filename) VALUES ('nopath', 's1', 'x.jpg');"
       "INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES ('empty', 's1', '', 'y.jpg');"
       "INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES ('gone', 's1', 'pat/s1/proxy/gone.jpg', 'z.jpg');");
  auto err = [&](json args) {
    auto a = call("comparison_align_images", args);
    EXPECT_FALSE(a.ok) << a.body;
    return a.error;
  };
  EXPECT_EQ(err({{"beforeId", "zz"}, {"afterId", "p1"}, {"method", "m"}}).rfind("Photo 'avant' non trouvée: ", 0), 0u);
  // A row whose proxy path is NULL is answered like an unknown id.
  EXPECT_EQ(err({{"beforeId", "nopath"}, {"afterId", "p1"}, {"method", "m"}}).rfind("Photo 'avant' non trouvée: ", 0), 0u);
  EXPECT_EQ(err({{"beforeId", "p1"}, {"afterId", "zz"}, {"method", "m"}}).rfind("Erreur chargement photo 'après': ", 0), 0u);
  EXPECT_EQ(err({{"beforeId", "empty"}, {"afterId", "p1"}, {"method", "m"}}),
            "Impossible de déterminer le répertoire du catalogue");
  // This row has a path, so the lookup succeeds and the missing file only shows when the image is
  // loaded.
  EXPECT_EQ(err({{"beforeId", "p1"}, {"afterId", "gone"}, {"method", "m"}}).rfind("Erreur chargement image après: ", 0), 0u);

  // A save failure of the colour branch is a normal answer with success false.
  std::filesystem::create_directories(root() / "pat/s1/aligned/aligned_p1_p1.jpg");  // a folder where the file goes
  // A directory at the target path makes the write fail even for a privileged user, which
  // read-only permissions would not.
  auto a = call("comparison_align_images", json{{"beforeId", "p1"}, {"afterId", "p1"}, {"method", "m"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["success"], false);
  // On failure the method comes back as requested, without the color_ prefix, and the path is that
  // of a source photo. Both ids are p1, so this doesn't tell which side is used.
  EXPECT_EQ(a.value["method"], "m");
  EXPECT_EQ(a.value["offset"], (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(a.value["alignedPath"], (root() / "pat/s1/proxy/p1.png").string());
  EXPECT_EQ(a.value["error"].get<std::string>().rfind("Erreur sauvegarde image alignée: ", 0), 0u);

  // Closed catalog.
  { (*state_->catalog.lock())->reset(); }
  // The guard used for the reset was a temporary that ended with its statement, so the command can
  // take the lock again. Valid ids no longer help once the catalog is closed.
  EXPECT_EQ(err({{"beforeId", "p1"}, {"afterId", "p1"}, {"method", "m"}}), "Catalogue non ouvert");
}

TEST_F(Comparison, TheCatalogIsFreeWhileImagesAreProcessed) {
  // The photos are large so that decoding and warping last long enough for the loop below to
  // sample the lock several times.
  photo("p1", 3000, 2000, 1500, 1000, 600, 240);
  photo("p2", 3000, 2000, 1400, 900, 500, 200);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    auto r = call("comparison_align_images", json{{"beforeId", "p1"}, {"afterId", "p2"}, {"method", "auto"}});
    // Must stay an EXPECT: a failing ASSERT would return from the lambda before done is set, and
    // the loop below would never end.
    EXPECT_TRUE(r.ok) << r.error;
    done = true;
  });
  // While the command decodes and warps, the catalog lock is taken again and again quickly.
  int quick_while_running = 0;
  while (!done) {
    const auto t0 = std::chrono::steady_clock::now();
    { auto guard = state_->catalog.lock(); }
    // The second look at done leaves out a lock obtained only because the command had finished. If
    // the command held the lock during the image work, the wait would exceed 50 ms and not count.
    if (!done && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50)) ++quick_while_running;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  EXPECT_GT(quick_while_running, 3);
}

TEST_F(Comparison, LandmarksCommand) {
  photo("p1", 400, 300, 200, 150, 80, 30);
  const auto before = (root() / "pat/s1/proxy/p1.png").string();
  // Landmarks are percentages of the image. The set mixes the accepted forms: an object with x and
  // y, a two-element array, and an object with an extra key that is ignored.
  json set{{"incisorLeft", {{"x", 45}, {"y", 50}}},
           {"incisorRight", json::array({55, 50})},
           {"canineLeft", {{"x", 35}, {"y", 55}, {"ignored", 1}}},
           {"canineRight", {{"x", 65}, {"y", 55}}}};
  auto a = call("comparison_align_with_landmarks",
                json{{"beforePath", before}, {"afterPath", before}, {"landmarksBefore", set}, {"landmarksAfter", set}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(keys_in_order(a.body), (std::vector<std::string>{"alignedPath", "confidence", "method", "offset",
                                                              "originalPath", "rotation", "scale", "success",
                                                              "transform"}));
  EXPECT_EQ(a.value["method"], "landmarks");
  EXPECT_EQ(a.value["scale"], 1.0);
  EXPECT_EQ(a.value["confidence"], 1.0);
  EXPECT_EQ(a.value["originalPath"], before);
  EXPECT_EQ(a.value["transform"]["translateX"], 0.0);
  const std::string first = a.value["alignedPath"];
  // This command receives paths instead of photo ids, so the aligned folder is derived from the
  // before path.
  EXPECT_EQ(std::filesystem::path(first).parent_path(), root() / "pat/s1/aligned");
  auto b = call("comparison_align_with_landmarks",
                json{{"beforePath", before}, {"afterPath", before}, {"landmarksBefore", set}, {"landmarksAfter", set}});
  ASSERT_TRUE(b.ok);
  EXPECT_NE(b.value["alignedPath"], first);  // a new file each call

  LogCapture logs;
  json partial = set;
  // A null landmark passes argument parsing and is refused by the command itself, with a log line
  // that lists the four points in the order incisor left, incisor right, canine left, canine
  // right.
  partial["canineRight"] = nullptr;
  auto missing = call("comparison_align_with_landmarks", json{{"beforePath", before},
                                                              {"afterPath", before},
                                                              {"landmarksBefore", set},
                                                              {"landmarksAfter", partial}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Tous les points de repère doivent être définis");
  EXPECT_TRUE(logs.contains("Missing landmarks! before: [true, true, true, true], after: [true, true, true, false]"));

  // A bare file name has no grandparent folder to derive the output from, but the error reported
  // is the failure to load the before image.
  auto bare = call("comparison_align_with_landmarks",
                   json{{"beforePath", "b.png"}, {"afterPath", before}, {"landmarksBefore", set}, {"landmarksAfter", set}});
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(bare.error.rfind("Erreur chargement image avant: ", 0), 0u);
  // An array of numbers in place of the named points is refused as an invalid argument, unlike the
  // null landmark above.
  auto malformed = call("comparison_align_with_landmarks", json{{"beforePath", before},
                                                                {"afterPath", before},
                                                                {"landmarksBefore", json::array({1, 2, 3})},
                                                                {"landmarksAfter", set}});
  EXPECT_FALSE(malformed.ok);
  EXPECT_NE(malformed.error.find("invalid args `landmarksBefore`"), std::string::npos);
}

TEST_F(Comparison, IdentifiersCannotLeadTheFileOutOfTheAlignedFolder) {
  photo("p1", 200, 100, 100, 50, 40, 15);
  // The row points to a readable proxy, so the identifier alone can cause the refusal. It would
  // become part of the name aligned_p1_<id>.jpg, where its separators would change the folder.
  exec("INSERT INTO photos (id, session_id, proxy_path, original_filename) "
       "VALUES ('../../../evil', 's1', 'pat/s1/proxy/p1.png', 'e.jpg')");
  auto a = call("comparison_align_images", json{{"beforeId", "p1"}, {"afterId", "../../../evil"}, {"method", "m"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Identifiant de photo invalide pour un nom de fichier");
  // The refusal comes before the output folder is created, so nothing is left on disk.
  EXPECT_FALSE(std::filesystem::exists(root() / "pat" / "s1" / "aligned"));
}

TEST_F(Comparison, LandmarksUndoAKnownShiftScaleAndRotation) {
  // Before: four coloured squares on black. After: the before image warped by a known transform.
  auto before = solid(600, 400, 0, 0, 0);
  const std::array<Point2, 4> at{{{200, 200}, {260, 190}, {170, 230}, {300, 240}}};
  const std::array<std::array<std::uint8_t, 3>, 4> colours{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}}};
  // Each square covers 13 x 13 pixels, from -6 to +6 around its pixel, so its centre lies half a
  // pixel past the integer position.
  for (int i = 0; i < 4; ++i)
    fill_rect(before, static_cast<int>(at[i].x) - 6, static_cast<int>(at[i].y) - 6, static_cast<int>(at[i].x) + 7,
              static_cast<int>(at[i].y) + 7, colours[i][0], colours[i][1], colours[i][2]);
  // As the formula below shows, this is an offset of (35, -20), a scale of 1.25 and a turn of 8
  // degrees.
  const AlignmentTransform known{35, -20, 1.25f, 8, 1};
  const auto after = apply_alignment_transform(before, known, 640, 480);
  ASSERT_TRUE(save_jpeg(before, (root() / "pat/s1/proxy/lm_before.jpg").string()));
  ASSERT_TRUE(save_jpeg(after, (root() / "pat/s1/proxy/lm_after.jpg").string()));
  auto pct = [](Point2 p, double w, double h) { return json{{"x", p.x * 100 / w}, {"y", p.y * 100 / h}}; };
  json lb, la;
  const char* keys[] = {"incisorLeft", "incisorRight", "canineLeft", "canineRight"};
  const double th = 8 * M_PI / 180;
  for (int i = 0; i < 4; ++i) {
    // The warp turns about the image centres, (300, 200) before and (320, 240) after. The first
    // square's centre (200.5, 200.5) is (-99.5, 0.5) from the middle and lands near (231.75,
    // 203.31).
    const double px = at[i].x + 0.5 - 300, py = at[i].y + 0.5 - 200;  // square centres
    const Point2 moved{static_cast<float>(320 + 35 + 1.25 * (std::cos(th) * px - std::sin(th) * py)),
                       static_cast<float>(240 - 20 + 1.25 * (std::sin(th) * px + std::cos(th) * py))};
    // Each set is divided by the size of its own image. Using one size for both would distort the
    // fit, since 600 x 400 and 640 x 480 differ in proportion.
    lb[keys[i]] = pct({at[i].x + 0.5f, at[i].y + 0.5f}, 600, 400);
    la[keys[i]] = pct(moved, 640, 480);
  }
  auto a = call("comparison_align_with_landmarks",
                json{{"beforePath", (root() / "pat/s1/proxy/lm_before.jpg").string()},
                     {"afterPath", (root() / "pat/s1/proxy/lm_after.jpg").string()},
                     {"landmarksBefore", lb},
                     {"landmarksAfter", la}});
  ASSERT_TRUE(a.ok) << a.error;
  // The inverse of 1.25 is 0.8. The tolerances are wider than in the pure fit tests because the
  // points pass through floats.
  EXPECT_NEAR(a.value["scale"].get<double>(), 0.8, 1e-5);
  EXPECT_NEAR(a.value["rotation"].get<double>(), -8, 1e-4);
  EXPECT_NEAR(a.value["confidence"].get<double>(), 1, 1e-6);
  // In the aligned image every square is back in its place and colour.
  auto out = load(a.value["alignedPath"].get<std::string>());
  // The result has the before image's width, not the after image's 640. The index below uses 600
  // as its row length, so a mismatch must stop the test here.
  ASSERT_EQ(out.width, 600u);
  for (int i = 0; i < 4; ++i) {
    const auto* p = out.pixels.data() + (static_cast<std::size_t>(at[i].y) * 600 + static_cast<std::size_t>(at[i].x)) * 4;
    // The sample is the middle of a square, away from its edges. The wide tolerance absorbs two
    // warps and two JPEG encodings.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], colours[i][k], 40) << "square " << i << " channel " << k;
  }
}

TEST(AlignedFolder, GrandparentOfTheBeforePath) {
  EXPECT_EQ(*aligned_folder_of("/cat/p/s/proxy/1.jpg"), std::filesystem::path("/cat/p/s/aligned"));
  // The parent of /a/b.jpg is /a and the parent of that is the root, so the folder lands directly
  // under it.
  EXPECT_EQ(*aligned_folder_of("/a/b.jpg"), std::filesystem::path("/aligned"));
  // A name without any folder has no grandparent, so the optional is empty and must be tested
  // before it is dereferenced.
  EXPECT_FALSE(aligned_folder_of("b.jpg"));
  EXPECT_FALSE(aligned_folder_of(""));
}

}  // namespace
}  // namespace ostrel::analysis
