// Front-end commands of the machine summary, disk space and network identity.
#include "core/record_table.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "system_info/network.h"
#include "system_info/system_info.h"

namespace ostrel {

template <>
struct RecordSpec<system_info::SystemInfo> {
  using T = system_info::SystemInfo;
  static constexpr std::string_view name = "SystemInfo";
  static constexpr auto fields = std::make_tuple(
      field("cpuName", &T::cpu_name), field("cpuCores", &T::cpu_cores), field("totalRamGb", &T::total_ram_gb),
      field("gpuName", &T::gpu_name), field("gpuBackend", &T::gpu_backend), field("gpuType", &T::gpu_type),
      field("osName", &T::os_name), field("hostName", &T::host_name),
      field("catalogDiskFreeGb", &T::catalog_disk_free_gb), field("catalogDiskTotalGb", &T::catalog_disk_total_gb));
};

template <>
struct RecordSpec<system_info::DiskSpace> {
  using T = system_info::DiskSpace;
  static constexpr std::string_view name = "DiskSpace";
  static constexpr auto fields = std::make_tuple(field("free", &T::free), field("low", &T::low));
};

template <>
struct RecordSpec<network::NetworkInfo> {
  using T = network::NetworkInfo;
  static constexpr std::string_view name = "NetworkInfo";
  static constexpr auto fields = std::make_tuple(field("host", &T::host), field("port", &T::port),
                                                 field("mac", &T::mac), field("pcName", &T::pc_name));
};

void register_system_info_commands(Dispatcher& d) {
  d.bind("get_system_info", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto info, system_info::get_system_info(c.app()));
    return write_json(info);
  });
  d.bind("disk_space_status", [](CommandContext& c) -> Result<OrderedJson> {
    return write_json(system_info::disk_space_status(c.app().folders()));
  });
  d.bind("get_local_ip", [](CommandContext&) -> Result<Json> {
    OSTREL_TRY(auto ip, network::get_local_ip());
    return Json(ip);
  });
  d.bind("get_mac_address", [](CommandContext&) -> Result<Json> {
    OSTREL_TRY(auto mac, network::get_mac_address());
    return Json(mac);
  });
  d.bind("get_hostname", [](CommandContext&) -> Result<Json> {
    OSTREL_TRY(auto name, network::get_hostname());
    return Json(name);
  });
  d.bind("get_hardware_id", [](CommandContext&) -> Result<Json> {
    OSTREL_TRY(auto id, network::get_hardware_id());
    return Json(id);
  });
  d.bind("get_network_info", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto port, c.arg<std::uint16_t>("port"));
    OSTREL_TRY(auto info, network::get_network_info(port));
    return write_json(info);
  });
  d.bind("path_exists", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    return Json(system_info::path_exists(path));
  });
}

}  // namespace ostrel
