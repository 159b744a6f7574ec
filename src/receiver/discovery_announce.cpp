// Reading the discovery datagrams that arrive from the network. Kept apart
// (nlohmann and fmt only) so that the fuzz target builds it alone.
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "receiver/discovery.h"

namespace ostrel::receiver::discovery {

namespace {

// An optional value of a discovery message: missing or null is none; any
// other type makes the datagram not a message.
template <class T>
bool read_optional(const nlohmann::json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    if (!it->is_number_unsigned()) return false;
    auto v = it->template get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
  }
  return true;
}

}  // namespace

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<DiscoveryMsg> parse_discovery_msg(std::string_view datagram) {
  nlohmann::json v = nlohmann::json::parse(datagram, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  DiscoveryMsg m;
  auto proto = v.find("proto");
  auto version = v.find("v");
  auto type = v.find("type");
  if (proto == v.end() || !proto->is_string()) return std::nullopt;
  if (version == v.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() > 255) return std::nullopt;
  if (type == v.end() || !type->is_string()) return std::nullopt;
  m.proto = proto->get<std::string>();
  m.v = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  m.type = type->get<std::string>();
  if (!read_optional(v, "port", m.port) || !read_optional(v, "cabinet_id", m.cabinet_id) ||
      !read_optional(v, "receiver_version", m.receiver_version) ||
      !read_optional(v, "protocol_version", m.protocol_version) || !read_optional(v, "label", m.label))
    return std::nullopt;
  return m;
}

std::optional<DiscoveredReceiver> from_announce(std::string_view datagram, std::uint32_t source) {
  auto m = parse_discovery_msg(datagram);
  if (!m || m->proto != kProto || m->type != "announce" || !m->port) return std::nullopt;
  return DiscoveredReceiver{fmt::format("{}:{}", ipv4_text(source), *m->port),
                            m->label.value_or(std::string(kDefaultLabel)), m->receiver_version, m->protocol_version,
                            m->cabinet_id};
}

}  // namespace ostrel::receiver::discovery
