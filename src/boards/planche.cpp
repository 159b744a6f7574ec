/*
 * Keeps the link from a composite photo to its source photos in the catalog, and manages the
 * folder where boards wait before import. Sources are written as JSON text on the photo's row and
 * read back per session, with sources that no longer exist dropped at reading time, not in the
 * stored text. Both catalog functions first take the lock and make sure the column exists. The
 * folder functions use no catalog: discarding first obtains the folder, then compares resolved
 * paths.
 */
#include "boards/planche.h"

#include <system_error>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/atomic_file.h"
#include "catalog/opening_extras.h"
#include "core/json.h"

namespace ostrel::boards {
namespace fs = std::filesystem;

namespace {

// The two catalog commands answer the lock's text without prefix.
Result<OpenCatalog> lock_with_column(CatalogState& state) {
  // The returned catalog carries the lock, so the caller holds it for as long as it keeps the
  // value.
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  // Has to come before any statement that names composition_sources, which would fail on a catalog
  // without that column.
  OSTREL_CHECK(catalog::ensure_composition_sources_column(cat.db()));
  return cat;
}

// The ids of a stored array of strings; anything else reads as no ids.
std::vector<std::string> stored_ids(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is no array and so
  // yields no ids.
  Json value = Json::parse(text, nullptr, false);
  std::vector<std::string> ids;
  if (!value.is_array()) return ids;
  for (const auto& v : value) {
    // One element of another type voids the list: ["a", 3] gives no ids, not just "a".
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

}  // namespace

Status photo_set_composition_sources(CatalogState& state, const std::string& photo_id,
                                     const std::vector<std::string>& sources) {
  OSTREL_TRY(auto cat, lock_with_column(state));
  const std::string text = Json(sources).dump();
  // The id alone selects the row, so a photo in the trash is updated too.
  OSTREL_TRY(auto changed, cat.db().execute(
                               "UPDATE photos SET composition_sources = ?2, sync_status = 'pending' WHERE id = ?1",
                               photo_id, text));
  if (changed == 0) return fail("Planche introuvable");
  return {};
}

Result<std::map<std::string, std::vector<PlancheSource>>> session_planche_sources(CatalogState& state,
                                                                                  const std::string& session_id) {
  OSTREL_TRY(auto cat, lock_with_column(state));
  catalog::Database& db = cat.db();
  // Rows are collected first, so the lookups per source run after this query has ended.
  std::vector<std::pair<std::string, std::string>> composites;
  OSTREL_CHECK(db.query_each(
      "SELECT id, composition_sources FROM photos\n"
      "WHERE session_id = ?1 AND deleted_at IS NULL\n"
      "AND composition_sources IS NOT NULL AND TRIM(composition_sources) != ''",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto text, row.get<std::string>(1));
        composites.emplace_back(std::move(id), std::move(text));
        return {};
      },
      session_id));
  std::map<std::string, std::vector<PlancheSource>> out;
  for (const auto& [id, text] : composites) {
    // Creates the entry before any source is checked, so a composite whose sources are all gone
    // still appears, with an empty list.
    auto& list = out[id];
    for (const auto& source : stored_ids(text)) {
      // The join drops a source whose session is in the trash, even if the photo is not. Stored
      // ["a","b","a"] with b deleted gives a, a: order and duplicates stay. A source may belong to
      // another session than the composite.
      OSTREL_TRY(auto session, db.query_optional<std::string>(
                                   "SELECT p.session_id FROM photos p JOIN sessions s ON s.id = p.session_id\n"
                                   "WHERE p.id = ?1 AND p.deleted_at IS NULL AND s.deleted_at IS NULL",
                                   source));
      if (session) list.push_back({source, std::move(*session)});
    }
  }
  return out;
}

Result<fs::path> planche_temp_path(const fs::path& cache_dir) {
  // An empty base would make the joined path relative, and the folder would be created under the
  // working directory.
  if (cache_dir.empty()) return fail("Dossier cache introuvable");
  const fs::path folder = cache_dir / "planches-temp";
  OSTREL_CHECK(create_folders(folder));
  return folder;
}

Status planche_temp_discard(const fs::path& cache_dir, const std::string& path) {
  OSTREL_TRY(auto folder, planche_temp_path(cache_dir));
  std::error_code ec;
  // Both sides are resolved before comparing, so links and ".." cannot hide the real place:
  // "planches-temp/../x.jpg" has the cache folder as parent and is refused.
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return fail(ec.message());
  const fs::path target = fs::canonical(fs::path(path), ec);
  if (ec) return {};  // already gone
  if (!target.has_parent_path() || target.parent_path() != canonical_folder || target == canonical_folder)
    return fail("Fichier hors du dossier temporaire des planches");
  // fs::remove would also delete an empty directory, so directories are turned away first.
  if (fs::is_directory(target, ec)) return fail(std::make_error_code(std::errc::is_a_directory).message());
  // A false result without an error code means the file vanished after it was resolved.
  if (!fs::remove(target, ec) || ec) return fail(ec ? ec.message() : std::string("fichier introuvable"));
  return {};
}

}  // namespace ostrel::boards
