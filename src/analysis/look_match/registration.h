#pragma once
// Registration of a target working image onto the reference: two 240 x 160
// normalised luminance planes, an exhaustive coarse search over scale and
// shift, ECC refinement (Evangelidis and Psarakis) of a six-parameter affine
// transform from a few starting transforms, and the report of how well the
// two framings agree.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "analysis/look_match/colour.h"
#include "analysis/look_match/look_match.h"

namespace ostrel::look_match {

inline constexpr std::size_t kPlaneWidth = 240;
inline constexpr std::size_t kPlaneHeight = 160;
inline constexpr std::size_t kPlaneSize = kPlaneWidth * kPlaneHeight;

// [a0..a5]: (x, y) of the reference plane maps to
// (a0 x + a1 y + a2, a3 x + a4 y + a5) of the target plane.
using Transform = std::array<float, 6>;
inline constexpr Transform kIdentity{1, 0, 0, 0, 1, 0};

using Plane = std::vector<float>;  // 38,400 values, row-major

// Separable Gaussian blur, edges repeated; a copy when sigma is below 0.3.
std::vector<float> gaussian(std::span<const float> values, std::size_t width, std::size_t height, float sigma);

// The normalised (zero mean, unit deviation) luminance plane of an image.
Plane align_plane(const Rgbf& image);

// Bilinear sample of a plane at (x, y), 0 <= x <= 239, 0 <= y <= 159.
float sample_plane(const Plane& plane, float x, float y);

// Uniform scale s about the plane centre followed by a shift.
Transform scaled_about_centre(float s, float tx, float ty);

// Central-difference gradients (halved, clamped at the borders) of a plane.
struct Gradients {
  Plane gx, gy;
};
Gradients gradient_planes(const Plane& plane);

struct Candidate {
  float score = 0;
  Transform transform{};
};

// The 2,125 scale/shift candidates that keep enough of the grid, best first.
std::vector<Candidate> coarse_search(const Plane& reference, const Plane& target);

// One ECC run from `start`; none when it fails.
std::optional<Transform> ecc_refine(const Plane& reference, const Plane& target, const Plane& gx, const Plane& gy,
                                    const Transform& start);

// Correlation of the two planes under the transform over the whole
// reference plane; -1 with fewer than 50 overlapping samples.
float correlation(const Plane& reference, const Plane& target, const Transform& p);

// The report of a chosen transform (coherent included); `found` tells
// whether a refinement run succeeded.
struct Registration {
  Transform used = kIdentity;  // the best transform when recalage, else the identity
  Transform best = kIdentity;
  Coherence coherence;
  bool recalage = false;
};
Registration describe(const Transform& best, float score, bool found);

// Stage `align`: the whole registration of a target onto the reference
// (whose plane may be made once for several targets).
Registration align(const Plane& reference_plane, const Rgbf& target);
Registration align(const Rgbf& reference, const Rgbf& target);

}  // namespace ostrel::look_match
