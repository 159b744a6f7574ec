// Registration of a target onto the reference: blur, planes, coarse search,
// ECC refinement and the coherence report.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <tuple>

#include "analysis/look_match/registration.h"
#include "look_match/scenes.h"

namespace ostrel::look_match {
namespace {

using testing::scene;

TEST(Gaussian, BelowThresholdIsACopyAndRadiusFollowsSigma) {
  std::vector<float> impulse(7 * 5, 0.0f);
  impulse[2 * 7 + 3] = 1.0f;
  EXPECT_EQ(gaussian(impulse, 7, 5, 0.29f), impulse);

  // sigma 0.3: radius ceil(0.9) = 1, three weights.
  const auto out = gaussian(impulse, 7, 5, 0.3f);
  const float w1 = std::exp(-1.0f / ((0.3f * 2.0f) * 0.3f));
  const float sum = (w1 + 1.0f) + w1;
  const float centre = 1.0f / sum, side = w1 / sum;
  EXPECT_FLOAT_EQ(out[2 * 7 + 3], centre * centre);
  EXPECT_FLOAT_EQ(out[2 * 7 + 4], side * centre);
  EXPECT_FLOAT_EQ(out[3 * 7 + 4], side * side);
  EXPECT_EQ(out[2 * 7 + 5], 0.0f);  // two samples away: outside the radius
  EXPECT_EQ(out[0], 0.0f);

  // Edges repeat the border: a constant image stays constant.
  std::vector<float> flat(9 * 4, 3.0f);
  for (float v : gaussian(flat, 9, 4, 2.5f)) EXPECT_NEAR(v, 3.0f, 1e-5f);
}

// The blur written tap by tap, sample by sample, with clamped indices.
std::vector<float> naive_gaussian(const std::vector<float>& in, int width, int height, float sigma) {
  const int r = static_cast<int>(std::ceil(3.0f * sigma));
  std::vector<float> w;
  float sum = 0.0f;
  for (int i = -r; i <= r; ++i) {
    w.push_back(std::exp(static_cast<float>(-(i * i)) / ((sigma * 2.0f) * sigma)));
    sum += w.back();
  }
  for (auto& v : w) v /= sum;
  std::vector<float> tmp(in.size()), out(in.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float acc = 0.0f;
      for (int k = 0; k <= 2 * r; ++k) acc += in[y * width + std::clamp(x - r + k, 0, width - 1)] * w[k];
      tmp[y * width + x] = acc;
    }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float acc = 0.0f;
      for (int k = 0; k <= 2 * r; ++k) acc += tmp[std::clamp(y - r + k, 0, height - 1) * width + x] * w[k];
      out[y * width + x] = acc;
    }
  return out;
}

TEST(Gaussian, SameBitsAsTheTapByTapForm) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-50, 300);
  for (auto [w, h, sigma] : {std::tuple{31, 17, 0.3f}, {64, 40, 2.0f}, {5, 3, 6.0f}, {1, 9, 1.7f}, {200, 1, 4.2f}}) {
    std::vector<float> in(static_cast<std::size_t>(w * h));
    for (auto& v : in) v = u(rng);
    EXPECT_EQ(gaussian(in, static_cast<std::size_t>(w), static_cast<std::size_t>(h), sigma),
              naive_gaussian(in, w, h, sigma))
        << w << "x" << h << " sigma " << sigma;
  }
}

TEST(Gaussian, BlurOfAnImageBlursEachChannel) {
  Rgbf img = scene(40, 30);
  Rgbf blurred = img.blur(1.5f);
  ASSERT_EQ(blurred.width, 40u);
  ASSERT_EQ(blurred.height, 30u);
  EXPECT_EQ(blurred.channel(1), gaussian(img.channel(1), 40, 30, 1.5f));
  EXPECT_EQ(img.pixels, scene(40, 30).pixels);  // input unchanged
}

TEST(AlignPlane, IsNormalisedWhateverTheImageSize) {
  for (auto [w, h] : {std::pair{900, 600}, {300, 500}, {100, 80}}) {
    const Plane p = align_plane(scene(static_cast<std::size_t>(w), static_cast<std::size_t>(h)));
    ASSERT_EQ(p.size(), kPlaneSize);
    double sum = 0, sq = 0;
    for (float v : p) {
      sum += v;
      sq += static_cast<double>(v) * v;
    }
    const double mean = sum / kPlaneSize;
    EXPECT_NEAR(mean, 0.0, 1e-3) << w << "x" << h;
    EXPECT_NEAR(std::sqrt(sq / kPlaneSize - mean * mean), 1.0, 1e-3) << w << "x" << h;
  }
  // A 1 x 1 image repeats its one pixel: a flat plane.
  const Plane one = align_plane(scene(1, 1));
  for (float v : one) EXPECT_EQ(v, one[0]);
}

TEST(StartingTransforms, ScaledAboutTheCentre) {
  EXPECT_EQ(scaled_about_centre(0.85f, 0, 0), (Transform{0.85f, 0, 17.999996f, 0, 0.85f, 11.999998f}));
  EXPECT_EQ(scaled_about_centre(1.15f, 0, 0), (Transform{1.15f, 0, -17.999996f, 0, 1.15f, -11.999998f}));
  EXPECT_EQ(scaled_about_centre(1.0f, 6, -12), (Transform{1, 0, 6, 0, 1, -12}));
}

TEST(CoarseSearch, IdenticalPlanesPreferScaleOneWithoutShift) {
  const Plane a = align_plane(scene(600, 400));
  const auto candidates = coarse_search(a, a);
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().transform, kIdentity);
  EXPECT_NEAR(candidates.front().score, 1.0f, 1e-4f);
  for (std::size_t i = 1; i < candidates.size(); ++i)
    EXPECT_GE(candidates[i - 1].score, candidates[i].score);
  // Even the most shifted candidate (scale 1.25, shift (-72, -48)) keeps
  // 52 x 35 of the 80 x 54 grid points (42 %): none is dropped.
  EXPECT_EQ(candidates.size(), 2125u);
  // Scale 1 with the largest shift keeps (240-72)/240 x (160-48)/160 ≈ 49 %: kept.
  const Transform shifted = scaled_about_centre(1.0f, 72, 48);
  EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.transform == shifted; }));
}

TEST(Correlation, FewOverlappingSamplesGiveMinusOne) {
  const Plane a = align_plane(scene(300, 200));
  EXPECT_NEAR(correlation(a, a, kIdentity), 1.0f, 1e-6f);
  // Shifted so that only a 6 x 6 corner overlaps: 36 samples.
  EXPECT_EQ(correlation(a, a, Transform{1, 0, 234, 0, 1, 154}), -1.0f);
  // Entirely outside.
  EXPECT_EQ(correlation(a, a, Transform{1, 0, 500, 0, 1, 0}), -1.0f);
}

TEST(Align, IdenticalImagesGiveTheIdentity) {
  const Rgbf img = scene(600, 400);
  const Registration r = align(img, img);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(r.best[i], kIdentity[i], 1e-4f) << i;
  EXPECT_NEAR(r.coherence.correlation, 1.0f, 1e-5f);
  EXPECT_NEAR(r.coherence.echelle, 1.0f, 1e-5f);
  EXPECT_NEAR(r.coherence.rotation, 0.0f, 1e-3f);
  EXPECT_NEAR(r.coherence.decalage, 0.0f, 1e-4f);
  EXPECT_FLOAT_EQ(r.coherence.commun_photo, 1.0f);
  EXPECT_FLOAT_EQ(r.coherence.commun_reference, 1.0f);
  EXPECT_TRUE(r.coherence.coherent);
  EXPECT_TRUE(r.recalage);
}

TEST(Ecc, IdenticalPlanesKeepTheIdentityExactly) {
  const Plane a = align_plane(scene(600, 400));
  const auto g = gradient_planes(a);
  const auto p = ecc_refine(a, a, g.gx, g.gy, kIdentity);
  ASSERT_TRUE(p);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(std::abs((*p)[i]), kIdentity[i]) << i;
  // From a start three samples off, the run comes back to the identity.
  const auto q = ecc_refine(a, a, g.gx, g.gy, Transform{1, 0, 3, 0, 1, -2});
  ASSERT_TRUE(q);
  EXPECT_NEAR((*q)[2], 0.0f, 0.05f);
  EXPECT_NEAR((*q)[5], 0.0f, 0.05f);
}

TEST(Ecc, AFlatTargetFailsEveryRun) {
  const Plane a = align_plane(scene(600, 400));
  const Plane flat(kPlaneSize, 0.0f);
  const auto g = gradient_planes(flat);
  EXPECT_FALSE(ecc_refine(a, flat, g.gx, g.gy, kIdentity));
  // Mapped almost entirely outside: too few rows.
  const auto ga = gradient_planes(a);
  EXPECT_FALSE(ecc_refine(a, a, ga.gx, ga.gy, Transform{1, 0, 200, 0, 1, 0}));
  // Every run failed: the identity is handed on and not used.
  Rgbf grey;
  grey.width = 300;
  grey.height = 200;
  grey.pixels.assign(300 * 200, Rgb{120, 120, 120});
  const Registration r = align(scene(300, 200), grey);
  EXPECT_EQ(r.best, kIdentity);
  EXPECT_EQ(r.used, kIdentity);
  EXPECT_FALSE(r.recalage);
}

TEST(Align, RecoversAKnownShift) {
  // The target frames the same scene 30 px further right and 20 px lower:
  // scene point (x, y) of the reference sits at (x - 30, y - 20) in the target.
  const Rgbf ref = scene(600, 400, 0, 0);
  const Rgbf tgt = scene(600, 400, 30, 20);
  const Registration r = align(ref, tgt);
  EXPECT_TRUE(r.recalage);
  EXPECT_NEAR(r.best[0], 1.0f, 0.01f);
  EXPECT_NEAR(r.best[4], 1.0f, 0.01f);
  EXPECT_NEAR(r.best[2], -30.0f * 240.0f / 600.0f, 0.5f);
  EXPECT_NEAR(r.best[5], -20.0f * 160.0f / 400.0f, 0.5f);
  EXPECT_EQ(r.used, r.best);
  EXPECT_GT(r.coherence.correlation, 0.9f);
  EXPECT_LT(r.coherence.commun_reference, 1.0f);
}

TEST(Align, RecoversAKnownScale) {
  // The target sees the scene 10 % larger about the centre.
  const Rgbf ref = scene(480, 320);
  Rgbf tgt = ref;
  for (std::size_t y = 0; y < tgt.height; ++y)
    for (std::size_t x = 0; x < tgt.width; ++x) {
      const float sx = (static_cast<float>(x) - 240.0f) / 1.1f + 240.0f;
      const float sy = (static_cast<float>(y) - 160.0f) / 1.1f + 160.0f;
      tgt.pixels[y * tgt.width + x] = ref.at(static_cast<std::size_t>(std::lround(sx)), static_cast<std::size_t>(std::lround(sy)));
    }
  const Registration r = align(ref, tgt);
  EXPECT_TRUE(r.recalage);
  EXPECT_NEAR(r.coherence.echelle, 1.1f, 0.01f);
  EXPECT_NEAR(r.coherence.deformation, 0.0f, 0.01f);
  EXPECT_NEAR(r.coherence.decalage, 0.0f, 0.01f);
}

TEST(Describe, FlagsFollowTheThresholds) {
  // Identity with a weak score: neither coherent nor used.
  Registration weak = describe(kIdentity, 0.3f, true);
  EXPECT_FALSE(weak.coherence.coherent);
  EXPECT_FALSE(weak.recalage);
  // Every run failed: the identity is never "used", whatever its score.
  Registration failed = describe(kIdentity, 0.95f, false);
  EXPECT_TRUE(failed.coherence.coherent);
  EXPECT_FALSE(failed.recalage);
  EXPECT_EQ(failed.used, kIdentity);
  // A 30-degree rotation is used but not coherent.
  const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
  Registration turned = describe(Transform{c, -s, 60, s, c, -40}, 0.95f, true);
  EXPECT_NEAR(turned.coherence.rotation, 30.0f, 1e-3f);
  EXPECT_FALSE(turned.coherence.coherent);
  EXPECT_TRUE(turned.recalage);
  EXPECT_EQ(turned.used, turned.best);
  // A not-a-number score fails every threshold.
  Registration nan = describe(kIdentity, std::nanf(""), true);
  EXPECT_FALSE(nan.coherence.coherent);
  EXPECT_FALSE(nan.recalage);
  // Half-scale: the target frame covers a quarter of the reference plane's area.
  Registration half = describe(scaled_about_centre(0.5f, 0, 0), 0.95f, true);
  EXPECT_FLOAT_EQ(half.coherence.commun_reference, 1.0f);
  EXPECT_FLOAT_EQ(half.coherence.commun_photo, 0.25f);
  EXPECT_TRUE(half.recalage);
}

}  // namespace
}  // namespace ostrel::look_match
