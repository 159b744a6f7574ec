#include "thumbnails/cached.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "develop/adjustments_json.h"
#include "core/number_text.h"
#include "thumbnails/renderer.h"
#include "thumbnails/thumbnail_cache.h"

namespace ostrel::thumbnails {

namespace {

constexpr std::string_view kLog = "ostrel_lib::gpu::thumbnail_commands";

std::int64_t whole_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string plain_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string geometry_text(double rotation, bool flip_h, bool flip_v, const std::optional<CropData>& crop) {
  std::string crop_text = "none";
  if (crop)
    crop_text = fmt::format("{},{},{},{},rot:{}{}", f32_plain_text(crop->x), f32_plain_text(crop->y),
                            f32_plain_text(crop->width), f32_plain_text(crop->height),
                            f32_plain_text(crop->rotation_angle), crop->pad_outside ? ",pad" : "");
  return fmt::format("rotation:{},flip_h:{},flip_v:{},crop:{}", plain_f64(rotation), flip_h, flip_v, crop_text);
}

Result<std::string> generate_thumbnail_cached(const std::filesystem::path& app_cache, const CachedRequest& r,
                                              GpuState& gpu) {
  const auto start = std::chrono::steady_clock::now();
  auto dir = get_thumbnail_cache_dir(app_cache);
  if (!dir) return fail(fmt::format("Erreur cache dir: {}", dir.error().message));
  std::string adjustments_json;
  try {
    adjustments_json = write_frontend_adjustments(r.adjustments);
  } catch (const std::exception& e) {
    return fail(fmt::format("Erreur serialization: {}", e.what()));
  }
  const std::string geometry = geometry_text(r.rotation, r.flip_h, r.flip_v, r.crop);
  const std::string key =
      get_thumbnail_cache_key(r.photo_id, std::filesystem::path(r.proxy_path), adjustments_json, geometry);
  if (r.force) {
    log::info(kLog, "[Thumbnail Cache] FORCE REGEN - photo: {} - Bypass cache + écrasement", r.photo_id);
  } else if (auto hit = get_cached_thumbnail(*dir, key)) {
    log::debug(kLog, "[Thumbnail Cache] HIT - photo: {} ({}ms)", r.photo_id, whole_ms(start));
    return std::move(*hit);
  } else {
    log::debug(kLog, "[Thumbnail Cache] MISS - photo: {} - Génération GPU...", r.photo_id);
  }
  OSTREL_TRY(auto bytes, generate_thumbnail_from_proxy_gpu(r.proxy_path, r.rotation, r.flip_h, r.flip_v, r.crop,
                                                            r.adjustments, r.thumb_size, gpu));
  if (auto saved = save_thumbnail_to_cache(*dir, key, bytes); !saved)
    return fail(fmt::format("Erreur sauvegarde cache: {}", saved.error().message));
  log::debug(kLog, "[Thumbnail Cache] Généré et mis en cache - photo: {} ({}ms)", r.photo_id, whole_ms(start));
  return bytes;
}

}  // namespace ostrel::thumbnails
