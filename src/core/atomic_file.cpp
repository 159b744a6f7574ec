/*
 * Writes, copies and reads whole files, and reports failures as texts for the user or as error
 * codes. An atomic write goes to a temporary file in the target's folder, which takes the final
 * name only once its bytes and permissions are complete, so a reader never sees half a file under
 * that name. The public write functions differ only in flushing, replacing and whether the
 * temporary file is recorded in a PendingOutputs. copy_file_whole works differently: it writes
 * straight to its destination and removes it on failure.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "core/disk_full.h"
#include "core/pending_outputs.h"
#include "core/random.h"

namespace ostrel {

namespace testing_hooks {
// Called with the temporary path once the file is complete and closed, just before it gets its
// final name.
void (*before_atomic_rename)(const std::filesystem::path&) = nullptr;
}

namespace {

std::string system_error_text(int err) { return std::system_category().message(err); }

// The folder a file lies in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::string write_error(const std::filesystem::path& path, int err) {
  return write_failure_text(err, folder_of(path), {},
                            fmt::format("Écriture impossible de {}: {}", path.string(), system_error_text(err)));
}

}  // namespace

namespace {

// The one implementation behind the three public writers. `outputs` may be null, and then nothing
// is recorded.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode, Flush flush,
                    bool replace, PendingOutputs* outputs) {
  namespace fs = std::filesystem;
  const fs::path dir = folder_of(path);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(write_error(path, ec.value()));

  struct stat st{};
  // A replaced file keeps its own permissions, and `mode` serves only new ones: st_mode 0100640 &
  // 07777 gives 0640.
  if (replace && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // In the same folder because rename and link cannot cross file systems. For "a/b.json" the name
  // is "a/.b.json.", random hex digits, then ".tmp".
  fs::path tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), random_hex(6));
  // Noted before the file is created, so it is never on disk without being recorded. The path is
  // made absolute, and `forget` below is given the same form.
  if (outputs) OSTREL_CHECK(outputs->note(fs::absolute(tmp)));
  // Gone (renamed or removed) on every way out: forgotten then.
  struct Forget {
    PendingOutputs* outputs;
    fs::path tmp;
    ~Forget() {
      if (outputs) outputs->forget(tmp);
    }
  } forget{outputs, outputs ? fs::absolute(tmp) : fs::path()};
  // O_EXCL makes an existing file of that name an error instead of writing into it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(write_error(path, errno));
  // Takes the error by value, so close and unlink cannot overwrite errno before the message is
  // built.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(write_error(path, err));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was accepted.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // open applies the umask: 0666 under umask 022 creates 0644. This sets the exact bits.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  // Flushed before the rename, or a power cut could leave the final name on a file without its
  // bytes.
  if (flush == Flush::ToDisk && ::fsync(fd) != 0) return abandon(errno);
  // A hint only: the caller's flush is checked. Started before the rename,
  // so that on a disk that journals names after the bytes they name (ext4's
  // default) a power cut leaves the new file whole or the old one.
  if (flush == Flush::ByCaller) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // close can still report a failed write. The descriptor must not be closed again, so `abandon`
  // is not used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(write_error(path, err));
  }
  if (testing_hooks::before_atomic_rename) testing_hooks::before_atomic_rename(tmp);
  if (outputs && outputs->written_hook) outputs->written_hook();
  // rename replaces an existing target in one step, while link fails with EEXIST when the name is
  // taken, so no separate check can be overtaken by another writer.
  if (replace ? ::rename(tmp.c_str(), path.c_str()) != 0 : ::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(write_error(path, err));
  }
  // After link both names lead to the same file; only the temporary one goes.
  if (!replace) ::unlink(tmp.c_str());
  if (flush != Flush::ToDisk) return {};
  // Make the rename itself durable (a folder that cannot be opened keeps it
  // as the system has it).
  (void)flush_to_disk(dir);
  return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode, Flush flush,
                         bool replace) {
  return write_atomic(path, bytes, mode, flush, replace, nullptr);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, PendingOutputs& outputs,
                         unsigned mode) {
  return write_atomic(path, bytes, mode, Flush::ToDisk, true, &outputs);
}

Status write_user_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool replace) {
  return write_atomic(path, bytes, mode, Flush::ToDisk, replace, pending_outputs());
}

Status create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(write_failure_text(ec, folder, {}, ec.message()));
  return {};
}

std::expected<void, std::error_code> create_own_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Tried once more because remove_own_folder may drop the empty parent while the levels are being
  // made.
  if (ec == std::errc::no_such_file_or_directory) std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// Also removes the parent when that leaves it empty, since rmdir refuses a folder with entries.
// Only the result of remove_all is reported.
std::expected<void, std::error_code> remove_own_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // Left as it was when another folder of its own remains.
  ::rmdir(folder.parent_path().c_str());
  if (ec) return std::unexpected(ec);
  return {};
}

Status flush_to_disk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(write_error(path, errno));
  // Saved at once, since fstat and close may change errno.
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  struct stat st{};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (err == 0) return {};
  // A full disk is told for the folder the bytes were going to.
  if (folder && is_disk_full(err)) return fail(disk_full_text(path));
  return fail(write_error(path, err));
}

std::expected<std::uint64_t, std::error_code> copy_file_whole(const std::filesystem::path& from,
                                                              const std::filesystem::path& to, Flush flush,
                                                              bool replace, unsigned mode) {
  auto error = [](int err) { return std::unexpected(std::error_code(err, std::system_category())); };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return error(errno);
  struct stat st{};
  // Only regular files are copied; a folder, for example, gives EINVAL.
  const int unreadable = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (unreadable != 0) {
    ::close(in);
    return error(unreadable);
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return error(err);
  }
  // Leaves no partial destination. With `replace`, the earlier content was already gone when the
  // file was opened.
  auto abandon = [&](int err) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return error(err);
  };
  // In the kernel while both files allow it (a copy within one file system
  // may then share the blocks), else through a buffer; up to the source's
  // end, which is its size when opened unless it changes meanwhile.
  auto left = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t done = 0;
  bool in_kernel = true;
  std::string buffer;
  for (;;) {
    if (in_kernel) {
      // Asks for at least 64 KiB even when the expected size is reached, so bytes added meanwhile
      // are copied too. A 100000-byte file copied in one call is followed by a request for 65536
      // that returns 0 and ends the loop.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(std::max<std::uint64_t>(left, 1 << 16)), 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        left = left > static_cast<std::uint64_t>(n) ? left - static_cast<std::uint64_t>(n) : 0;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Falls back to the buffer only before the first byte is copied; the same error later ends
      // the copy.
      if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        in_kernel = false;
        buffer.resize(1 << 20);
        continue;
      }
      return abandon(errno);
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    if (n == 0) break;
    for (ssize_t put = 0; put < n;) {
      // Repeats until the whole block is written, as one write may take only part of it.
      const ssize_t w = ::write(out, buffer.data() + put, static_cast<std::size_t>(n - put));
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(errno);
      }
      put += w;
    }
    done += static_cast<std::uint64_t>(n);
  }
  if (flush == Flush::ToDisk && ::fsync(out) != 0) return abandon(errno);
  ::close(in);
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return error(err);
  }
  // The bytes actually copied, which differ from the size at opening if the source changed.
  return done;
}

// Reads until the end is reported instead of trusting a size, so a file that grows or states no
// size is still read through. An empty file gives an empty string.
Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Lecture impossible de {}: {}", path.string(), system_error_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(fmt::format("Lecture impossible de {}: {}", path.string(), system_error_text(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ostrel
