/*
 * Takes the catalog lock twice: first to learn which columns are still NULL, then to store what
 * was found in the files between the two. The row can change while the lock is released, so the
 * fill-in updates test for NULL again in SQL.
 */
#include "history/photo_metadata.h"

#include "history/image_io.h"
#include "imaging/imaging.h"

namespace ostrel::history {

void complete_photo_metadata(CatalogState& state, std::string_view photo_id, const std::filesystem::path& source,
                             const std::filesystem::path& proxy) {
  auto proxy_size = image_io::image_dimensions(proxy);
  // Both stay false when the query fails or no row has this id, and the original is then not
  // opened.
  bool needs_size = false, needs_exif = false;
  {
    auto cat = lock_open_catalog(state);
    if (!cat) return;
    (void)cat->db().query_each(
        "SELECT original_width IS NULL, exif_json IS NULL FROM photos WHERE id = ?",
        [&](const catalog::Row& row) -> Status {
          needs_size = row.get<bool>(0).value_or(false);
          needs_exif = row.get<bool>(1).value_or(false);
          return {};
        },
        photo_id);
  }
  std::optional<image_io::Size> original;
  if (needs_size) {
    if (auto size = image_io::original_dimensions(source)) original = *size;
  }
  std::optional<std::string> exif;
  if (needs_exif) {
    if (auto data = imaging::extract_exif_data(source)) exif = imaging::exif_to_json(*data);
  }
  auto cat = lock_open_catalog(state);
  if (!cat) return;
  auto& db = cat->db();
  // Overwrites any stored size, unlike the two updates below, because the proxy file is the
  // reference for these columns.
  if (proxy_size)
    (void)db.execute("UPDATE photos SET width = ?, height = ?, updated_at = updated_at WHERE id = ?",
                     proxy_size->first, proxy_size->second, photo_id);
  if (original)
    (void)db.execute("UPDATE photos SET original_width = ?, original_height = ?, updated_at = updated_at "
                     "WHERE id = ? AND original_width IS NULL",
                     original->first, original->second, photo_id);
  if (exif)
    (void)db.execute("UPDATE photos SET exif_json = ?, updated_at = updated_at WHERE id = ? AND exif_json IS NULL",
                     *exif, photo_id);
}

}  // namespace ostrel::history
