// Machine summary, disks and network identity.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "catalog/catalog_state.h"
#include "core/poison_mutex.h"
#include "lib/app.h"
#include "settings/test_support.h"
#include "system_info/gpu_description.h"
#include "system_info/network.h"
#include "system_info/system_info.h"

namespace ostrel::system_info {
namespace {

using settings::testing::TempDir;
using settings::testing::write_file;
namespace fs = std::filesystem;

TEST(SystemInfo, RoundingToOneDecimal) {
  EXPECT_EQ(round_gb(17179869184ull), 16.0);
  EXPECT_EQ(round_gb(500000000000ull), 465.7);
  EXPECT_EQ(round_gb(0), 0.0);
  EXPECT_EQ(round_gb(268435456ull), 0.3);  // 0.25 GiB: the half goes away from zero
}

TEST(SystemInfo, ProcessorList) {
  struct Case {
    const char* name;
    const char* cpuinfo;
    const char* cpu;
    unsigned cores;
  };
  const Case cases[] = {
      {"hyper-threaded",
       "processor\t: 0\nmodel name\t:   Intel(R) Core(TM) i7  \nphysical id\t: 0\ncore id\t\t: 0\n\n"
       "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 0\ncore id\t\t: 1\n\n"
       "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 0\ncore id\t\t: 0\n\n"
       "processor\t: 3\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 0\ncore id\t\t: 1\n",
       "Intel(R) Core(TM) i7", 2},
      {"two sockets",
       "processor: 0\nmodel name: X\nphysical id: 0\ncore id: 0\nprocessor: 1\nmodel name: X\nphysical id: 1\ncore id: 0\n",
       "X", 2},
      {"no core ids", "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n", "CPU inconnu", 2},
      {"blank name", "processor\t: 0\nmodel name\t:   \n", "CPU inconnu", 1},
      {"empty", "", "CPU inconnu", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_cpuinfo(c.cpuinfo);
    EXPECT_EQ(r.cpu_name, c.cpu);
    EXPECT_EQ(r.cpu_cores, c.cores);
  }
  auto here = cpu_and_ram();
  EXPECT_FALSE(here.cpu_name.empty());
  EXPECT_GT(here.cpu_cores, 0u);
  EXPECT_GT(here.total_ram_gb, 0.0);
}

TEST(SystemInfo, OperatingSystemAndSummaryLine) {
  auto os = parse_os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                             "VERSION_ID=\"12\"\n# comment\nID=debian\n");
  EXPECT_EQ(os.long_os_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.system_name, "Debian GNU/Linux");
  EXPECT_EQ(os.os_version, "12");

  CpuAndRam cpu{"AMD EPYC", 8, 16.0};
  EXPECT_EQ(system_summary_line(cpu, os), "[System] CPU: AMD EPYC (8 cœurs) | RAM installée: 16 GB | OS: Debian GNU/Linux 12");
  cpu.total_ram_gb = 15.9;
  EXPECT_EQ(system_summary_line(cpu, OsFacts{}), "[System] CPU: AMD EPYC (8 cœurs) | RAM installée: 15.9 GB | OS: ? ?");

  settings::testing::LogCapture logs;
  log_system_info();
  EXPECT_EQ(logs.count("[System] CPU: "), 1u);
}

std::vector<Disk> disks(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
  std::vector<Disk> out;
  for (auto [mount, free] : list) out.push_back(Disk{mount, free, free * 2});
  return out;
}

TEST(SystemInfo, DiskHoldingAPathGoesByWholeComponents) {
  auto d = disks({{"/", 1}, {"/media/Data", 2}, {"/media", 3}, {"/srv/", 4}, {"/media/Data", 5}});
  struct Case {
    const char* path;
    std::optional<std::size_t> disk;
  };
  const Case cases[] = {
      {"/media/Data2/x", 2},    // not /media/Data: "Data2" is another component
      {"/media/Data/x", 4},     // equally long mount points: the last in the list
      {"/media/Data", 4},
      {"/media/DATA/x", 2},     // case-sensitive, as the file system is
      {"/srv/catalog", 3},      // a trailing slash in the mount point
      {"/srvx", 0},
      {"/", 0},
      {"relative/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_holding(d, c.path), c.disk) << c.path;
  EXPECT_EQ(disk_holding({}, "/x"), std::nullopt);
}

TEST(SystemInfo, CatalogDiskAndFreeSpace) {
  std::vector<Disk> d{{"/", 50000000000ull, 500000000000ull}, {"/media/Data", 1, 2}};
  auto space = catalog_disk_space(d, "/media/Data2/Catalogue");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->first, 46.6);
  EXPECT_EQ(space->second, 465.7);
  EXPECT_EQ(catalog_disk_space({}, "/x"), std::nullopt);

  auto many = disks({{"/", 900}, {"/a", 300}, {"/b", 700}});
  EXPECT_EQ(free_space_on(many, {"/b/x", "/a/y", "/z"}), 300u);
  EXPECT_EQ(free_space_on(many, {"/z"}), 900u);
  EXPECT_EQ(free_space_on(disks({{"/a", 1}}), {"/b", "rel"}), std::nullopt);

  // The real disks: the temporary folder lies on one of them.
  TempDir tmp;
  auto real = list_disks();
  ASSERT_FALSE(real.empty());
  EXPECT_TRUE(disk_holding(real, fs::canonical(tmp.path())));
  EXPECT_TRUE(free_space({tmp.path()}));
  platform::AppFolders folders;
  folders.app_data = tmp / "data";
  folders.cache = tmp / "cache";
  EXPECT_TRUE(disk_space_status(folders).free);
}

TEST(SystemInfo, LowDiskSpaceThreshold) {
  EXPECT_FALSE(disk_space_from(1073741824ull).low);
  EXPECT_TRUE(disk_space_from(1073741823ull).low);
  EXPECT_TRUE(disk_space_from(0).low);
  auto none = disk_space_from(std::nullopt);
  EXPECT_FALSE(none.free);
  EXPECT_FALSE(none.low);
}

TEST(SystemInfo, PathExists) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  fs::create_symlink(tmp / "file", tmp / "link");
  EXPECT_TRUE(path_exists((tmp / "file").string()));
  EXPECT_TRUE(path_exists(tmp.path().string()));
  EXPECT_TRUE(path_exists((tmp / "link").string()));
  EXPECT_FALSE(path_exists((tmp / "dangling").string()));
  EXPECT_FALSE(path_exists((tmp / "missing").string()));
  EXPECT_FALSE(path_exists(""));
}

struct GpuQueryGuard {
  ~GpuQueryGuard() { set_gpu_description_query({}); }
};

TEST(SystemInfo, SummaryWithoutCatalogAndWithPluggedGpu) {
  App app{platform::AppFolders{}};
  GpuQueryGuard guard;

  auto plain = get_system_info(app);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->gpu_name || plain->gpu_backend || plain->gpu_type);
  EXPECT_FALSE(plain->catalog_disk_free_gb || plain->catalog_disk_total_gb);
  EXPECT_FALSE(plain->cpu_name.empty());
  EXPECT_TRUE(plain->os_name);
  EXPECT_TRUE(plain->host_name);

  set_gpu_description_query([](App&) -> Result<std::optional<GpuDescription>> {
    return GpuDescription{"llvmpipe (LLVM 15.0.6, 256 bits)", "OpenGLES", GpuDeviceType::Cpu};
  });
  auto with_gpu = get_system_info(app);
  ASSERT_TRUE(with_gpu);
  EXPECT_EQ(with_gpu->gpu_name, "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(with_gpu->gpu_backend, "OpenGLES");
  EXPECT_EQ(with_gpu->gpu_type, "logiciel (CPU)");

  // A GPU state whose lock is poisoned fails the summary with its text.
  auto state = std::make_shared<PoisonMutex<int>>();
  state->poison();
  set_gpu_description_query([state](App&) -> Result<std::optional<GpuDescription>> {
    OSTREL_TRY(auto guard_, state->lock());
    return std::optional<GpuDescription>{};
  });
  EXPECT_EQ(get_system_info(app).error(), "poisoned lock: another task failed inside");

  EXPECT_EQ(gpu_type_label(GpuDeviceType::IntegratedGpu), "intégré");
  EXPECT_EQ(gpu_type_label(GpuDeviceType::DiscreteGpu), "dédié");
  EXPECT_EQ(gpu_type_label(GpuDeviceType::VirtualGpu), "virtuel");
  EXPECT_EQ(gpu_type_label(GpuDeviceType::Other), "autre");
}

TEST(SystemInfo, SummaryWithAnOpenCatalog) {
  TempDir tmp;
  App app{platform::AppFolders{}};
  auto& state = app.state().manage_new<CatalogState>();
  EXPECT_FALSE(get_system_info(app).value().catalog_disk_free_gb);  // no catalog open

  auto manager = catalog::CatalogManager::create(catalog::CatalogConfig::make(tmp / "Catalogue"));
  ASSERT_TRUE(manager) << manager.error();
  {
    auto guard = state.catalog.lock();
    ASSERT_TRUE(guard);
    **guard = std::move(*manager);
  }
  auto info = get_system_info(app);
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->catalog_disk_free_gb);
  ASSERT_TRUE(info->catalog_disk_total_gb);
  auto expected = catalog_disk_space(list_disks(), tmp / "Catalogue");
  ASSERT_TRUE(expected);
  EXPECT_NEAR(*info->catalog_disk_total_gb, expected->second, 0.11);
  EXPECT_LE(*info->catalog_disk_free_gb, *info->catalog_disk_total_gb);

  // A poisoned catalog lock gives no disk values and no failure.
  state.catalog.poison();
  info = get_system_info(app);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->catalog_disk_free_gb || info->catalog_disk_total_gb);
}

// ---- network identity ---------------------------------------------------------

struct MachineIdFiles {
  std::vector<fs::path> saved = network::testing_hooks::machine_id_files;
  explicit MachineIdFiles(std::vector<fs::path> files) {
    network::testing_hooks::machine_id_files = std::move(files);
    network::testing_hooks::forget_hardware_id();
  }
  ~MachineIdFiles() {
    network::testing_hooks::machine_id_files = saved;
    network::testing_hooks::forget_hardware_id();
  }
};

TEST(Network, HardwareIdIsDerivedFromTheMachineId) {
  const std::regex uuid_form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  auto a = network::hardware_id_from_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(std::regex_match(*a, uuid_form)) << *a;
  EXPECT_EQ(network::hardware_id_from_machine_id("  3D1219C7C4C5404AAA1F6D2A48ADFDA4").value(), *a);
  std::string plain = *a;
  std::erase(plain, '-');
  EXPECT_NE(plain, "3D1219C7C4C5404AAA1F6D2A48ADFDA4");  // the machine id itself is not handed out
  EXPECT_NE(network::hardware_id_from_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda5").value(), *a);

  for (const char* bad : {"", "uninitialized\n", "3d1219c7c4c5404aaa1f6d2a48adfda", "3d1219c7c4c5404aaa1f6d2a48adfdag",
                          "00000000000000000000000000000000", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"})
    EXPECT_EQ(network::hardware_id_from_machine_id(bad).error(), "Aucun UUID trouvé") << bad;
}

TEST(Network, HardwareIdIsCachedOnceFoundAndFailuresAreNot) {
  TempDir tmp;
  fs::path file = tmp / "machine-id";
  MachineIdFiles files({file, tmp / "fallback-machine-id"});

  auto missing = network::get_hardware_id();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Impossible de récupérer le hardware ID: ")) << missing.error();

  write_file(file, "not a machine id\n");
  EXPECT_EQ(network::get_hardware_id().error(), "Aucun UUID trouvé");

  write_file(tmp / "fallback-machine-id", "0123456789abcdef0123456789abcdef\n");
  fs::remove(file);
  auto from_fallback = network::get_hardware_id();
  ASSERT_TRUE(from_fallback) << from_fallback.error();
  EXPECT_EQ(*from_fallback, network::hardware_id_from_machine_id("0123456789abcdef0123456789abcdef").value());

  write_file(file, "fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(network::get_hardware_id().value(), *from_fallback);  // cached
}

TEST(Network, IdentityOfThisMachine) {
  auto host = network::get_hostname();
  ASSERT_TRUE(host) << host.error();
  EXPECT_FALSE(host->empty());

  auto info = network::get_network_info(0);
  if (!info) {
    // A machine without a route answers the route text and stops there.
    EXPECT_TRUE(info.error().starts_with("Impossible de déterminer la route réseau: ")) << info.error();
    return;
  }
  EXPECT_EQ(info->port, 0);
  in_addr addr{};
  EXPECT_EQ(::inet_pton(AF_INET, info->host.c_str(), &addr), 1) << info->host;
  EXPECT_TRUE(std::regex_match(info->mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << info->mac;
  EXPECT_NE(info->mac, "00:00:00:00:00:00");
  EXPECT_EQ(info->pc_name, *host);
  EXPECT_EQ(network::get_network_info(9001).value().port, 9001);
}

// In a network namespace of its own, with only the loopback interface up, the
// machine has no route: the network information answers the route text.
TEST(Network, LoopbackOnlyAnswersTheRouteError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto send = [&](const std::string& s) {
      (void)!::write(fds[1], s.data(), s.size());
      ::close(fds[1]);
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNET) != 0) send(std::string("SKIP:") + std::strerror(errno));
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) send("SKIP:loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) send("SKIP:loopback up");
    ::close(s);
    auto info = network::get_network_info(9001);
    auto mac = network::get_mac_address();
    send((info ? "OK:" + info->host : "ERR:" + info.error()) + "\n" + (mac ? "OK:" + *mac : "ERR:" + mac.error()));
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (out.starts_with("SKIP:"))
    GTEST_SKIP() << "no network namespace here (" << out.substr(5) << "): needs root and unshare";
  EXPECT_EQ(out, "ERR:Impossible de déterminer la route réseau: Network is unreachable\nERR:Aucune adresse MAC trouvée");
}

}  // namespace
}  // namespace ostrel::system_info
