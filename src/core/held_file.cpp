#include "core/held_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_file.h"
#include "core/uuid.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives `own` the name `to` unless a file has it; 0 or the system's error.
int give_name(const fs::path& own, const fs::path& to, KeepBy by) {
  if (by == KeepBy::Link) return ::link(own.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // A file system without that rename (NFS): a link, then the own name
  // removed; without links either, a rename onto a name found free.
  if (::link(own.c_str(), to.c_str()) == 0) {
    ::unlink(own.c_str());
    return 0;
  }
  err = errno;
  if (err == EEXIST) return err;
  if (struct stat st {}; ::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(own.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<fs::path, std::error_code> make_own_name(const fs::path& folder, std::string_view hidden,
                                                       const fs::path& name) {
  const fs::path own = folder / fs::path(hidden) / uuid_v4();
  if (auto made = create_own_folder(own); !made) return std::unexpected(made.error());
  return own / name;
}

std::expected<void, std::error_code> drop_own_name(const fs::path& own) {
  return remove_own_folder(own.parent_path());
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && same(sa, sb);
}

Result<std::optional<fs::path>> keep_under_name(const fs::path& own, const fs::path& wanted, KeepBy by) {
  struct stat by_name {}, held {};
  if (::lstat(own.c_str(), &held) != 0) return std::nullopt;
  if (::lstat(wanted.c_str(), &by_name) == 0 && same(by_name, held)) {
    // Moved: its own name goes, the folder's name stays.
    if (by == KeepBy::Move && own != wanted) ::unlink(own.c_str());
    return wanted;
  }
  const std::string stem = wanted.stem().native();
  const std::string ext = wanted.extension().native();
  for (int n = 1; n < 1000; ++n) {
    fs::path to = n == 1 ? wanted : wanted.parent_path() / fmt::format("{}-{}{}", stem, n, ext);
    const int err = give_name(own, to, by);
    if (err == 0) return to;
    if (err != EEXIST) return fail(std::strerror(err));
  }
  return fail(std::strerror(EEXIST));
}

}  // namespace ostrel
