/*
 * Converts between a Kelvin and tint setting, channel gains, and a colour that should become
 * neutral. kelvin_gains and tint_factor give the forward direction, used by normalised_gains and
 * wb_matrix, while neutralising_setting runs the same model backwards. from_legacy and
 * pick_neutral both rest on that inverse, so a change to the gain table or the tint slopes reaches
 * them too. Gains are taken relative to those of the shot temperature.
 */
#include "develop/white_balance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "develop/adjustments_json.h"
#include "develop/colour.h"

namespace ostrel::white_balance {

namespace {

struct GainRow {
  double kelvin, r, g, b;
};

// Rows must rise in kelvin and hold positive gains, since kelvin_gains takes logarithms. Red never
// falls and blue never rises down the table, which the bisection in neutralising_setting depends
// on.
constexpr GainRow kGainTable[] = {
    {800, 1.0, 1.297, 2.931},   {1000, 1.0, 1.204, 2.32},   {1500, 1.0, 1.089, 1.667},
    {2000, 1.0, 1.038, 1.412},  {2500, 1.0, 1.03, 1.332},   {3000, 1.0, 1.022, 1.278},
    {3500, 1.0, 1.017, 1.196},  {4000, 1.0, 1.01, 1.13},    {4500, 1.0, 1.004, 1.057},
    {5000, 1.0, 1.0, 1.0},      {5500, 1.125, 1.014, 1.0},  {6000, 1.245, 1.012, 1.0},
    {6500, 1.401, 1.019, 1.0},  {7000, 1.55, 1.024, 1.0},   {8000, 1.824, 1.031, 1.0},
    {10000, 2.137, 1.05, 1.0},  {12000, 2.604, 1.188, 1.0}, {14000, 3.009, 1.305, 1.0},
};
constexpr std::size_t kRows = std::size(kGainTable);

// An out-of-range shot is replaced, not limited: 900 becomes 5000, not 1000.
double valid_shot(double shot) { return std::isfinite(shot) && shot >= 1000.0 && shot <= 50000.0 ? shot : 5000.0; }

double round_half_away(double v) { return std::round(v); }

// Steps 3 to 6 of the matrix: normalised gains, or none when one of them is
// not a positive finite number.
std::optional<Gains> normalised_gains(double kelvin, double tint, double shot) {
  const Gains k = kelvin_gains(kelvin);
  const Gains s = kelvin_gains(shot);
  const double tf = tint_factor(tint);
  const double r = k.r / s.r * tf;
  const double g = k.g / s.g;
  const double b = k.b / s.b * tf;
  double m = std::numeric_limits<double>::infinity();
  for (double v : {r, g, b})
    if (!std::isnan(v)) m = std::min(m, v);
  // Dividing by the smallest gain leaves all three at 1 or above. Kelvin 5000 with shot 6500 and
  // tint 0 gives about 0.714, 0.981, 1, which becomes 1, 1.375, 1.401.
  const Gains out{r / m, g / m, b / m};
  for (double v : {out.r, out.g, out.b})
    if (!(std::isfinite(v) && v > 0.0)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<WbSetting> setting_parts(const FreeJson& wb) {
  const Json* v = json_of(wb);
  if (!v || !v->is_array() || v->size() < 3) return std::nullopt;
  double parts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& e = (*v)[i];
    if (!e.is_number()) return std::nullopt;
    parts[i] = e.get<double>();
    if (!std::isfinite(parts[i])) return std::nullopt;
  }
  return WbSetting{std::clamp(parts[0], 800.0, 14000.0), std::clamp(parts[1], -50.0, 50.0), valid_shot(parts[2])};
}

Gains kelvin_gains(double kelvin) {
  if (std::isnan(kelvin)) {
    const GainRow& last = kGainTable[kRows - 1];
    return Gains{last.r, last.g, last.b};
  }
  const double k = std::clamp(kelvin, 800.0, 14000.0);
  std::size_t upper = 1;
  while (upper + 1 < kRows && kGainTable[upper].kelvin < k) ++upper;
  const GainRow& lo = kGainTable[upper - 1];
  const GainRow& hi = kGainTable[upper];
  const double t = (k - lo.kelvin) / (hi.kelvin - lo.kelvin);
  // Blends the logarithms: 5250 is halfway between 5000 and 5500, so red is the square root of
  // 1.125, about 1.061.
  auto mix = [t](double a, double b) { return std::exp(std::log(a) + t * (std::log(b) - std::log(a))); };
  return Gains{mix(lo.r, hi.r), mix(lo.g, hi.g), mix(lo.b, hi.b)};
}

double tint_factor(double tint) {
  const double t = std::isfinite(tint) ? std::clamp(tint, -50.0, 50.0) : 0.0;
  // The slope depends on the sign: 50 gives 1.6 and -50 gives 0.445. neutralising_setting inverts
  // this with the same two numbers, so they must change together.
  const double tf = t >= 0.0 ? 1.0 + t * 0.012 : 1.0 + t * 0.0111;
  return std::max(tf, 0.2);
}

std::optional<Matrix> wb_matrix(double kelvin, double tint, double shot_kelvin) {
  kelvin = std::clamp(std::isfinite(kelvin) ? kelvin : 5000.0, 800.0, 14000.0);
  tint = std::clamp(std::isfinite(tint) ? tint : 0.0, -50.0, 50.0);
  const double shot = valid_shot(shot_kelvin);
  // At the shot temperature without tint each gain would be 1, so there is no matrix, which
  // setting_changes_image reads as no change.
  if (std::fabs(kelvin - shot) < 0.000001 && std::fabs(tint) < 0.000001) return std::nullopt;
  auto g = normalised_gains(kelvin, tint, shot);
  if (!g) return std::nullopt;
  Matrix m{};
  m[0][0] = static_cast<float>(g->r);
  m[1][1] = static_cast<float>(g->g);
  m[2][2] = static_cast<float>(g->b);
  return m;
}

bool setting_changes_image(const FreeJson& wb) {
  auto s = setting_parts(wb);
  return s && wb_matrix(s->kelvin, s->tint, s->shot_kelvin).has_value();
}

std::optional<KelvinTint> neutralising_setting(double r, double g, double b, double shot_kelvin) {
  for (double v : {r, g, b})
    if (!(std::isfinite(v) && v > 0.000000001)) return std::nullopt;
  const Gains s = kelvin_gains(shot_kelvin);
  auto balance = [&](double kelvin) {
    const Gains k = kelvin_gains(kelvin);
    return (k.r * r / s.r) / (k.b * b / s.b);
  };
  double kelvin;
  // balance rises with kelvin, so the ends are tried first; a colour beyond the reachable range
  // gets the nearer end.
  if (balance(800.0) >= 1.0) {
    kelvin = 800.0;
  } else if (balance(14000.0) <= 1.0) {
    kelvin = 14000.0;
  } else {
    double low = 800.0, high = 14000.0;
    for (int i = 0; i < 50; ++i) {
      const double mid = (low + high) / 2.0;
      if (balance(mid) < 1.0) low = mid;
      else high = mid;
    }
    kelvin = (low + high) / 2.0;
  }
  const Gains k = kelvin_gains(kelvin);
  const double c = (g * k.g / s.g) / ((r * k.r / s.r + b * k.b / s.b) / 2.0);
  // c is the factor red and blue still need to meet green: 1.12 gives tint 10, 0.889 gives -10.
  double tint = c >= 1.0 ? (c - 1.0) / 0.012 : (c - 1.0) / 0.0111;
  if (!std::isfinite(kelvin)) kelvin = 5000.0;
  if (!std::isfinite(tint)) tint = 0.0;
  return KelvinTint{std::clamp(kelvin, 800.0, 14000.0), std::clamp(tint, -50.0, 50.0)};
}

KelvinTint from_legacy(double temperature, double tint, double shot_kelvin) {
  const double shot = valid_shot(shot_kelvin);
  const double temp = std::clamp(std::isfinite(temperature) ? temperature : 0.0, -100.0, 100.0);
  const double tn = std::clamp(std::isfinite(tint) ? tint : 0.0, -100.0, 100.0);
  const double T = temp / 25.0;
  const double U = tn / 100.0 * 0.25;
  const double red = std::max((1.0 + 0.2 * T) * (1.0 + U), 0.05);
  const double green = std::max((1.0 + 0.05 * T) * (1.0 - U), 0.05);
  const double blue = std::max((1.0 - 0.2 * T) * (1.0 + U), 0.05);
  // The reciprocals are the colour that the older gains turn grey, so the search finds the setting
  // that greys the same colour. Temperature 50 with tint 0 has T = 2 and gains 1.4, 1.1, 0.6.
  if (auto n = neutralising_setting(1.0 / red, 1.0 / green, 1.0 / blue, shot)) return *n;
  return KelvinTint{shot, 0.0};
}

WbReadout readout(KelvinTint found, double shot_kelvin) {
  // Kelvin snaps to steps of 50: 5230 / 50 = 104.6 rounds to 105, giving 5250.
  return WbReadout{round_half_away(found.kelvin / 50.0) * 50.0, round_half_away(found.tint), shot_kelvin};
}

Result<WbReadout> pick_neutral(double r, double g, double b, const FreeJson& wb, std::optional<double> temperature,
                               std::optional<double> tint, std::optional<double> shot_kelvin) {
  double kelvin, current_tint, shot;
  // A usable wb array wins over the legacy values and brings its own shot temperature; shot_kelvin
  // counts only without one.
  if (auto s = setting_parts(wb)) {
    kelvin = s->kelvin;
    current_tint = s->tint;
    shot = s->shot_kelvin;
  } else {
    shot = valid_shot(shot_kelvin.value_or(5000.0));
    KelvinTint kt = from_legacy(temperature.value_or(0.0), tint.value_or(0.0), shot);
    kelvin = kt.kelvin;
    current_tint = kt.tint;
  }
  double lin[3];
  const double picked[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    double v = picked[c] / 255.0;
    v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    lin[c] = srgb_decode(v);
    // No gain can lift a zero channel to grey; NaN was turned into 0 above and ends here too.
    if (lin[c] <= 0.000001) return fail(std::string(kUnusableColour));
  }
  kelvin = std::clamp(std::isfinite(kelvin) ? kelvin : shot, 800.0, 14000.0);
  current_tint = std::clamp(std::isfinite(current_tint) ? current_tint : 0.0, -50.0, 50.0);
  auto gains = normalised_gains(kelvin, current_tint, shot);
  if (!gains) return fail(std::string(kUnusableColour));
  // The picked colour is taken to carry the current balance, so those gains are divided out first.
  // Their common scale does not matter, because the search compares channel ratios.
  auto found = neutralising_setting(lin[0] / gains->r, lin[1] / gains->g, lin[2] / gains->b, shot);
  if (!found) return fail(std::string(kUnusableColour));
  return readout(*found, shot);
}

WbReadout readout_from_legacy(double temperature, double tint, std::optional<double> shot_kelvin) {
  const double shot = valid_shot(shot_kelvin.value_or(5000.0));
  return readout(from_legacy(temperature, tint, shot), shot);
}

}  // namespace ostrel::white_balance
