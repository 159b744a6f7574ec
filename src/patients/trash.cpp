/*
 * Moves catalog rows into a trash, brings them back, and deletes them for good along with their
 * files. A row in the trash has `deleted_at` set and carries in `deleted_root` the id of the row
 * the user deleted, so one value of `deleted_root` ties together what one gesture took away.
 * Listing, restoring and purging rely on that mark: a row whose `deleted_root` equals its own id
 * is an entry, and the other rows follow it. A purge reads the file paths first, deletes the rows
 * in a transaction, and then removes the files, since the paths are known only from the rows. Both
 * emptying the trash and the automatic purge collect the root ids and pass them one by one to
 * `purge_root`, which picks the matching hard delete.
 */
#include "patients/trash.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "patients/patients_support.h"
#include "catalog/crash_point.h"
#include "catalog/transaction.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrashLog = "ostrel_lib::catalog::trash";


// The four media paths of a photo row.
struct PhotoFiles {
  std::string id;
  std::optional<std::string> raw, proxy, thumb, cached;
};

// Reads by position: the SELECT must give id, raw, proxy, thumb and cached thumbnail in that
// order, as those in `read_photo_files` and `hard_delete_photo` do. A changed column order would
// put a path in the wrong field, and the wrong file would then be removed.
Status read_files(const Row& row, PhotoFiles& f) {
  OSTREL_TRY(f.id, row.get<std::string>(0));
  OSTREL_TRY(f.raw, row.get<std::optional<std::string>>(1));
  OSTREL_TRY(f.proxy, row.get<std::optional<std::string>>(2));
  OSTREL_TRY(f.thumb, row.get<std::optional<std::string>>(3));
  OSTREL_TRY(f.cached, row.get<std::optional<std::string>>(4));
  return {};
}

// NULL and the empty string both mean that no file is recorded. Without the second test an empty
// path would be resolved and handled as if it named a file.
bool has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

// Removes a photo's files once the rows that named them are gone (the
// transaction that deleted them has committed). A RAW file that a row still
// names (a photo outside the purged set) is kept and recorded in `kept`. The
// first removal that fails is answered, prefixed by its kind; the others go
// on. What a failure leaves is found by the next opening's clean-up.
Status remove_files_after_commit(CatalogManager& catalog, const fs::path& cache, const PhotoFiles& f,
                                 std::set<fs::path>& kept, bool log_each) {
  const CatalogConfig& config = catalog.config();
  Status first = {};
  auto remove_one = [&](const fs::path& p, std::string_view error_prefix, std::string_view log_prefix,
                        const std::string& stored) {
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a link whose target is gone is still found and
    // removed. A file that is already absent is no error, which lets two photos naming the same
    // file be handled one after the other.
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    fs::remove(p, ec);
    crash_point("purge.after_first_file");
    if (ec) {
      // `first` tests true as long as nothing has failed, so a later failure never replaces the
      // message of the first one.
      if (first) first = fail(std::string(error_prefix) + ec.message());
      return;
    }
    if (log_each) log::info(kTrashLog, "{}{}", log_prefix, stored);
  };
  if (has_text(f.raw)) {
    fs::path p = config.resolve(*f.raw);
    // The count runs after the commit, so rows deleted by the purge no longer weigh in. If two
    // photos of a purged session share one original, both counts are 0: the first call removes the
    // file and the second finds nothing to do. If a photo of another session names it too, the
    // count is 1 and the file stays.
    auto others = catalog.db().query_value<std::int64_t>(
        "SELECT COUNT(*) FROM photos WHERE raw_path = ? AND id != ?", *f.raw, f.id);
    if (!others) {
      // Sharing unknown: the original stays, it may still be another photo's.
      log::warn(kTrashLog, "Raw conservé (partage inconnu: {}): {}", others.error(), *f.raw);
      // The path is stored in normal form because `remove_tree_keeping` compares it, as a path,
      // with the normalized paths of its walk; "a/./b" and "a/b" would not match.
      kept.insert(p.lexically_normal());
    } else if (*others > 0) {
      if (log_each) log::info(kTrashLog, "Raw conservé (partagé par {} autre(s) photo(s)): {}", *others, *f.raw);
      kept.insert(p.lexically_normal());
    } else {
      remove_one(p, "Erreur suppression raw: ", "Raw supprimé: ", *f.raw);
    }
  }
  if (has_text(f.proxy))
    remove_one(config.resolve(*f.proxy), "Erreur suppression proxy: ", "Proxy supprimé: ", *f.proxy);
  if (has_text(f.thumb))
    remove_one(config.resolve(*f.thumb), "Erreur suppression thumbnail: ", "Thumbnail supprimé: ", *f.thumb);
  if (has_text(f.cached)) {
    // This path is resolved against the cache folder, not the catalog root like the three others.
    // When the cache folder is unknown, a relative path cannot be resolved and the step is skipped
    // without an error.
    if (auto p = resolve_cached_thumb(cache, *f.cached); p && path_exists(*p)) {
      std::error_code ec;
      fs::remove(*p, ec);
      if (log_each) log::info(kTrashLog, "Cached thumbnail supprimé: {}", *f.cached);
    }
  }
  return first;
}

// `where` becomes part of the SQL text and must be a fixed clause holding ?1; `key` is bound to
// that parameter. Rows are appended to `out`, which is not cleared first.
Status read_photo_files(Database& db, std::string_view where, std::string_view key, std::vector<PhotoFiles>& out) {
  return db.query_each(
      fmt::format("SELECT id, raw_path, proxy_path, thumb_path, cached_thumbnail_path FROM photos WHERE {}", where),
      [&](const Row& row) -> Status {
        PhotoFiles f;
        if (auto st = read_files(row, f); !st) return st;
        out.push_back(std::move(f));
        return {};
      },
      key);
}

// Removes a folder tree, except the files listed in `kept` (and the folders
// that hold them). Failures are ignored.
void remove_tree_keeping(const fs::path& root, const std::set<fs::path>& kept) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return;
  bool keeps_any = false;
  for (const auto& k : kept) {
    // Tells whether a kept file lies under `root`. With root "m/patients/a", the file
    // "m/patients/a/raw/x" gives "raw/x" and counts, while "m/patients/b/raw/x" gives "../b/raw/x"
    // and does not. An empty result means that no relative path exists between the two.
    auto rel = k.lexically_relative(root.lexically_normal());
    if (!rel.empty() && *rel.begin() != "..") keeps_any = true;
  }
  // With nothing to keep under `root`, the whole tree can go in one call; the walk below is needed
  // only to spare single files.
  if (!keeps_any) {
    fs::remove_all(root, ec);
    return;
  }
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path().lexically_normal();
    // A link to a folder is treated as a file: the link itself is removed and its target is not
    // entered. Real folders are only noted here, as they can go only once their content is gone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      folders.push_back(p);
      continue;
    }
    if (!kept.contains(p)) fs::remove(p, ec);
  }
  // Longest path first puts each folder before its parent, since a child's path contains the
  // parent's and is longer. "a/raw/old" is tried before "a/raw", which may then be empty.
  // `fs::remove` refuses a folder that still holds something, and this is what protects the
  // folders of kept files.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& d : folders) fs::remove(d, ec);  // only empty ones go
  fs::remove(root, ec);
}

}  // namespace

// ---- path helpers ----------------------------------------------------------------

Result<fs::path> resolve_cached_thumb(const fs::path& thumbnail_cache, std::string_view stored) {
  if (stored.empty()) return fs::path();
  bool absolute = stored[0] == '/' || stored[0] == '\\';
  if (!absolute) {
    // Looks for a drive prefix such as "C:". The colon must follow the first character, which in
    // UTF-8 can take several bytes, so its length is read from the lead byte: 'C' (0x43) gives 1
    // and "é" (0xC3 0xA9) gives 2. "C:/t/x.jpg" is thus absolute, while "ab:c" is relative because
    // its second byte is 'b'.
    std::size_t first = 1;
    auto c = static_cast<unsigned char>(stored[0]);
    if (c >= 0xF0) first = 4;
    else if (c >= 0xE0) first = 3;
    else if (c >= 0xC0) first = 2;
    absolute = stored.size() > first && stored[first] == ':';
  }
  if (absolute) return fs::path(std::string(stored));
  // Only a relative path needs the cache folder; an absolute one has already been answered above,
  // even with an unknown cache.
  if (thumbnail_cache.empty()) return fail("Impossible d'obtenir le cache dir: dossier de cache inconnu");
  return thumbnail_cache / std::string(stored);
}

std::optional<std::string> resolve_cached_thumb_opt(const fs::path& thumbnail_cache,
                                                    const std::optional<std::string>& stored) {
  if (!has_text(stored)) return std::nullopt;
  auto p = resolve_cached_thumb(thumbnail_cache, *stored);
  if (!p) return std::nullopt;
  if (!path_exists(*p)) {
    log::debug("ostrel_lib::catalog::commands", "[Thumbnail] cached_thumbnail_path absent du disque → repli: {}",
               path_text_lossy(*p));
    return std::nullopt;
  }
  return path_text_lossy(*p);
}

std::optional<std::string> resolve_path_opt(const CatalogConfig& config, const std::optional<std::string>& stored) {
  if (!has_text(stored)) return std::nullopt;
  return utf8_lossy(config.resolve_text(*stored));
}

// ---- deletion, list and restore -------------------------------------------------

Status photo_delete(CatalogManager& catalog, std::string_view photo_id) {
  // The photo is its own root. The `deleted_at IS NULL` test keeps the date and root of a photo
  // already in the trash, so a second call changes nothing. An unknown id also updates no row and
  // is answered as success.
  auto r = catalog.db().execute(
      "UPDATE photos SET deleted_at = datetime('now'), deleted_root = ?1 WHERE id = ?1 AND deleted_at IS NULL",
      photo_id);
  if (!r) return fail("Erreur corbeille photo: " + r.error());
  log::info(kTrashLog, "Photo mise en corbeille: {}", photo_id);
  return {};
}

Status patient_delete(CatalogManager& catalog, std::string_view patient_id) {
  Database& db = catalog.db();
  OSTREL_CHECK(run_transaction(db, [&]() -> Status {
    // Only live rows take the patient's id as root. If photo A was deleted alone before patient P,
    // A keeps root A while P's other photos get root P. Restoring P then leaves A in the trash, as
    // its own entry.
    auto r = db.execute(
        "UPDATE photos SET deleted_at = datetime('now'), deleted_root = ?1 WHERE deleted_at IS NULL "
        "AND session_id IN (SELECT id FROM sessions WHERE patient_id = ?1)",
        patient_id);
    if (!r) return fail("Erreur corbeille photos: " + r.error());
    r = db.execute(
        "UPDATE sessions SET deleted_at = datetime('now'), deleted_root = ?1 WHERE patient_id = ?1 "
        "AND deleted_at IS NULL",
        patient_id);
    if (!r) return fail("Erreur corbeille séances: " + r.error());
    r = db.execute(
        "UPDATE patients SET deleted_at = datetime('now'), deleted_root = ?1 WHERE id = ?1 AND deleted_at IS NULL",
        patient_id);
    if (!r) return fail("Erreur corbeille patient: " + r.error());
    return {};
  }));
  log::info(kTrashLog, "Patient mis en corbeille: {}", patient_id);
  return {};
}

// Runs one query per kind, keeping only the rows that are their own root, then merges the results
// by date. The counts follow `deleted_root`, so a photo that was trashed separately before its
// patient is not counted in the patient's entry.
Result<Json> trash_list(CatalogManager& catalog, const fs::path& thumbnail_cache) {
  Database& db = catalog.db();
  std::vector<Json> entries;
  OSTREL_CHECK(db.query_each(
      "SELECT p.id, p.nom, p.prenom, p.deleted_at, "
      "(SELECT COUNT(*) FROM sessions s WHERE s.deleted_root = p.id), "
      "(SELECT COUNT(*) FROM photos f WHERE f.deleted_root = p.id) "
      "FROM patients p WHERE p.deleted_at IS NOT NULL AND p.deleted_root = p.id",
      [&](const Row& row) -> Status {
        Json e = Json::object();
        e["kind"] = "patient";
        OSTREL_TRY(e["id"], row.get<std::string>(0));
        OSTREL_TRY(auto nom, row.get<std::string>(1));
        OSTREL_TRY(auto prenom, row.get<std::string>(2));
        e["label"] = nom + " " + prenom;
        OSTREL_TRY(e["deletedAt"], row.get<std::string>(3));
        OSTREL_TRY(e["sessionCount"], row.get<std::int64_t>(4));
        OSTREL_TRY(e["photoCount"], row.get<std::int64_t>(5));
        entries.push_back(std::move(e));
        return {};
      }));
  OSTREL_CHECK(db.query_each(
      "SELECT s.id, s.title, s.deleted_at, p.id IS NOT NULL, p.nom, p.prenom, "
      "(SELECT COUNT(*) FROM photos f WHERE f.deleted_root = s.id) "
      "FROM sessions s LEFT JOIN patients p ON p.id = s.patient_id "
      "WHERE s.deleted_at IS NOT NULL AND s.deleted_root = s.id",
      [&](const Row& row) -> Status {
        Json e = Json::object();
        e["kind"] = "session";
        OSTREL_TRY(e["id"], row.get<std::string>(0));
        OSTREL_TRY(auto title, row.get<std::optional<std::string>>(1));
        e["label"] = title ? *title : "Séance";
        OSTREL_TRY(e["deletedAt"], row.get<std::string>(2));
        // The LEFT JOIN yields NULL names when the patient row is absent, so this flag is read
        // before the names are fetched as plain strings.
        OSTREL_TRY(bool has_patient, row.get<bool>(3));
        if (has_patient) {
          OSTREL_TRY(auto nom, row.get<std::string>(4));
          OSTREL_TRY(auto prenom, row.get<std::string>(5));
          e["patientLabel"] = nom + " " + prenom;
        } else {
          e["patientLabel"] = nullptr;
        }
        OSTREL_TRY(e["photoCount"], row.get<std::int64_t>(6));
        entries.push_back(std::move(e));
        return {};
      }));
  OSTREL_CHECK(db.query_each(
      "SELECT f.id, f.original_filename, f.deleted_at, f.thumb_path, f.cached_thumbnail_path, "
      "s.id IS NOT NULL, s.title, p.id IS NOT NULL, p.nom, p.prenom "
      "FROM photos f LEFT JOIN sessions s ON s.id = f.session_id LEFT JOIN patients p ON p.id = s.patient_id "
      "WHERE f.deleted_at IS NOT NULL AND f.deleted_root = f.id",
      [&](const Row& row) -> Status {
        Json e = Json::object();
        e["kind"] = "photo";
        OSTREL_TRY(e["id"], row.get<std::string>(0));
        OSTREL_TRY(auto name, row.get<std::optional<std::string>>(1));
        e["label"] = name ? *name : "Photo";
        OSTREL_TRY(e["deletedAt"], row.get<std::string>(2));
        OSTREL_TRY(auto thumb, row.get<std::optional<std::string>>(3));
        OSTREL_TRY(auto cached, row.get<std::optional<std::string>>(4));
        OSTREL_TRY(bool has_session, row.get<bool>(5));
        if (has_session) {
          OSTREL_TRY(auto title, row.get<std::optional<std::string>>(6));
          e["sessionLabel"] = title ? *title : "Séance";
        } else {
          e["sessionLabel"] = nullptr;
        }
        OSTREL_TRY(bool has_patient, row.get<bool>(7));
        if (has_patient) {
          OSTREL_TRY(auto nom, row.get<std::string>(8));
          OSTREL_TRY(auto prenom, row.get<std::string>(9));
          e["patientLabel"] = nom + " " + prenom;
        } else {
          e["patientLabel"] = nullptr;
        }
        // The cached thumbnail is used only if it is on disk; otherwise the catalog's own
        // thumbnail path is given, without a check that its file exists.
        std::optional<std::string> path = resolve_cached_thumb_opt(thumbnail_cache, cached);
        if (!path) path = resolve_path_opt(catalog.config(), thumb);
        e["thumbPath"] = opt_text(path);
        entries.push_back(std::move(e));
        return {};
      }));
  // The dates come from SQLite's `datetime('now')`, "YYYY-MM-DD HH:MM:SS", so comparing them as
  // text orders them by time, newest first here. The sort is stable: entries of the same second
  // stay in the order patient, session, photo.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["deletedAt"].get_ref<const std::string&>() > b["deletedAt"].get_ref<const std::string&>();
  });
  Json out = Json::array();
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

Status trash_restore(CatalogManager& catalog, std::string_view root_id) {
  Database& db = catalog.db();
  // A photo whose original, proxy and thumbnail are all gone would come back
  // as an empty frame: the gesture stays in the trash and the answer names
  // those photos.
  std::vector<std::string> pictureless;
  std::size_t count = 0;
  OSTREL_CHECK(db.query_each(
      "SELECT id, raw_path, proxy_path, thumb_path, original_filename FROM photos WHERE deleted_root = ?1",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        bool any = false;
        // Columns 1 to 3 are the original, the proxy and the thumbnail; one existing file is
        // enough and ends the loop. The cached thumbnail is not selected, so it cannot make a
        // photo restorable.
        for (int column = 1; column <= 3 && !any; ++column) {
          OSTREL_TRY(auto stored, row.get<std::optional<std::string>>(column));
          any = has_text(stored) && path_exists(catalog.config().resolve(*stored));
        }
        if (any) return {};
        ++count;
        OSTREL_TRY(auto name, row.get<std::optional<std::string>>(4));
        // At most five names are kept while `count` goes on. With 7 such photos, the message lists
        // five names and ends with " et 2 autre(s)".
        if (pictureless.size() < 5) pictureless.push_back(has_text(name) ? *name : id);
        return {};
      },
      root_id));
  if (count > 0) {
    std::string names;
    for (const auto& n : pictureless) names += (names.empty() ? "" : ", ") + n;
    if (count > pictureless.size()) names += fmt::format(" et {} autre(s)", count - pictureless.size());
    log::warn(kTrashLog, "Corbeille : restauration de {} refusée, {} photo(s) sans fichier", root_id, count);
    return fail(fmt::format("Restauration impossible : l'original, l'aperçu et la vignette de {} photo(s) sont "
                            "introuvables ({}). Videz ce geste de la corbeille.",
                            count, names));
  }
  // The three tables change in one transaction, so that a gesture comes back whole: a failure
  // midway must not leave live photos under a session still in the trash.
  OSTREL_CHECK(run_transaction(db, [&]() -> Status {
    for (std::string_view table : {"photos", "sessions", "patients"}) {
      auto r = db.execute(
          fmt::format("UPDATE {} SET deleted_at = NULL, deleted_root = NULL WHERE deleted_root = ?1", table), root_id);
      if (!r) return fail(fmt::format("Erreur restauration {}: {}", table, r.error()));
    }
    return {};
  }));
  log::info(kTrashLog, "Corbeille : geste {} restauré", root_id);
  return {};
}

// ---- purge -----------------------------------------------------------------------

Status purge_root(CatalogManager& catalog, const fs::path& cache, std::string_view root_id) {
  // A row qualifies only if it is its own root. A photo trashed along with its patient has the
  // patient's id as root, so its own id is not accepted here. A failed query counts as "not a
  // root", and the search moves on to the next table.
  auto is_root = [&](std::string_view table) {
    auto r = catalog.db().query_optional<std::int64_t>(
        fmt::format("SELECT 1 FROM {} WHERE id = ?1 AND deleted_root = ?1", table), root_id);
    return r && r->has_value();
  };
  if (is_root("patients")) return hard_delete_patient(catalog, cache, root_id);
  if (is_root("sessions")) return hard_delete_session(catalog, cache, root_id);
  if (is_root("photos")) return hard_delete_photo(catalog, cache, root_id);
  return fail("Geste introuvable dans la corbeille");
}

// Rows go first, in one transaction; the files follow once it has
// committed. A kill between the two leaves files that no row names, which
// the next opening of the catalog removes (clean_catalog_leftovers): never a row
// whose pictures are gone.

Status hard_delete_photo(CatalogManager& catalog, const fs::path& cache, std::string_view photo_id) {
  Database& db = catalog.db();
  PhotoFiles f;
  {
    // The block ends the statement's life before the transaction starts, so no read of `photos` is
    // still open when its row is deleted.
    auto stmt = db.prepare(
        "SELECT id, raw_path, proxy_path, thumb_path, cached_thumbnail_path FROM photos WHERE id = ?1");
    if (!stmt) return fail("Photo non trouvée: " + stmt.error());
    if (auto b = stmt->bind(1, photo_id); !b) return fail("Photo non trouvée: " + b.error());
    auto has_row = stmt->step();
    if (!has_row) return fail("Photo non trouvée: " + has_row.error());
    if (!*has_row) return fail("Photo non trouvée: " + std::string(kNoRowsError));
    if (auto r = read_files(stmt->row(), f); !r) return fail("Photo non trouvée: " + r.error());
  }
  OSTREL_CHECK(run_transaction(db, [&]() -> Status {
    if (auto r = db.execute("DELETE FROM photo_tags WHERE photo_id = ?1", photo_id); !r)
      return fail("Erreur suppression tags: " + r.error());
    // Photos marked as copies of this one are detached first, so that no remaining row refers to
    // an id that is about to vanish.
    if (auto r = db.execute("UPDATE photos SET duplicate_of = NULL WHERE duplicate_of = ?1", photo_id); !r)
      return fail("Erreur détachement copies: " + r.error());
    if (auto r = db.execute("DELETE FROM photos WHERE id = ?1", photo_id); !r)
      return fail("Erreur suppression photo: " + r.error());
    return {};
  }));
  std::set<fs::path> kept;
  // From here on the photo is gone from the catalog. An error returned below means that a file
  // could not be removed, not that the photo still exists.
  Status files = remove_files_after_commit(catalog, cache, f, kept, true);
  log::info(kTrashLog, "Photo supprimée: {}", photo_id);
  return files;
}

Status hard_delete_session(CatalogManager& catalog, const fs::path& cache, std::string_view session_id) {
  Database& db = catalog.db();
  std::vector<PhotoFiles> photos;
  OSTREL_CHECK(read_photo_files(db, "session_id = ?1", session_id, photos));
  std::string patient;
  OSTREL_CHECK(run_transaction(db, [&]() -> Status {
    // This must come before the photos are deleted, because the subquery finds the session's
    // photos through their rows.
    if (auto r = db.execute("UPDATE photos SET duplicate_of = NULL WHERE duplicate_of IN "
                            "(SELECT id FROM photos WHERE session_id = ?1)",
                            session_id);
        !r)
      return fail("Erreur détachement copies: " + r.error());
    if (auto r = db.execute("DELETE FROM photos WHERE session_id = ?1", session_id); !r)
      return fail("Erreur suppression photos: " + r.error());
    // The patient's id is part of the session's folder path and can be read only while the session
    // row exists. A missing session fails here, within the transaction.
    auto owner = db.query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?1", session_id);
    if (!owner) return fail("Session non trouvée: " + owner.error());
    patient = std::move(*owner);
    if (auto r = db.execute("DELETE FROM sessions WHERE id = ?1", session_id); !r)
      return fail("Erreur suppression session: " + r.error());
    return {};
  }));
  // Removal failures leave orphans for the next opening; the purge itself
  // is done.
  std::set<fs::path> kept;
  for (const auto& f : photos) (void)remove_files_after_commit(catalog, cache, f, kept, false);
  // The session's folders in the media tree, then their parents as they
  // become empty (media/patients itself stays).
  if (is_safe_component(patient) && is_safe_component(session_id)) {
    // Both ids become folder names, so this part runs only when each passes as a single component.
    // The three subfolders are tried before the session folder, which can be empty only after
    // them.
    const CatalogConfig& config = catalog.config();
    const fs::path stop = config.media_path / "patients";
    fs::path dir = config.session_media_path(patient, session_id);
    for (const char* sub : {"raw", "proxy", "thumbs"}) remove_empty_dirs_up_to(dir / sub, stop);
    remove_empty_dirs_up_to(dir, stop);
  }
  return {};
}

Status hard_delete_patient(CatalogManager& catalog, const fs::path& cache, std::string_view patient_id) {
  Database& db = catalog.db();
  std::vector<PhotoFiles> photos;
  // Selects by session, whatever `deleted_root` says, so photos of this patient that were trashed
  // separately have their files removed too.
  OSTREL_CHECK(read_photo_files(db, "session_id IN (SELECT id FROM sessions WHERE patient_id = ?1)", patient_id,
                                photos));
  OSTREL_CHECK(run_transaction(db, [&]() -> Status {
    if (auto r = db.execute(
            "UPDATE photos SET duplicate_of = NULL WHERE duplicate_of IN (SELECT f.id FROM photos f "
            "JOIN sessions s ON s.id = f.session_id WHERE s.patient_id = ?1)",
            patient_id);
        !r)
      return fail("Erreur détachement copies: " + r.error());
    if (auto r = db.execute("DELETE FROM patients WHERE id = ?1", patient_id); !r)
      return fail("Erreur suppression patient: " + r.error());
    return {};
  }));
  // The loop must finish before the tree is removed, as it fills `kept`. If a photo of another
  // patient still names an original stored in this patient's folder, that file is in `kept` and
  // survives; otherwise the whole folder would go with it.
  std::set<fs::path> kept;
  for (const auto& f : photos) (void)remove_files_after_commit(catalog, cache, f, kept, false);
  if (is_safe_component(patient_id))
    remove_tree_keeping(catalog.config().media_path / "patients" / std::string(patient_id), kept);
  return {};
}

// Returns the ids as a list, so the purges start once the SELECTs have ended and never delete rows
// under a running query. Patients come first, then sessions, then photos.
Result<std::vector<std::string>> collect_trash_roots(CatalogManager& catalog, bool expired_only) {
  std::vector<std::string> roots;
  for (std::string_view table : {"patients", "sessions", "photos"}) {
    std::string sql = fmt::format("SELECT id FROM {} WHERE deleted_at IS NOT NULL AND deleted_root = id", table);
    if (expired_only) sql += " AND deleted_at < datetime('now', '-30 days')";
    OSTREL_CHECK(catalog.db().query_each(sql, [&](const Row& row) -> Status {
      OSTREL_TRY(auto id, row.get<std::string>(0));
      roots.push_back(std::move(id));
      return {};
    }));
  }
  return roots;
}

// The result can be lower than the number of entries. If session S and one of its photos A are
// both roots, purging S deletes A as well; `purge_root` then no longer finds A, and 1 is returned
// for the two roots.
Result<std::int64_t> trash_empty(CatalogManager& catalog, const fs::path& cache) {
  OSTREL_TRY(auto roots, collect_trash_roots(catalog, false));
  std::int64_t purged = 0;
  for (const auto& root : roots)
    if (purge_root(catalog, cache, root)) ++purged;
  return purged;
}

// Each root is purged on its own, and a failure is logged before going on to the next. The result
// of the tombstone cleaning is ignored, so a failure there does not hold back the trash.
void trash_autopurge(CatalogManager& catalog, const fs::path& cache) {
  (void)catalog.db().execute("DELETE FROM sync_tombstones WHERE deleted_at < datetime('now', '-45 days')");
  auto roots = collect_trash_roots(catalog, true);
  if (!roots) {
    log::warn(kTrashLog, "[Corbeille] collecte purge auto: {}", roots.error());
    return;
  }
  for (const auto& root : *roots)
    if (auto r = purge_root(catalog, cache, root); !r) log::warn(kTrashLog, "[Corbeille] purge auto {}: {}", root, r.error());
}

Result<std::int64_t> patient_erase_immediate(CatalogManager& catalog, const fs::path& cache,
                                             std::string_view patient_id) {
  Database& db = catalog.db();
  std::vector<std::string> hashes;
  // Picks each hash once, and only if no photo outside this patient has it. A photo with no
  // session or no known patient counts as outside. If the patient has h1 and h2 and another
  // patient's photo also has h2, only h1 is queued and the answer is 1.
  OSTREL_CHECK(db.query_each(
      "SELECT DISTINCT f.raw_content_hash FROM photos f JOIN sessions s ON s.id = f.session_id "
      "WHERE s.patient_id = ?1 AND f.raw_content_hash IS NOT NULL AND f.raw_content_hash != '' "
      "AND NOT EXISTS (SELECT 1 FROM photos g LEFT JOIN sessions s2 ON s2.id = g.session_id "
      "WHERE g.raw_content_hash = f.raw_content_hash AND (s2.patient_id IS NULL OR s2.patient_id != ?1))",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto h, row.get<std::string>(0));
        hashes.push_back(std::move(h));
        return {};
      },
      patient_id));
  // The hashes are queued before the delete, since they are read from the photo rows that go away
  // with the patient. A failed insert stops the erasure while the patient is still there.
  for (const auto& h : hashes) OSTREL_CHECK(db.execute("INSERT OR IGNORE INTO pending_media_erasures (hash) VALUES (?1)", h));
  OSTREL_CHECK(hard_delete_patient(catalog, cache, patient_id));
  log::info(kTrashLog, "Effacement immédiat (Art. 17) : patient {} — {} média(s) en file d'effacement serveur",
            patient_id, hashes.size());
  return static_cast<std::int64_t>(hashes.size());
}

}  // namespace ostrel::catalog
