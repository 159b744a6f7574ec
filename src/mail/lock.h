#pragma once
// The catalog lock as the e-mail commands take it: a poisoned lock answers
// "Lock error: " followed by its text, no open catalog "Catalogue non ouvert".
#include "catalog/catalog_state.h"

namespace ostrel::mail {

Result<OpenCatalog> lock_catalog(CatalogState& state);

// The catalog timestamp of updated_at columns ("%Y-%m-%d %H:%M:%S", UTC).
std::string horodatage_catalogue();

}  // namespace ostrel::mail
