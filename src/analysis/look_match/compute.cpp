/*
 * Finds the white balance, exposure and contrast that bring a target's colours to those of the
 * reference. Registration yields colour pairs, the pairs yield channel gains, and the gains give
 * one of the two starting points of a simplex fit. When the fitted white balance leaves the usable
 * range, the gains are weakened until it fits, and exposure and contrast are fitted again around
 * it. With too few pairs the settings stay empty.
 */
#include "analysis/look_match/compute.h"

#include <algorithm>
#include <cmath>

#include "analysis/look_match/registration.h"
#include "analysis/look_match/tone_fit.h"
#include "develop/white_balance.h"

namespace ostrel::look_match {

namespace {

constexpr double kMinKelvin = 800.0, kMaxKelvin = 14000.0;

// White balance strictly inside the part of the range the slider can show.
bool inside_range(double kelvin, double tint) { return kelvin > 808.0 && kelvin < 13860.0 && std::abs(tint) < 49.5; }

double sane_shot(double k) { return std::isfinite(k) && k >= 1000.0 && k <= 50000.0 ? k : 5000.0; }

// The inverse gains describe the colour that the gains would turn to grey. Gains must have passed
// all_usable() first, as a zero would divide by zero here.
std::optional<white_balance::KelvinTint> neutralising(const std::array<double, 3>& g, double shot) {
  return white_balance::neutralising_setting(1.0 / g[0], 1.0 / g[1], 1.0 / g[2], sane_shot(shot));
}

// Scales a correction in the log domain: u = 0 gives gains of 1 (no correction), u = 1 the full
// gains, and a gain of 4 at u = 0.5 becomes 2.
std::array<double, 3> powers(const std::array<double, 3>& g, double u) {
  return {std::pow(g[0], u), std::pow(g[1], u), std::pow(g[2], u)};
}

bool all_usable(const std::array<double, 3>& g) { return usable_gain(g[0]) && usable_gain(g[1]) && usable_gain(g[2]); }

}  // namespace

// 6000 pairs give step 1; 6001 give step 2 and keep 3001. The lower limit of 1 covers n = 0.
std::size_t thinning_step(std::size_t n) { return std::max<std::size_t>((n + kMaxFitPairs - 1) / kMaxFitPairs, 1); }

Pairs thin(const Pairs& pairs) {
  const std::size_t s = thinning_step(pairs.size());
  Pairs out;
  for (std::size_t i = 0; i < pairs.size(); i += s) {
    out.target.push_back(pairs.target[i]);
    out.reference.push_back(pairs.reference[i]);
    out.weights.push_back(pairs.weights[i]);
  }
  return out;
}

bool usable_gain(double g) { return std::isfinite(g) && g > 1e-9; }

std::array<double, 3> channel_gains(const Pairs& pairs) {
  std::array<double, 3> s{0, 0, 0};
  double w = 0.0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const double wi = pairs.weights[i];
    for (std::size_t c = 0; c < 3; ++c) {
      // The floor keeps black samples from causing a division by zero or a logarithm of zero.
      const float ref = std::max(srgb_to_linear(pairs.reference[i][c]), 0.0001f);
      const float tgt = std::max(srgb_to_linear(pairs.target[i][c]), 0.0001f);
      s[c] += wi * std::log(static_cast<double>(ref) / static_cast<double>(tgt));
    }
    w += wi;
  }
  // A total weight of zero gives NaN gains, which all_usable() rejects.
  return {std::exp(s[0] / w), std::exp(s[1] / w), std::exp(s[2] / w)};
}

Settings round_settings(const Settings& f) {
  Settings r;
  // Both limits are multiples of 50, so clamping after rounding keeps the step: 5030 becomes 5050,
  // and 700 becomes 800.
  r.kelvin = std::clamp(std::round(f.kelvin / 50.0) * 50.0, kMinKelvin, kMaxKelvin);
  r.tint = std::round(f.tint);
  r.exposure = std::round(f.exposure / 0.05) * 0.05;
  r.contrast = std::round(f.contrast);
  return r;
}

PreparedReference prepare_reference(Rgbf reference) {
  PreparedReference out;
  // The plane and the zones must be taken before the image is moved away below.
  out.plane = align_plane(reference);
  out.zones = reference_zones(reference);
  out.image = std::move(reference);
  return out;
}

LookMatchOutcome compute(const Rgbf& reference, const Rgbf& target, double shot_kelvin, float brightness,
                         float saturation) {
  return compute(prepare_reference(reference), target, shot_kelvin, brightness, saturation);
}

LookMatchOutcome compute(const PreparedReference& reference, const Rgbf& target, double shot_kelvin,
                         float brightness, float saturation) {
  LookMatchOutcome out;
  // 1-2. Registration, then the colour pairs under the transform it hands on.
  const Registration reg = align(reference.plane, target);
  out.coherence = reg.coherence;
  out.recalage = reg.recalage;
  Pairs pairs = correspondences(reference.image, reference.zones, target, reg.used);
  out.couples = pairs.size();
  // Coherence, recalage and the pair count are already filled in, so the caller can still report
  // them without settings. The count is the one before thinning.
  if (pairs.size() < kMinPairs) return out;

  // 3-4. Thinning and the channel gains.
  pairs = thin(pairs);
  const std::array<double, 3> g = channel_gains(pairs);

  // 5. White-balance start.
  double k0 = shot_kelvin, t0 = 0.0;
  // With unusable gains or no matching setting, the start remains the shot kelvin with tint 0.
  if (all_usable(g))
    if (auto n = neutralising(g, shot_kelvin)) {
      k0 = n->kelvin;
      t0 = n->tint;
    }

  // 6. Exposure start: the brightness part of the gains, in stops, damped.
  std::array<double, 3> diag{1, 1, 1};
  // The white balance accounts for part of the gains. Dividing by its diagonal leaves the
  // brightness change, and the identity stands in when there is no matrix.
  if (auto m = white_balance::wb_matrix(k0, t0, shot_kelvin))
    for (std::size_t c = 0; c < 3; ++c) diag[c] = (*m)[c][c];
  // A gain sum of 6 over a diagonal sum of 3 is one stop, damped to 0.8. std::fmax also replaces a
  // NaN ratio with 0.001.
  const double e0 =
      std::clamp(0.8 * std::log2(std::fmax((g[0] + g[1] + g[2]) / (diag[0] + diag[1] + diag[2]), 0.001)), -3.0, 3.0);

  // 7. Fit data.
  FitData data;
  data.samples.reserve(pairs.size());
  data.targets.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Rgb& t = pairs.target[i];
    const Rgb& r = pairs.reference[i];
    data.samples.push_back({srgb_to_linear(t[0]), srgb_to_linear(t[1]), srgb_to_linear(t[2])});
    // These are the colours to reach, so they come from the reference, not from the target photo.
    data.targets.push_back(lab_linear({srgb_to_linear(r[0]), srgb_to_linear(r[1]), srgb_to_linear(r[2])}));
  }
  data.weights = std::move(pairs.weights);
  data.shot_kelvin = shot_kelvin;
  data.brightness = brightness;
  data.saturation = saturation;

  WorkerPool pool(cost_workers());
  const auto full = [&](const Point& p) { return cost(p, data, pool); };

  // 8. Two starts, each fitted twice with finer steps.
  const auto fit_from = [&](const Point& start) {
    // A point is ln kelvin, tint, exposure, contrast. A step of 0.08 in ln kelvin is about 8 %:
    // from 5000 to about 5416.
    const Minimum first = nelder_mead(full, start, {0.08, 5.0, 0.3, 10.0}, 300);
    const Minimum second = nelder_mead(full, first.point, {0.08 / 3.0, 5.0 / 3.0, 0.1, 10.0 / 3.0}, 200);
    return Minimum{second.point, std::fmin(first.value, second.value)};
  };
  const Point start_a{std::log(k0), t0, e0, 0.0};
  const Point start_b{std::log(shot_kelvin), 0.0, 0.0, 0.0};
  Minimum a = fit_from(start_a);
  // A failed fit falls back to its starting estimate. An infinite value still loses to a finite b,
  // while NaN compares false below and keeps a.
  if (std::isnan(a.value) || (std::isinf(a.value) && a.value > 0)) a.point = start_a;
  const Minimum b = fit_from(start_b);
  const Point& chosen = a.value > b.value ? b.point : a.point;

  double ln_kelvin = std::clamp(chosen[0], kLowerBounds[0], kUpperBounds[0]);
  Settings fitted{std::exp(ln_kelvin), std::clamp(chosen[1], -50.0, 50.0), std::clamp(chosen[2], -3.0, 3.0),
                  std::clamp(chosen[3], -50.0, 50.0)};
  out.portee = 1.0;

  // 9. Reach: the largest share of the white-balance correction the range can express.
  if (!inside_range(fitted.kelvin, fitted.tint)) {
    const auto feasible = [&](double u) {
      const auto gu = powers(g, u);
      if (!all_usable(gu)) return false;
      const auto n = neutralising(gu, shot_kelvin);
      return n && inside_range(n->kelvin, n->tint);
    };
    // Unit gains are the u = 0 end of the search. If even they fall outside the range there is
    // nothing to bisect, and the clamped fit stands with a reach of 1.
    const auto neutral = neutralising({1.0, 1.0, 1.0}, shot_kelvin);
    if (neutral && inside_range(neutral->kelvin, neutral->tint)) {
      double t;
      if (all_usable(g) && feasible(1.0)) {
        t = 1.0;
      } else {
        // Bisection with lo at a share known to be feasible and hi at one that is not. For a limit
        // at 0.6 the tries are 0.5 (passes), 0.75 (fails), 0.625 (fails). Thirty halvings narrow
        // the gap to about 1e-9, and taking lo stays on the feasible side.
        double lo = 0.0, hi = 1.0;
        for (int i = 0; i < 30; ++i) {
          const double mid = (lo + hi) * 0.5;
          if (feasible(mid)) lo = mid;
          else hi = mid;
        }
        t = lo;
      }
      const auto gt = powers(g, t);
      const auto kt = all_usable(gt) ? neutralising(gt, shot_kelvin) : std::nullopt;
      if (kt) {
        const double ln_kt = std::log(kt->kelvin);
        const double kelvin_t = kt->kelvin, tint_t = kt->tint;
        // White balance is pinned whatever p[0] and p[1] hold. The zero steps below match this, so
        // only exposure and contrast are searched.
        const auto held = [&](const Point& p) { return cost({std::log(kelvin_t), tint_t, p[2], p[3]}, data, pool); };
        const Minimum first = nelder_mead(held, {ln_kt, tint_t, fitted.exposure, fitted.contrast}, {0, 0, 0.3, 10}, 200);
        const Minimum second = nelder_mead(held, first.point, {0, 0, 0.1, 3}, 150);
        fitted.exposure = std::clamp(second.point[2], -3.0, 3.0);
        fitted.contrast = std::clamp(second.point[3], -50.0, 50.0);
        fitted.kelvin = std::clamp(std::exp(ln_kt), kMinKelvin, kMaxKelvin);
        fitted.tint = std::clamp(tint_t, -50.0, 50.0);
        // Set only here, so a reach below 1 always goes with the white balance that was reduced to
        // it.
        out.portee = t;
      }
    }
  }

  // 10. Rounding.
  out.settings = round_settings(fitted);
  return out;
}

}  // namespace ostrel::look_match
