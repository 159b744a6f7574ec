#pragma once
// Route choice: before each operation with the paired office server, which
// way to reach it — directly on the local network (the stored address, or a
// new one found by discovery when the server has moved), or through the
// central service's relay by a local tunnel whose loopback end then stands
// for the server. Choices are cached 300 s per server (by certificate
// fingerprint). Also the process-wide set of relay tunnels.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "receiver/store.h"
#include "receiver/wire.h"

namespace boost::asio {
class thread_pool;
}

namespace ostrel::receiver {

namespace tunnel {
struct TunnelStatus;
}

// "Lan" / "Relay"
std::string_view debug_text(Via via);

struct Resolved {
  ReceiverPairing pairing;                 // `address` is the address to dial
  std::optional<std::string> new_address;  // the server moved on the local network: store it
  Via via = Via::Lan;
};

// The addresses of the office servers the quick discovery (broadcast probe
// only, no sweep) finds, in its order.
using QuickScan = std::function<std::vector<std::string>()>;

// What route choice needs of the program: the pool the relay tunnels run on,
// and the quick discovery (none: nothing is found on the local network).
struct RouteEnv {
  boost::asio::thread_pool* pool = nullptr;
  QuickScan scan;
};

// The quick discovery route choice uses in the running program (none until
// one is installed: then a moved server is not looked for).
void install_quick_scan(QuickScan scan);
QuickScan quick_scan_hook();

inline constexpr std::chrono::milliseconds kHealthzLimit{2500};

Result<Resolved> resolve(const RouteEnv& env, const ReceiverPairing& pairing, const std::optional<RemoteParams>& remote);

// Forgets the cached route of a server (by certificate fingerprint).
void invalidate(std::string_view cert_fingerprint);

// Whether the server holding the pinned certificate answers GET /healthz at
// the address within 2.5 s.
bool pinned_healthz(const ReceiverPairing& pairing, std::string_view address);

// The loopback address ("127.0.0.1:<port>") of the server's running relay
// tunnel, started or reconfigured here. Errors: "Adresse du relais invalide.",
// the hardware id's text, "tunnel local impossible : {}".
Result<std::string> ensure_tunnel(boost::asio::thread_pool& pool, std::string_view relay_url, std::string_view receiver_id,
                                  std::string_view token);

// The user message of the last failure of the server's relay tunnel, when the
// failed operation went through the relay.
std::optional<std::string> remote_failure_message(const ReceiverPairing& pairing, bool via_relay);

// The user message of a tunnel status (none for idle or connected).
std::optional<std::string> describe_status(const tunnel::TunnelStatus& status);

// The message of the tunnel registered under a receiver id (trimmed); none
// without a tunnel or without anything to say.
std::optional<std::string> tunnel_status_message(std::string_view receiver_id);

// Stops and forgets every relay tunnel (the program's end).
void stop_tunnels();

// The relay URL trimmed, trailing "/" removed, scheme ws or wss; else nothing.
std::optional<std::string> normalize_relay_url(std::string_view url);

namespace testing_hooks {
// Ages every cached route by `by` (tests of the 300 s freshness).
void age_route_cache(std::chrono::seconds by);
// Whether a fresh cached route exists for a fingerprint.
bool has_fresh_route(std::string_view cert_fingerprint);
// Stops and forgets every relay tunnel (stop_tunnels).
void drop_tunnels();
}  // namespace testing_hooks

}  // namespace ostrel::receiver
