#pragma once
// The indexes the gallery and listing queries need beyond the schema's own,
// made with IF NOT EXISTS whenever a catalog is opened or created (the
// schema version is left alone).
#include "core/result.h"

namespace ostrel::catalog {
class Database;
}

namespace ostrel::browse {

Status ensure_browse_indexes(catalog::Database& db);

// Adds ensure_browse_indexes to the steps of every catalog opening.
void install_catalog_extras();

}  // namespace ostrel::browse
