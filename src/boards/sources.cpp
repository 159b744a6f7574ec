/*
 * Finds the file to render for a photo: stored paths are resolved against the catalog, the proxy
 * settings say whether the original may be used, and choose_source picks one of the two
 * candidates.
 */
#include "boards/sources.h"

#include <fmt/format.h>

#include "catalog/catalog_config.h"
#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/text.h"
#include "settings/proxy_settings.h"

namespace ostrel::boards {
namespace fs = std::filesystem;

Result<OpenCatalog> lock_catalog(CatalogState& state) {
  auto cat = lock_open_catalog(state);
  // The not-open text passes unprefixed, so it stays equal to kCatalogNotOpen.
  if (!cat && cat.error() != kCatalogNotOpen) return fail(fmt::format("Lock error: {}", cat.error()));
  return cat;
}

std::optional<fs::path> resolve_stored(const catalog::CatalogConfig& config, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  return config.resolve(*stored);
}

bool original_allowed(const fs::path& config_dir) {
  auto config = settings::get_proxy_config(config_dir);
  return config && config->export_source == settings::ExportSourceMode::Auto;
}

std::optional<std::string> choose_source(catalog::Database& db, std::string_view photo_id,
                                         const std::optional<fs::path>& proxy, const std::optional<fs::path>& original,
                                         render::PhotoTransforms& transforms, bool allow_original) {
  std::optional<std::string> original_text;
  if (original) original_text = utf8_lossy(original->string());
  // Asked even when there is no original, and it works on the caller's transforms, so read those
  // only after this call.
  const bool use_original = render::resolve_export_source(db, photo_id, original_text, transforms, allow_original);
  // The choice sets an order of preference, not a limit: with use_original false and no proxy, the
  // original is still returned, even if allow_original is false.
  const std::optional<fs::path>& first = use_original ? original : proxy;
  const std::optional<fs::path>& second = use_original ? proxy : original;
  if (first) return first->string();
  if (second) return second->string();
  return std::nullopt;
}

}  // namespace ostrel::boards
