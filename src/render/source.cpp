// Choosing between a photo's original file and its proxy for a render.
#include <cmath>
#include <filesystem>

#include "catalog/database.h"
#include "core/log.h"
#include "render/render.h"

namespace ostrel::render {
namespace {

constexpr std::string_view kTarget = "ostrel_lib::export::queue";

// The geometry columns of one photo. The optional fields keep SQL NULL apart from a real 0, which
// the crop decision below depends on.
struct GeometryRow {
  std::string geometry_model;
  std::int32_t orientation = 1;
  std::optional<double> cx, cy, cw, ch;
  double crop_rotation = 0;
  std::int64_t width = 0, height = 0;
  std::optional<std::int64_t> original_width, original_height;
};

// Reads the columns by index, so the SELECT list and the numbers passed to row.get must change
// together. A missing photo is an error, not an empty row.
Result<GeometryRow> read_geometry(catalog::Database& db, std::string_view photo_id) {
  OSTREL_TRY(auto stmt, db.prepare(
                            "SELECT geometry_model, orientation, cumulative_crop_x, cumulative_crop_y, "
                            "cumulative_crop_width, cumulative_crop_height, cumulative_crop_rotation, width, height, "
                            "original_width, original_height FROM photos WHERE id = ?1"));
  OSTREL_CHECK(stmt.bind_all(std::string(photo_id)));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  GeometryRow g;
  OSTREL_TRY(g.geometry_model, row.get<std::string>(0));
  OSTREL_TRY(g.orientation, row.get<std::int32_t>(1));
  OSTREL_TRY(g.cx, row.get<std::optional<double>>(2));
  OSTREL_TRY(g.cy, row.get<std::optional<double>>(3));
  OSTREL_TRY(g.cw, row.get<std::optional<double>>(4));
  OSTREL_TRY(g.ch, row.get<std::optional<double>>(5));
  // A NULL rotation reads as 0, unlike the four crop values, whose absence is kept.
  OSTREL_TRY(auto rot, row.get<std::optional<double>>(6));
  g.crop_rotation = rot.value_or(0);
  OSTREL_TRY(g.width, row.get<std::int64_t>(7));
  OSTREL_TRY(g.height, row.get<std::int64_t>(8));
  OSTREL_TRY(g.original_width, row.get<std::optional<std::int64_t>>(9));
  OSTREL_TRY(g.original_height, row.get<std::optional<std::int64_t>>(10));
  return g;
}

}  // namespace

// Answers true when the render can start from the original, with the crop, RAW flag and
// orientation in transforms set to match. On false those three are untouched and still describe
// the proxy. color_source is set before the first return, so a proxy render also learns of the
// original, even when allow_original is false.
bool resolve_export_source(catalog::Database& db, std::string_view photo_id,
                           const std::optional<std::string>& original_path, PhotoTransforms& transforms,
                           bool allow_original) {
  const bool has_original = original_path && !original_path->empty();
  transforms.color_source = has_original ? original_path : std::nullopt;
  if (!allow_original || !has_original) return false;

  // The error_code overload reports an unreachable path through ec instead of throwing; a missing
  // file and a failed lookup both end in the proxy.
  std::error_code ec;
  const auto st = std::filesystem::status(*original_path, ec);
  if (ec || !std::filesystem::exists(st)) {
    log::warn(kTarget, "[Export] RAW introuvable pour {} ({}) → repli proxy", photo_id, *original_path);
    return false;
  }
  auto row = read_geometry(db, photo_id);
  if (!row) {
    log::warn(kTarget, "[Export] Lecture géométrie échouée pour {} → repli proxy: {}", photo_id, row.error());
    return false;
  }
  const GeometryRow& g = *row;
  if (g.geometry_model != "parametric") return false;

  // The stored crop counts only when all four values are present; a single NULL makes it absent.
  const bool cumulative = g.cx && g.cy && g.cw && g.ch;
  const bool history = transforms.crop.has_value();
  // The displayed crop is in proxy pixels. With no stored counterpart there is nothing to check it
  // against, so the proxy is used.
  if (history && !cumulative) {
    log::warn(kTarget, "[Export] {} : crop d'historique sans cumulative RAW fiable → repli proxy", photo_id);
    return false;
  }
  // Only a log line: transforms.crop stays empty, so the full frame is rendered.
  if (cumulative && !history) {
    log::warn(kTarget, "[Export] {} : cumulative_crop résiduel sans crop affiché → ignoré (plein cadre)", photo_id);
  }
  if (cumulative && history) {
    // The width is the divisor of the scale below and must be above zero.
    if (!g.original_width || !g.original_height || g.width <= 0) {
      log::warn(kTarget, "[Export] {} : dims original inconnues → repli proxy (cohérence crop invérifiable)",
                photo_id);
      return false;
    }
    const CropData shown = *transforms.crop;
    // EXIF orientations 5 to 8 swap the axes, so the displayed width is the stored height. A 6000
    // x 4000 original with orientation 6 and a proxy width of 2000 gives 4000 / 2000, a scale of
    // 2.
    const bool turned = g.orientation >= 5 && g.orientation <= 8;
    const double displayed_width = static_cast<double>(turned ? *g.original_height : *g.original_width);
    const double scale = displayed_width / static_cast<double>(g.width);
    const double expected = static_cast<double>(shown.width) * scale;
    const double actual = static_cast<double>(static_cast<float>(*g.cw));
    CropData next;
    // The stored width may differ from the scaled displayed one by up to 5%. At scale 2 a
    // displayed width of 1000 expects 2000: a stored 2080 (4%) is kept, a stored 2200 (10%) is
    // replaced. Testing expected first keeps the division away from zero. The width alone decides,
    // and all values then come from the same side, never a mix.
    if (expected > 1.0 && std::abs(actual - expected) / expected > 0.05) {
      const double gap = std::abs(actual - expected) / expected * 100.0;
      log::warn(kTarget,
                "[Export] {} : cumulative_crop périmé (w réel {} vs attendu {}, écart {}%) → crop RAW RECALCULÉ "
                "depuis l'affiché",
                photo_id, std::llround(actual), std::llround(expected), std::llround(gap));
      // The one scale, taken from the widths, serves both axes; the angle does not depend on scale
      // and is copied.
      next.x = static_cast<float>(shown.x * scale);
      next.y = static_cast<float>(shown.y * scale);
      next.width = static_cast<float>(expected);
      next.height = static_cast<float>(shown.height * scale);
      next.rotation_angle = shown.rotation_angle;
    } else {
      next.x = static_cast<float>(*g.cx);
      next.y = static_cast<float>(*g.cy);
      next.width = static_cast<float>(*g.cw);
      next.height = static_cast<float>(*g.ch);
      next.rotation_angle = g.crop_rotation;
    }
    // The row holds no such setting, so it comes from the displayed crop in both cases.
    next.pad_outside = shown.pad_outside;
    transforms.crop = next;
  }
  transforms.source_is_raw = true;
  transforms.exif_orientation = g.orientation;
  log::info(kTarget, "[Export] {} : export depuis le RAW (orientation EXIF={}, crop={})", photo_id, g.orientation,
            cumulative ? "true" : "false");
  return true;
}

}  // namespace ostrel::render
