/*
 * Turns token messages into JSON datagrams and back, and works out where they are broadcast.
 * `serialize` and `parse` must agree key by key, because a missing key or a wrong type makes
 * `parse` refuse the whole datagram. `parse` looks only at the form: the protocol name and the
 * scope are left to the caller, who reads them through the accessors whatever the variant. The
 * target list is built from the machine's interfaces and keeps the general broadcast address even
 * when they cannot be listed. Nothing here holds state between calls.
 */
#include "capture/capture_token_messages.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace ostrel::capture::token {

using OJson = nlohmann::ordered_json;

namespace {

// Announces use camelCase keys ("deviceId"), while the two other messages use snake_case
// ("device_id"); `read_announce` expects exactly these spellings. The ordered JSON type keeps the
// order of insertion.
void put_announce(OJson& j, const TokenAnnounce& a) {
  j["proto"] = a.proto;
  j["v"] = a.v;
  j["scope"] = a.scope;
  j["deviceId"] = a.device_id;
  j["deviceName"] = a.device_name;
  j["nonce"] = a.nonce;
  j["seq"] = a.seq;
  j["state"] = a.state;
  j["ttlMs"] = a.ttl_ms;
}

bool get_text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get_u64(const nlohmann::json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  // Non-negative integers are read as unsigned; larger ones become floats.
  if (it == j.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

std::optional<TokenAnnounce> read_announce(const nlohmann::json& j) {
  TokenAnnounce a;
  // Read in 64 bits and then limited to 255, so that 256 is refused instead of wrapping to 0 in
  // the 8-bit field.
  std::uint64_t v = 0;
  if (!get_text(j, "proto", a.proto) || !get_u64(j, "v", v) || v > 255 || !get_text(j, "scope", a.scope) ||
      !get_text(j, "deviceId", a.device_id) || !get_text(j, "deviceName", a.device_name) ||
      !get_text(j, "nonce", a.nonce) || !get_u64(j, "seq", a.seq) || !get_text(j, "state", a.state) ||
      !get_u64(j, "ttlMs", a.ttl_ms))
    return std::nullopt;
  a.v = static_cast<std::uint8_t>(v);
  return a;
}

}  // namespace

std::optional<std::string> serialize(const TokenMsg& msg) {
  OJson j;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Claim>) {
          j["type"] = "claim";
          put_announce(j, m.announce);
        } else if constexpr (std::is_same_v<T, Heartbeat>) {
          j["type"] = "heartbeat";
          put_announce(j, m.announce);
        } else if constexpr (std::is_same_v<T, Release>) {
          j["type"] = "release";
          j["proto"] = m.proto;
          j["scope"] = m.scope;
          j["device_id"] = m.device_id;
          j["nonce"] = m.nonce;
        } else {
          // The last branch takes whatever is not named above, so a new variant needs its own
          // branch before it.
          j["type"] = "takeoverRequest";
          j["proto"] = m.proto;
          j["scope"] = m.scope;
          j["device_id"] = m.device_id;
          j["device_name"] = m.device_name;
          j["nonce"] = m.nonce;
        }
      },
      msg);
  // `dump` throws on text that is not valid UTF-8, such as a badly encoded device name; the caller
  // gets none instead of an exception.
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<TokenMsg> parse(std::string_view datagram) {
  // The last argument turns parse exceptions off: malformed input comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(datagram.begin(), datagram.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::string type;
  if (!get_text(j, "type", type)) return std::nullopt;
  if (type == "claim" || type == "heartbeat") {
    auto a = read_announce(j);
    if (!a) return std::nullopt;
    if (type == "claim") return TokenMsg(Claim{std::move(*a)});
    return TokenMsg(Heartbeat{std::move(*a)});
  }
  if (type == "release") {
    Release r;
    if (!get_text(j, "proto", r.proto) || !get_text(j, "scope", r.scope) || !get_text(j, "device_id", r.device_id) ||
        !get_text(j, "nonce", r.nonce))
      return std::nullopt;
    return TokenMsg(std::move(r));
  }
  if (type == "takeoverRequest") {
    TakeoverRequest t;
    if (!get_text(j, "proto", t.proto) || !get_text(j, "scope", t.scope) || !get_text(j, "device_id", t.device_id) ||
        !get_text(j, "device_name", t.device_name) || !get_text(j, "nonce", t.nonce))
      return std::nullopt;
    return TokenMsg(std::move(t));
  }
  return std::nullopt;
}

const std::string& proto_of(const TokenMsg& msg) {
  return std::visit(
      [](const auto& m) -> const std::string& {
        // Claim and Heartbeat keep the field inside `announce`, the others hold it directly. The
        // reference returned points into `msg` and lives no longer than it does.
        if constexpr (requires { m.announce; }) return m.announce.proto;
        else return m.proto;
      },
      msg);
}

const std::string& scope_of(const TokenMsg& msg) {
  return std::visit(
      [](const auto& m) -> const std::string& {
        if constexpr (requires { m.announce; }) return m.announce.scope;
        else return m.scope;
      },
      msg);
}

const std::string& device_id_of(const TokenMsg& msg) {
  return std::visit(
      [](const auto& m) -> const std::string& {
        if constexpr (requires { m.announce; }) return m.announce.device_id;
        else return m.device_id;
      },
      msg);
}

std::string Target::text() const {
  // The address is in host order, so the first number is the top byte: 0x0A000005 starts with 10
  // and ends with 5.
  return fmt::format("{}.{}.{}.{}:{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
                     port);
}

Result<std::vector<Ipv4Address>> list_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(std::strerror(errno));
  std::vector<Ipv4Address> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the null test comes before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Address a;
    a.interface = i->ifa_name ? i->ifa_name : "";
    a.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (i->ifa_netmask) a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    // On Linux this field shares its storage with the peer address of a point-to-point link, so
    // the flag must be tested before it is read as a broadcast.
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET)
      a.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Target> broadcast_targets_of(const Result<std::vector<Ipv4Address>>& addresses) {
  std::vector<Target> out{Target{0xFFFFFFFFu, kPort}};
  if (!addresses) return out;
  for (const auto& a : *addresses) {
    if ((a.address >> 24) == 127) continue;
    // An address set without a broadcast address reads back with itself as
    // the broadcast: the subnet's own broadcast is then worked out instead.
    bool own = a.broadcast && *a.broadcast == a.address && a.netmask != 0xFFFFFFFFu;
    // Setting every host bit gives the subnet's broadcast: with netmask 0xFFFFFF00, a last byte of
    // 20 becomes 255. An unknown netmask (0) gives 0xFFFFFFFF, which is already in the list and is
    // dropped below.
    Target t{a.broadcast && !own ? *a.broadcast : (a.address | ~a.netmask), kPort};
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<Target> broadcast_targets() { return broadcast_targets_of(list_ipv4_addresses()); }

}  // namespace ostrel::capture::token
