// The alignment warp, face-based and colour-based alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/alignment.h"
#include "core/atomic_file.h"
#include "imaging/imaging.h"
#include "render/decode.h"
#include "analysis_support.h"

namespace ostrel::analysis {
namespace {

using namespace testing;

// Where the warp puts a source point (the forward form of the transform).
Point2 forward(const AlignmentTransform& t, Point2 p, std::uint32_t sw, std::uint32_t sh, std::uint32_t W,
               std::uint32_t H) {
  const double th = t.rotation * M_PI / 180, c = std::cos(th), s = std::sin(th);
  const double px = p.x - sw * 0.5, py = p.y - sh * 0.5;
  return {static_cast<float>(W * 0.5 + t.offset_x + t.scale * (c * px - s * py)),
          static_cast<float>(H * 0.5 + t.offset_y + t.scale * (s * px + c * py))};
}

// Centre of the pixels brighter than 128 in the red channel.
Point2 bright_centre(const render::Image& img) {
  double sx = 0, sy = 0, n = 0;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x)
      if (img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4] > 128) sx += x, sy += y, n += 1;
  return {static_cast<float>(sx / n), static_cast<float>(sy / n)};
}

TEST(Warp, IdentityCopiesEveryPixelIncludingTheLastRowAndColumn) {
  render::Image img = solid(7, 5, 0, 0, 0);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  auto out = apply_alignment_transform(img, AlignmentTransform{}, 7, 5);
  EXPECT_EQ(out.pixels, img.pixels);
}

TEST(Warp, OutsideTheSourceStaysTransparentBlack) {
  auto img = solid(10, 10, 200, 200, 200);
  auto out = apply_alignment_transform(img, AlignmentTransform{500, 0, 1, 0, 0}, 10, 10);
  EXPECT_TRUE(std::all_of(out.pixels.begin(), out.pixels.end(), [](std::uint8_t v) { return v == 0; }));
  // Output size follows the request, not the source.
  auto big = apply_alignment_transform(img, AlignmentTransform{}, 20, 6);
  EXPECT_EQ(big.width, 20u);
  EXPECT_EQ(big.pixels.size(), 20u * 6 * 4);
}

TEST(Warp, KnownShiftScaleAndRotationMoveADot) {
  auto img = solid(300, 200, 0, 0, 0);
  fill_rect(img, 200, 50, 210, 60, 255, 255, 255);  // centre (204.5, 54.5)
  const AlignmentTransform t{12, -7, 1.5f, 20, 1};
  auto out = apply_alignment_transform(img, t, 400, 300);
  const Point2 expect = forward(t, {204.5f, 54.5f}, 300, 200, 400, 300);
  const Point2 got = bright_centre(out);
  EXPECT_NEAR(got.x, expect.x, 1.0);
  EXPECT_NEAR(got.y, expect.y, 1.0);
}

// The command writes the warp straight as JPEG: the same file, byte for
// byte, as the RGBA warp saved by save_jpeg, whatever part of the output the
// source covers (the rows are split over worker threads).
TEST(Warp, WrittenStraightAsJpegEqualsTheSavedRgbaWarp) {
  TempDir dir;
  auto img = solid(333, 211, 0, 0, 0);
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    img.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 999) % 256);
  struct Case {
    AlignmentTransform t;
    std::uint32_t w, h;
  } cases[] = {
      {{}, 333, 211},                     // identity
      {{12, -7, 1.5f, 20, 1}, 400, 300},  // shift, scale and turn, larger output
      {{-30, 25, 0.6f, -8, 1}, 200, 90},  // smaller, uncovered borders
      {{5000, 0, 1, 0, 0}, 64, 64},       // nothing covered: all black
      {{0, 0, 1, 0, 0}, 1, 1},
  };
  for (const auto& c : cases) {
    const auto a = dir / "a.jpg", b = dir / "b.jpg";
    ASSERT_TRUE(save_jpeg(apply_alignment_transform(img, c.t, c.w, c.h), a.string()));
    ASSERT_TRUE(save_aligned_jpeg(img, c.t, c.w, c.h, b.string()));
    EXPECT_EQ(read_file(a).value(), read_file(b).value()) << c.w << "x" << c.h;
  }
  // An empty source warps to black; an empty output is the encoder's error, and no file.
  ASSERT_TRUE(save_aligned_jpeg(render::Image{}, AlignmentTransform{}, 16, 8, (dir / "black.jpg").string()));
  const auto black = load(dir / "black.jpg");
  EXPECT_EQ(black.width, 16u);
  EXPECT_TRUE(std::all_of(black.pixels.begin(), black.pixels.end(), [](std::uint8_t v) { return v == 0 || v == 255; }));
  EXPECT_FALSE(save_aligned_jpeg(img, AlignmentTransform{}, 0, 10, (dir / "none.jpg").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "none.jpg"));
}

// ---- face-based -------------------------------------------------------------------------

FaceDetection eyes(Point2 left, Point2 right, Point2 nose, float c) {
  FaceDetection f;
  f.left_eye = left, f.right_eye = right, f.nose = nose, f.confidence = c;
  return f;
}

TEST(FaceAlignment, NosesLandTogether) {
  struct Case {
    FaceDetection before, after;
    std::uint32_t bw, bh, aw, ah;
    float rotation, scale;
  };
  const std::vector<Case> cases{
      // the same face: identity
      {eyes({80, 90}, {120, 90}, {100, 100}, 0.9f), eyes({80, 90}, {120, 90}, {100, 100}, 0.9f), 400, 300, 400, 300, 0, 1},
      // after face twice as wide, same nose position: scale 0.5
      {eyes({80, 90}, {120, 90}, {100, 100}, 0.8f), eyes({60, 90}, {140, 90}, {100, 100}, 0.6f), 400, 300, 400, 300, 0, 0.5f},
      // shifted, in images of different sizes
      {eyes({180, 190}, {220, 190}, {200, 210}, 0.8f), eyes({40, 50}, {80, 50}, {60, 70}, 0.8f), 800, 600, 320, 240, 0, 1},
      // after eye line turned by -30 degrees, 1.25 times longer
      {eyes({100, 100}, {140, 100}, {120, 130}, 0.7f),
       eyes({300, 300}, {300 + 50 * std::cos(-0.5235988f), 300 + 50 * std::sin(-0.5235988f)}, {330, 320}, 0.7f), 500,
       400, 640, 480, 30, 0.8f},
  };
  for (const auto& c : cases) {
    auto a = face_alignment(c.before, c.bw, c.bh, c.after, c.aw, c.ah);
    EXPECT_EQ(a.method, "eyes");
    EXPECT_NEAR(a.rotation, c.rotation, 1e-3);
    EXPECT_NEAR(a.scale, c.scale, 1e-5);
    EXPECT_FLOAT_EQ(a.confidence, (c.before.confidence + c.after.confidence) / 2);
    const AlignmentTransform t{a.offset_x, a.offset_y, a.scale, a.rotation, a.confidence};
    const Point2 landed = forward(t, c.after.nose, c.aw, c.ah, c.bw, c.bh);
    EXPECT_NEAR(landed.x, c.before.nose.x, 1e-3);
    EXPECT_NEAR(landed.y, c.before.nose.y, 1e-3);
  }
  // Same images: offset 0.
  auto same = face_alignment(cases[0].before, 400, 300, cases[0].after, 400, 300);
  EXPECT_FLOAT_EQ(same.offset_x, 0);
  EXPECT_FLOAT_EQ(same.offset_y, 0);
}

TEST(FaceAlignment, AnglesAreNotWrappedAndShortEyeLinesKeepScaleOne) {
  // Eye line angles 3.1 and -3.1 radians.
  auto b = eyes({0, 0}, {std::cos(3.1f) * 10, std::sin(3.1f) * 10}, {0, 0}, 1);
  auto a = eyes({0, 0}, {std::cos(-3.1f) * 10, std::sin(-3.1f) * 10}, {0, 0}, 1);
  EXPECT_NEAR(face_alignment(b, 10, 10, a, 10, 10).rotation, 355.2f, 0.05f);
  // An after eye distance of exactly 1 pixel keeps the scale at 1.
  auto one = eyes({5, 5}, {6, 5}, {5, 6}, 1);
  auto wide = eyes({0, 5}, {30, 5}, {5, 6}, 1);
  EXPECT_FLOAT_EQ(face_alignment(wide, 10, 10, one, 10, 10).scale, 1.0f);
}

TEST(FaceAlignment, NoFaceGivesNothingAndOneWarning) {
  TempDir dir;
  auto detector = detector_at({dir / "absent.onnx"});
  LogCapture logs;
  auto img = solid(40, 30, 10, 10, 10);
  EXPECT_FALSE(compute_ai_alignment(detector, img, img));
  EXPECT_EQ(logs.count("Aucun visage détecté sur l'image AVANT"), 1u);
  EXPECT_EQ(logs.count("Aucun visage détecté sur l'image APRÈS"), 0u);
}

// ---- colour-based --------------------------------------------------------------------------

TEST(Mouth, PixelClassesAndScannedRegion) {
  // A (200, 150, 150) block is lips, not teeth; pure white is neither.
  auto lips = solid(100, 100, 40, 60, 90);
  fill_rect(lips, 30, 40, 70, 55, 200, 150, 150);
  auto d = detect_mouth(lips);
  ASSERT_TRUE(d);
  EXPECT_FLOAT_EQ(d->teeth_width, 0.6f * d->width);  // no teeth pixel
  auto white = solid(100, 100, 40, 60, 90);
  fill_rect(white, 30, 40, 70, 55, 255, 255, 255);
  LogCapture logs;
  EXPECT_FALSE(detect_mouth(white));
  EXPECT_TRUE(logs.contains("Aucun candidat trouvé pour la détection de bouche"));
  // One pixel high: nothing is scanned.
  EXPECT_FALSE(detect_mouth(solid(100, 1, 200, 150, 150)));
}

TEST(Mouth, SolidBlockFormsFourInterleavedClusters) {
  // 20 x 10 lips block: the cluster of its top-left pixel wins, 18 x 8.
  auto img = solid(200, 200, 40, 60, 90);
  fill_rect(img, 60, 80, 80, 90, 200, 150, 150);
  auto d = detect_mouth(img);
  ASSERT_TRUE(d);
  EXPECT_FLOAT_EQ(d->width, 18);
  EXPECT_FLOAT_EQ(d->height, 8);
  EXPECT_FLOAT_EQ(d->center_x, 69);
  EXPECT_FLOAT_EQ(d->center_y, 84);
}

TEST(Mouth, LargestClusterTieGoesToTheFirst) {
  const std::uint32_t W = 20, H = 4;
  std::vector<std::uint8_t> grid(W * H, 0);
  std::vector<GridPoint> pts;
  for (std::uint32_t x : {0u, 2u, 10u, 12u}) {
    grid[x] = 1;
    pts.push_back({x, 0});
  }
  auto best = find_largest_cluster(grid, pts, W, H);
  EXPECT_EQ(best, (std::vector<GridPoint>{{0, 0}, {2, 0}}));
  EXPECT_TRUE(find_largest_cluster(grid, {}, W, H).empty());
}

TEST(Mouth, TeethBoxNeedsMoreThanAHundredPoints) {
  // Teeth (235, 230, 220) inside lips: a 20 x 20 block gives 100 points per parity cluster.
  for (int side : {20, 22}) {
    auto img = solid(300, 300, 40, 60, 90);
    fill_rect(img, 100, 120, 200, 170, 190, 80, 90);
    fill_rect(img, 140, 130, 140 + side, 130 + 20, 235, 230, 220);
    auto d = detect_mouth(img);
    ASSERT_TRUE(d);
    if (side == 20) {
      EXPECT_FLOAT_EQ(d->teeth_width, 0.6f * d->width);
    } else {
      EXPECT_FLOAT_EQ(d->teeth_width, 20);
      EXPECT_FLOAT_EQ(d->teeth_height, 18);
    }
  }
}

// A dental photo: lips ellipse with teeth, drawn by ImageMagick.
void draw_mouth(const std::filesystem::path& out, int w, int h, int cx, int cy, int rx, int ry) {
  run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:'rgb(70,90,130)' +antialias -fill 'rgb(190,80,90)' -draw 'ellipse " +
      std::to_string(cx) + "," + std::to_string(cy) + " " + std::to_string(rx) + "," + std::to_string(ry) +
      " 0,360' -fill 'rgb(235,230,220)' -draw 'rectangle " + std::to_string(cx - rx * 6 / 10) + "," +
      std::to_string(cy - ry / 2) + " " + std::to_string(cx + rx * 6 / 10) + "," + std::to_string(cy + ry / 2) + "' '" +
      out.string() + "'");
}

TEST(ColourAlignment, SyntheticTeethAndLipsPair) {
  TempDir dir;
  draw_mouth(dir / "avant.png", 800, 600, 380, 320, 150, 60);
  draw_mouth(dir / "apres.png", 640, 480, 300, 260, 100, 40);  // smaller and elsewhere
  auto t = align_images((dir / "avant.png").string(), (dir / "apres.png").string(), (dir / "out.jpg").string());
  ASSERT_TRUE(t) << t.error();
  EXPECT_NEAR(t->scale, 1.5f, 0.05f);
  EXPECT_NEAR(t->rotation, 0.0f, 1.0f);
  EXPECT_GT(t->confidence, 0.3f);
  // The after mouth centre lands on the before one.
  const Point2 landed = forward(*t, {300, 260}, 640, 480, 800, 600);
  EXPECT_NEAR(landed.x, 380, 3);
  EXPECT_NEAR(landed.y, 320, 3);
  auto out = load(dir / "out.jpg");
  EXPECT_EQ(out.width, 800u);
  EXPECT_EQ(out.height, 600u);

  // Identical images: the identity.
  auto same = align_images((dir / "avant.png").string(), (dir / "avant.png").string(), (dir / "same.jpg").string());
  ASSERT_TRUE(same);
  EXPECT_FLOAT_EQ(same->scale, 1);
  EXPECT_FLOAT_EQ(same->rotation, 0);
  EXPECT_FLOAT_EQ(same->offset_x, 0);
  EXPECT_FLOAT_EQ(same->offset_y, 0);
}

// The two mouths are searched side by side; the log still reads the before
// photo's search, then the after photo's.
TEST(ColourAlignment, TheLogTellsTheBeforeSearchFirst) {
  TempDir dir;
  draw_mouth(dir / "avant.png", 800, 600, 380, 320, 150, 60);
  run("convert -size 320x200 xc:'rgb(70,90,130)' '" + (dir / "vide.png").string() + "'");
  for (int round = 0; round < 3; ++round) {
    LogCapture logs;
    ASSERT_TRUE(align_images((dir / "avant.png").string(), (dir / "vide.png").string(), (dir / "o.jpg").string()));
    std::vector<std::string> messages;
    const std::string tag = "[ostrel_lib::mouth_alignment] ";
    for (const auto& line : logs.lines())
      if (auto at = line.find(tag); at != std::string::npos) messages.push_back(line.substr(at + tag.size()));
    auto position = [&](std::string_view prefix) {
      auto it = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
      EXPECT_NE(it, messages.end()) << prefix;
      return it - messages.begin();
    };
    const std::vector<std::string_view> in_order{"Dimensions - Avant: 800x600, Après: 320x200", "Détection bouche: ",
                                                 "Plus grand cluster: ", "Bouche détectée: ", "Dents détectées: ",
                                                 "Aucun candidat trouvé pour la détection de bouche",
                                                 "Détection de bouche échouée - avant: true, après: false"};
    for (std::size_t i = 1; i < in_order.size(); ++i)
      EXPECT_LT(position(in_order[i - 1]), position(in_order[i])) << in_order[i];
  }
}

TEST(ColourAlignment, ScaleIsLimitedAndAMissingMouthGivesAResizedCopy) {
  TempDir dir;
  draw_mouth(dir / "petit.png", 800, 600, 400, 300, 60, 24);
  draw_mouth(dir / "grand.png", 800, 600, 400, 300, 300, 120);
  auto t = align_images((dir / "petit.png").string(), (dir / "grand.png").string(), (dir / "o.jpg").string());
  ASSERT_TRUE(t);
  EXPECT_FLOAT_EQ(t->scale, 0.5f);

  run("convert -size 320x200 xc:'rgb(70,90,130)' '" + (dir / "vide.png").string() + "'");
  LogCapture logs;
  auto none = align_images((dir / "petit.png").string(), (dir / "vide.png").string(), (dir / "n.jpg").string());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FLOAT_EQ(none->scale, 1);
  EXPECT_FLOAT_EQ(none->confidence, 0);
  EXPECT_TRUE(logs.contains("Détection de bouche échouée - avant: true, après: false"));
  auto copy = load(dir / "n.jpg");
  EXPECT_EQ(copy.width, 800u);
  EXPECT_EQ(copy.height, 600u);

  auto bad = align_images((dir / "absent.png").string(), (dir / "vide.png").string(), (dir / "x.jpg").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Erreur chargement image avant: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.jpg"));
}

// The photos of an alignment come from the decoder as RGBA written by the
// library itself: the same bytes as the RGB decode with alpha 255 added,
// for every kind of JPEG, whole and shrunk on load, small and large (a
// large buffer takes another allocation path).
TEST(PhotoDecoding, RgbaFromTheDecoderIsTheRgbDecodeWithOpaqueAlpha) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"couleur.jpg", "-size 61x37 plasma:red-blue -seed 3"},
      {"gris.jpg", "-size 40x24 gradient:black-white -colorspace Gray -type Grayscale"},
      {"cmyk.jpg", "-size 33x17 plasma:green-yellow -colorspace CMYK"},
      {"grand.JPEG", "-size 2100x1100 plasma:white-brown -quality 60"},
  };
  for (const auto& [name, args] : files) {
    run("convert " + args + " '" + (dir / name).string() + "'");
    SCOPED_TRACE(name);
    auto rgb = imaging::decode_jpeg_fast(dir / name);
    ASSERT_TRUE(rgb) << rgb.error();
    auto rgba = render::decode_file_rgba((dir / name).string());
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->width, rgb->width);
    EXPECT_EQ(rgba->height, rgb->height);
    EXPECT_TRUE(rgba->pixels == imaging::rgb_to_rgba(rgb->pixels));
    for (unsigned denom : {2u, 4u, 8u}) {
      const auto choose = [denom](std::uint32_t, std::uint32_t) { return denom; };
      auto small_rgb = imaging::decode_jpeg_reduced(dir / name, choose);
      ASSERT_TRUE(small_rgb) << small_rgb.error();
      auto small = render::decode_file_rgba((dir / name).string(), choose);
      ASSERT_TRUE(small) << small.error();
      EXPECT_EQ(small->width, (rgb->width + denom - 1) / denom);
      EXPECT_EQ(small->height, small_rgb->height);
      EXPECT_TRUE(small->pixels == imaging::rgb_to_rgba(small_rgb->pixels)) << "1/" << denom;
    }
  }
  // Files that are not JPEG inside fail with the decoder's text.
  run("convert -size 4x4 xc:white '" + (dir / "png.jpg").string() + ".png'");
  std::filesystem::rename(dir / "png.jpg.png", dir / "png.jpg");
  auto disguised = render::decode_file_rgba((dir / "png.jpg").string());
  ASSERT_FALSE(disguised);
  EXPECT_EQ(disguised.error().rfind("JPEG decode error: ", 0), 0u) << disguised.error();
  EXPECT_FALSE(render::decode_file_rgba((dir / "absent.jpg").string()));
}

// JPEG photos (what the catalog's proxies are) align as the pixels of the
// RGB decode would: the same transform and the same aligned file.
TEST(ColourAlignment, JpegPairAlignsAsItsRgbDecode) {
  TempDir dir;
  draw_mouth(dir / "avant.png", 800, 600, 380, 320, 150, 60);
  draw_mouth(dir / "apres.png", 640, 480, 300, 260, 100, 40);
  run("convert '" + (dir / "avant.png").string() + "' -quality 75 '" + (dir / "avant.jpg").string() + "'");
  run("convert '" + (dir / "apres.png").string() + "' -quality 75 '" + (dir / "apres.jpg").string() + "'");
  auto t = align_images((dir / "avant.jpg").string(), (dir / "apres.jpg").string(), (dir / "direct.jpg").string());
  ASSERT_TRUE(t) << t.error();
  auto as_rgba = [](const std::filesystem::path& p) {
    auto rgb = imaging::decode_jpeg_fast(p);
    return render::Image{imaging::rgb_to_rgba(rgb.value().pixels), rgb->width, rgb->height};
  };
  auto u = align_decoded(as_rgba(dir / "avant.jpg"), as_rgba(dir / "apres.jpg"), (dir / "via_rgb.jpg").string());
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(t->scale, u->scale);
  EXPECT_EQ(t->rotation, u->rotation);
  EXPECT_EQ(t->offset_x, u->offset_x);
  EXPECT_EQ(t->offset_y, u->offset_y);
  EXPECT_EQ(t->confidence, u->confidence);
  EXPECT_GT(t->confidence, 0.3f);
  EXPECT_TRUE(read_file(dir / "direct.jpg").value() == read_file(dir / "via_rgb.jpg").value());
}

}  // namespace
}  // namespace ostrel::analysis
