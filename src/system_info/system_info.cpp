/*
 * Reads processor, memory, operating system and disk facts from /proc, the os-release files and
 * system calls, and joins them with the GPU and the open catalog into one summary. The parsers
 * take plain text and the disk searches take a ready list, so both work without touching the
 * system; thin functions such as cpu_and_ram, os_facts and free_space feed them live data. A fact
 * that cannot be read becomes an empty optional, a fallback or a skipped entry, and only a failing
 * GPU query makes get_system_info fail. Nothing read is cached between calls.
 */
#include "system_info/system_info.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "core/log.h"
#include "system_info/catalog_root.h"
#include "system_info/gpu_description.h"

namespace ostrel::system_info {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::system_info";

// A file that cannot be opened gives the same empty string as an empty one; callers test for that
// or let the parser find nothing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(space);
  return s.substr(a, b - a + 1);
}

// The views point into text, which must outlive them. Text ending in a newline yields a last empty
// line, and empty text yields one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> host_name_or_none() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

// "\040" and the other octal escapes of /proc/self/mountinfo.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // Three octal digits make one byte: \040 is 0*64 + 4*8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// tmpfs is not in the set, so such a mount is listed as a disk when it reports blocks.
bool is_pseudo_file_system(std::string_view type) {
  static const std::set<std::string_view> pseudo{
      "proc",     "sysfs",     "cgroup",   "cgroup2",  "devpts",     "mqueue",      "debugfs",  "tracefs",
      "securityfs", "pstore",  "bpf",      "configfs", "fusectl",    "hugetlbfs",   "autofs",   "binfmt_misc",
      "rpc_pipefs", "nsfs",    "selinuxfs", "efivarfs", "devtmpfs",  "ramfs",       "squashfs", "nfsd"};
  return pseudo.contains(type);
}

// Components of a path, without a trailing empty one.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  // "/data/" and "/data" both come out as "/" and "data", so a trailing slash does not affect the
  // comparison in disk_holding.
  for (const auto& part : p.lexically_normal()) {
    std::string s = part.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Resolves symbolic links so that a path is matched to the disk it really lies on; one that does
// not exist is used as given.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

fs::path home_folder() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

// ---- processor and memory ----------------------------------------------------

double round_gb(std::uint64_t bytes) {
  // The unit is 2^30 bytes, kept to one decimal: 8,200,000,000 bytes is 7.637 and becomes 7.6.
  return std::round(static_cast<double>(bytes) / 1073741824.0 * 10.0) / 10.0;
}

CpuAndRam parse_cpuinfo(std::string_view cpuinfo) {
  CpuAndRam out;
  std::optional<std::string> first_name;
  unsigned processors = 0;
  // Distinct (physical id, core id) pairs, so threads sharing a core count once: two sockets of
  // four cores with two threads each give 16 processor entries but 8 pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id = "0";
  for (std::string_view line : lines_of(cpuinfo)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      ++processors;
      // Each processor block starts again at "0", so a block without a physical id does not
      // inherit the previous one's.
      physical_id = "0";
    } else if (key == "model name" && processors <= 1 && !first_name) {
      first_name = std::string(value);
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      // Relies on the physical id line coming before the core id line within a block, as the
      // kernel writes them.
      cores.emplace(physical_id, std::string(value));
    }
  }
  out.cpu_name = first_name && !first_name->empty() ? *first_name : "CPU inconnu";
  // Without any core id the logical processors are counted instead. Text with neither gives 0,
  // which cpu_and_ram replaces with the system's count of online processors.
  out.cpu_cores = !cores.empty() ? static_cast<unsigned>(cores.size()) : processors;
  return out;
}

CpuAndRam cpu_and_ram() {
  CpuAndRam out = parse_cpuinfo(slurp("/proc/cpuinfo"));
  if (out.cpu_cores == 0) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    out.cpu_cores = n > 0 ? static_cast<unsigned>(n) : 0;
  }
  struct sysinfo si{};
  // totalram is counted in units of mem_unit bytes, and both are widened to 64 bits before the
  // multiplication. If the call fails, total_ram_gb keeps its initial value.
  if (::sysinfo(&si) == 0)
    out.total_ram_gb = round_gb(static_cast<std::uint64_t>(si.totalram) * static_cast<std::uint64_t>(si.mem_unit));
  return out;
}

// ---- operating system --------------------------------------------------------

OsFacts parse_os_release(std::string_view text) {
  OsFacts out;
  for (std::string_view line : lines_of(text)) {
    line = trim(line);
    auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Drops the backslash and keeps the character after it, so \" inside the quotes becomes a
        // plain quote.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    // An empty value leaves its field unset, so os_facts only has to test for presence.
    if (value.empty()) continue;
    if (key == "PRETTY_NAME") out.long_os_version = value;
    else if (key == "NAME") out.system_name = value;
    else if (key == "VERSION_ID") out.os_version = value;
  }
  return out;
}

OsFacts os_facts() {
  std::string text = slurp("/etc/os-release");
  if (text.empty()) text = slurp("/usr/lib/os-release");
  OsFacts out = parse_os_release(text);
  // Without PRETTY_NAME, a NAME of Foo and a VERSION_ID of 12 give "Foo 12"; with no version, just
  // "Foo".
  if (!out.long_os_version && out.system_name)
    out.long_os_version = out.os_version ? *out.system_name + " " + *out.os_version : *out.system_name;
  out.host_name = host_name_or_none();
  return out;
}

// ---- disks ------------------------------------------------------------------

std::vector<Disk> list_disks() {
  std::vector<Disk> out;
  std::string text = slurp("/proc/self/mountinfo");
  for (std::string_view line : lines_of(text)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      auto end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      if (end > pos) fields.push_back(line.substr(pos, end - pos));
      pos = end + 1;
    }
    if (fields.size() < 7) continue;
    // Six fields are fixed and a varying number of optional ones follow, so the type is found from
    // the dash. In "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is at index 7 and
    // ext4 at 8.
    auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (dash == fields.end() || dash + 1 == fields.end()) continue;
    if (is_pseudo_file_system(*(dash + 1))) continue;
    fs::path mount = unescape_mount_field(fields[4]);
    struct statvfs st{};
    // A mount that cannot be queried or has no blocks is passed over; it does not fail the whole
    // list.
    if (::statvfs(mount.c_str(), &st) != 0 || st.f_blocks == 0) continue;
    Disk d;
    d.mount_point = mount;
    // f_bavail leaves out the blocks reserved for root, so this is what an ordinary user can still
    // write. Both counts are in units of f_frsize.
    d.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    out.push_back(std::move(d));
  }
  return out;
}

// Picks the deepest mount point that is a prefix of the path, compared by whole components: with
// "/" and "/home" mounted, "/home/x" belongs to "/home" but "/home2" to "/". Links are not
// resolved here, so callers pass a canonical path.
std::optional<std::size_t> disk_holding(const std::vector<Disk>& disks, const fs::path& path) {
  const auto parts = components(path);
  std::optional<std::size_t> best;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const auto mount = components(disks[i].mount_point);
    if (mount.empty() || mount.size() > parts.size()) continue;
    if (!std::equal(mount.begin(), mount.end(), parts.begin())) continue;
    std::size_t length = disks[i].mount_point.native().size();
    // With equal lengths the later entry wins, which matters when two mounts share one mount
    // point.
    if (!best || length >= best_length) {
      best = i;
      best_length = length;
    }
  }
  return best;
}

// The tightest disk decides: paths on disks with 5 GB and 2 GB free give 2 GB. A path on no listed
// disk is skipped, and if none matches the result is empty.
std::optional<std::uint64_t> free_space_on(const std::vector<Disk>& disks, const std::vector<fs::path>& paths) {
  std::optional<std::uint64_t> smallest;
  for (const auto& p : paths) {
    auto i = disk_holding(disks, canonical_or_same(p));
    if (!i) continue;
    std::uint64_t available = disks[*i].available;
    if (!smallest || available < *smallest) smallest = available;
  }
  return smallest;
}

std::optional<std::uint64_t> free_space(const std::vector<fs::path>& paths) {
  return free_space_on(list_disks(), paths);
}

// Unknown free space does not count as low, nor does exactly kLowSpaceBytes.
DiskSpace disk_space_from(std::optional<std::uint64_t> free) { return DiskSpace{free, free && *free < kLowSpaceBytes}; }

DiskSpace disk_space_status(const platform::AppFolders& folders) {
  std::vector<fs::path> paths;
  if (!folders.app_data.empty()) paths.push_back(folders.app_data);
  if (!folders.cache.empty()) paths.push_back(folders.cache);
  if (fs::path home = home_folder(); !home.empty()) paths.push_back(home);
  return disk_space_from(free_space(paths));
}

// ---- summary -----------------------------------------------------------------

std::optional<std::pair<double, double>> catalog_disk_space(const std::vector<Disk>& disks, const fs::path& root) {
  auto i = disk_holding(disks, canonical_or_same(root));
  if (!i) return std::nullopt;
  return std::make_pair(round_gb(disks[*i].available), round_gb(disks[*i].total));
}

Result<SystemInfo> get_system_info(App& app) {
  SystemInfo info;
  CpuAndRam cpu = cpu_and_ram();
  info.cpu_name = cpu.cpu_name;
  info.cpu_cores = cpu.cpu_cores;
  info.total_ram_gb = cpu.total_ram_gb;

  // The GPU state's lock, then (after it is released) the catalog's.
  OSTREL_TRY(auto gpu, describe_gpu(app));
  // A query error has already ended the call; no GPU just leaves the three fields unset.
  if (gpu) {
    info.gpu_name = gpu->name;
    info.gpu_backend = gpu->backend;
    info.gpu_type = std::string(gpu_type_label(gpu->type));
  }
  // The disks are listed only when a catalog is open, and having none is not an error.
  if (auto root = open_catalog_root(app)) {
    if (auto space = catalog_disk_space(list_disks(), *root)) {
      info.catalog_disk_free_gb = space->first;
      info.catalog_disk_total_gb = space->second;
    }
  }
  OsFacts os = os_facts();
  // Takes the long name, whereas the log line below uses the short name and the version.
  info.os_name = os.long_os_version;
  info.host_name = os.host_name;
  return info;
}

std::string system_summary_line(const CpuAndRam& cpu, const OsFacts& os) {
  return fmt::format("[System] CPU: {} ({} cœurs) | RAM installée: {} GB | OS: {} {}", cpu.cpu_name, cpu.cpu_cores,
                     cpu.total_ram_gb, os.system_name.value_or("?"), os.os_version.value_or("?"));
}

void log_system_info() {
  CpuAndRam cpu = cpu_and_ram();
  // The os-release file and the host name are read only if the line will be written.
  if (!log::enabled(log::Level::Info, kTarget)) return;
  log::info(kTarget, "{}", system_summary_line(cpu, os_facts()));
}

bool path_exists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link whose target is gone counts as absent, as does a path
  // that may not be reached.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace ostrel::system_info
