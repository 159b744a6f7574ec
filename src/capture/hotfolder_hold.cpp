// A photo the hot folder takes up: held under a link of its own beside it
// while it waits for its import, so that a namesake written meanwhile never
// replaces it; the folder's file removed afterwards only while it still is
// that photo; what a stop left in the hold folders put back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "capture/ftp_transfers.h"
#include "capture/hotfolder.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/uuid.h"

namespace ostrel::capture::hotfolder {

namespace {

bool same_inode(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// The names of the folders' files change under it one at a time: two
// photos of one name leaving at once never move each other's file aside.
std::mutex& names_mutex() {
  static std::mutex m;
  return m;
}

bool in_hold(const fs::path& file) { return file.parent_path().parent_path().filename() == kHoldFolder; }

// Puts a held photo back at `source` unless that name still holds it; a
// name taken by another file keeps it, the photo going beside it.
void put_back(const fs::path& held, const fs::path& source) {
  auto back = keep_under_name(held, source);
  if (!back) {
    log::error(kLog, "Hot Folder: photo laissée dans {} : {}", quoted(held), back.error());
    return;
  }
  if (*back && **back != source)
    log::warn(kLog, "Hot Folder: un autre fichier a pris le nom de {}, photo laissée sous le nom {}", quoted(source),
              quoted(**back));
}

void removed(int attempt, const std::string& name) {
  if (attempt == 0)
    log::info(kLog, "Hot Folder: fichier source supprimé: {}", name);
  else
    log::info(kLog, "Hot Folder: fichier source supprimé (retry): {}", name);
}

}  // namespace

TakenUp TakenUp::take(const fs::path& source) {
  TakenUp t;
  t.source_ = source;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return t;
  t.snapshot_ = read_file_snapshot(source);
  if (in_hold(source)) {
    // Left taken up by a stop, its name taken since: it is its own file
    // already, and its place is the folder above the hold folder.
    t.source_ = source.parent_path().parent_path().parent_path() / source.filename();
    t.held_file_ = source;
    t.held_ = true;
    t.adopted_ = true;
    t.dev_ = st.st_dev;
    t.ino_ = st.st_ino;
    return t;
  }
  t.dev_ = st.st_dev;
  t.ino_ = st.st_ino;
  const fs::path folder = source.parent_path() / std::string(kHoldFolder) / uuid_v4();
  const fs::path held = folder / source.filename();
  std::error_code err;
  if (auto made = create_own_folder(folder); !made) {
    err = made.error();
  } else if (::link(source.c_str(), held.c_str()) != 0) {
    err = std::error_code(errno, std::system_category());
  } else if (struct stat h {}; ::lstat(held.c_str(), &h) == 0) {
    // The photo is what was linked (the name may have changed in between).
    t.dev_ = h.st_dev;
    t.ino_ = h.st_ino;
    t.held_ = true;
    t.held_file_ = held;
    return t;
  } else {
    err = std::error_code(errno, std::system_category());
  }
  (void)remove_own_folder(folder);
  log::warn(kLog, "Hot Folder: pas de lien pour {} ({}), import depuis le dossier", quoted(source), err.message());
  return t;
}

TakenUp::TakenUp(TakenUp&& o) noexcept
    : source_(std::move(o.source_)),
      held_file_(std::move(o.held_file_)),
      held_(std::exchange(o.held_, false)),
      adopted_(o.adopted_),
      dev_(o.dev_),
      ino_(o.ino_),
      snapshot_(o.snapshot_) {}

TakenUp::~TakenUp() {
  if (held_) release();
}

bool TakenUp::still_there() const {
  struct stat st {};
  if (::lstat(source_.c_str(), &st) != 0 || !same_inode(st, dev_, ino_)) return false;
  // Without a link of its own the number may be another file's since (the
  // photo removed, a new one given its number): its size and time tell.
  return held_ || read_file_snapshot(source_) == snapshot_;
}

bool TakenUp::replaced() const {
  if (adopted_) return false;  // its namesake is listed with the other files
  struct stat st {};
  return ::lstat(source_.c_str(), &st) == 0 && !still_there();
}

void TakenUp::drop_link() {
  if (!held_) return;
  held_ = false;
  // Its link, and a name moved aside.
  (void)remove_own_folder(held_file_.parent_path());
}

void TakenUp::release() {
  if (!held_) return;
  {
    std::lock_guard lk(names_mutex());
    put_back(held_file_, source_);
  }
  drop_link();
}

void TakenUp::remove_source(const std::string& name, const std::function<void()>& pause) {
  // With its own link, a name that still is the photo is first moved
  // aside, whole: what it named then is the photo (removed) or a namesake
  // written in between (put back). Without one, the file goes while it is
  // the same file.
  const fs::path aside = held_file_.parent_path() / ".retire";
  if (adopted_) {  // its folder's file is another one
    removed(0, name);
    drop_link();
    return;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) pause();
    int err = 0;
    if (!held_) {
      if (!still_there()) {
        if (::access(source_.c_str(), F_OK) == 0)
          log::info(kLog, "Hot Folder: un autre fichier a pris le nom de {}, laissé dans le dossier", quoted(source_));
        else
          log::info(kLog, "Hot Folder: fichier déjà absent (suppression OK): {}", name);
        return;
      }
      if (::unlink(source_.c_str()) == 0) {
        removed(attempt, name);
        return;
      }
      err = errno;
    } else if (struct stat now {}; ::lstat(source_.c_str(), &now) == 0 && !same_inode(now, dev_, ino_)) {
      // A namesake written since: not this photo's to remove.
      log::info(kLog, "Hot Folder: un autre fichier a pris le nom de {}, laissé dans le dossier", quoted(source_));
      drop_link();
      return;
    } else if (std::unique_lock lk(names_mutex()); ::rename(source_.c_str(), aside.c_str()) == 0) {
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0 && same_inode(st, dev_, ino_)) {
        removed(attempt, name);
      } else {
        put_back(aside, source_);
        log::info(kLog, "Hot Folder: un autre fichier a pris le nom de {}, laissé dans le dossier", quoted(source_));
      }
      ::unlink(aside.c_str());
      drop_link();
      return;
    } else {
      err = errno;
    }
    if (err == ENOENT) {
      log::info(kLog, "Hot Folder: fichier déjà absent (suppression OK): {}", name);
      drop_link();
      return;
    }
    if (attempt == 0)
      log::warn(kLog, "Hot Folder: suppression échouée pour {}: {}, retry...", name, std::strerror(err));
    else
      log::error(kLog, "Hot Folder: impossible de supprimer {}: {}", name, std::strerror(err));
  }
  drop_link();
}

std::vector<fs::path> photos_left_in_hold(const fs::path& hold) {
  std::vector<fs::path> out;
  const fs::path dir = hold.parent_path();
  std::lock_guard lk(names_mutex());
  std::error_code ec;
  for (fs::directory_iterator h(hold, ec), end; !ec && h != end; h.increment(ec)) {
    // A photo's own link, and perhaps a name moved aside when the stop came.
    fs::path photo, aside;
    std::error_code fec;
    for (fs::directory_iterator f(h->path(), fec), fend; !fec && f != fend; f.increment(fec))
      (f->path().filename() == ".retire" ? aside : photo) = f->path();
    struct stat p {}, a {}, s {};
    const bool has_photo = !photo.empty() && ::lstat(photo.c_str(), &p) == 0;
    // What was moved aside and is not the photo goes back under its name.
    if (has_photo && !aside.empty() && ::lstat(aside.c_str(), &a) == 0 && !same_inode(a, p.st_dev, p.st_ino))
      put_back(aside, dir / photo.filename());
    if (has_photo && !(::lstat((dir / photo.filename()).c_str(), &s) == 0 && same_inode(s, p.st_dev, p.st_ino))) {
      ::unlink(aside.c_str());
      out.push_back(photo);  // its name holds another file: imported from its own link
      continue;
    }
    std::error_code rec;
    fs::remove_all(h->path(), rec);
  }
  ::rmdir(hold.c_str());
  return out;
}

}  // namespace ostrel::capture::hotfolder
