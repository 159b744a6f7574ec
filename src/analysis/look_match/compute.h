#pragma once
// The computation of one target against the reference: registration,
// colour pairs, first estimate of white balance and exposure from the
// pairs, the four-value fit and the reach of the correction.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "analysis/look_match/colour.h"
#include "analysis/look_match/look_match.h"
#include "analysis/look_match/registration.h"
#include "analysis/look_match/zones.h"

namespace ostrel::look_match {

// Fewer pairs than this give no proposal.
inline constexpr std::size_t kMinPairs = 500;
// At most this many pairs enter the fit.
inline constexpr std::size_t kMaxFitPairs = 6000;

// The positions kept of n pairs: 0, s, 2s, … with s = ceil(n / 6000).
std::size_t thinning_step(std::size_t n);
Pairs thin(const Pairs& pairs);

// Per channel, the weighted geometric mean of reference / target in linear
// light.
std::array<double, 3> channel_gains(const Pairs& pairs);
// A gain (or a power of one) that can be used: finite and above 1e-9.
bool usable_gain(double g);

// The reported settings: kelvin to a multiple of 50 (800..14000), tint and
// contrast to whole numbers, exposure to a multiple of 0.05 (halves away
// from zero).
Settings round_settings(const Settings& fitted);

// What the computation needs of the reference alone, made once per job.
struct PreparedReference {
  Rgbf image;
  Plane plane;
  ReferenceZones zones;
};
PreparedReference prepare_reference(Rgbf reference);

// The target image must be rendered neutral (kelvin = shot kelvin, tint 0,
// zero tone); the reference with its own settings.
LookMatchOutcome compute(const PreparedReference& reference, const Rgbf& target, double shot_kelvin,
                         float brightness, float saturation);
LookMatchOutcome compute(const Rgbf& reference, const Rgbf& target, double shot_kelvin, float brightness,
                         float saturation);

// The computation of one target of a job (look_match.h's compute_target,
// with the reference prepared once).
LookMatchResult compute_target(CatalogState& catalog, const PreparedReference& reference,
                               std::string_view reference_id, const LookMatchTarget& target);

}  // namespace ostrel::look_match
