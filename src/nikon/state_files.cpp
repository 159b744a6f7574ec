/*
 * Reads and replaces small files whole through POSIX calls and turns system errors into result
 * texts. A write goes to a sibling temporary file that is renamed over the target only after every
 * byte was written and the file closed, so readers see the old or the new content. The temporary
 * name is fixed for each target, so writers of one path must not overlap.
 */
#include "nikon/state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/core.h>

namespace ostrel::nikon {

namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

fs::path sibling_tempfile(const fs::path& path) {
  // A path such as "a/" has no file name and gives "a/.tmp".
  if (!path.has_filename()) return path / ".tmp";
  fs::path out = path;
  out.replace_filename(path.filename().native() + ".tmp");
  return out;
}

Status write_via_tempfile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // A bare file name has no parent, and there is no folder to create.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
  }
  fs::path tmp = sibling_tempfile(path);
  // O_TRUNC discards whatever an earlier interrupted write left under the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than offered, so the loop goes on from the count reached.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(os_error_text(std::error_code(e, std::generic_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this must succeed before the rename.
  if (::close(fd) != 0) return fail(os_error_text(std::error_code(errno, std::generic_category())));
  fs::rename(tmp, path, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // ENOTDIR means that a parent in the path is a plain file, so the target cannot exist either.
    // An existing empty file is different: it yields an empty string, not none.
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>{};
    return fail(os_error_text(std::error_code(e, std::generic_category())));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(std::error_code(e, std::generic_category())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace ostrel::nikon
