#pragma once
// The relay tunnel client. When the office server cannot be reached on the
// local network, a tunnel listens on a loopback port and carries every TCP
// connection that arrives there to the central service's relay, each in a
// WebSocket session of its own, as a raw byte stream. The office-server
// HTTPS client connects to the loopback address and runs its own TLS, pin
// included, end to end: the tunnel never looks inside the bytes.
//
// Two modes: sync (the tunnel of a paired office server, by receiver id,
// with the user's bearer token and this computer's hardware id) and envoi
// (a short-lived tunnel to a colleague's office server by the alias of a
// case code).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace boost::asio {
class thread_pool;
}

namespace ostrel::receiver::tunnel {

inline constexpr std::string_view kLogTarget = "ostrel_tunnel::client";

// Incoming WebSocket messages (and frames) larger than this end the session.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

struct TunnelConfig {
  std::string relay_url;  // "ws://…" or "wss://…", already trimmed by the caller
  std::string receiver_id;
  std::string token;
  std::string device_id;
  std::optional<std::string> envoi_alias;  // present: envoi mode

  bool operator==(const TunnelConfig&) const = default;
};

// The relay's refusal of a WebSocket upgrade.
struct Denied {
  std::uint16_t status = 0;
  std::string code;  // the body's "error" text, else "http_<status>"

  // "refus du relais (403) : invalid_token"
  std::string text() const;
  bool operator==(const Denied&) const = default;
};

// The verdict of the tunnel's most recent relay handshake.
struct TunnelStatus {
  enum class Kind { Idle, Connected, Refused, Unreachable };
  Kind kind = Kind::Idle;
  Denied denied;        // Refused
  std::string message;  // Unreachable: why

  static TunnelStatus idle() { return {}; }
  static TunnelStatus connected() { return {Kind::Connected, {}, {}}; }
  static TunnelStatus refused(Denied d) { return {Kind::Refused, std::move(d), {}}; }
  static TunnelStatus unreachable(std::string text) { return {Kind::Unreachable, {}, std::move(text)}; }
  bool operator==(const TunnelStatus&) const = default;
};

// The code of a refusal answer: the "error" string of a JSON object body,
// else "http_<status>".
std::string refusal_code(std::uint16_t status, std::string_view body);

// The request a session sends for a configuration: the full WebSocket URL
// (trailing "/" of the relay URL removed, receiver id percent-encoded) and
// its extra headers in order.
struct RelayRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};
RelayRequest relay_request(const TunnelConfig& config);

// A receiver id as one query value: letters, digits, "-", "_", "." and "~"
// unchanged, every other byte as %XX.
std::string percent_encode(std::string_view value);

namespace detail {
struct Shared;
struct Listener;
}  // namespace detail

// The handle of a running tunnel. Releasing it (release() or destruction)
// stops the listener; sessions already bridging go on until one side ends.
class LocalTunnel {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts accepting on
  // `pool`. Error: the system's text (nothing is left running).
  static Result<LocalTunnel> start(boost::asio::thread_pool& pool, TunnelConfig config);

  LocalTunnel(LocalTunnel&&) noexcept;
  LocalTunnel& operator=(LocalTunnel&&) noexcept;
  ~LocalTunnel();

  // "127.0.0.1:<port>"
  std::string local_addr() const;
  std::uint16_t port() const { return port_; }

  TunnelStatus status() const;
  TunnelConfig config() const;
  // Sessions that start afterwards use the new configuration; running
  // ones keep theirs.
  void update(TunnelConfig config);
  void release();

 private:
  LocalTunnel() = default;
  std::shared_ptr<detail::Shared> shared_;
  std::shared_ptr<detail::Listener> listener_;
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::receiver::tunnel
