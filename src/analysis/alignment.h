#pragma once
// Laying an "after" photo over a "before" photo: the face-based estimate
// (eye line and nose), the colour-based mouth detection, and the one warp
// every alignment method uses.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/face_detection.h"
#include "core/result.h"
#include "render/render.h"

namespace ostrel::analysis {

inline constexpr std::string_view kMouthTarget = "ostrel_lib::mouth_alignment";

// The warp: the output point of a source point p is
//   output centre + (offset_x, offset_y) + scale * R(rotation) * (p - source centre),
// R turning clockwise on screen for a positive angle (degrees).
struct AlignmentTransform {
  float offset_x = 0;
  float offset_y = 0;
  float scale = 1;
  float rotation = 0;
  float confidence = 0;  // not used by the warp
};

// Inverse mapping with bilinear sampling into a width x height RGBA8 image;
// output pixels whose source lies outside the source image stay (0, 0, 0, 0).
// The source's last row and column are sampled (an identity warp copies the
// whole image).
render::Image apply_alignment_transform(const render::Image& source, const AlignmentTransform& transform,
                                        std::uint32_t width, std::uint32_t height);

// The same warp written straight as the JPEG that save_jpeg would write of
// it (quality 75, alpha dropped, uncovered areas black), without keeping the
// RGBA image. Errors are the encoder's or the file's text.
Status save_aligned_jpeg(const render::Image& source, const AlignmentTransform& transform, std::uint32_t width,
                         std::uint32_t height, const std::string& path);

// The offset that brings the after point `after` (in an after image of
// after_w x after_h) onto the before point `before` (in a before image of
// before_w x before_h) once the after image is scaled and turned as given.
Point2 centred_offset(Point2 before, std::uint32_t before_w, std::uint32_t before_h, Point2 after,
                      std::uint32_t after_w, std::uint32_t after_h, double scale, double rotation_degrees);

// ---- face-based ---------------------------------------------------------------------

struct FaceAlignment {
  std::string method = "eyes";
  float rotation = 0;  // degrees: before eye line angle minus after eye line angle
  float scale = 1;     // before eye distance / after eye distance (1 when the after one is 1 px or less)
  float offset_x = 0;  // centre-relative, so that the after nose lands on the before nose
  float offset_y = 0;
  float confidence = 0;  // mean of the two faces' confidences
};

// From the most confident face of each image.
FaceAlignment face_alignment(const FaceDetection& before, std::uint32_t before_w, std::uint32_t before_h,
                             const FaceDetection& after, std::uint32_t after_w, std::uint32_t after_h);

// Runs the detector on both images (before first); none when either has no face.
std::optional<FaceAlignment> compute_ai_alignment(FaceDetector& detector, const render::Image& before,
                                                  const render::Image& after);

// ---- colour-based -------------------------------------------------------------------

struct MouthDetection {
  float center_x = 0, center_y = 0;
  float width = 0, height = 0;
  float teeth_width = 0, teeth_height = 0;
  float angle = 0;  // degrees
  float confidence = 0;
};

struct GridPoint {
  std::uint32_t x = 0, y = 0;
  bool operator==(const GridPoint&) const = default;
};

// The largest group of set grid cells reachable from the points by steps of
// two pixels (the first of equally large groups wins).
std::vector<GridPoint> find_largest_cluster(const std::vector<std::uint8_t>& grid, const std::vector<GridPoint>& points,
                                            std::uint32_t width, std::uint32_t height);

// The mouth of a dental photo by the colour of its pixels (teeth and lips)
// in the central region; none when nothing plausible is found.
std::optional<MouthDetection> detect_mouth(const render::Image& rgba);

// Aligns decoded images by their mouths and writes the warped after image as
// JPEG (quality 75) at `output`. A mouth missing in either image writes the
// after image resized to the before size and answers a neutral transform
// with confidence 0. Errors: "Erreur sauvegarde image alignée: {}",
// "Erreur sauvegarde image: {}".
Result<AlignmentTransform> align_decoded(const render::Image& before, const render::Image& after,
                                         const std::string& output);
// The same from files ("Erreur chargement image avant: {}", "Erreur chargement image après: {}").
// Both photos of a pair, decoded side by side ("Erreur chargement image
// avant: …" first, then "Erreur chargement image après: …").
Result<std::pair<render::Image, render::Image>> decode_before_after(const std::string& before_path,
                                                                   const std::string& after_path);

Result<AlignmentTransform> align_images(const std::string& before_path, const std::string& after_path,
                                        const std::string& output);

// Writes an RGBA8 image as a JPEG of quality 75 (alpha dropped), whole.
Status save_jpeg(const render::Image& rgba, const std::string& path);

}  // namespace ostrel::analysis
