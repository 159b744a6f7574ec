/*
 * Finds office servers in two stages and merges the results. A scan broadcasts a UDP probe and
 * collects announces until a fixed deadline; if none came and a deep scan was asked for, worker
 * threads try each candidate host over TCP, then HTTPS. Either list then goes through the merge,
 * which asks each address for its certificate fingerprint and keeps one address per server.
 * Addresses are handled in host byte order and converted only at the socket calls. Failures are
 * logged or skipped, so callers get a shorter list rather than an error.
 */
#include "receiver/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "capture/camera_discovery.h"
#include "capture/capture_token_messages.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "receiver/https_client.h"

// Ties the members to the JSON keys that write_json gives the front end. These keys are camelCase,
// unlike the snake_case ones of the datagrams. The specialization must stand before the code that
// uses it, hence its place ahead of the namespace.
template <>
struct ostrel::RecordSpec<ostrel::receiver::discovery::DiscoveredReceiver> {
  using D = receiver::discovery::DiscoveredReceiver;
  static constexpr std::string_view name = "DiscoveredReceiver";
  static constexpr auto fields =
      std::make_tuple(field("address", &D::address), field("label", &D::label),
                      field("receiverVersion", &D::receiver_version), field("protocolVersion", &D::protocol_version),
                      field("cabinetId", &D::cabinet_id));
  static constexpr RecordOptions options{};
};

namespace ostrel::receiver::discovery {

using Clock = std::chrono::steady_clock;

namespace {

// The whole listening time, not a wait per announce: replies do not extend it.
constexpr auto kListenWindow = std::chrono::milliseconds(1500);
constexpr auto kConnectLimit = std::chrono::milliseconds(400);
// Sets how long a sweep lasts: 254 silent hosts over 8 threads make 32 rounds of 400 ms, about 13
// s, and the full 1024 candidates about 51 s.
constexpr std::size_t kSweepParallel = 8;
// Eight host bits is a /24, 254 hosts; wider subnets are left out of the sweep.
constexpr unsigned kMaxHostBits = 8;
// Any routable address outside the local networks: connecting a UDP socket
// to it sends nothing, it only makes the system pick the outbound interface.
constexpr std::uint32_t kOutboundProbe = 0x01010101;  // 1.1.1.1

std::string errno_text(int e) { return std::strerror(e); }

// A socket closed on every path.
struct Fd {
  // Owns the descriptor; -1 is allowed so that the result of a failed socket call can be wrapped
  // first and tested after. Copying is deleted because two owners would close the same number
  // twice, perhaps after the system had given it to another file.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes host order and does the conversion to network order, so callers must not convert
// beforehand.
sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

bool est_interface_virtuelle(std::string_view interface_name) { return capture::est_interface_virtuelle(interface_name); }

// ---- the datagram ---------------------------------------------------------------------

std::string probe_datagram() {
  OrderedJson probe;
  probe["proto"] = kProto;
  probe["v"] = 1;
  probe["type"] = "probe";
  probe["port"] = nullptr;
  probe["cabinet_id"] = nullptr;
  probe["receiver_version"] = nullptr;
  probe["protocol_version"] = nullptr;
  probe["label"] = nullptr;
  return to_json_text(probe);
}

OrderedJson to_json(const std::vector<DiscoveredReceiver>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : list) out.push_back(write_json(r));
  return out;
}

// ---- destinations and candidates --------------------------------------------------------

std::vector<Destination> probe_targets_of(const Result<std::vector<capture::token::Ipv4Address>>& interfaces) {
  // The capture token's broadcast rule, on the discovery port.
  std::vector<Destination> out;
  for (const auto& t : capture::token::broadcast_targets_of(interfaces)) out.push_back({t.address, kDiscoveryPort});
  return out;
}

std::vector<Destination> probe_targets() { return probe_targets_of(capture::token::list_ipv4_addresses()); }

// Turns the interfaces into one list of hosts to try, dropping those where a sweep is pointless or
// too long. This computer's own address stays in the list.
std::vector<std::uint32_t> sweep_candidates_of(const std::vector<capture::token::Ipv4Address>& interfaces) {
  std::vector<std::uint32_t> out;
  for (const auto& a : interfaces) {
    if ((a.address >> 24) == 127) continue;
    if (est_interface_virtuelle(a.interface)) {
      log::debug(kLogTarget, "[Receiver] interface {} ignorée (adaptateur virtuel)", a.interface);
      continue;
    }
    // 0xA9FE is 169.254, the link-local range a system assigns itself when no address was handed
    // out.
    if ((a.address >> 16) == 0xA9FE) {
      log::debug(kLogTarget, "[Receiver] interface {} ignorée (sans réseau : {})", a.interface, ipv4_text(a.address));
      continue;
    }
    // A /32 has no neighbours to try.
    if (a.netmask == 0xFFFFFFFFu) continue;
    std::uint32_t inverted = ~a.netmask;
    unsigned host_bits = static_cast<unsigned>(std::popcount(inverted));
    unsigned prefix = 32 - host_bits;
    if (host_bits > kMaxHostBits) {
      // Done in 64 bits because a netmask of 0 gives 32 host bits, a shift that is undefined on a
      // 32-bit value. A /16 reports 65534 hosts.
      std::uint64_t hosts = (std::uint64_t{1} << host_bits) - 2;
      log::info(kLogTarget,
                "[Receiver] interface {} ({}/{}) non balayée : sous-réseau trop vaste ({} hôtes). Saisissez l'adresse "
                "du serveur à la main si elle s'y trouve.",
                a.interface, ipv4_text(a.address), prefix, hosts);
      continue;
    }
    std::uint32_t network = a.address & a.netmask;
    std::uint32_t broadcast = a.address | inverted;
    log::info(kLogTarget, "[Receiver] balayage de {}/{} via {}", ipv4_text(network), prefix, a.interface);
    for (std::uint64_t h = std::uint64_t{network} + 1; h + 1 <= broadcast; ++h) out.push_back(static_cast<std::uint32_t>(h));
  }
  // Wired and wireless interfaces on one subnet yield the same hosts twice; unique removes only
  // neighbours, so the sort comes first. It also means the cut below keeps the numerically lowest
  // addresses: five distinct /24 subnets give 1270 hosts, of which 1024 stay.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxSweep) {
    log::warn(kLogTarget, "[Receiver] {} adresses candidates, balayage limité aux {} premières", out.size(), kMaxSweep);
    out.resize(kMaxSweep);
  }
  return out;
}

std::vector<std::uint32_t> sweep_candidates() {
  auto interfaces = capture::token::list_ipv4_addresses();
  if (!interfaces) return {};
  return sweep_candidates_of(*interfaces);
}

// Lets the system's routing choose: after the connect, the socket's local address is that of the
// outgoing interface. getsockname gives no netmask, so the address is looked up again in the
// interface list. Any failed step gives nothing, and the ranking then treats all addresses alike.
std::optional<std::pair<std::uint32_t, std::uint32_t>> primary_ipv4() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::nullopt;
  auto any = socket_address(INADDR_ANY, 0);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  auto probe = socket_address(kOutboundProbe, 80);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  std::uint32_t own = ntohl(local.sin_addr.s_addr);
  auto interfaces = capture::token::list_ipv4_addresses();
  if (!interfaces) return std::nullopt;
  for (const auto& a : *interfaces)
    if (a.address == own) return std::pair{a.address, a.netmask};
  return std::nullopt;
}

int address_rank(std::string_view address, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& primary) {
  if (!primary) return 1;
  // inet_pton needs a terminated string, hence the copy. Without a colon, find gives npos and the
  // whole text is taken.
  std::string host(address.substr(0, address.find(':')));
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return 1;
  std::uint32_t a = ntohl(parsed.s_addr);
  return ((a ^ primary->first) & primary->second) == 0 ? 0 : 1;
}

// ---- the merge -----------------------------------------------------------------------------

std::vector<DiscoveredReceiver> dedupe_by_identity(std::vector<DiscoveredReceiver> list, const FingerprintOf& fingerprint_of,
                                                   const std::optional<std::pair<std::uint32_t, std::uint32_t>>& primary) {
  // A lone entry has nothing to merge with, so no fingerprint is requested.
  if (list.size() < 2) return list;
  std::vector<std::pair<std::string, std::pair<DiscoveredReceiver, int>>> identities;  // in insertion order
  std::vector<DiscoveredReceiver> unidentified;
  for (auto& entry : list) {
    auto fingerprint = fingerprint_of(entry.address);
    // Entries without a fingerprint are not compared with one another, so one server may still
    // appear twice among them.
    if (!fingerprint) {
      unidentified.push_back(std::move(entry));
      continue;
    }
    int rank = address_rank(entry.address, primary);
    auto it = std::find_if(identities.begin(), identities.end(), [&](const auto& i) { return i.first == *fingerprint; });
    // Only a strictly lower rank replaces the kept entry: ranks 1 then 0 swap, 0 then 1 or 1 then
    // 1 do not.
    if (it != identities.end() && it->second.second <= rank) {
      log::debug(kLogTarget, "[Receiver] {} est le même serveur, adresse écartée", entry.address);
      continue;
    }
    if (it != identities.end()) {
      log::debug(kLogTarget, "[Receiver] {} remplacée par une adresse plus adaptée", it->second.first.address);
      it->second = {std::move(entry), rank};
    } else {
      identities.push_back({*fingerprint, {std::move(entry), rank}});
    }
  }
  std::vector<DiscoveredReceiver> out;
  for (auto& [fp, kept] : identities) out.push_back(std::move(kept.first));
  for (auto& entry : unidentified) out.push_back(std::move(entry));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  return out;
}

std::vector<DiscoveredReceiver> dedupe_by_identity(std::vector<DiscoveredReceiver> list) {
  if (list.size() < 2) return list;
  auto client = unverified();
  // Without a client the list goes back unmerged: duplicates are better than losing servers.
  if (!client) return list;
  // Any failure gives no fingerprint, which keeps the entry as unidentified instead of dropping
  // it. The requests run one after the other, each bounded by the client's 20 s limit.
  auto fingerprint_of = [&](const std::string& address) -> std::optional<std::string> {
    auto answer = client->get(office_url(address, "/cert"));
    if (!answer || answer->body_error) return std::nullopt;
    Json body = Json::parse(answer->body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("fingerprint");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return dedupe_by_identity(std::move(list), fingerprint_of, primary_ipv4());
}

// ---- the sweep ---------------------------------------------------------------------------------

namespace {

// Starts a non-blocking connect and waits for it with poll, since a blocking one could hold a
// worker far longer than the limit on a silent host.
bool tcp_accepts(std::uint32_t host, std::uint16_t port, std::chrono::milliseconds limit) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  auto to = socket_address(host, port);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  // EINPROGRESS means the attempt is under way; any other error is final.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // A refused connection also makes the socket writable, so SO_ERROR has to tell success (0) from
  // failure such as ECONNREFUSED.
  return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

std::optional<DiscoveredReceiver> sweep_subnet(const HttpsClient& client, std::uint32_t host) {
  std::string where = fmt::format("{}:{}", ipv4_text(host), kSweepPort);
  // The short TCP test comes first because the HTTPS request alone could wait up to 20 s on a host
  // that does not answer.
  if (!tcp_accepts(host, kSweepPort, kConnectLimit)) return std::nullopt;
  log::debug(kLogTarget, "[Receiver] {} accepte la connexion — vérification", where);
  auto answer = client.get(office_url(where, "/version"));
  if (!answer) {
    log::debug(kLogTarget, "[Receiver] {} : requête HTTPS échouée ({})", where, describe(answer.error()));
    return std::nullopt;
  }
  if (answer->body_error) {
    log::debug(kLogTarget, "[Receiver] {} : réponse non exploitable ({})", where, *answer->body_error);
    return std::nullopt;
  }
  Json body = Json::parse(answer->body, nullptr, false);
  auto name = body.is_object() ? body.find("name") : body.end();
  auto version = body.is_object() ? body.find("version") : body.end();
  // is_object is tested first, so the iterators are neither compared nor dereferenced when the
  // body is not an object, including when parsing failed.
  if (!body.is_object() || name == body.end() || !name->is_string() || version == body.end() || !version->is_string()) {
    log::debug(kLogTarget, "[Receiver] {} : réponse non exploitable ({})", where,
               body.is_discarded() ? "JSON invalide" : "champs `name` et `version` attendus");
    return std::nullopt;
  }
  // Another HTTPS service may listen on this port; a different name means it is not an office
  // server.
  if (name->get<std::string>() != kServiceName) return std::nullopt;
  // This answer is read only for the version, so the label is the default, and the protocol
  // version and cabinet id stay empty.
  return DiscoveredReceiver{where, std::string(kDefaultLabel), version->get<std::string>(), std::nullopt, std::nullopt};
}

namespace {

std::vector<DiscoveredReceiver> deep_sweep() {
  auto candidates = sweep_candidates();
  if (candidates.empty()) return {};
  log::debug(kLogTarget, "[Receiver] balayage de {} adresses", candidates.size());
  auto client = unverified();
  if (!client) return {};
  // At most eight hosts at once; results kept in candidate order.
  std::vector<std::optional<DiscoveredReceiver>> found(candidates.size());
  // Each worker claims an index with next++, so no two threads write the same slot of found and
  // the results need no lock.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < candidates.size(); i = next++) {
      // An exception leaving a thread function would end the whole program.
      try {
        found[i] = sweep_subnet(*client, candidates[i]);
      } catch (const std::exception&) {
        // A probe that fails abnormally contributes nothing.
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < std::min(kSweepParallel, candidates.size()); ++w) workers.emplace_back(worker);
  // The workers hold references to found, candidates and client, so they must end before the
  // results are read and before this function returns.
  for (auto& t : workers) t.join();
  std::vector<DiscoveredReceiver> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

}  // namespace

// One socket sends the probe and receives the answers; it is bound to port 0, so the system picks
// a free port.
std::vector<DiscoveredReceiver> scan(bool deep) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto any = socket_address(INADDR_ANY, 0);
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    log::warn(kLogTarget, "[Receiver] socket de découverte indisponible : {}", errno_text(errno));
    return {};
  }
  int on = 1;
  // Without this option, the system refuses to send to a broadcast address.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    log::warn(kLogTarget, "[Receiver] broadcast refusé par le système : {}", errno_text(errno));
    return {};
  }
  const std::string probe = probe_datagram();
  for (const auto& d : probe_targets()) {
    auto to = socket_address(d.address, d.port);
    // A failed send is only logged: other interfaces may still carry the probe.
    if (::sendto(s.fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      log::debug(kLogTarget, "[Receiver] sonde vers {}:{} impossible : {}", ipv4_text(d.address), d.port,
                 errno_text(errno));
  }

  std::map<std::string, DiscoveredReceiver> by_address;
  const auto deadline = Clock::now() + kListenWindow;
  std::vector<char> buffer(kDatagramBytes);
  for (;;) {
    // Rounded up because poll takes whole milliseconds: with 0.3 ms left, rounding down would give
    // 0 and end the window early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    if (from.sin_family != AF_INET) continue;
    // The host comes from the packet's source address, only the port from the message. A datagram
    // that is not a valid announce is ignored and the listening goes on.
    auto found = from_announce(std::string_view(buffer.data(), static_cast<std::size_t>(n)), ntohl(from.sin_addr.s_addr));
    // A server reached by both the general and the subnet broadcast may answer twice; the first
    // announce for an address is kept.
    if (found) by_address.try_emplace(found->address, std::move(*found));
  }

  std::vector<DiscoveredReceiver> result;
  for (auto& [address, r] : by_address) result.push_back(std::move(r));
  // The sweep is a fallback: a single announce is enough to skip it, even when deep was asked for.
  if (result.empty() && deep) {
    log::info(kLogTarget, "[Receiver] balayage du sous-réseau demandé par l'utilisateur");
    result = deep_sweep();
  }
  result = dedupe_by_identity(std::move(result));
  log::info(kLogTarget, "[Receiver] découverte LAN : {} serveur(s) trouvé(s)", result.size());
  return result;
}

void register_discovery_commands(Dispatcher& d) {
  d.bind("receiver_discover", [](CommandContext& c) -> Result<OrderedJson> {
    // A missing "deep" counts as false.
    OSTREL_TRY(auto deep, c.arg<std::optional<bool>>("deep"));
    return to_json(scan(deep.value_or(false)));
  });
}

}  // namespace ostrel::receiver::discovery
