#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "core/atomic_file.h"

namespace ostrel::settings::detail {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

Result<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::system_category().message(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(std::system_category().message(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

Status write_text_file(const fs::path& path, std::string_view text, unsigned mode) {
  auto r = write_file_atomic(path, text, mode);
  if (r) return {};
  // The atomic writer names the file; callers add their own context.
  std::string prefix = fmt::format("Écriture impossible de {}: ", path.string());
  std::string message = r.error();
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return fail(std::move(message));
}

Result<std::string> to_pretty_text(const OrderedJson& value) {
  try {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace ostrel::settings::detail
