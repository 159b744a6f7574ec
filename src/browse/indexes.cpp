#include "browse/indexes.h"

#include "catalog/database.h"
#include "catalog/opening_extras.h"

namespace ostrel::browse {

namespace {

// Live photos only (the gallery and the listings never show the trash):
// - the gallery's default order (capture time, else creation time, newest
//   first, then id), so that a page stops after its last row instead of
//   sorting every match;
// - a session's photos with their label, which the gallery count and the
//   session listing walk without reading the photo rows;
// - the rating, colour and pick filters in the form the gallery writes them.
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_gallery_captured
  ON photos(COALESCE(captured_at_exif, created_at, '') DESC, id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_live_by_session ON photos(session_id, label_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_gallery_rating
  ON photos(COALESCE(rating, 0), COALESCE(color_label, 'none')) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_gallery_pick ON photos(COALESCE(pick_status, 'pending')) WHERE deleted_at IS NULL;
)sql";

}  // namespace

Status ensure_browse_indexes(catalog::Database& db) { return db.execute_batch(kIndexes); }

void install_catalog_extras() { catalog::add_opening_extra("index de la galerie", &ensure_browse_indexes); }

}  // namespace ostrel::browse
