/*
 * Builds the ORWB header and puts it, with the pixels, in place of the output in one step.
 * write_blob first looks at what the path names, then picks a direct write or a temporary file
 * whose owner and mode are set before the rename. The temporary's name is shared with the signal
 * handler through two globals: set_temp publishes it and clear_temp withdraws it on every way out
 * after that. The globals hold one name, so one write at a time is assumed.
 */
#include "raw-decoder/blob.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace raw_decoder {
namespace {

// The temporary file being written, for the signal handler.
char g_temp_path[PATH_MAX + 1];
// Guards g_temp_path: the handler reads the name only while this is true.
std::atomic<bool> g_temp_active{false};

// Restoring the default action and raising again makes the process still die of the signal, so its
// parent sees that and not a normal exit.
void cleanup_and_reraise(int sig) {
  if (g_temp_active.load()) ::unlink(g_temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void set_temp(const std::string& path) {
  // A name too long for the buffer is not registered, so a signal would leave that temporary file
  // behind.
  if (path.size() > PATH_MAX) return;
  std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
  // Raised only after the copy is complete, so the handler cannot unlink a half-copied name.
  g_temp_active.store(true);
}

void clear_temp() { g_temp_active.store(false); }

Failure create_failure(const std::string& output, int err) { return Failure{"create output blob " + output, os_error_text(err)}; }

// Writes everything; returns 0 or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
  iovec* iov = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      // Interrupted before any byte was written; the same parts are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno: reported as EIO, since retrying could loop forever.
    if (n == 0) return EIO;
    auto done = static_cast<std::size_t>(n);
    // Skips the parts that are finished and trims the one cut short. With a 16-byte header and 300
    // bytes of pixels, n = 20 uses up the header, leaves done = 4 and resumes at pixel byte 4 with
    // 296 to go. An empty part has length 0 and is skipped here too.
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return 0;
}

mode_t default_file_mode() {
  // The mask can only be read by setting it, so it is 0 for the whole process until the next line.
  // A mask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::array<std::uint8_t, 16> blob_header(std::uint32_t width, std::uint32_t height) {
  std::array<std::uint8_t, 16> h{'O', 'R', 'W', 'B', 1, 3, 0, 0};
  for (int i = 0; i < 4; ++i) {
    // Low byte first, whatever the host's byte order: width 6000 (0x1770) is stored as 70 17 00
    // 00.
    h[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(width >> (8 * i));
    h[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(height >> (8 * i));
  }
  return h;
}

void install_blob_cleanup() {
  struct sigaction sa {};
  sa.sa_handler = &cleanup_and_reraise;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

std::expected<void, Failure> write_blob(const std::string& output, std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> rgb) {
  const auto header = blob_header(width, height);
  std::string target = output;

  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(create_failure(output, errno));
  if (exists) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(create_failure(output, EISDIR));
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe: nothing to replace, write straight into it.
      const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return std::unexpected(create_failure(output, errno));
      int err = write_all(fd, header, rgb);
      // The first error wins: a failed close counts only when the write itself succeeded.
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err != 0) return std::unexpected(Failure{os_error_text(err), {}});
      return {};
    }
    // The file must be writable, as it would be for an ordinary open.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return std::unexpected(create_failure(output, errno));
    ::close(probe);
    // Replace the file a symbolic link points to, not the link.
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      std::error_code ec;
      const auto resolved = std::filesystem::canonical(target, ec);
      if (ec) return std::unexpected(create_failure(output, ec.value()));
      target = resolved.string();
    }
  }

  const std::filesystem::path target_path(target);
  // The temporary shares the target's folder because rename cannot cross file systems. A bare name
  // such as "out.bin" has no parent and uses the current folder.
  const std::filesystem::path folder = target_path.has_parent_path() ? target_path.parent_path() : ".";
  std::string temp = (folder / ".ostrel-raw-decoder-XXXXXX").string();
  // mkostemp overwrites the X's in temp itself, so the real name is known only after this call.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(create_failure(output, errno));
  set_temp(temp);
  const auto discard = [&](int err) {
    ::unlink(temp.c_str());
    clear_temp();
    return std::unexpected(Failure{os_error_text(err), {}});
  };

  // The permissions an ordinary open would give: those of the file it
  // replaces, or the default ones less the creation mask.
  if (exists) {
    // Owner before mode, because changing the owner can clear the set-user-ID and set-group-ID
    // bits.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // not the owner's to give: keep ours
    }
    ::fchmod(fd, st.st_mode & 07777);
  } else {
    ::fchmod(fd, default_file_mode());
  }

  int err = write_all(fd, header, rgb);
  if (err != 0) {
    ::close(fd);
    return discard(err);
  }
  // A delayed write error may show up only at close, so the rename waits for its success.
  if (::close(fd) != 0) return discard(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, as the unlink below may change errno.
    const int rename_err = errno;
    ::unlink(temp.c_str());
    clear_temp();
    return std::unexpected(create_failure(output, rename_err));
  }
  clear_temp();
  return {};
}

}  // namespace raw_decoder
