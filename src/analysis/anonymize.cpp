// Eye bands from detected faces.
#include "analysis/anonymize.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "render/decode.h"

namespace ostrel::analysis {

// Turns each detected face into a rectangle over its eyes, clamped to the image, for masking. Two
// routes lead here: a command that decodes a file and reports the bands with the image size, and a
// callback that the render path runs on raw RGBA pixels. Both end in the same detection loop, so
// they place bands by the same rule.
render::EyeMaskRegion eye_band(const FaceDetection& face, float W, float H) {
  const float fw = std::max(face.x2 - face.x1, 1.0f);
  const float fh = std::max(face.y2 - face.y1, 1.0f);
  const float top = face.y1 + 0.18f * fh;
  const float bottom = face.y1 + 0.56f * fh;
  const float x = std::max(face.x1, 0.0f);
  const float y = std::max(top, 0.0f);
  // Cuts the band at the right edge: with W = 1000, x = 950 and fw = 100, the width is 50. The
  // outer max keeps 1 pixel when nothing is left.
  const float w = std::max(std::min(W - x, fw), 1.0f);
  const float h = std::max(std::min(H - y, bottom - top), 1.0f);
  return render::EyeMaskRegion{x, y, w, h, face.confidence, "ai"};
}

std::vector<render::EyeMaskRegion> detect_eye_regions(FaceDetector& detector, const render::Image& rgba) {
  std::vector<render::EyeMaskRegion> out;
  const float W = static_cast<float>(rgba.width), H = static_cast<float>(rgba.height);
  for (const auto& face : detector.detect_faces_all(rgba)) out.push_back(eye_band(face, W, H));
  return out;
}

std::vector<render::EyeMaskRegion> detect_eye_regions(const render::Image& rgba) {
  return detect_eye_regions(face_detector(), rgba);
}

Result<AnonymizeDetectResult> anonymize_detect_eyes(FaceDetector& detector, const std::string& image_path) {
  {
    // Opened only so that an unreadable file gets the system's error text instead of a decoding
    // error; the block closes it before decoding starts.
    std::ifstream probe(image_path, std::ios::binary);
    if (!probe) return fail("Ouverture image échouée: " + std::string(std::strerror(errno ? errno : ENOENT)));
  }
  auto image = render::decode_file_rgba(image_path);
  if (!image) return fail("Décodage image échoué: " + image.error());
  AnonymizeDetectResult result;
  result.ai_available = detector.is_ai_available();
  // Without a model the regions stay empty but the size is still filled in; ai_available tells
  // this case from an image without faces.
  if (result.ai_available) result.regions = detect_eye_regions(detector, *image);
  result.image_width = image->width;
  result.image_height = image->height;
  return result;
}

void install_eye_detection_in_render(FaceDetector& detector) {
  render::RenderServices services;
  services.detect_eye_regions = [&detector](std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height) {
    // The cast comes first so the product is computed in size_t: 40000 x 30000 x 4 is 4.8 billion,
    // beyond 32 bits.
    if (rgba.size() < static_cast<std::size_t>(width) * height * 4) return std::vector<render::EyeMaskRegion>{};
    // Without a model there is nothing to find: spare the copy of the image.
    if (!detector.is_ai_available()) return std::vector<render::EyeMaskRegion>{};
    render::Image image{std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width, height};
    return detect_eye_regions(detector, image);
  };
  render::install_render_services(std::move(services));
}

}  // namespace ostrel::analysis
