/*
 * Converts recipe enumerations to and from their stored text, builds recipes from ad-hoc settings
 * or database rows, and lays the watermark of a single export over a recipe. Unknown or missing
 * enumeration text falls back to a default, so a row with odd values still loads. The two look-ups
 * at the end each open their own connection to the catalog file. load_recipe_from_db reports a
 * failure as text, while load_photo_exif turns a failed open or read into an empty result.
 */
#include "export/text_util.h"
#include "export/recipe.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "catalog/database.h"
#include "core/text.h"
#include "core/uuid.h"
#include "export/records_json.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {
constexpr std::array<std::string_view, 5> kScaleModes{"none", "fixed_width", "fixed_height", "long_edge", "fit_box"};
constexpr std::array<std::string_view, 3> kWatermarkTypes{"none", "text", "image"};
// Row by row from top left to bottom right, as in WatermarkPosition, so "center" at index 4 maps
// to Center.
constexpr std::array<std::string_view, 9> kPositions{"top_left",    "top_center",  "top_right",
                                                     "middle_left", "center",      "middle_right",
                                                     "bottom_left", "bottom_center", "bottom_right"};

// Returns the index of the matching name as the enumerator, so E must count up from 0 without
// gaps.
template <class E, std::size_t N>
E parse_enum(const std::array<std::string_view, N>& names, std::string_view text, E fallback) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return fallback;
}

}  // namespace

std::string_view to_text(ExportFormat v) { return v == ExportFormat::Original ? "original" : "jpeg"; }
// The array index is not checked here or in the next two overloads, so the value must be a
// declared enumerator.
std::string_view to_text(ScaleMode v) { return kScaleModes[static_cast<std::size_t>(v)]; }
std::string_view to_text(WatermarkType v) { return kWatermarkTypes[static_cast<std::size_t>(v)]; }
std::string_view to_text(WatermarkPosition v) { return kPositions[static_cast<std::size_t>(v)]; }
ExportFormat parse_format(std::string_view text) {
  return text == "original" ? ExportFormat::Original : ExportFormat::Jpeg;
}
ScaleMode parse_scale_mode(std::string_view text) { return parse_enum(kScaleModes, text, ScaleMode::None); }
WatermarkType parse_watermark_type(std::string_view text) {
  return parse_enum(kWatermarkTypes, text, WatermarkType::None);
}
WatermarkPosition parse_watermark_position(std::string_view text) {
  return parse_enum(kPositions, text, WatermarkPosition::BottomRight);
}

ExportRecipe ExportRecipe::make(std::string name) {
  ExportRecipe r;
  r.id = uuid_v4();
  r.name = std::move(name);
  // The clock is read once, so a new recipe has equal dates.
  r.created_at = now_utc();
  r.updated_at = r.created_at;
  return r;
}

// The result lives only in memory under a fixed id, so it has no row that load_recipe_from_db
// could find by a UUID.
ExportRecipe ExportFileSettings::to_recipe() const {
  std::string n = name ? std::string(trim_white_space(*name)) : std::string();
  ExportRecipe r = ExportRecipe::make(n.empty() ? "Export" : n);
  r.id = "settings";
  r.format = parse_format(format.value_or(""));
  // Out-of-range values are pulled in (0 gives 1, 150 gives 100); a missing one gives 92, not the
  // 85 of a default recipe.
  r.quality = quality ? std::clamp(*quality, 1, 100) : 92;
  r.scale_mode = parse_scale_mode(scale_mode.value_or(""));
  r.scale_value = scale_value && *scale_value > 0 ? scale_value : std::nullopt;
  r.scale_height = scale_height && *scale_height > 0 ? scale_height : std::nullopt;
  // Scaling needs its sizes: "long_edge" with value 0 loses the value above and becomes None, and
  // so does "fit_box" with a width of 2000 but no height.
  if (!r.scale_value || (r.scale_mode == ScaleMode::FitBox && !r.scale_height)) r.scale_mode = ScaleMode::None;
  r.sharpen_amount = 0;
  r.no_upscale = no_upscale;
  return r;
}

void apply_watermark_override(ExportRecipe& recipe, const WatermarkOverride& o) {
  if (!o.enabled) {
    // Only the type is switched off; the recipe's text, image and position stay as they were.
    recipe.watermark_type = WatermarkType::None;
    return;
  }
  if (o.type == "text") {
    recipe.watermark_type = WatermarkType::Text;
    // A field missing from the override keeps the recipe's own value, here and for the size,
    // image, scale, position and opacity below.
    if (o.text) recipe.watermark_text = o.text;
    if (o.font_size) recipe.watermark_font_size = *o.font_size;
  } else if (o.type == "image") {
    recipe.watermark_type = WatermarkType::Image;
    if (o.image_path) recipe.watermark_image_path = o.image_path;
    if (o.scale) recipe.watermark_scale = *o.scale;
  } else {
    recipe.watermark_type = WatermarkType::None;
  }
  if (o.position) recipe.watermark_position = parse_watermark_position(*o.position);
  if (o.opacity) recipe.watermark_opacity = *o.opacity;
  // A free place needs both coordinates. They are tested for being finite first because clamp
  // would let a NaN through; x 1.4 and y 0.5 give (1.0, 0.5). Otherwise any earlier place is
  // cleared and the named position is what remains.
  if (o.x && o.y && std::isfinite(*o.x) && std::isfinite(*o.y))
    recipe.watermark_place = std::pair{std::clamp(*o.x, 0.0f, 1.0f), std::clamp(*o.y, 0.0f, 1.0f)};
  else
    recipe.watermark_place.reset();
}

namespace {
// Judges the text alone, not the platform's path rules, so "C:\logo.png" counts as absolute on
// Linux too.
bool absolute_text(std::string_view p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) || (p.size() >= 2 && p[1] == ':');
}
}  // namespace

// Column numbers follow kRecipeColumns, so both must change together. A NULL id or name is an
// error, while most other NULLs get a default. The fields no_upscale, scale_height and
// watermark_place have no column and keep their initial values.
Result<ExportRecipe> recipe_from_row(const catalog::Row& row, const std::optional<fs::path>& folder) {
  ExportRecipe r;
  OSTREL_TRY(r.id, row.get<std::string>(0));
  OSTREL_TRY(r.name, row.get<std::string>(1));
  OSTREL_TRY(r.description, row.get<std::optional<std::string>>(2));
  OSTREL_TRY(auto format, row.get<std::optional<std::string>>(3));
  r.format = parse_format(format.value_or(""));
  OSTREL_TRY(r.quality, row.get<std::optional<std::int32_t>>(4));
  OSTREL_TRY(auto scale_mode, row.get<std::optional<std::string>>(5));
  r.scale_mode = parse_scale_mode(scale_mode.value_or(""));
  OSTREL_TRY(r.scale_value, row.get<std::optional<std::int32_t>>(6));
  OSTREL_TRY(auto sharpen, row.get<std::optional<std::int32_t>>(7));
  r.sharpen_amount = sharpen.value_or(0);
  OSTREL_TRY(auto wm_type, row.get<std::optional<std::string>>(8));
  r.watermark_type = parse_watermark_type(wm_type.value_or(""));
  OSTREL_TRY(r.watermark_text, row.get<std::optional<std::string>>(9));
  OSTREL_TRY(auto font, row.get<std::optional<std::int32_t>>(10));
  r.watermark_font_size = font.value_or(24);
  OSTREL_TRY(auto pos, row.get<std::optional<std::string>>(11));
  r.watermark_position = parse_watermark_position(pos.value_or(""));
  OSTREL_TRY(auto opacity, row.get<std::optional<std::int32_t>>(12));
  r.watermark_opacity = opacity.value_or(50);
  OSTREL_TRY(r.watermark_image_path, row.get<std::optional<std::string>>(13));
  // With folder "/cat", "marks/logo.png" becomes "/cat/marks/logo.png"; without a folder the
  // stored text is kept.
  if (folder && r.watermark_image_path && !absolute_text(*r.watermark_image_path))
    r.watermark_image_path = utf8_lossy((*folder / *r.watermark_image_path).string());
  OSTREL_TRY(auto scale, row.get<std::optional<std::int32_t>>(14));
  r.watermark_scale = scale.value_or(100);
  OSTREL_TRY(auto meta, row.get<std::optional<std::int64_t>>(15));
  // NULL means yes for metadata and for enabled below, but no for strip_gps and built-in. A number
  // other than 1 means no for all four.
  r.include_metadata = !meta || *meta == 1;
  OSTREL_TRY(auto gps, row.get<std::optional<std::int64_t>>(16));
  r.strip_gps = gps && *gps == 1;
  OSTREL_TRY(auto naming, row.get<std::optional<std::string>>(17));
  r.naming_template = naming.value_or("{{original_name}}");
  OSTREL_TRY(auto builtin, row.get<std::optional<std::int64_t>>(18));
  r.is_builtin = builtin && *builtin == 1;
  OSTREL_TRY(auto enabled, row.get<std::optional<std::int64_t>>(19));
  r.is_enabled = !enabled || *enabled == 1;
  OSTREL_TRY(auto sort, row.get<std::optional<std::int32_t>>(20));
  r.sort_order = sort.value_or(0);
  OSTREL_TRY(auto created, row.get<std::optional<std::string>>(21));
  OSTREL_TRY(auto updated, row.get<std::optional<std::string>>(22));
  r.created_at = parse_datetime_or_now(created ? std::optional<std::string_view>(*created) : std::nullopt);
  r.updated_at = parse_datetime_or_now(updated ? std::optional<std::string_view>(*updated) : std::nullopt);
  return r;
}

Result<ExportRecipe> load_recipe_from_db(const fs::path& db_path, std::string_view recipe_id) {
  auto db = catalog::Database::open(db_path);
  if (!db) return fail(fmt::format("Erreur ouverture DB: {}", db.error()));
  std::optional<fs::path> folder;
  if (db_path.has_parent_path()) folder = db_path.parent_path();
  // The lambda gathers every read error in one place, so that a single prefix can be added below.
  auto read = [&]() -> Result<ExportRecipe> {
    OSTREL_TRY(auto stmt, db->prepare(fmt::format("SELECT {} FROM export_recipes WHERE id = ?1", kRecipeColumns)));
    OSTREL_CHECK(stmt.bind_all(std::string(recipe_id)));
    OSTREL_TRY(bool has, stmt.step());
    if (!has) return fail(std::string(catalog::kNoRowsError));
    return recipe_from_row(stmt.row(), folder);
  };
  auto r = read();
  if (!r) return fail(fmt::format("Recipe non trouvée: {}", r.error()));
  return r;
}

std::optional<ExifSummary> load_photo_exif(std::string_view photo_id, const fs::path& db_path) {
  auto db = catalog::Database::open(db_path);
  if (!db) return std::nullopt;
  auto text = db->query_optional<std::optional<std::string>>("SELECT exif_json FROM photos WHERE id = ?1",
                                                             std::string(photo_id));
  // Three separate cases end here: the query failed, no photo has this id, or its exif_json is
  // NULL.
  if (!text || !*text || !**text) return std::nullopt;
  return parse_exif_summary(***text);
}

}  // namespace ostrel::exporting
