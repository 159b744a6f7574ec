#pragma once
// The edited-thumbnail renderer: a photo's proxy plus its develop record and
// geometry become a small JPEG. Healing, mask rasters, the dehaze layer,
// geometry, resizing and encoding run on the CPU in the caller's thread; the
// develop pass runs on the GPU through the processor held by the GpuState
// (made there on first use), whose lock is held from the processor lookup to
// the end of the JPEG encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "develop/adjustments.h"
#include "render/render.h"

namespace ostrel {
struct GpuState;
}

namespace ostrel::thumbnails {

inline constexpr std::uint32_t kMaxActiveMasks = 11;
inline constexpr std::uint32_t kMaskWorkingCap = 1024;
inline constexpr std::uint32_t kHazeLayerCap = 256;
inline constexpr std::uint32_t kGpuLongEdge = 800;
inline constexpr std::uint8_t kThumbnailQuality = 85;
// The longest side a render may be asked for (a larger thumb size is refused).
inline constexpr std::uint32_t kMaxThumbEdge = 8192;
// The longest side of a padded crop (a proxy's own limit).
inline constexpr std::uint32_t kMaxPaddedCropEdge = 16384;

// Crop (straighten first when |angle| > 0.1°, padded or clamped), mirrors,
// then the rotation snapped to quarter turns (when |rotation| > 0.1°).
render::Image thumbnail_geometry(double rotation, render::Image image, bool flip_h, bool flip_v,
                                 const std::optional<CropData>& crop);

// Size of an image whose long edge becomes `edge` (32-bit float maths,
// truncated, saturated): w > h gives edge x ⌊h / w · edge⌋, else
// ⌊w / h · edge⌋ x edge.
std::pair<std::uint32_t, std::uint32_t> fit_long_edge(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

// The render; answers the JPEG bytes (quality 85, 4:4:4) or the error text.
Result<std::string> generate_thumbnail_from_proxy_gpu(const std::string& proxy_path, double rotation, bool flip_h,
                                                      bool flip_v, std::optional<CropData> crop,
                                                      FrontendAdjustments adjustments, std::uint32_t thumb_size,
                                                      GpuState& gpu);

}  // namespace ostrel::thumbnails
