/*
 * Carries out file operations below one root folder through directory descriptors, so that a
 * client's path is not followed through a symbolic link. A ConfinedFs method first answers ENOENT
 * for a hidden path, then has walk or parent_of open the folders one at a time, and acts on the
 * last name relative to the descriptor obtained. Opened files are handed back as FsFile, which
 * owns its descriptor and closes it when destroyed. Failures travel as FsError, an errno value
 * with a text.
 */
#include "capture/ftp_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace ostrel::capture {

namespace fs = std::filesystem;

namespace {

FsError error_of(int code) {
  if (code == ELOOP) return FsError{code, "lien symbolique refusé"};
  return FsError{code, std::strerror(code)};
}

std::unexpected<FsError> failed(int code) { return std::unexpected(error_of(code)); }

// An owned directory descriptor.
struct Dir {
  int fd = -1;
  Dir() = default;
  explicit Dir(int f) : fd(f) {}
  Dir(Dir&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping hands the old descriptor to the moved-from object, whose destructor closes it; in
  // walk this closes the parent folder at the end of each turn.
  Dir& operator=(Dir&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens the folder made of the first `count` components, never through a link.
FsResult<Dir> walk(const fs::path& root, const ftp::VirtualPath& path, std::size_t count) {
  // The root is opened without O_NOFOLLOW, so it may itself be a link; the rule against links
  // starts below it.
  Dir dir(::open(root.c_str(), kDirFlags));
  if (dir.fd < 0) return failed(errno);
  for (std::size_t i = 0; i < count; ++i) {
    // O_NOFOLLOW guards only the last component of a path, hence one openat per folder. Each is
    // relative to the folder already open, so renaming a parent meanwhile cannot redirect the
    // walk.
    Dir next(::openat(dir.fd, path[i].c_str(), kDirFlags | O_NOFOLLOW));
    if (next.fd < 0) return failed(errno);
    dir = std::move(next);
  }
  return dir;
}

// The folder holding the path's last component.
FsResult<Dir> parent_of(const fs::path& root, const ftp::VirtualPath& path) {
  // Keeps the root from being removed, renamed or written, and lets callers use path.back() once
  // this has succeeded.
  if (path.empty()) return failed(EPERM);  // the root has no parent here
  return walk(root, path, path.size() - 1);
}

FsEntry entry_of(std::string name, const struct stat& st) {
  FsEntry e;
  e.name = std::move(name);
  e.is_dir = S_ISDIR(st.st_mode);
  e.is_link = S_ISLNK(st.st_mode);
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime = st.st_mtime;
  e.mode = st.st_mode;
  return e;
}

FsResult<struct stat> lstat_in(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  return st;
}

// Clears O_NONBLOCK once the file is known to be a regular file.
FsStatus make_blocking(int fd) {
  // Files are opened with O_NONBLOCK so that a FIFO put under the name cannot hang the open. The
  // current flags are read first so that the others, O_APPEND among them, survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
  return {};
}

}  // namespace

FsFile& FsFile::operator=(FsFile&& o) noexcept {
  std::swap(fd_, o.fd_);
  return *this;
}

FsFile::~FsFile() {
  if (fd_ >= 0) ::close(fd_);
}

// One write may take only part of the data, so it loops until all is out. After an error, some of
// the bytes may already be in the file.
FsStatus FsFile::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// May return fewer bytes than asked; 0 means the end of the file when size is not 0.
FsResult<std::size_t> FsFile::read_some(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failed(errno);
  }
}

// Starts the disk writes for the range without waiting, leaving less for the final flush. A length
// of 0 is skipped because sync_file_range would take it as "to the end of the file".
void FsFile::start_writeback(std::uint64_t offset, std::uint64_t length) const {
  // A hint only: a failure here shows again in the flush, which is checked.
  if (fd_ >= 0 && length > 0)
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// The descriptor is closed even when the sync fails, and fd_ is reset so that the destructor
// cannot close a number reused elsewhere. The sync error is reported first; a second call gets
// EBADF.
FsStatus FsFile::flush_and_close() {
  if (fd_ < 0) return failed(EBADF);
  const int synced = ::fdatasync(fd_) == 0 ? 0 : errno;
  const int closed = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  if (synced != 0) return failed(synced);
  if (closed != 0) return failed(closed);
  return {};
}

namespace {

// Copies the first `length` bytes of `from` (to its end when none) to the
// end of `to`.
FsStatus copy_bytes(int from, int to, std::optional<std::uint64_t> length) {
  std::vector<char> buf(1 << 20);
  std::uint64_t at = 0;
  while (!length || at < *length) {
    std::size_t want = buf.size();
    if (length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - at));
    // pread counts from the start of the file and leaves its position alone. For a length of
    // 2500000, full reads take 1048576, 1048576 and 402848 bytes.
    ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) {
      // The source ended before the requested length, so the copy would be short.
      if (length) return std::unexpected(FsError{EINVAL, "position de reprise au-delà de la fin du fichier"});
      break;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += static_cast<std::size_t>(w);
    }
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

FsStatus FsFile::copy_to_new(const fs::path& to) const {
  // O_EXCL refuses a name already taken, so the unlink below can only concern a file created by
  // this call. The flush counts as part of the copy, as a full disk may show only there.
  FsFile out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.fd() < 0) return failed(errno);
  auto copied = copy_bytes(fd_, out.fd(), std::nullopt);
  if (copied) copied = out.flush_and_close();
  if (!copied) ::unlink(to.c_str());
  return copied;
}

ConfinedFs::ConfinedFs(fs::path root, std::vector<std::string> hidden)
    : root_(std::move(root)), hidden_(std::move(hidden)) {}

bool ConfinedFs::hidden_name(std::string_view name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

// Only the first component is compared, which covers everything below a hidden folder; the same
// name deeper in the tree stays visible.
bool ConfinedFs::hidden(const ftp::VirtualPath& path) const { return !path.empty() && hidden_name(path.front()); }

FsResult<FsEntry> ConfinedFs::stat(const ftp::VirtualPath& path) const {
  if (hidden(path)) return failed(ENOENT);
  // The root has no parent to look it up in, so its own descriptor is examined. Any other path is
  // described without following a link.
  if (path.empty()) {
    auto dir = walk(root_, path, 0);
    if (!dir) return std::unexpected(dir.error());
    struct stat st {};
    if (::fstat(dir->fd, &st) != 0) return failed(errno);
    return entry_of("/", st);
  }
  auto parent = parent_of(root_, path);
  if (!parent) return std::unexpected(parent.error());
  auto st = lstat_in(parent->fd, path.back());
  if (!st) return std::unexpected(st.error());
  return entry_of(path.back(), *st);
}

FsStatus ConfinedFs::check_dir(const ftp::VirtualPath& path) const {
  if (hidden(path)) return failed(ENOENT);
  auto dir = walk(root_, path, path.size());
  if (!dir) return std::unexpected(dir.error());
  return {};
}

// A plain store replaces the file, a store with an offset keeps that many bytes and goes on after
// them, and an append continues at the end. A file that has other hard links is never changed in
// place: the name gets a new file, and the other names keep the old content.
FsResult<FsFile> ConfinedFs::open_write(const ftp::VirtualPath& path, std::uint64_t offset, bool append) const {
  if (hidden(path)) return failed(ENOENT);
  auto parent = parent_of(root_, path);
  if (!parent) return std::unexpected(parent.error());
  const std::string& name = path.back();
  // Only regular files are written: a link, a folder or a special file
  // already under that name is refused before anything is opened.
  bool exists = false;
  nlink_t links = 0;
  if (auto st = lstat_in(parent->fd, name)) {
    if (S_ISLNK(st->st_mode)) return failed(ELOOP);
    if (S_ISDIR(st->st_mode)) return failed(EISDIR);
    if (!S_ISREG(st->st_mode)) return failed(EINVAL);
    exists = true;
    links = st->st_nlink;
  } else if (st.error().code != ENOENT) {
    return std::unexpected(st.error());
  } else if (offset > 0) {
    // There is nothing to resume when the file does not exist.
    return failed(ENOENT);
  }
  // The file a store continues, when another name holds it too: the new
  // file starts as a copy of it.
  FsFile shared;
  // Removing the name instead of truncating leaves the old content whole for its other names and
  // for whoever has it open.
  if (exists && !append && offset == 0) {
    if (::unlinkat(parent->fd, name.c_str(), 0) != 0) return failed(errno);
    exists = false;
  } else if (exists && links > 1) {
    // Opened before the name is removed, so the old content stays readable through this
    // descriptor.
    shared = FsFile(::openat(parent->fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (shared.fd() < 0) return failed(errno);
    struct stat st {};
    if (::fstat(shared.fd(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);
    if (auto r = make_blocking(shared.fd()); !r) return std::unexpected(r.error());
    // Checked before the unlink, so a resume position past the end leaves the existing file as it
    // was.
    if (!append && static_cast<std::uint64_t>(st.st_size) < offset)
      return std::unexpected(FsError{EINVAL, "position de reprise au-delà de la fin du fichier"});
    if (::unlinkat(parent->fd, name.c_str(), 0) != 0) return failed(errno);
    exists = false;
  }
  // Read access is asked for too, since copy_to_new reads from the same descriptor.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // If another file takes the name between the check and this open, O_EXCL makes the open fail
  // instead of writing into it.
  if (!exists) flags |= O_CREAT | O_EXCL;
  if (append) flags |= O_APPEND;
  FsFile file(::openat(parent->fd, name.c_str(), flags, 0644));
  if (file.fd() < 0) return failed(errno);
  struct stat st {};
  // The type is checked again on the open descriptor, because the name may have changed hands
  // since lstat_in.
  if (::fstat(file.fd(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  if (auto r = make_blocking(file.fd()); !r) return std::unexpected(r.error());
  if (shared.fd() >= 0) {
    // Resuming at 1000 copies the first 1000 bytes and leaves the position there, ready for the
    // next write; an append copies the whole file.
    auto copied = copy_bytes(shared.fd(), file.fd(), append ? std::nullopt : std::optional<std::uint64_t>(offset));
    if (!copied) {
      ::unlinkat(parent->fd, name.c_str(), 0);
      return std::unexpected(copied.error());
    }
  } else if (!append && offset > 0) {
    // Without this test, ftruncate would lengthen the file with zero bytes up to the offset.
    if (static_cast<std::uint64_t>(st.st_size) < offset)
      return std::unexpected(FsError{EINVAL, "position de reprise au-delà de la fin du fichier"});
    if (::ftruncate(file.fd(), static_cast<off_t>(offset)) != 0) return failed(errno);
    // ftruncate does not move the position, still 0 after the open. Resuming a 5000-byte file at
    // 3000 cuts it to 3000 and writes on from there.
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return failed(errno);
  }
  return file;
}

// An offset past the end is not an error here: the seek succeeds and the first read returns 0. A
// link as the last name is refused by O_NOFOLLOW.
FsResult<FsFile> ConfinedFs::open_read(const ftp::VirtualPath& path, std::uint64_t offset) const {
  if (hidden(path)) return failed(ENOENT);
  auto parent = parent_of(root_, path);
  if (!parent) return std::unexpected(parent.error());
  FsFile file(::openat(parent->fd, path.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.fd() < 0) return failed(errno);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  if (auto r = make_blocking(file.fd()); !r) return std::unexpected(r.error());
  if (offset > 0 && ::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return failed(errno);
  return file;
}

FsResult<std::vector<FsEntry>> ConfinedFs::list(const ftp::VirtualPath& path) const {
  if (hidden(path)) return failed(ENOENT);
  if (!path.empty()) {
    auto self = stat(path);
    if (!self) return std::unexpected(self.error());
    // A path that is not a folder lists as its own single entry.
    if (!self->is_dir) return std::vector<FsEntry>{*self};
  }
  auto dir = walk(root_, path, path.size());
  if (!dir) return std::unexpected(dir.error());
  // closedir closes the descriptor given to fdopendir, while dir must keep its own for the
  // lstat_in calls and its destructor; hence the copy.
  int fd = ::dup(dir->fd);
  if (fd < 0) return failed(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  std::vector<FsEntry> out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == ".." || (path.empty() && hidden_name(name))) continue;
    auto st = lstat_in(dir->fd, name);
    if (!st) continue;  // gone meanwhile
    out.push_back(entry_of(std::move(name), *st));
  }
  ::closedir(d);
  // readdir gives no useful order; sorting by name bytes makes the listing stable.
  std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
  return out;
}

FsStatus ConfinedFs::remove_file(const ftp::VirtualPath& path) const {
  if (hidden(path)) return failed(ENOENT);
  auto parent = parent_of(root_, path);
  if (!parent) return std::unexpected(parent.error());
  auto st = lstat_in(parent->fd, path.back());
  if (!st) return std::unexpected(st.error());
  // Folders go through remove_dir; anything else, special files included, can be removed here.
  if (S_ISDIR(st->st_mode)) return failed(EISDIR);
  // A link is removed itself; its target is not touched.
  if (::unlinkat(parent->fd, path.back().c_str(), 0) != 0) return failed(errno);
  return {};
}

FsStatus ConfinedFs::make_dir(const ftp::VirtualPath& path) const {
  if (hidden(path)) return failed(ENOENT);
  auto parent = parent_of(root_, path);
  if (!parent) return std::unexpected(parent.error());
  // Only the last folder is created: its parents must exist, and a name already taken gives
  // EEXIST. The process umask may narrow the mode.
  if (::mkdirat(parent->fd, path.back().c_str(), 0755) != 0) return failed(errno);
  return {};
}

FsStatus ConfinedFs::remove_dir(const ftp::VirtualPath& path) const {
  if (hidden(path)) return failed(ENOENT);
  auto parent = parent_of(root_, path);
  if (!parent) return std::unexpected(parent.error());
  // AT_REMOVEDIR removes only an empty folder, and fails on a file or a link.
  if (::unlinkat(parent->fd, path.back().c_str(), AT_REMOVEDIR) != 0) return failed(errno);
  return {};
}

// Each side gets its own parent descriptor, so a file can move between folders. An existing file
// at the target is replaced, as renameat does.
FsStatus ConfinedFs::rename(const ftp::VirtualPath& from, const ftp::VirtualPath& to) const {
  if (hidden(from) || hidden(to)) return failed(ENOENT);
  auto from_dir = parent_of(root_, from);
  if (!from_dir) return std::unexpected(from_dir.error());
  auto to_dir = parent_of(root_, to);
  if (!to_dir) return std::unexpected(to_dir.error());
  auto st = lstat_in(from_dir->fd, from.back());
  if (!st) return std::unexpected(st.error());
  // A link is not moved, since a relative target could lead elsewhere from its new folder.
  if (S_ISLNK(st->st_mode)) return failed(ELOOP);
  if (::renameat(from_dir->fd, from.back().c_str(), to_dir->fd, to.back().c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace ostrel::capture
