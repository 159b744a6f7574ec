// Derived edited photos: a photo developed once into a new child photo of
// the same session.
#include <filesystem>

#include "core/log.h"
#include "core/uuid.h"
#include "history/proxy_maintenance.h"

namespace ostrel::history {

namespace fs = std::filesystem;

namespace {

// Tells where the source's pixels lie, how they are oriented and what the child inherits.
// original_filename and mime_type are the two fields read as nullable.
struct SourceRow {
  std::string session_id, raw_path, proxy_path, thumb_path;
  std::int32_t orientation = 1;
  std::optional<std::string> original_filename, mime_type;
  std::int32_t rating = 0;
  std::int32_t width = 0, height = 0;
};

// The indexes given to row.get follow the order of the SELECT list, so a column inserted in the
// middle shifts those after it. An unknown id is reported as kNoRowsError, not as a default row.
Result<SourceRow> read_source_row(catalog::Database& db, std::string_view photo_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT session_id, raw_path, proxy_path, thumb_path, orientation, "
                                   "original_filename, mime_type, rating, width, height FROM photos WHERE id = ?"));
  OSTREL_CHECK(stmt.bind_all(photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  SourceRow r;
  OSTREL_TRY(r.session_id, row.get<std::string>(0));
  OSTREL_TRY(r.raw_path, row.get<std::string>(1));
  OSTREL_TRY(r.proxy_path, row.get<std::string>(2));
  OSTREL_TRY(r.thumb_path, row.get<std::string>(3));
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(4));
  OSTREL_TRY(r.original_filename, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(r.mime_type, row.get<std::optional<std::string>>(6));
  OSTREL_TRY(r.rating, row.get<std::int32_t>(7));
  OSTREL_TRY(r.width, row.get<std::int32_t>(8));
  OSTREL_TRY(r.height, row.get<std::int32_t>(9));
  return r;
}

}  // namespace

// The catalog guard stays held until return, so rendering and insert run under one lock. The image
// files are written before the row is inserted, so a failed render leaves no row pointing at
// absent files.
Result<DerivedPhoto> photo_apply_adjustments(CatalogState& state, const AdjustmentsParams& params) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  const auto& config = cat->config();
  auto read = read_source_row(cat.db(), params.photo_id);
  if (!read) return fail(fmt::format("Photo non trouvée: {}", read.error()));
  const SourceRow& row = *read;
  const fs::path original = config.resolve(row.raw_path);
  const fs::path proxy = config.resolve(row.proxy_path);
  std::error_code ec;
  // The original is the preferred source; the proxy takes over when raw_path is empty, the file is
  // gone, or its status cannot be read (ec set).
  const bool from_original = !row.raw_path.empty() && fs::status(original, ec).type() != fs::file_type::not_found && !ec;
  const fs::path source = from_original ? original : proxy;

  const std::string id = uuid_v4();
  const fs::path proxy_folder = proxy.parent_path();
  if (proxy_folder.empty()) return fail("Impossible de déterminer le dossier proxy");
  const std::string file_name = id + "_edit.jpg";
  const fs::path new_proxy = proxy_folder / file_name;
  // The thumbnail goes to a "thumbs" folder beside the proxy folder: s1/proxies/a.jpg gives
  // s1/thumbs. A proxy folder without a parent, or a root that is its own parent, gets "thumbs"
  // inside itself.
  const fs::path thumbs = (proxy_folder.has_parent_path() && proxy_folder.parent_path() != proxy_folder
                               ? proxy_folder.parent_path()
                               : proxy_folder) /
                          "thumbs";
  const fs::path new_thumb = thumbs / file_name;
  // This call resets ec, so an error left by the status test above is not mistaken for a failure
  // here.
  fs::create_directories(thumbs, ec);
  if (ec) return fail(fmt::format("Erreur création dossier thumbs: {}", ec.message()));

  auto written = image_io::apply_adjustments_and_generate(source, new_proxy, new_thumb, params.settings,
                                                          row.orientation, 2560, 300, 92);
  if (!written) return fail(fmt::format("Erreur ajustements: {}", written.error()));

  std::string original_filename = file_name;
  if (row.original_filename) {
    // "IMG_1.CR3" becomes "IMG_1_edit.jpg". A source without a stored name keeps the child's
    // id-based file name.
    const std::string stem = fs::path(*row.original_filename).stem().string();
    original_filename = (stem.empty() ? std::string("photo") : stem) + "_edit.jpg";
  }
  // Paths that cannot be made relative are stored unchanged. Only the row gets the relative form;
  // the returned DerivedPhoto carries new_proxy and new_thumb as built.
  auto relative = [&](const fs::path& p) {
    auto r = config.to_relative(p);
    return r ? *r : p.string();
  };
  // The row records the size of the proxy actually written, which differs
  // from the source's whenever the source proxy had another long edge.
  DerivedPhoto photo{id,
                     params.photo_id,
                     written->first,
                     written->second,
                     new_proxy.string(),
                     new_thumb.string(),
                     original_filename,
                     row.session_id};
  // The child is stored with orientation 1, while the source's own code went to the renderer
  // above.
  auto inserted = cat.db().execute(
      "INSERT INTO photos (id, session_id, parent_id, raw_path, proxy_path, thumb_path, original_filename, mime_type, "
      "width, height, orientation, rating, sync_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
      id, row.session_id, params.photo_id, std::string(), relative(new_proxy), relative(new_thumb), original_filename,
      row.mime_type.value_or("image/jpeg"), photo.width, photo.height, 1, row.rating);
  if (!inserted) return fail(fmt::format("Erreur insertion photo dérivée: {}", inserted.error()));
  return photo;
}

}  // namespace ostrel::history
