#include "browse/indexes.h"

#include "catalog/database.h"
#include "catalog/opening_extras.h"

namespace ostrel::browse {

namespace {

// The gallery's default order (capture time, else creation time, newest
// first, then id) read straight from an index, so that a page stops after
// its last row instead of sorting every match.
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_gallery_captured
  ON photos(COALESCE(captured_at_exif, created_at, '') DESC, id) WHERE deleted_at IS NULL;
)sql";

}  // namespace

Status ensure_browse_indexes(catalog::Database& db) { return db.execute_batch(kIndexes); }

void install_catalog_extras() { catalog::add_opening_extra("index de la galerie", &ensure_browse_indexes); }

}  // namespace ostrel::browse
