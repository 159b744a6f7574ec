#pragma once
// Finding cameras on the practice network: Sony bodies by SSDP and their two
// UPnP descriptions (identity, PTP generation, how a connection would be
// made), and Canon bodies offering the camera control API (CCAPI) by SSDP
// and their device description. Nothing is kept between calls; the front
// end talks to the cameras itself.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel {
class Dispatcher;
// sony_scan, sony_describe, ccapi_discover.
void register_camera_discovery_commands(Dispatcher& dispatcher);
}  // namespace ostrel

namespace ostrel::capture {

// Virtual adapters (virtual machines, containers, VPNs, Bluetooth, WSL,
// loopback), told by their interface name.
bool est_interface_virtuelle(std::string_view interface_name);

// URL pieces read by the WHATWG rules (libcurl's URL API).
struct UrlParts {
  std::string scheme;
  std::string host;  // as serialised: IPv6 in brackets
  std::optional<std::uint16_t> port;  // the explicit port, none when it is the scheme's default
};
Result<UrlParts> parse_url(const std::string& url);
// `reference` joined onto `base`. Error: the URL parser's text.
Result<std::string> join_url(const std::string& base, const std::string& reference);

}  // namespace ostrel::capture

namespace ostrel::capture::sony {

inline constexpr std::string_view kScanLog = "ostrel_lib::network::sony::discovery";
inline constexpr std::string_view kDescriptionLog = "ostrel_lib::network::sony::description";
inline constexpr std::string_view kSearchTarget = "urn:schemas-sony-com:service:DigitalImaging:1";
inline constexpr std::string_view kServerMarker = "SonyImagingDevice";
inline constexpr const char* kNoInterface = "aucune interface IPv4 pour la découverte SSDP";

// ---- SSDP ----
struct SsdpAnnouncement {
  std::string location;
  std::string usn;
  std::optional<std::string> search_target;  // ST or NT, the last one given
  std::optional<std::string> server;

  bool is_sony_imaging() const;
  std::string udn() const;
  std::optional<std::string> host_ip() const;  // IPv4 dotted or compressed IPv6
};
std::optional<SsdpAnnouncement> parse_ssdp(std::string_view text);

struct DiscoveredCamera {
  std::string location;
  std::string udn;
  std::string server;
  std::string ip;
  static std::optional<DiscoveredCamera> from_announcement(const SsdpAnnouncement& a);
  bool operator==(const DiscoveredCamera&) const = default;
};
// {"udn", "ip", "location", "server"}
OrderedJson to_json(const DiscoveredCamera& camera);

std::chrono::milliseconds scan_window(std::uint64_t window_ms);  // clamped to 500..10,000 ms
unsigned search_mx(std::chrono::milliseconds window);             // whole seconds, 1..5
std::string search_datagram(unsigned mx);

// Every IPv4 address of the machine but loopback, in the system's order.
std::vector<std::string> local_ipv4_interfaces();
// One M-SEARCH from each address, answers heard during `window`, one camera
// per unique name in the order first heard. Error: kNoInterface.
Result<std::vector<DiscoveredCamera>> scan_once(std::chrono::milliseconds window);

// ---- Descriptions ----
enum class PairingNecessity { Necessary, Unnecessary, Unknown };
enum class Generation { PtpV2, PtpV3 };
enum class Access { Direct, Pairing, Ssh };
std::string_view name_of(PairingNecessity v);
std::string_view name_of(Generation v);
std::string_view name_of(Access v);

struct DeviceDescription {
  std::string friendly_name;
  std::string udn;
  std::string scpd_url;
};
struct ImagingDescription {
  PairingNecessity pairing_necessity = PairingNecessity::Unknown;
  std::optional<bool> contents_transfer_support;
  std::string server_version;
  std::string model_name;
  std::optional<std::string> firmware_version;
  std::optional<std::string> ptp_versions;
  bool remote_control_support = false;
  bool ssh_support = false;
};

// A tag's text, the documents being searched as plain text.
std::optional<std::string> tag_text(std::string_view document, std::string_view tag);
Result<DeviceDescription> parse_dd_xml(std::string_view document);
Result<ImagingDescription> parse_imaging_desc_xml(std::string_view document);
// The major number of X_ServerVersion.
Result<std::uint32_t> parse_version(std::string_view text);
std::optional<Generation> generation_from_ptp_versions(std::string_view text);
Result<std::string> resolve_scpd_url(const std::string& location, const std::string& scpd_url);
// The access mode, or the text telling why PTP-IP cannot be used.
Result<Access> plan(const ImagingDescription& imaging, const std::string& ip);

struct SonyDescribeResult {
  std::string friendly_name;
  std::string udn;
  std::string model_name;
  std::optional<std::string> firmware_version;
  std::string server_version;
  std::optional<std::string> ptp_versions;
  bool supports_ptp_ip = false;
  bool ssh_required = false;
  PairingNecessity pairing_necessity = PairingNecessity::Unknown;
  bool remote_control_support = false;
  std::optional<bool> contents_transfer_support;
  Generation generation = Generation::PtpV3;
  std::optional<Access> access;
  std::optional<std::string> blocker;
};
// The result once both descriptions are read (never fails).
SonyDescribeResult describe_result(const std::string& location, const DeviceDescription& device,
                                   const ImagingDescription& imaging);
OrderedJson to_json(const SonyDescribeResult& result);

// Both GETs (5 s each, body included), then the result. Errors:
// "description HTTP: …", "description URL: …", "balise <…> absente",
// "valeur de <…> illisible: …".
Result<SonyDescribeResult> describe(const std::string& location);

}  // namespace ostrel::capture::sony

namespace ostrel::capture::ccapi {

inline constexpr std::string_view kLog = "ostrel_lib::ccapi_discovery";
inline constexpr std::string_view kSearchTarget1 = "urn:schemas-canon-com:service:ICPO-CameraControlAPIService:1";
inline constexpr std::string_view kSearchTarget2 = "urn:schemas-canon-com:device:ICPO-CameraControlAPIService:1";

struct CcapiCamera {
  std::string ip;
  std::uint16_t port = 0;
  std::string access_url;
  std::optional<std::string> serial;
  std::optional<std::string> udn;
  std::optional<std::string> model;
  std::optional<std::string> nickname;
  std::string interface;
  bool operator==(const CcapiCamera&) const = default;
};
// {"ip", "port", "accessUrl", "serial", "udn", "model", "nickname", "interface"}
OrderedJson to_json(const CcapiCamera& camera);

std::chrono::milliseconds discovery_timeout(std::optional<std::uint64_t> timeout_ms);  // 2500 ms, 500..10,000
std::string search_datagram(std::string_view search_target);

// The value of the first header line of that name (ASCII case ignored).
std::optional<std::string> entete(std::string_view message, std::string_view name);
// The trimmed text of the first non-self-closing element of that local name.
std::optional<std::string> balise(std::string_view xml, std::string_view element);
std::optional<CcapiCamera> parser_fiche(std::string_view description, const std::string& interface);
// The description URL an answer gives, when it is a CCAPI camera's.
std::optional<std::string> description_url_of(std::string_view answer);

// (interface name, IPv4 address) pairs: no loopback, link-local or virtual adapter.
std::vector<std::pair<std::string, std::string>> interfaces_reelles();
// One search (both targets) from `address`; the description URLs heard, in
// order, repeats included. Error: the I/O error that stopped the search.
Result<std::vector<std::string>> chercher_sur(const std::string& address, std::chrono::milliseconds timeout);

// The whole run. Error: only when the HTTP client cannot be created.
Result<std::vector<CcapiCamera>> discover(std::optional<std::uint64_t> timeout_ms);

}  // namespace ostrel::capture::ccapi
