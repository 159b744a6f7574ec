// The clean-up at opening: files that a kill left behind an import (staged
// copies, or files moved into place whose row never committed), a purge
// (rows deleted, files not yet) or a file rewrite (temporary files).
#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "catalog/catalog_state.h"
#include "core/log.h"
#include "patients/patients_support.h"
#include "patients/trash.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrel_lib::catalog::trash";

// What the rows of the catalog name, read under the lock.
struct Named {
  fs::path root;
  fs::path patients_dir;
  std::set<std::string> files;                                // normalised absolute paths
  std::set<std::string> patients;                             // ids
  std::set<std::pair<std::string, std::string>> sessions;     // (patient id, session id)
};

Result<Named> read_named(CatalogManager& catalog) {
  Named n;
  const CatalogConfig& config = catalog.config();
  n.root = config.root_path;
  n.patients_dir = (config.media_path / "patients").lexically_normal();
  OSTREL_CHECK(catalog.db().query_each("SELECT raw_path, proxy_path, thumb_path FROM photos", [&](const Row& row) -> Status {
    for (int c = 0; c < 3; ++c) {
      OSTREL_TRY(auto stored, row.get<std::optional<std::string>>(c));
      if (stored && !stored->empty()) n.files.insert(config.resolve(*stored).lexically_normal().native());
    }
    return {};
  }));
  OSTREL_CHECK(catalog.db().query_each("SELECT id FROM patients", [&](const Row& row) -> Status {
    OSTREL_TRY(auto id, row.get<std::string>(0));
    n.patients.insert(std::move(id));
    return {};
  }));
  OSTREL_CHECK(catalog.db().query_each("SELECT patient_id, id FROM sessions", [&](const Row& row) -> Status {
    OSTREL_TRY(auto patient, row.get<std::optional<std::string>>(0));
    OSTREL_TRY(auto id, row.get<std::string>(1));
    n.sessions.emplace(patient.value_or(""), std::move(id));
    return {};
  }));
  return n;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// A file (or link) last written before the opening.
bool is_old_file(const fs::directory_entry& e, fs::file_time_type opened) {
  std::error_code ec;
  auto type = e.symlink_status(ec).type();
  if (ec || type == fs::file_type::directory || type == fs::file_type::not_found) return false;
  if (type == fs::file_type::symlink) return true;  // a link is never something we wrote a picture into
  auto written = e.last_write_time(ec);
  return !ec && written < opened;
}

void old_files_in(const fs::path& folder, bool recursive, fs::file_time_type opened, std::vector<fs::path>& out) {
  std::error_code ec;
  if (!is_folder(folder)) return;
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (is_old_file(*it, opened)) out.push_back(it->path().lexically_normal());
  } else {
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (is_old_file(*it, opened)) out.push_back(it->path().lexically_normal());
  }
}

// Removes the empty folders of a tree, deepest first, and the tree's root
// when it ends empty.
void remove_empty_folders(const fs::path& root) {
  std::error_code ec;
  if (!is_folder(root)) return;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::directory) folders.push_back(it->path());
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : folders) fs::remove(d, ec);  // only empty ones go
  fs::remove(root, ec);
}

// The folders inside a staging folder (the working folders of imports cut
// short) last changed before the opening, read before anything in them is
// removed: a folder an import made since is its own. The staging folder
// itself stays: an import may be about to write into it.
void old_folders_in(const fs::path& staging, fs::file_time_type opened, std::vector<fs::path>& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fec;
    if (it->symlink_status(fec).type() != fs::file_type::directory) continue;
    auto changed = it->last_write_time(fec);
    if (!fec && changed < opened) out.push_back(it->path());
  }
}

}  // namespace

Result<LeftoverCleaning> clean_catalog_leftovers(CatalogState& state, fs::file_time_type opened) {
  Named before;
  {
    OSTREL_TRY(auto open, lock_open_catalog(state));
    OSTREL_TRY(before, read_named(*open));
  }

  // The walk, without the lock: candidates only.
  std::vector<fs::path> staged;      // removed whatever the rows say
  std::vector<fs::path> old_folders;  // inside staging folders: removed once emptied
  std::vector<fs::path> candidates;  // removed when no row names them
  std::vector<std::pair<std::string, std::string>> tidy;  // (patient, session or "") whose row is gone
  std::error_code ec;
  if (is_folder(before.patients_dir)) {
    for (auto p = fs::directory_iterator(before.patients_dir, ec); !ec && p != fs::directory_iterator();
         p.increment(ec)) {
      if (!is_folder(p->path())) continue;
      const std::string patient = p->path().filename().native();
      if (!before.patients.contains(patient)) {
        old_files_in(p->path(), true, opened, candidates);
        tidy.emplace_back(patient, "");
        continue;
      }
      std::error_code sec;
      for (auto s = fs::directory_iterator(p->path() / "sessions", sec); !sec && s != fs::directory_iterator();
           s.increment(sec)) {
        if (!is_folder(s->path())) continue;
        const fs::path staging = s->path() / std::string(kStagingFolderName);
        old_files_in(staging, true, opened, staged);  // the folder itself stays: an import may be starting
        if (is_folder(staging)) old_folders_in(staging, opened, old_folders);
        if (!before.sessions.contains({patient, s->path().filename().native()})) {
          old_files_in(s->path(), true, opened, candidates);
          tidy.emplace_back(patient, s->path().filename().native());
          continue;
        }
        for (const char* sub : {"raw", "proxy", "thumbs"}) old_files_in(s->path() / sub, false, opened, candidates);
      }
    }
  }
  std::erase_if(candidates, [&](const fs::path& p) { return before.files.contains(p.native()); });

  LeftoverCleaning done;
  auto remove_counted = [&](const fs::path& p) {
    std::error_code rec;
    auto type = fs::symlink_status(p, rec).type();
    std::uintmax_t size = type == fs::file_type::regular ? fs::file_size(p, rec) : 0;
    if (rec) size = 0;
    if (fs::remove(p, rec) && !rec) {
      ++done.files;
      done.bytes += size;
    }
  };
  if (!staged.empty() || !candidates.empty() || !tidy.empty() || !old_folders.empty()) {
    // Under the lock again: a row written since the first read (a photo
    // moved here, a copy made, a session just created) keeps its files and
    // folders.
    OSTREL_TRY(auto open, lock_open_catalog(state));
    if (open->config().root_path != before.root) return done;  // another catalog was opened meanwhile
    for (const auto& p : staged) remove_counted(p);
    // Deepest first; only the empty ones go.
    std::sort(old_folders.begin(), old_folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    for (const auto& d : old_folders) fs::remove(d, ec);
    OSTREL_TRY(auto now, read_named(*open));
    for (const auto& p : candidates) {
      if (now.files.contains(p.native())) continue;
      fs::directory_entry e(p, ec);
      if (ec || !is_old_file(e, opened)) continue;
      remove_counted(p);
    }
    for (const auto& [patient, session] : tidy) {
      if (session.empty() ? now.patients.contains(patient) : now.sessions.contains({patient, session})) continue;
      fs::path folder = now.patients_dir / patient;
      if (!session.empty()) folder = folder / "sessions" / session;
      remove_empty_folders(folder);
    }
  }
  log::info(kLog, "[Catalogue] Nettoyage à l'ouverture : {} fichier(s) laissé(s) par une interruption supprimé(s), {} octet(s)",
            done.files, done.bytes);
  return done;
}

}  // namespace ostrel::catalog
