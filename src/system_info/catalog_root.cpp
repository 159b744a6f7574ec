#include "system_info/catalog_root.h"

#include "catalog/catalog_state.h"
#include "lib/app.h"

namespace ostrel::system_info {

std::optional<std::filesystem::path> open_catalog_root(App& app) {
  auto state = app.state().try_get<CatalogState>();
  if (!state) return std::nullopt;
  auto guard = state->catalog.lock();
  if (!guard || !(*guard)->has_value()) return std::nullopt;  // poisoned, or no catalog open
  std::filesystem::path root = (**guard)->config().root_path;
  return root;  // the guard releases the lock here, before any disk look-up
}

}  // namespace ostrel::system_info
