#pragma once
// Colour zones and correspondences: the (target colour, reference colour,
// weight) pairs that the white-balance and tone fit works on, taken from
// flat, unsaturated areas that both images see, without pale yellow and
// near-white areas and their surroundings; red and orange areas of the
// reference weigh three times as much.
#include <cstdint>
#include <vector>

#include "analysis/look_match/colour.h"
#include "analysis/look_match/registration.h"

namespace ostrel::look_match {

enum class Zone : std::uint8_t { Other = 0, Dark, Neutral, Red, Orange, PaleYellow, NearWhite };

// The class of a colour from its lightness, chroma and hue (degrees, 0..360).
Zone zone_of(float lightness, float chroma, float hue);

// Grey-world gains of an image (mean of each channel against the mean grey).
Rgb grey_world_gains(const Rgbf& image);

// The class of every pixel of a lightly blurred image, with its gains.
std::vector<Zone> zones(const Rgbf& image, const Rgb& gains);

// The 60th percentile of every sixth texture value (+inf without values).
float texture_threshold(const std::vector<float>& texture);

struct Pairs {
  std::vector<Rgb> target;
  std::vector<Rgb> reference;
  std::vector<float> weights;
  std::size_t size() const { return weights.size(); }
};

// What the pairs need of the reference alone, made once for all targets:
// its wide blur (the colours of the pairs), its classes and its texture
// map with the threshold of flat areas.
struct ReferenceZones {
  Rgbf wide;
  std::vector<Zone> zones;
  std::vector<float> texture;
  float threshold = 0;
};
ReferenceZones reference_zones(const Rgbf& reference);

// The pairs of the reference and target images under the transform.
Pairs correspondences(const Rgbf& reference, const ReferenceZones& prepared, const Rgbf& target,
                      const Transform& used);
Pairs correspondences(const Rgbf& reference, const Rgbf& target, const Transform& used);

}  // namespace ostrel::look_match
