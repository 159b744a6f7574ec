// The cost of a candidate setting and the Nelder-Mead minimiser.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/look_match/tone_fit.h"
#include "develop/tone.h"
#include "develop/white_balance.h"

namespace ostrel::look_match {
namespace {

TEST(SplitPieces, OnePiecePerWorkerAtMost) {
  struct Case {
    std::size_t n, workers;
    std::vector<std::size_t> sizes;
  };
  // The sizes follow from n / workers rounded up, with the last piece taking the rest: 80 on 3
  // gives 27, 27, 26, and 10 on 8 gives pieces of 2, so only five workers get one.
  const Case cases[] = {
      {80, 1, {80}},
      {80, 3, {27, 27, 26}},
      {80, 8, {10, 10, 10, 10, 10, 10, 10, 10}},
      {10, 8, {2, 2, 2, 2, 2}},
      {0, 8, {}},
      {1, 8, {1}},
  };
  for (const auto& c : cases) {
    const auto pieces = split_pieces(c.n, c.workers);
    std::vector<std::size_t> sizes;
    // Each piece must begin where the one before ended, so no sample is skipped or counted twice.
    std::size_t next = 0;
    for (const auto& p : pieces) {
      EXPECT_EQ(p.begin, next);
      next = p.end;
      sizes.push_back(p.end - p.begin);
    }
    EXPECT_EQ(sizes, c.sizes) << c.n << " on " << c.workers;
  }
  EXPECT_GE(cost_workers(), 1u);
  EXPECT_LE(cost_workers(), 8u);
}

// Samples whose targets are their own colours under a neutral setting, with
// L shifted by `offset` (so the distance is exactly |offset|).
FitData shifted_data(float offset, float weight, std::size_t n) {
  FitData d;
  d.shot_kelvin = 5000;
  const ToneParams tone = tone::resolve_setting({});
  // The greys run from 0.1 to just under 0.9, slightly warm, and the target is computed by the
  // same tone and Lab calls at the neutral setting, which leaves the offset in L as the only
  // difference.
  for (std::size_t i = 0; i < n; ++i) {
    const float v = 0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(n);
    const Rgb s{v, v * 0.9f, v * 0.8f};
    Rgb lab = lab_linear(tone::apply_cpu(tone, s));
    lab[0] += offset;
    d.samples.push_back(s);
    d.targets.push_back(lab);
    d.weights.push_back(weight);
  }
  return d;
}

// The first coordinate is the logarithm of the kelvin value. It equals the shot_kelvin of
// shifted_data, so this point changes no sample.
const Point kNeutral{std::log(5000.0), 0, 0, 0};

TEST(Cost, LossIsQuadraticUpToTwoThenLinear) {
  WorkerPool pool(cost_workers());
  EXPECT_EQ(cost(kNeutral, shifted_data(0.0f, 1.0f, 50), pool), 0.0);
  // The loss is d * d / 4 up to a distance of 2 and d - 1 beyond: 1 gives 0.25, 2 gives 1 and 4
  // gives 3. Both branches meet at 2. The weight of 3 in the next check cancels out, as the cost
  // is a weighted mean.
  EXPECT_NEAR(cost(kNeutral, shifted_data(2.0f, 1.0f, 50), pool), 1.0, 1e-5);
  EXPECT_NEAR(cost(kNeutral, shifted_data(4.0f, 3.0f, 50), pool), 3.0, 1e-5);
  EXPECT_NEAR(cost(kNeutral, shifted_data(1.0f, 1.0f, 50), pool), 0.25, 1e-5);
}

TEST(Cost, PenaltyOutsideTheRanges) {
  WorkerPool pool(2);
  const FitData empty;
  // With no samples the mean counts as 0 instead of 0 / 0, which lets the next checks see the
  // penalty alone.
  EXPECT_EQ(cost(kNeutral, empty, pool), 0.0);
  // The penalty is 1000 times the squared excess over the limit: 3.5 exceeds 3 by 0.5, giving 250.
  // Below, -52 and 51 exceed 50 by 2 and 1, giving 4000 + 1000.
  EXPECT_DOUBLE_EQ(cost({std::log(5000.0), 0, 3.5, 0}, empty, pool), 250.0);
  EXPECT_DOUBLE_EQ(cost({std::log(5000.0), -52, 0, 51}, empty, pool), 1000.0 * (4.0 + 1.0));
  // All weights 0 with finite distances: exactly the penalty.
  FitData zero = shifted_data(5.0f, 0.0f, 20);
  EXPECT_DOUBLE_EQ(cost({std::log(5000.0), 0, 3.5, 0}, zero, pool), 250.0);
  // The error of an out-of-range exposure is that of the clamped one.
  FitData d = shifted_data(0.0f, 1.0f, 40);
  EXPECT_NEAR(cost({std::log(5000.0), 0, 3.5, 0}, d, pool) - 250.0, cost({std::log(5000.0), 0, 3.0, 0}, d, pool), 1e-9);
}

TEST(Cost, WhiteBalanceAtTheShotKelvinAppliesNoGain) {
  EXPECT_FALSE(white_balance::wb_matrix(5000, 0, 5000));
  // With the gains of 6500 K the samples change: the cost is no longer 0.
  WorkerPool pool(1);
  FitData d = shifted_data(0.0f, 1.0f, 30);
  EXPECT_EQ(cost(kNeutral, d, pool), 0.0);
  EXPECT_GT(cost({std::log(6500.0), 0, 0, 0}, d, pool), 0.5);
}

TEST(Cost, SameResultWhateverTheNumberOfThreads) {
  // 997 samples do not divide evenly among 8 workers, and the mixed weights set below mean that
  // the weight sums must be merged correctly as well as the losses.
  FitData d = shifted_data(3.0f, 1.0f, 997);
  for (std::size_t i = 0; i < d.weights.size(); i += 3) d.weights[i] = 3.0f;
  WorkerPool one(1), eight(8);
  const Point p{std::log(7000.0), 12, 0.4, -10};
  const double a = cost(p, d, one);
  const double b = cost(p, d, eight);
  // Splitting the sum changes the order of the floating-point additions, so one and eight workers
  // agree only to a relative tolerance.
  EXPECT_NEAR(a, b, 1e-9 * std::abs(a));
  // Repeated evaluations on one pool give the same bits.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(cost(p, d, eight), b);
}

TEST(NelderMead, FlatObjectiveStopsAtOnce) {
  int calls = 0;
  const auto flat = [&](const Point&) {
    ++calls;
    return 7.0;
  };
  const Minimum m = nelder_mead(flat, {1, 2, 3, 4}, {0.5, 0.5, 0.5, 0.5}, 300);
  EXPECT_EQ(m.point, (Point{1, 2, 3, 4}));
  EXPECT_EQ(m.value, 7.0);
  // Five calls are the starting simplex in four dimensions, the start point plus one step along
  // each axis; no iteration follows.
  EXPECT_EQ(calls, 5);
}

TEST(NelderMead, FindsTheMinimumOfABowl) {
  const Point want{8.5, -12, 0.75, 20};
  int calls = 0;
  const auto bowl = [&](const Point& p) {
    ++calls;
    double s = 0;
    for (int i = 0; i < 4; ++i) s += (p[i] - want[i]) * (p[i] - want[i]) * (i + 1);
    return s;
  };
  const Minimum m = nelder_mead(bowl, {8, 0, 0, 0}, {0.08, 5, 0.3, 10}, 300);
  EXPECT_NEAR(m.point[0], want[0], 0.01);
  EXPECT_NEAR(m.point[1], want[1], 0.3);
  EXPECT_NEAR(m.point[2], want[2], 0.02);
  EXPECT_NEAR(m.point[3], want[3], 0.3);
  // An iteration costs at most six calls: the reflection, one contraction and four vertices
  // re-evaluated when the simplex shrinks.
  EXPECT_LE(calls, 5 + 6 * 300);
}

TEST(NelderMead, ZeroStepsKeepTheFirstTwoCoordinates) {
  const auto f = [](const Point& p) { return (p[2] - 1) * (p[2] - 1) + (p[3] + 5) * (p[3] + 5); };
  // A step of 0 gives every starting vertex the same first two coordinates, and combining equal
  // values gives them back, so the search stays in the last two.
  const Minimum m = nelder_mead(f, {9.1, 33, 0, 0}, {0, 0, 0.3, 10}, 200);
  EXPECT_EQ(m.point[0], 9.1);
  EXPECT_EQ(m.point[1], 33.0);
  EXPECT_NEAR(m.point[2], 1.0, 0.02);
  EXPECT_NEAR(m.point[3], -5.0, 0.3);
}

TEST(NelderMead, IterationLimitIsKept) {
  int calls = 0;
  const auto slope = [&](const Point& p) {
    ++calls;
    return p[0] + p[1] + p[2] + p[3];  // unbounded below: never converges
  };
  nelder_mead(slope, {0, 0, 0, 0}, {1, 1, 1, 1}, 10);
  EXPECT_LE(calls, 5 + 6 * 10);
  EXPECT_GE(calls, 5 + 10);
}

}  // namespace
}  // namespace ostrel::look_match
