#pragma once
// Stored export recipes and export history (tables export_recipes and
// export_history), and the shared export settings (table export_settings)
// with the watermark image. Each function takes the locked catalog.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "export/recipe.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::exporting {

Result<std::vector<ExportRecipe>> recipe_list(CatalogState& state);
Result<ExportRecipe> recipe_get(CatalogState& state, const std::string& id);
Result<ExportRecipe> recipe_create(CatalogState& state, const ExportRecipeInput& input);
Result<ExportRecipe> recipe_update(CatalogState& state, const std::string& id, const ExportRecipeInput& input);
Result<bool> recipe_delete(CatalogState& state, const std::string& id);
Result<bool> recipe_toggle(CatalogState& state, const std::string& id, bool enabled);

struct HistoryInput {
  std::optional<std::string> recipe_name;
  std::string destination_type;
  std::optional<std::string> destination_detail;
  std::int32_t photos_count = 0;
  std::int64_t total_size_bytes = 0;
  std::string status;
  std::optional<std::string> error_message;
  std::int64_t duration_ms = 0;
};
Result<std::vector<ExportHistoryEntry>> history_list(CatalogState& state);
Result<std::string> history_add(CatalogState& state, const HistoryInput& input);
Result<bool> history_delete(CatalogState& state, const std::string& id);
Result<std::uint64_t> history_clear(CatalogState& state);

// Shared export settings.
Result<Json> export_settings_get(CatalogState& state);
Result<bool> export_settings_set(CatalogState& state, const std::string& key, const Json& value);
Result<std::string> export_settings_set_watermark_image(CatalogState& state, const std::filesystem::path& app_data,
                                                        const std::string& path);
Result<std::optional<std::string>> export_settings_watermark_image_path(CatalogState& state,
                                                                        const std::filesystem::path& app_data);
// The first five letters and digits, lower-cased; "png" when none.
std::string safe_ext(std::string_view text);

}  // namespace ostrel::exporting
