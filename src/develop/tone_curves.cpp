/*
 * Parses five point lists from JSON and samples each into 256 outputs for the parameter block.
 * parse_curve leaves the points sorted with distinct x, and table relies on that because it
 * divides by the gaps between them. Bad input falls back to the straight diagonal curve by curve,
 * while a value that is not an array gives no curves at all. apply_to chains parse and table and
 * picks the mode from the parsed points.
 */
#include "develop/tone_curves.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

#include "develop/adjustments_json.h"

namespace ostrel::tone_curves {

namespace {

CurvePoints identity() { return {{0.0f, 0.0f}, {255.0f, 255.0f}}; }

// A point is an object {"x": number, "y": number} with finite f32 values.
std::optional<std::pair<float, float>> parse_curve_point(const Json& p) {
  if (!p.is_object()) return std::nullopt;
  auto x = p.find("x");
  auto y = p.find("y");
  if (x == p.end() || y == p.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  float fx = static_cast<float>(x->get<double>());
  float fy = static_cast<float>(y->get<double>());
  if (!std::isfinite(fx) || !std::isfinite(fy)) return std::nullopt;
  return std::pair{std::clamp(fx, 0.0f, 255.0f), std::clamp(fy, 0.0f, 255.0f)};
}

CurvePoints parse_curve(const Json* curve) {
  if (!curve || !curve->is_array()) return identity();
  CurvePoints points;
  // An unreadable point is dropped alone; the curve falls back to the diagonal only when fewer
  // than two are left.
  for (const Json& p : *curve)
    if (auto point = parse_curve_point(p)) points.push_back(*point);
  if (points.size() < 2) return identity();
  // Ascending x in the total order of f32 (-0 before +0), ties in input order.
  auto total_key = [](float f) {
    auto i = std::bit_cast<std::int32_t>(f);
    // For a negative float this flips the lower 31 bits, so integer order matches numeric order:
    // -0 becomes -1 and +0 stays 0.
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
  };
  std::stable_sort(points.begin(), points.end(),
                   [&](const auto& a, const auto& b) { return total_key(a.first) < total_key(b.first); });
  CurvePoints kept;
  // Of points less than 0.0001 apart in x the first one wins, which keeps zero gaps out of the
  // divisions in table. Duplicates go before the cut to kCurvePointSlots, which drops the highest
  // x.
  for (const auto& p : points)
    if (kept.empty() || !(std::fabs(p.first - kept.back().first) < 0.0001f)) kept.push_back(p);
  if (kept.size() > kCurvePointSlots) kept.resize(kCurvePointSlots);
  if (kept.size() < 2) return identity();
  return kept;
}

// Tests the points, not the shape: a third point on the diagonal already makes the curve count as
// a change.
bool is_neutral(const CurvePoints& c) {
  return c.size() == 2 && std::fabs(c[0].first) < 0.1f && std::fabs(c[0].second) < 0.1f &&
         std::fabs(c[1].first - 255.0f) < 0.1f && std::fabs(c[1].second - 255.0f) < 0.1f;
}

}  // namespace

std::optional<Curves> parse(const FreeJson& tone_curves) {
  const Json* v = json_of(tone_curves);
  if (!v || !v->is_array()) return std::nullopt;
  Curves out;
  // Missing entries become the diagonal and those past the fifth are ignored, so an empty array is
  // still a setting.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = parse_curve(i < v->size() ? &(*v)[i] : nullptr);
  return out;
}

bool setting_changes_image(const FreeJson& tone_curves) {
  auto curves = parse(tone_curves);
  if (!curves) return false;
  return !std::all_of(curves->begin(), curves->end(), is_neutral);
}

std::array<float, kCurveTableSize> table(std::span<const std::pair<float, float>> pts) {
  std::array<float, kCurveTableSize> out{};
  const std::size_t n = pts.size();
  std::vector<double> x(n), y(n), second(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = pts[i].first;
    y[i] = pts[i].second;
  }
  if (n >= 4) {
    // Natural cubic spline: tridiagonal system for the interior second derivatives.
    std::vector<double> diag(n, 0.0), rhs(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
      diag[i] = 2.0 * (x[i + 1] - x[i - 1]);
      rhs[i] = 6.0 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]));
    }
    // Forward elimination, followed by back substitution from the last interior point. second
    // stays 0 at both ends, which is what makes the spline natural.
    for (std::size_t i = 2; i + 1 < n; ++i) {
      const double m = (x[i] - x[i - 1]) / diag[i - 1];
      diag[i] -= (x[i] - x[i - 1]) * m;
      rhs[i] -= m * rhs[i - 1];
    }
    for (std::size_t i = n - 2; i >= 1; --i) second[i] = (rhs[i] - (x[i + 1] - x[i]) * second[i + 1]) / diag[i];
  }
  for (std::size_t k = 0; k < kCurveTableSize; ++k) {
    const double v = static_cast<double>(k);
    double r;
    if (n == 0) {
      r = v;
    } else if (v <= x[0]) {
      r = y[0];
    } else if (v >= x[n - 1]) {
      r = y[n - 1];
    } else if (n == 2) {
      r = (v - x[0]) * (y[1] - y[0]) / (x[1] - x[0]) + y[0];
    } else if (n == 3) {
      // Parabola through the three points: (0, 0), (100, 150), (200, 200) give 112.5 - 25 = 87.5
      // at v = 50.
      r = y[0] * (v - x[1]) * (v - x[2]) / ((x[0] - x[1]) * (x[0] - x[2])) +
          y[1] * (v - x[0]) * (v - x[2]) / ((x[1] - x[0]) * (x[1] - x[2])) +
          y[2] * (v - x[0]) * (v - x[1]) / ((x[2] - x[0]) * (x[2] - x[1]));
    } else {
      std::size_t j = 0;
      while (j < n - 2 && v > x[j + 1]) ++j;
      const double h = x[j + 1] - x[j];
      const double a = x[j + 1] - v;
      const double b = v - x[j];
      r = second[j] * a * a * a / (6.0 * h) + second[j + 1] * b * b * b / (6.0 * h) +
          (y[j] / h - second[j] * h / 6.0) * a + (y[j + 1] / h - second[j + 1] * h / 6.0) * b;
    }
    // The parabola and the spline can overshoot their points, hence the limit before scaling to
    // 0..1.
    out[k] = static_cast<float>(std::clamp(r, 0.0, 255.0) / 255.0);
  }
  return out;
}

void apply_to(AllAdjustments& block, const FreeJson& tone_curves) {
  // Set before the early return, so a block without a setting does not keep an earlier mode; its
  // tables are left as they were.
  block.global.curves_mode = 0.0f;
  auto curves = parse(tone_curves);
  if (!curves) return;
  for (std::size_t t = 0; t < curves->size(); ++t) {
    auto values = table((*curves)[t]);
    std::copy(values.begin(), values.end(), block.curves.values + t * kCurveTableSize);
  }
  block.global.curves_mode = std::all_of(curves->begin(), curves->end(), is_neutral) ? 2.0f : 1.0f;
}

}  // namespace ostrel::tone_curves
