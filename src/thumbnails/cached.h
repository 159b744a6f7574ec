#pragma once
// The cached edited thumbnail: a content key (photo id, proxy file time and
// size, develop record, geometry) in front of the renderer. A hit answers
// the filed bytes without touching the GPU; a miss (or force) renders and
// files the render under the key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "develop/adjustments.h"

namespace ostrel {
struct GpuState;
}

namespace ostrel::thumbnails {

// A 64-bit float in plain decimal: shortest round-trip digits, no exponent,
// no decimal point on whole values ("0", "90", "-90.5").
std::string plain_f64(double v);

// "rotation:{},flip_h:{},flip_v:{},crop:{}" with the crop "none" or
// "x,y,w,h,rot:a" followed by ",pad" for a padded crop.
std::string geometry_text(double rotation, bool flip_h, bool flip_v, const std::optional<CropData>& crop);

struct CachedRequest {
  std::string photo_id;
  std::string proxy_path;
  double rotation = 0;
  bool flip_h = false;
  bool flip_v = false;
  std::optional<CropData> crop;
  FrontendAdjustments adjustments;
  std::uint32_t thumb_size = 400;
  bool force = false;
};

// Answers the JPEG bytes. Errors: "Erreur cache dir: {}", "Erreur
// serialization: {}", the renderer's own texts, "Erreur sauvegarde cache: {}".
Result<std::string> generate_thumbnail_cached(const std::filesystem::path& app_cache, const CachedRequest& request,
                                              GpuState& gpu);

}  // namespace ostrel::thumbnails
