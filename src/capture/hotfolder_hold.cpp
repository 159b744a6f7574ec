// A photo the hot folder takes up: moved into a folder of its own beside it
// (core/held_file.h) while it waits for its import, so that nothing written
// to its name meanwhile (a namesake, or a copy rewriting that name in place)
// ever touches it; removed once filed while it is still what was imported;
// put back when not filed; what a stop left in the hold folders taken in.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "capture/ftp_transfers.h"
#include "capture/hotfolder.h"
#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/held_file.h"
#include "core/log.h"

namespace ostrel::capture::hotfolder {

namespace {

bool same_inode(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// Its bytes are as they were: the same size and modification time, to the
// nanosecond.
HeldStamp stamp_of(const struct stat& st) {
  return HeldStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The names of the folders' files change under it one at a time, and the
// hold folders of the photos in hand are known under it: a pass over what a
// stop left never takes one of those.
std::mutex& names_mutex() {
  static std::mutex m;
  return m;
}
std::set<fs::path>& held_now() {
  static std::set<fs::path> s;
  return s;
}

bool in_hold(const fs::path& file) { return file.parent_path().parent_path().filename() == kHeldByHotFolder; }

// Puts a held photo back at `source` unless that name still holds it; a
// name taken by another file keeps it, the photo going beside it. False
// when it cannot go back: it then stays where it is, for a later pass.
bool put_back(const fs::path& held, const fs::path& source) {
  auto back = keep_under_name(held, source, KeepBy::Move);
  if (!back) {
    log::error(kLog, "Hot Folder: photo laissée dans {} : {}", quoted(held), back.error());
    return false;
  }
  if (*back && **back != source)
    log::warn(kLog, "Hot Folder: un autre fichier a pris le nom de {}, photo laissée sous le nom {}", quoted(source),
              quoted(**back));
  return true;
}

// The name an earlier build moved aside in a photo's own folder (it held
// the photo under a link and moved its name aside before removing it):
// dropped when it is the photo, else put back under the photo's name
// `name`. False while it is still there.
bool settle_aside(const fs::path& aside, const fs::path& photo, const fs::path& name) {
  struct stat a {}, p {};
  if (::lstat(aside.c_str(), &a) != 0) return true;
  if (::lstat(photo.c_str(), &p) == 0 && same_inode(a, p.st_dev, p.st_ino)) return ::unlink(aside.c_str()) == 0;
  return put_back(aside, name);
}

// What the import read is what the file holds: the same size and time to
// the nanosecond and, once the import said which bytes it read, the same
// BLAKE3 (times on FAT, exFAT and SMB shares are coarse, and a writer may
// set them back).
bool holds_what_was_imported(const fs::path& file, const struct stat& st, const HeldStamp& stamp,
                             std::string_view imported) {
  if (stamp_of(st) != stamp) return false;
  if (imported.empty()) return true;
  auto now = blake3_file_hex(file);
  return now && *now == imported;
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
  if (::lstat(source.c_str(), &st) != 0) {
    t.gone_ = true;  // taken up by another task, or removed
    return t;
  }
  t.snapshot_ = read_file_snapshot(source);
  t.dev_ = st.st_dev;
  t.ino_ = st.st_ino;
  std::lock_guard lk(names_mutex());
  if (in_hold(source)) {
    // Left taken up by a stop: its place is the folder above the hold folder.
    if (held_now().contains(source.parent_path())) {
      t.gone_ = true;  // in the hands of a task already
      return t;
    }
    t.source_ = source.parent_path().parent_path().parent_path() / source.filename();
    t.held_file_ = source;
    t.held_ = true;
    t.adopted_ = true;
    t.stamp_ = stamp_of(st);
    held_now().insert(source.parent_path());
    return t;
  }
  auto own = make_own_name(source.parent_path(), kHeldByHotFolder, source.filename());
  std::error_code err;
  if (!own) {
    err = own.error();
  } else if (::rename(source.c_str(), own->c_str()) != 0) {
    err = std::error_code(errno, std::system_category());
    (void)drop_own_name(*own);
    if (err == std::errc::no_such_file_or_directory) {
      t.gone_ = true;
      return t;
    }
  } else if (struct stat h {}; ::lstat(own->c_str(), &h) == 0) {
    // The photo is what was moved (the name may have changed in between).
    t.dev_ = h.st_dev;
    t.ino_ = h.st_ino;
    t.stamp_ = stamp_of(h);
    t.held_ = true;
    t.held_file_ = *own;
    held_now().insert(own->parent_path());
    return t;
  } else {
    err = std::error_code(errno, std::system_category());
  }
  log::warn(kLog, "Hot Folder: pas de dossier à part pour {} ({}), import depuis le dossier", quoted(source),
            err.message());
  return t;
}

TakenUp::TakenUp(TakenUp&& o) noexcept
    : source_(std::move(o.source_)),
      held_file_(std::move(o.held_file_)),
      held_(std::exchange(o.held_, false)),
      adopted_(o.adopted_),
      gone_(o.gone_),
      dev_(o.dev_),
      ino_(o.ino_),
      stamp_(o.stamp_),
      snapshot_(o.snapshot_) {}

TakenUp::~TakenUp() {
  if (held_) release();
}

bool TakenUp::still_there() const {
  struct stat st {};
  if (::lstat(source_.c_str(), &st) != 0 || !same_inode(st, dev_, ino_)) return false;
  // Without a folder of its own the number may be another file's since (the
  // photo removed, a new one given its number): its size and time tell.
  return read_file_snapshot(source_) == snapshot_;
}

bool TakenUp::replaced() const {
  // Left by a stop: a file under its name is listed with the folder's
  // other files, by the run it belongs to.
  if (gone_ || adopted_) return false;
  struct stat st {};
  if (::lstat(source_.c_str(), &st) != 0) return false;
  // Held apart, whatever has its name now is another file.
  return held_ || !still_there();
}

void TakenUp::forget() {
  held_ = false;
  std::lock_guard lk(names_mutex());
  held_now().erase(held_file_.parent_path());
}

void TakenUp::drop_own() {
  if (!held_) return;
  forget();
  if (auto dropped = drop_own_name(held_file_); !dropped)
    log::warn(kLog, "Hot Folder: dossier {} non supprimé : {}", quoted(held_file_.parent_path()),
              dropped.error().message());
}

void TakenUp::release() {
  if (!held_) return;
  bool back = false;
  {
    std::lock_guard lk(names_mutex());
    back = put_back(held_file_, source_);
  }
  if (back) drop_own();
  else forget();  // its last name: a later pass takes it in from there
}

void TakenUp::leave_held() {
  if (!held_) return;
  log::info(kLog, "Hot Folder: {} attend son import dans {}", quoted(source_), quoted(held_file_.parent_path()));
  forget();
}

bool TakenUp::remove_source(const std::string& name, const std::function<void()>& pause, std::string_view imported) {
  if (held_) {
    // Its own name is the photo's only one: removed while it is still what
    // was imported. A writer that had it open before it was taken up and
    // changed it since: it goes back to the folder, to be taken up again.
    struct stat now {};
    if (::lstat(held_file_.c_str(), &now) == 0 && same_inode(now, dev_, ino_) &&
        !holds_what_was_imported(held_file_, now, stamp_, imported)) {
      log::warn(kLog, "Hot Folder: {} modifié pendant son import, remis dans le dossier", quoted(source_));
      release();
      return false;
    }
    removed(0, name);
    drop_own();
    return true;
  }
  // Without one, the file goes while it is the same file, with the bytes
  // imported.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) pause();
    if (!still_there()) {
      if (::access(source_.c_str(), F_OK) == 0)
        log::info(kLog, "Hot Folder: un autre fichier a pris le nom de {}, laissé dans le dossier", quoted(source_));
      else if (attempt == 0)
        log::info(kLog, "Hot Folder: fichier déjà absent (suppression OK): {}", name);
      return true;
    }
    if (!imported.empty()) {
      auto now = blake3_file_hex(source_);
      if (!now || *now != imported) {
        log::warn(kLog, "Hot Folder: {} modifié pendant son import, laissé dans le dossier", quoted(source_));
        return false;
      }
    }
    if (::unlink(source_.c_str()) == 0) {
      removed(attempt, name);
      return true;
    }
    const int err = errno;
    if (err == ENOENT) {
      if (attempt == 0) log::info(kLog, "Hot Folder: fichier déjà absent (suppression OK): {}", name);
      return true;
    }
    if (attempt == 0)
      log::warn(kLog, "Hot Folder: suppression échouée pour {}: {}, retry...", name, std::strerror(err));
    else
      log::error(kLog, "Hot Folder: impossible de supprimer {}: {}", name, std::strerror(err));
  }
  return true;
}

std::vector<fs::path> photos_left_in_hold(const fs::path& hold) {
  std::vector<fs::path> out;
  const fs::path dir = hold.parent_path();
  std::lock_guard lk(names_mutex());
  std::error_code ec;
  for (fs::directory_iterator h(hold, ec), end; !ec && h != end; h.increment(ec)) {
    // A photo in the hands of a task (of this run or of one it replaced).
    if (held_now().contains(normalize_path_key(h->path()))) continue;
    // Its photo, and (from an earlier build, which kept the photo under a
    // link and moved its name aside before removing it) perhaps that name.
    fs::path photo, aside;
    std::error_code fec;
    for (fs::directory_iterator f(h->path(), fec), fend; !fec && f != fend; f.increment(fec))
      (f->path().filename() == ".retire" ? aside : photo) = f->path();
    struct stat p {};
    const bool has_photo = !photo.empty() && ::lstat(photo.c_str(), &p) == 0;
    // What was moved aside and is not the photo goes back under its name;
    // kept there when it cannot.
    const bool aside_kept = !aside.empty() && (!has_photo || !settle_aside(aside, photo, dir / photo.filename()));
    if (has_photo && !is_same_file(dir / photo.filename(), photo)) {
      out.push_back(photo);  // not under its name: imported from its own
      continue;
    }
    // Its folder still holds it under its name (an earlier build's link):
    // that name is listed as any other file.
    if (aside_kept) continue;
    std::error_code rec;
    fs::remove_all(h->path(), rec);
  }
  ::rmdir(hold.c_str());
  return out;
}

void put_back_left_in_hold(const fs::path& hold, const std::function<bool(const fs::path&)>& claimed) {
  const fs::path dir = hold.parent_path();
  std::lock_guard lk(names_mutex());
  std::error_code ec;
  for (fs::directory_iterator h(hold, ec), end; !ec && h != end; h.increment(ec)) {
    if (held_now().contains(normalize_path_key(h->path()))) continue;
    std::vector<fs::path> photos;
    std::error_code fec;
    for (fs::directory_iterator f(h->path(), fec), fend; !fec && f != fend; f.increment(fec))
      if (f->path().filename() != ".retire" && f->is_regular_file()) photos.push_back(f->path());
    if (photos.size() != 1 || claimed(photos[0])) continue;
    // A name an earlier build moved aside there goes back first: the
    // folder's removal below would take it with it.
    if (!settle_aside(h->path() / ".retire", photos[0], dir / photos[0].filename())) continue;
    if (put_back(photos[0], dir / photos[0].filename())) {
      log::info(kLog, "Hot Folder: photo laissée par un arrêt remise dans le dossier: {}", quoted(dir / photos[0].filename()));
      if (auto dropped = drop_own_name(photos[0]); !dropped)
        log::warn(kLog, "Hot Folder: dossier {} non supprimé : {}", quoted(h->path()), dropped.error().message());
    }
  }
}

bool photos_held_in(const fs::path& folder) {
  const fs::path top = normalize_path_key(folder);
  std::lock_guard lk(names_mutex());
  for (const auto& held : held_now()) {
    auto rel = normalize_path_key(held).lexically_relative(top);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

}  // namespace ostrel::capture::hotfolder
