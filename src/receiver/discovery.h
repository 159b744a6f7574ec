#pragma once
// Finding office servers on the local network: a UDP probe broadcast on
// port 9003 that office servers answer with an announce, and, when the user
// asks for it and the probe found nothing, a sweep of TCP port 8787 on every
// host of the local subnets. One server found under several addresses is
// listed once, merged by its certificate's fingerprint, under the address
// best reachable from here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel {
class Dispatcher;
}

namespace ostrel::capture::token {
struct Ipv4Address;
}

namespace ostrel::receiver {
class HttpsClient;
}

namespace ostrel::receiver::discovery {

inline constexpr std::string_view kLogTarget = "ostrel_lib::receiver::discovery";
inline constexpr std::uint16_t kDiscoveryPort = 9003;
inline constexpr std::uint16_t kSweepPort = 8787;
inline constexpr std::size_t kDatagramBytes = 2048;
inline constexpr std::size_t kMaxSweep = 1024;
inline constexpr std::string_view kProto = "ostrel-receiver-discovery";
inline constexpr std::string_view kServiceName = "ostrel-receiver";
inline constexpr std::string_view kDefaultLabel = "Serveur cabinet";

// The discovery datagram (a probe from here, an announce from a server).
struct DiscoveryMsg {
  std::string proto;
  std::uint8_t v = 1;
  std::string type;
  std::optional<std::uint16_t> port;
  std::optional<std::string> cabinet_id;
  std::optional<std::string> receiver_version;
  std::optional<std::uint32_t> protocol_version;
  std::optional<std::string> label;
};

// The compact JSON of the probe, all eight keys, null where there is no value.
std::string probe_datagram();
// A datagram read as a discovery message; nothing when it is not one.
std::optional<DiscoveryMsg> parse_discovery_msg(std::string_view datagram);

// One office server found on the local network.
struct DiscoveredReceiver {
  std::string address;  // "a.b.c.d:port"
  std::string label;
  std::optional<std::string> receiver_version;
  std::optional<std::uint32_t> protocol_version;
  std::optional<std::string> cabinet_id;

  bool operator==(const DiscoveredReceiver&) const = default;
};
OrderedJson to_json(const std::vector<DiscoveredReceiver>& list);

// The receiver an announce datagram from `source` (host order) stands for;
// nothing when the datagram is not a valid announce.
std::optional<DiscoveredReceiver> from_announce(std::string_view datagram, std::uint32_t source);

// Virtual adapters (virtual machines, containers, VPNs, Bluetooth, WSL,
// loopback), told by their name. Shared with camera discovery.
bool est_interface_virtuelle(std::string_view interface_name);

// "a.b.c.d" of an address in host order.
std::string ipv4_text(std::uint32_t address);

// ---- destinations and candidates ------------------------------------------------

struct Destination {
  std::uint32_t address = 0;  // host order
  std::uint16_t port = kDiscoveryPort;
  bool operator==(const Destination&) const = default;
};
// 255.255.255.255:9003, then each non-loopback interface's broadcast.
std::vector<Destination> probe_targets();
std::vector<Destination> probe_targets_of(const Result<std::vector<capture::token::Ipv4Address>>& interfaces);

// The hosts of the deep sweep (ascending, at most 1024): every host of each
// real interface's subnet of at most 8 host bits.
std::vector<std::uint32_t> sweep_candidates();
std::vector<std::uint32_t> sweep_candidates_of(const std::vector<capture::token::Ipv4Address>& interfaces);

// The address and netmask of the interface this computer sends through.
std::optional<std::pair<std::uint32_t, std::uint32_t>> primary_ipv4();

// 0 when the address (before any colon) is in the primary interface's
// subnet, else 1.
int address_rank(std::string_view address, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& primary);

// ---- the merge ------------------------------------------------------------------

// The certificate fingerprint an address answers GET /cert with, or nothing.
using FingerprintOf = std::function<std::optional<std::string>(const std::string& address)>;

// One entry per certificate, the best ranked address kept (the first met on
// a tie), then those whose certificate could not be read; sorted by address
// text.
std::vector<DiscoveredReceiver> dedupe_by_identity(std::vector<DiscoveredReceiver> list, const FingerprintOf& fingerprint_of,
                                                   const std::optional<std::pair<std::uint32_t, std::uint32_t>>& primary);
// The same with the certificate-accepting client and the primary interface.
std::vector<DiscoveredReceiver> dedupe_by_identity(std::vector<DiscoveredReceiver> list);

// ---- the scan -------------------------------------------------------------------

// Probes one host of the sweep: TCP 8787 within 400 ms, then GET /version.
std::optional<DiscoveredReceiver> sweep_subnet(const HttpsClient& client, std::uint32_t host);

// The whole discovery: probe, 1.5 s of announces, the sweep when `deep` and
// nothing answered, the merge. Never fails: a failure gives fewer entries.
std::vector<DiscoveredReceiver> scan(bool deep);

// receiver_discover.
void register_discovery_commands(Dispatcher& dispatcher);

}  // namespace ostrel::receiver::discovery
