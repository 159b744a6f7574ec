// The discovery commands and the JSON forms of what they find.
#include <nlohmann/json.hpp>

#include "capture/camera_discovery.h"
#include "lib/command.h"
#include "lib/dispatch.h"

namespace ostrel::capture {

namespace {
// Keeps the key with a null value when there is nothing to report, so readers of the JSON find the
// same keys for each camera.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
}  // namespace

OrderedJson sony::to_json(const DiscoveredCamera& c) {
  OrderedJson j;
  j["udn"] = c.udn;
  j["ip"] = c.ip;
  j["location"] = c.location;
  j["server"] = c.server;
  return j;
}

// Keys come out in the order they are assigned here, since the ordered JSON type keeps insertion
// order.
OrderedJson sony::to_json(const SonyDescribeResult& r) {
  OrderedJson j;
  j["friendlyName"] = r.friendly_name;
  j["udn"] = r.udn;
  j["modelName"] = r.model_name;
  j["firmwareVersion"] = or_null(r.firmware_version);
  j["serverVersion"] = r.server_version;
  j["ptpVersions"] = or_null(r.ptp_versions);
  j["supportsPtpIp"] = r.supports_ptp_ip;
  j["sshRequired"] = r.ssh_required;
  j["pairingNecessity"] = std::string(name_of(r.pairing_necessity));
  j["remoteControlSupport"] = r.remote_control_support;
  j["contentsTransferSupport"] = or_null(r.contents_transfer_support);
  j["generation"] = std::string(name_of(r.generation));
  // or_null does not fit here: the enum must first be turned into its name, and only when there is
  // one.
  j["access"] = r.access ? OrderedJson(std::string(name_of(*r.access))) : OrderedJson(nullptr);
  j["blocker"] = or_null(r.blocker);
  return j;
}

OrderedJson ccapi::to_json(const CcapiCamera& c) {
  OrderedJson j;
  j["ip"] = c.ip;
  j["port"] = c.port;
  j["accessUrl"] = c.access_url;
  j["serial"] = or_null(c.serial);
  j["udn"] = or_null(c.udn);
  j["model"] = or_null(c.model);
  j["nickname"] = or_null(c.nickname);
  j["interface"] = c.interface;
  return j;
}

}  // namespace ostrel::capture

namespace ostrel {

// Each handler reads its arguments first, so a bad argument ends the command before any network
// traffic. Errors from the discovery functions are passed on as the command's own.
void register_camera_discovery_commands(Dispatcher& d) {
  d.bind("sony_scan", [](CommandContext& c) -> Result<OrderedJson> {
    // The window is required here, and scan_window brings it into range: 100 becomes 500 ms and
    // 20,000 becomes 10,000 ms.
    OSTREL_TRY(auto window_ms, c.arg<std::uint64_t>("windowMs"));
    OSTREL_TRY(auto cameras, capture::sony::scan_once(capture::sony::scan_window(window_ms)));
    // Created as an array so that a scan finding no camera answers an empty list, not null.
    OrderedJson out = OrderedJson::array();
    for (const auto& camera : cameras) out.push_back(capture::sony::to_json(camera));
    return out;
  });
  d.bind("sony_describe", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto location, c.arg<std::string>("location"));
    OSTREL_TRY(auto result, capture::sony::describe(location));
    return capture::sony::to_json(result);
  });
  d.bind("ccapi_discover", [](CommandContext& c) -> Result<OrderedJson> {
    // The timeout may be left out, unlike the window of sony_scan; discover then applies its
    // default of 2500 ms.
    OSTREL_TRY(auto timeout_ms, c.arg<std::optional<std::uint64_t>>("timeoutMs"));
    OSTREL_TRY(auto cameras, capture::ccapi::discover(timeout_ms));
    OrderedJson out = OrderedJson::array();
    for (const auto& camera : cameras) out.push_back(capture::ccapi::to_json(camera));
    return out;
  });
}

}  // namespace ostrel
