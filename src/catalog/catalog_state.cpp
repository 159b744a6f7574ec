/*
 * Tests for an open catalog under the lock, then moves that same guard out, leaving no unlocked
 * gap.
 */
#include "catalog/catalog_state.h"

#include <string>

namespace ostrel {

Result<OpenCatalog> lock_open_catalog(CatalogState& state, std::string_view not_open) {
  OSTREL_TRY(auto guard, state.catalog.lock());
  if (!guard->has_value()) return fail(std::string(not_open));
  return OpenCatalog(std::move(guard));
}

}  // namespace ostrel
