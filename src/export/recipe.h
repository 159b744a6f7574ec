#pragma once
// Export recipes (named sets of export options), their enumerations, the
// ad-hoc export settings and recipe input of the commands, the history
// entry, and the recipe and EXIF look-ups the queue runner makes.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/time.h"
#include "export/jpeg.h"

namespace ostrel::catalog {
class Row;
}

namespace ostrel::exporting {

enum class ExportFormat { Jpeg, Original };
enum class ScaleMode { None, FixedWidth, FixedHeight, LongEdge, FitBox };
enum class WatermarkType { None, Text, Image };
enum class WatermarkPosition {
  TopLeft, TopCenter, TopRight, MiddleLeft, Center, MiddleRight, BottomLeft, BottomCenter, BottomRight
};

std::string_view to_text(ExportFormat v);
std::string_view to_text(ScaleMode v);
std::string_view to_text(WatermarkType v);
std::string_view to_text(WatermarkPosition v);
// Exactly "original" is original; anything else jpeg.
ExportFormat parse_format(std::string_view text);
// Exact, case-sensitive; anything else gives none, none and bottom_right.
ScaleMode parse_scale_mode(std::string_view text);
WatermarkType parse_watermark_type(std::string_view text);
WatermarkPosition parse_watermark_position(std::string_view text);

struct ExportRecipe {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  ExportFormat format = ExportFormat::Jpeg;
  std::optional<std::int32_t> quality = 85;
  ScaleMode scale_mode = ScaleMode::None;
  std::optional<std::int32_t> scale_value;
  std::int32_t sharpen_amount = 0;
  WatermarkType watermark_type = WatermarkType::None;
  std::optional<std::string> watermark_text;
  std::int32_t watermark_font_size = 24;
  WatermarkPosition watermark_position = WatermarkPosition::BottomRight;
  std::int32_t watermark_opacity = 50;
  std::optional<std::string> watermark_image_path;
  std::int32_t watermark_scale = 100;
  bool include_metadata = true;
  bool strip_gps = false;
  std::string naming_template = "{{original_name}}";
  bool is_builtin = false;
  bool is_enabled = true;
  std::int32_t sort_order = 0;
  bool no_upscale = false;
  std::optional<std::int32_t> scale_height;
  std::optional<std::pair<float, float>> watermark_place;
  Instant created_at{};
  Instant updated_at{};

  // The default recipe: a fresh UUID, the name, both dates now.
  static ExportRecipe make(std::string name);
};

// Ad-hoc export settings of an export start.
struct ExportFileSettings {
  std::optional<std::string> name;
  std::optional<std::string> format;
  std::optional<std::int32_t> quality;
  std::optional<std::string> scale_mode;
  std::optional<std::int32_t> scale_value;
  std::optional<std::int32_t> scale_height;
  std::optional<std::int32_t> sharpen_amount;
  bool no_upscale = true;

  ExportRecipe to_recipe() const;
};

// Input of export_recipe_create / export_recipe_update.
struct ExportRecipeInput {
  std::string name;
  std::optional<std::string> description, format;
  std::optional<std::int32_t> quality;
  std::optional<std::string> scale_mode;
  std::optional<std::int32_t> scale_value, sharpen_amount;
  std::optional<std::string> watermark_type, watermark_text;
  std::optional<std::int32_t> watermark_font_size;
  std::optional<std::string> watermark_position;
  std::optional<std::int32_t> watermark_opacity;
  std::optional<std::string> watermark_image_path;
  std::optional<std::int32_t> watermark_scale;
  std::optional<bool> include_metadata, strip_gps;
  std::optional<std::string> naming_template;
  std::optional<bool> is_enabled;
  std::optional<std::int32_t> sort_order;
};

struct ExportHistoryEntry {
  std::string id;
  std::optional<std::string> recipe_name, destination_type, destination_detail;
  std::int32_t photos_count = 0;
  std::int64_t total_size_bytes = 0;
  std::string status;
  std::optional<std::string> error_message;
  std::int64_t duration_ms = 0;
  Instant created_at{};
};

// The watermark given with one export in place of each recipe's.
struct WatermarkOverride {
  bool enabled = false;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::int32_t> font_size;
  std::optional<std::string> image_path;
  std::optional<std::string> position;
  std::optional<std::int32_t> opacity;
  std::optional<std::int32_t> scale;
  std::optional<float> x, y;
};

void apply_watermark_override(ExportRecipe& recipe, const WatermarkOverride& override_);

// The 23 recipe columns in order, and the mapping of such a row. With a
// `recipes_folder`, a relative watermark image path is joined to it.
inline constexpr std::string_view kRecipeColumns =
    "id, name, description, format, quality, scale_mode, scale_value, sharpen_amount, watermark_type, "
    "watermark_text, watermark_font_size, watermark_position, watermark_opacity, watermark_image_path, "
    "watermark_scale, include_metadata, strip_gps, naming_template, is_builtin, is_enabled, sort_order, "
    "created_at, updated_at";
Result<ExportRecipe> recipe_from_row(const catalog::Row& row, const std::optional<std::filesystem::path>& recipes_folder);

// Short-lived connection look-ups (no catalog lock).
// "Erreur ouverture DB: {}", "Recipe non trouvée: {}".
Result<ExportRecipe> load_recipe_from_db(const std::filesystem::path& db_path, std::string_view recipe_id);
std::optional<ExifSummary> load_photo_exif(std::string_view photo_id, const std::filesystem::path& db_path);

}  // namespace ostrel::exporting
