/*
 * Builds the copy under a staging folder and renames it into place, with catalog_copy_to driving
 * the steps. It takes the catalog lock briefly to read the root and owner, then again for the
 * database snapshot; the file walk runs through run_blocking after that lock is released.
 * tree_size gives the total that copy_dir's progress is measured against, and Walk carries both
 * through the recursion. The staged database then gets its new configuration, and must be closed
 * before move_into renames it. An error ends the copy at once, and the next run clears the staging
 * folder.
 */
#include "patients/catalog_copy.h"

#include <system_error>
#include <vector>

#include "catalog/catalog_manager.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/log.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCopyLog = "ostrel_lib::catalog::commands";


std::string quoted(const fs::path& p) { return "\"" + path_text_lossy(p) + "\""; }

// The prefix form also takes in SQLite's side files, such as "catalog.db-wal" and
// "catalog.db-shm". They belong to the live source and must not land beside the VACUUM INTO
// snapshot.
bool is_database_name(const std::string& name) { return name == "catalog.db" || name.starts_with("catalog.db-"); }

// Files under `root` (links followed for files, folders not entered when
// they are `skip`).
Result<std::uint64_t> tree_size(const fs::path& root, const fs::path& skip) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::error_code e;
    if (it->is_directory(e)) {
      // Stops the iterator from entering this folder on its next step. With root /cat and
      // destination /cat/backup, the copy's own files would otherwise be counted as source.
      if (!skip.empty() && fs::equivalent(it->path(), skip, e)) it.disable_recursion_pending();
      continue;
    }
    auto size = it->file_size(e);
    // A file whose size can't be read adds nothing and isn't an error: the total serves progress
    // display alone.
    if (!e) total += size;
  }
  // A failed increment can leave the iterator equal to the end, which leaves the loop before its
  // inner check runs, so `ec` is looked at once more.
  if (ec) return fail(ec.message());
  return total;
}

// Shared by the whole recursion of copy_dir. `emit` is borrowed from the caller of catalog_copy_to
// and must outlive the walk.
struct Walk {
  std::uint64_t copied = 0;
  std::uint64_t total = 0;
  fs::path skip;  // the destination when it lies inside the source
  const EmitFn* emit = nullptr;
};

// Copies depth first and stops at the first failure, leaving what was already written. `top` is
// true for the catalog root alone, so a "catalog.db" deeper in the tree is copied like an ordinary
// file.
Status copy_dir(Walk& w, const fs::path& src, const fs::path& dst, bool top) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return fail("Erreur création dossier " + quoted(dst) + ": " + ec.message());
  fs::directory_iterator it(src, ec);
  if (ec) return fail("Erreur lecture dossier " + quoted(src) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Erreur entrée dossier: " + ec.message());
    const fs::path from = it->path();
    std::string name = utf8_lossy(from.filename().native());
    if (top && is_database_name(name)) {
      log::info(kCopyLog, "[catalog_copy_to] Fichier DB exclu de la copie fs (déjà traité) : {}", name);
      continue;
    }
    std::error_code e;
    if (!w.skip.empty() && fs::equivalent(from, w.skip, e)) continue;  // never copy the copy into itself
    const fs::path to = dst / from.filename();
    // is_directory follows links, so a link to a folder becomes a real folder with its contents in
    // the copy.
    if (fs::is_directory(from, e)) {
      OSTREL_CHECK(copy_dir(w, from, to, false));
      continue;
    }
    std::uint64_t size = 0;
    // An unreadable size counts as 0 and the file is still copied; progress just doesn't advance
    // for it.
    if (auto s = it->file_size(e); !e) size = s;
    if (auto copied = copy_file_whole(from, to, Flush::ToSystem); !copied)
      return fail(write_failure_text(copied.error(), dst, {},
                                     "Erreur copie " + quoted(from) + " → " + quoted(to) + ": " +
                                         copied.error().message()));
    w.copied += size;
    if (w.emit && *w.emit) (*w.emit)(copy_progress_json(w.copied, w.total, name));
  }
  if (ec) return fail("Erreur entrée dossier: " + ec.message());
  return {};
}

// Moves `from` onto `to`: a rename when `to` is free, else folders are
// merged entry by entry and files replaced.
Status move_into(const fs::path& from, const fs::path& to) {
  // symlink_status doesn't follow links, so a dangling link at `to` counts as taken and goes on to
  // the replacing rename below.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(to, ec))) {
    fs::rename(from, to, ec);
    if (ec) return fail("Erreur copie " + quoted(from) + " → " + quoted(to) + ": " + ec.message());
    return {};
  }
  if (fs::is_directory(fs::symlink_status(from, ec)) && fs::is_directory(to, ec)) {
    // The entries are listed before the first move, because renaming children out of a folder
    // while iterating over it could skip some or show them twice.
    std::vector<fs::path> children;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      children.push_back(it->path());
    if (ec) return fail("Erreur lecture dossier " + quoted(from) + ": " + ec.message());
    for (const auto& c : children) OSTREL_CHECK(move_into(c, to / c.filename()));
    // The folder should be empty by now. A failure here is ignored, as the staging folder is
    // removed whole at the end.
    fs::remove(from, ec);
    return {};
  }
  fs::rename(from, to, ec);
  if (ec) return fail("Erreur copie " + quoted(from) + " → " + quoted(to) + ": " + ec.message());
  return {};
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

nlohmann::ordered_json copy_progress_json(std::uint64_t copied, std::uint64_t total, const std::string& current_file) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["copiedBytes"] = copied;
  j["totalBytes"] = total;
  j["currentFile"] = current_file;
  // Whole percent, rounded down: 150 of 400 bytes gives 37. An empty total gives 0 instead of a
  // division by zero, and the cap holds if files grew after they were measured.
  std::uint64_t pct = total == 0 ? 0 : std::min<std::uint64_t>(100, copied * 100 / total);
  j["percentage"] = pct;
  return j;
}

Status catalog_copy_to(CatalogState& state, const fs::path& dest, bool switch_to_destination, const EmitFn& emit,
                       const RunBlocking& run_blocking) {
  fs::path root;
  std::optional<std::string> owner_in_memory;
  {
    OSTREL_TRY(auto catalog, lock_open_catalog(state));
    root = catalog->config().root_path;
    owner_in_memory = catalog->config().practitioner_id;
  }
  // Tested before anything is created, so a refused copy leaves the disk untouched.
  if (same_path_components(dest, root)) return fail("Le dossier de destination est identique à la source.");

  const fs::path staging = dest / std::string(kCopyStagingName);
  const fs::path final_db = dest / std::string(kDatabaseFileName);
  {
    OSTREL_TRY(auto catalog, lock_open_catalog(state));
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail("Erreur création dossier destination: " + ec.message());
    auto vacuum_into = [&](const fs::path& target) -> Status {
      std::string literal;
      // The path goes into the SQL text as a quoted literal, so each apostrophe is doubled:
      // l'atelier becomes l''atelier.
      for (char ch : path_text_lossy(target)) {
        if (ch == '\'') literal.push_back('\'');
        literal.push_back(ch);
      }
      if (auto r = catalog.db().execute_batch("VACUUM INTO '" + literal + "'"); !r)
        return fail("Erreur VACUUM INTO catalog.db: " + r.error());
      return {};
    };
    // On a missing file file_size returns the largest value and sets `ec`, hence the second test.
    // An empty file passes through and is replaced by the final move.
    if (fs::file_size(final_db, ec) > 0 && !ec) {
      // SQLite refuses to overwrite a database: let it say so.
      OSTREL_CHECK(vacuum_into(final_db));
    }
    // A staging folder left by a copy cut short is ours to discard.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return fail("Erreur création dossier destination: " + ec.message());
    OSTREL_CHECK(vacuum_into(staging / std::string(kDatabaseFileName)));
    log::info(kCopyLog, "[catalog_copy_to] DB copiée via VACUUM INTO → {}", path_text_lossy(final_db));
  }

  Status walked;
  Walk w;
  w.emit = &emit;
  {
    std::error_code ec;
    // Links are resolved first so that nesting is judged on real locations. Relative to /cat,
    // /cat/backup gives "backup" and is skipped, while /other gives "../other" and needs no skip.
    if (auto canon_dest = fs::weakly_canonical(dest, ec); !ec) {
      auto canon_root = fs::weakly_canonical(root, ec);
      auto rel = canon_dest.lexically_relative(canon_root);
      if (!ec && !rel.empty() && *rel.begin() != "..") w.skip = dest;
    }
  }
  // The task works on `w` and `walked` by reference, so run_blocking has to finish it before
  // returning. `task` tells whether the job ran, `walked` how the copy itself went; both are
  // checked.
  auto task = run_blocking([&] {
    auto total = tree_size(root, w.skip);
    if (!total) {
      walked = fail("Erreur calcul taille: " + total.error());
      return;
    }
    w.total = *total;
    walked = copy_dir(w, root, staging, true);
  });
  if (!task) return fail("Erreur tâche copie: " + task.error());
  OSTREL_CHECK(walked);

  {
    auto db = Database::open(staging / std::string(kDatabaseFileName));
    if (!db) return fail("Erreur ouverture DB destination: " + db.error());
    // Made for `dest`, not for the staging folder where the file still lies, since the
    // configuration must hold the final root.
    CatalogConfig config = CatalogConfig::make(dest);
    // The copy stays bound to the practitioner who owns the source.
    if (auto stored = db->query_value<std::string>("SELECT value FROM catalog_meta WHERE key = 'config'")) {
      if (auto parsed = CatalogConfig::from_json(*stored)) config.practitioner_id = parsed->practitioner_id;
    }
    // The owner stored in the snapshot comes first; the one read from the open catalog fills in
    // when that row is absent, unreadable or has none.
    if (!config.practitioner_id) config.practitioner_id = owner_in_memory;
    auto json = config.to_json();
    if (!json) return fail("Erreur sérialisation config: " + json.error());
    auto changed = db->execute("UPDATE catalog_meta SET value = ?1 WHERE key = 'config'", *json);
    // Zero updated rows means there was no 'config' row yet, so one is inserted.
    if (changed && *changed == 0)
      changed = db->execute("INSERT INTO catalog_meta (key, value) VALUES ('config', ?1)", *json);
    if (!changed) return fail("Erreur mise à jour config dans DB: " + changed.error());
    log::info(kCopyLog, "[catalog_copy_to] Config catalogue mise à jour: {} → {}", path_text_lossy(root),
              path_text_lossy(dest));
  }

  // Into place: everything but the database first, the database last.
  {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename() != kDatabaseFileName) entries.push_back(it->path());
    if (ec) return fail("Erreur lecture dossier " + quoted(staging) + ": " + ec.message());
    for (const auto& e : entries) OSTREL_CHECK(move_into(e, dest / e.filename()));
    OSTREL_CHECK(move_into(staging / std::string(kDatabaseFileName), final_db));
    // `ec` is not looked at: the copy is already in place, and a leftover folder is discarded by
    // the next run.
    fs::remove_all(staging, ec);
  }

  if (switch_to_destination) {
    // Opened before the lock is taken. If this fails, the active catalog stays as it was and the
    // finished copy remains on disk.
    auto manager = CatalogManager::open(CatalogConfig::make(dest));
    if (!manager) return fail("Erreur ouverture catalogue destination: " + manager.error());
    std::optional<CatalogManager> fresh(std::move(*manager));
    {
      OSTREL_TRY(auto guard, state.catalog.lock());
      // After the swap `fresh` holds the previous catalog, which the reset destroys while the lock
      // is still held.
      std::swap(*guard, fresh);
      fresh.reset();
    }
    log::info(kCopyLog, "[catalog_copy_to] Catalogue actif basculé sur la destination: {}", path_text_lossy(dest));
  } else {
    log::info(kCopyLog, "[catalog_copy_to] Mode backup: catalogue actif inchangé ({})", path_text_lossy(root));
  }
  if (emit) {
    // Sent apart from the walk, whose percentage can end below 100 because its total includes the
    // database files that copy_dir leaves out.
    auto done = copy_progress_json(0, 0, "");
    done["percentage"] = 100;  // the sign that the copy is complete
    emit(done);
  }
  return {};
}

}  // namespace ostrel::catalog
