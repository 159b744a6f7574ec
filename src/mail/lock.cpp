/*
 * Adds a prefix to lock failures but passes the not-open error through unchanged, so callers can
 * tell the two apart.
 */
#include "mail/lock.h"

#include <string>

#include "core/time.h"

namespace ostrel::mail {

Result<OpenCatalog> lock_catalog(CatalogState& state) {
  auto open = lock_open_catalog(state);
  if (!open && open.error() != kCatalogNotOpen) return fail("Lock error: " + open.error());
  return open;
}

std::string horodatage_catalogue() { return format_catalog_datetime(now_utc()); }

}  // namespace ostrel::mail
