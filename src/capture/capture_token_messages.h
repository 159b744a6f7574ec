#pragma once
// The capture token's datagrams (UDP port 9002, broadcast): the four
// messages in compact JSON, their strict reading, and the addresses a
// message is broadcast to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace ostrel::capture::token {

inline constexpr std::string_view kProto = "ostrel-capture-token";
inline constexpr std::uint16_t kPort = 9002;
inline constexpr std::uint64_t kTtlMs = 10000;

// Payload of a claim and of a heartbeat.
struct TokenAnnounce {
  std::string proto{kProto};
  std::uint8_t v = 1;
  std::string scope;
  std::string device_id;    // "deviceId"
  std::string device_name;  // "deviceName"
  std::string nonce;
  std::uint64_t seq = 0;
  std::string state = "holder";  // "holder" or "draining"
  std::uint64_t ttl_ms = kTtlMs;  // "ttlMs"
  bool operator==(const TokenAnnounce&) const = default;
};

struct Claim {
  TokenAnnounce announce;
  bool operator==(const Claim&) const = default;
};
struct Heartbeat {
  TokenAnnounce announce;
  bool operator==(const Heartbeat&) const = default;
};
struct Release {
  std::string proto{kProto};
  std::string scope;
  std::string device_id;  // "device_id"
  std::string nonce;
  bool operator==(const Release&) const = default;
};
struct TakeoverRequest {
  std::string proto{kProto};
  std::string scope;
  std::string device_id;    // "device_id"
  std::string device_name;  // "device_name"
  std::string nonce;        // one UUID v4 per takeover attempt
  bool operator==(const TakeoverRequest&) const = default;
};

using TokenMsg = std::variant<Claim, Heartbeat, Release, TakeoverRequest>;

// Compact JSON, "type" first, then the variant's keys in their fixed order.
// None when a text is not valid UTF-8 (nothing is then sent).
std::optional<std::string> serialize(const TokenMsg& msg);
// Strict reading of one datagram; none for an invalid one.
std::optional<TokenMsg> parse(std::string_view datagram);

// The fields every variant carries.
const std::string& proto_of(const TokenMsg& msg);
const std::string& scope_of(const TokenMsg& msg);
const std::string& device_id_of(const TokenMsg& msg);

// An IPv4 address (host order) and port.
struct Target {
  std::uint32_t address = 0;
  std::uint16_t port = kPort;
  std::string text() const;  // "a.b.c.d:port"
  bool operator==(const Target&) const = default;
};

// One IPv4 address of an interface, as the platform lists it.
struct Ipv4Address {
  std::string interface;
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::optional<std::uint32_t> broadcast;
};

// The machine's IPv4 addresses (getifaddrs), in the platform's order.
Result<std::vector<Ipv4Address>> list_ipv4_addresses();
// 255.255.255.255 first, then each non-loopback address's broadcast (or the
// address with every host bit set), without repeats.
std::vector<Target> broadcast_targets_of(const Result<std::vector<Ipv4Address>>& addresses);
std::vector<Target> broadcast_targets();

}  // namespace ostrel::capture::token
