// A small file system of a test's own, so that a write meets a full disk for
// real: a tmpfs of a given size, or an ext4 image mounted through a loop
// device. Mounting needs root and a mount namespace of the test's own (the
// program runs under tests/tools/private_mounts.sh): the mount then goes
// with the test's process, whatever becomes of it, and no other process
// ever sees it.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/temp_dir.h"

namespace ostrel::test_support {

class SmallDisk {
 public:
  enum class Kind { Tmpfs, Ext4 };
  static const char* name(Kind kind) { return kind == Kind::Ext4 ? "ext4" : "tmpfs"; }
  friend void PrintTo(Kind kind, std::ostream* os) { *os << name(kind); }

  SmallDisk(Kind kind, std::uint64_t bytes) : kind_(kind) {
    if (!in_private_mount_namespace())
      throw std::runtime_error("SmallDisk: run the program under tests/tools/private_mounts.sh (own mount namespace)");
    mount_point_ = dir_ / "disk";
    std::filesystem::create_directories(mount_point_);
    if (kind == Kind::Tmpfs) {
      const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
      if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        throw std::runtime_error("mount tmpfs: " + std::string(std::strerror(errno)));
    } else {
      // No blocks kept for root (the tests run as root), and a small journal.
      const auto image = dir_ / "disk.img";
      run("truncate -s " + std::to_string(bytes) + " '" + image.string() + "'");
      run("mkfs.ext4 -q -F -m 0 -J size=1 '" + image.string() + "'");
      run("mount -o loop '" + image.string() + "' '" + mount_point_.string() + "'");
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return mount_point_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return mount_point_ / name; }

  // Bytes a new file can still take.
  std::uint64_t free_bytes() const {
    struct statvfs s{};
    if (::statvfs(mount_point_.c_str(), &s) != 0) throw std::runtime_error("statvfs");
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  }

  // Writes a ballast file so that at most `left` bytes stay free (none at
  // all for 0: the ballast then grows until the disk refuses it).
  void fill_leaving(std::uint64_t left) {
    const auto ballast = mount_point_ / "ballast";
    std::ofstream out(ballast, std::ios::binary | std::ios::app);
    for (std::size_t block : {std::size_t{64 * 1024}, std::size_t{4096}, std::size_t{512}}) {
      const std::vector<char> bytes(block, 'b');
      while (out && free_bytes() > left + (block > 4096 ? block : 0)) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
      }
      if (!out) break;
    }
    out.close();
    ::sync();
  }
  // Gives the ballast's room back.
  void free_ballast() {
    std::error_code ec;
    std::filesystem::remove(mount_point_ / "ballast", ec);
    ::sync();
  }

 private:
  // Whether this process runs in a mount namespace of its own, left by
  // tests/tools/private_mounts.sh.
  static bool in_private_mount_namespace() {
    const char* outer = std::getenv("OSTREL_OUTER_MOUNT_NS");
    std::error_code ec;
    const auto mine = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
    return outer != nullptr && *outer != '\0' && !ec && mine.string() != outer;
  }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  Kind kind_;
  TempDir dir_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

}  // namespace ostrel::test_support
