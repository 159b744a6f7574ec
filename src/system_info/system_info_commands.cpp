// Front-end commands of the machine summary, disk space and network identity.
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "system_info/network.h"
#include "system_info/system_info.h"

namespace ostrel {

namespace {

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void register_system_info_commands(Dispatcher& d) {
  d.bind("get_system_info", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto info, system_info::get_system_info(c.app()));
    return Json{{"cpuName", info.cpu_name},
                {"cpuCores", info.cpu_cores},
                {"totalRamGb", info.total_ram_gb},
                {"gpuName", optional_json(info.gpu_name)},
                {"gpuBackend", optional_json(info.gpu_backend)},
                {"gpuType", optional_json(info.gpu_type)},
                {"osName", optional_json(info.os_name)},
                {"hostName", optional_json(info.host_name)},
                {"catalogDiskFreeGb", optional_json(info.catalog_disk_free_gb)},
                {"catalogDiskTotalGb", optional_json(info.catalog_disk_total_gb)}};
  });
  d.bind("disk_space_status", [](CommandContext& c) -> Result<Json> {
    auto space = system_info::disk_space_status(c.app().folders());
    return Json{{"free", space.free ? Json(*space.free) : Json(nullptr)}, {"low", space.low}};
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
  d.bind("get_network_info", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto port, c.arg<std::uint16_t>("port"));
    OSTREL_TRY(auto info, network::get_network_info(port));
    return Json{{"host", info.host}, {"port", info.port}, {"mac", info.mac}, {"pcName", info.pc_name}};
  });
  d.bind("path_exists", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    return Json(system_info::path_exists(path));
  });
}

}  // namespace ostrel
