/*
 * Wraps POSIX reads, the atomic writer and the JSON dump so that failures come back as short
 * texts, to which callers add the path and their own context.
 */
#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/text.h"

namespace ostrel::settings::detail {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::system_category().message(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(std::system_category().message(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since one character may straddle two reads.
  if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

Status write_text_file(const fs::path& path, std::string_view text, unsigned mode) {
  auto r = write_file_atomic(path, text, mode);
  if (r) return {};
  // The atomic writer names the file; callers add their own context.
  std::string prefix = fmt::format("Écriture impossible de {}: ", path.string());
  std::string message = r.error();
  // An error worded differently is passed on unchanged.
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return fail(std::move(message));
}

Result<std::string> to_pretty_text(const OrderedJson& value) {
  try {
    // The strict handler throws on invalid UTF-8, which the catch turns into an error; the false
    // keeps accented letters unescaped.
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace ostrel::settings::detail
