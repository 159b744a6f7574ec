#pragma once
// Facts about the machine: processor, memory, operating system, host name
// and the disks that hold given folders. Everything reads; nothing writes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/folders.h"

namespace ostrel {
class App;
}

namespace ostrel::system_info {

// ---- processor and memory ----------------------------------------------------

struct CpuAndRam {
  std::string cpu_name;   // "CPU inconnu" when the system does not tell
  unsigned cpu_cores = 0;  // physical cores, else logical processors
  double total_ram_gb = 0;  // 2^30-byte units, one decimal
};

CpuAndRam cpu_and_ram();

// Bytes in 2^30-byte units, rounded to one decimal (halves away from zero).
double round_gb(std::uint64_t bytes);

// Reads a /proc/cpuinfo text: the first processor's trimmed model name and
// the core count.
CpuAndRam parse_cpuinfo(std::string_view cpuinfo);

// ---- operating system --------------------------------------------------------

struct OsFacts {
  std::optional<std::string> long_os_version;  // "Debian GNU/Linux 12 (bookworm)"
  std::optional<std::string> system_name;      // "Debian GNU/Linux"
  std::optional<std::string> os_version;       // "12"
  std::optional<std::string> host_name;
};

OsFacts os_facts();

// Reads an os-release text (KEY=value lines, values possibly quoted).
OsFacts parse_os_release(std::string_view text);

// ---- disks ------------------------------------------------------------------

struct Disk {
  std::filesystem::path mount_point;
  std::uint64_t available = 0;  // bytes the user may still write
  std::uint64_t total = 0;      // bytes
};

// The mounted file systems that hold data (pseudo file systems left out), in
// the system's mount order.
std::vector<Disk> list_disks();

// The disk holding `path`: its mount point must be a leading part of the
// path, compared whole component by whole component; the longest mount point
// wins, and of equally long ones the last in the list.
std::optional<std::size_t> disk_holding(const std::vector<Disk>& disks, const std::filesystem::path& path);

// The smallest available byte count over the disks holding the paths (each
// path taken in its canonical form when it can be made); nothing when no
// path lies on a listed disk.
std::optional<std::uint64_t> free_space(const std::vector<std::filesystem::path>& paths);
std::optional<std::uint64_t> free_space_on(const std::vector<Disk>& disks,
                                           const std::vector<std::filesystem::path>& paths);

inline constexpr std::uint64_t kLowSpaceBytes = 1073741824;  // 1 GiB

struct DiskSpace {
  std::optional<std::uint64_t> free;
  bool low = false;  // free known and below 1 GiB
};

DiskSpace disk_space_from(std::optional<std::uint64_t> free);
// Over the application-data folder, the cache folder and the home folder.
DiskSpace disk_space_status(const platform::AppFolders& folders);

// ---- summary -----------------------------------------------------------------

struct SystemInfo {
  std::string cpu_name;
  unsigned cpu_cores = 0;
  double total_ram_gb = 0;
  std::optional<std::string> gpu_name;
  std::optional<std::string> gpu_backend;
  std::optional<std::string> gpu_type;
  std::optional<std::string> os_name;
  std::optional<std::string> host_name;
  std::optional<double> catalog_disk_free_gb;
  std::optional<double> catalog_disk_total_gb;
};

// Uses the GPU description query and the open catalog's root folder, taking
// their locks one after the other. Fails only with the GPU state's poison text.
Result<SystemInfo> get_system_info(App& app);

// Free and total space of the disk holding a catalog root, in GB.
std::optional<std::pair<double, double>> catalog_disk_space(const std::vector<Disk>& disks,
                                                             const std::filesystem::path& root);

// "[System] CPU: {} ({} cœurs) | RAM installée: {} GB | OS: {} {}"
std::string system_summary_line(const CpuAndRam& cpu, const OsFacts& os);
// Writes that line to the log (setup sequence).
void log_system_info();

// True when the path's metadata can be read, following links.
bool path_exists(const std::string& path);

}  // namespace ostrel::system_info
