#include "browse/indexes.h"

#include "catalog/database.h"
#include "catalog/opening_extras.h"

namespace ostrel::browse {

namespace {

// Live photos only (the gallery and the listings never show the trash):
// - the gallery's default order (capture time, else creation time, newest
//   first, then id), so that a page stops after its last row instead of
//   sorting every match; it carries the session and the rating, colour,
//   pick and label filters, so that walking it reads no photo row;
// - a session's photos with their label, which the gallery count and the
//   session listing walk without reading the photo rows;
// - the rating, colour, pick and label filters in the form the gallery
//   writes them, with the session and the capture key, so that a filtered
//   count and the ids of a filtered page read no photo row;
// - a session's photos in the listing's display order, so that the session
//   listing needs no sort;
// - the creation time, for the date range filters;
// - every photo in id order with its session and the flags the filter
//   statistics count (deleted_at included so that the walk reads no photo
//   row), merged with the hashtag rows, which are in photo id order too.
// Earlier forms of these indexes (same purpose, fewer columns) are dropped.
constexpr std::string_view kIndexes = R"sql(
DROP INDEX IF EXISTS idx_photos_gallery_captured;
DROP INDEX IF EXISTS idx_photos_gallery_rating;
DROP INDEX IF EXISTS idx_photos_gallery_pick;
CREATE INDEX IF NOT EXISTS idx_photos_gallery_by_capture
  ON photos(COALESCE(captured_at_exif, created_at, '') DESC, id, session_id, COALESCE(rating, 0),
            COALESCE(color_label, 'none'), COALESCE(pick_status, 'pending'), label_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_live_by_session ON photos(session_id, label_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_gallery_rating_capture
  ON photos(COALESCE(rating, 0), COALESCE(color_label, 'none'), session_id, COALESCE(captured_at_exif, created_at, ''),
            id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_gallery_pick_capture
  ON photos(COALESCE(pick_status, 'pending'), label_id, session_id, COALESCE(captured_at_exif, created_at, ''), id)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_live_session_order
  ON photos(session_id, COALESCE(captured_at_exif, created_at), created_at, original_filename, id)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_live_created ON photos(created_at, session_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_live_stats
  ON photos(id, session_id, pick_status, color_label, rating, label_id, deleted_at) WHERE deleted_at IS NULL;
)sql";

// A filtered gallery page reads thousands of photo rows spread over the
// whole file; SQLite's default page cache (2 MB) would read them from the
// system again on every call. 64 MB at the most, taken only as pages are read.
constexpr std::string_view kPageCache = "PRAGMA cache_size = -65536";

}  // namespace

Status ensure_browse_indexes(catalog::Database& db) {
  OSTREL_CHECK(db.execute_batch(kPageCache));
  return db.execute_batch(kIndexes);
}

void install_catalog_extras() { catalog::add_opening_extra("index de la galerie", &ensure_browse_indexes); }

}  // namespace ostrel::browse
