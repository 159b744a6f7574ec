/*
 * Asks the Linux system for the IPv4 address, MAC address and host name, and derives a stable
 * identifier from the machine-id file. get_network_info chains the first three and stops at the
 * first error. The identifier takes its own path: read a file, check its digits, key them, then
 * keep the result in a mutex-guarded cache that later calls answer from. Failures come back as a
 * Result with a French message.
 */
#include "system_info/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "core/hash.h"
#include "core/text.h"

namespace ostrel::network {

namespace fs = std::filesystem;

namespace testing_hooks {
// Read without a lock, so it must not be changed while get_hardware_id may be running on another
// thread; the mutex below covers only the cached identifier.
std::vector<fs::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

namespace {

// A fixed public address: connecting a UDP socket to it only makes the
// system choose the outgoing route; nothing is sent.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr std::uint16_t kRouteProbePort = 80;

std::string errno_text(int err) { return std::system_category().message(err); }

std::mutex g_hardware_id_mutex;
// Holds successes only; after a failure the next call reads the files again.
std::optional<std::string> g_hardware_id;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// HMAC: the message is hashed behind the key mixed with 0x36, then that digest is hashed behind
// the key mixed with 0x5c.
Sha256Digest hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message) {
  constexpr std::size_t kBlock = 64;
  // Zero-filled, so a short key is padded up to the block size; the 16-byte machine id leaves 48
  // zero bytes.
  std::array<std::byte, kBlock> k{};
  if (key.size() > kBlock) {
    auto d = sha256(key);
    std::copy(d.begin(), d.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<std::byte, kBlock> ipad, opad;
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ std::byte{0x36};
    opad[i] = k[i] ^ std::byte{0x5c};
  }
  Sha256Hasher inner;
  inner.update(ipad);
  inner.update(message);
  Sha256Digest inner_digest = inner.finish();
  Sha256Hasher outer;
  outer.update(opad);
  outer.update(inner_digest);
  return outer.finish();
}

}  // namespace

namespace testing_hooks {
// Needed after changing machine_id_files, since a cached identifier is returned before the list is
// looked at.
void forget_hardware_id() {
  std::lock_guard lk(g_hardware_id_mutex);
  g_hardware_id.reset();
}
}  // namespace testing_hooks

Result<std::string> get_local_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("Impossible de créer le socket UDP: {}", errno_text(errno)));
  // Closes the socket on every return below. The error texts are built before the destructor runs,
  // so close cannot overwrite the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return fail(fmt::format("Impossible de créer le socket UDP: {}", errno_text(errno)));

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr);
  // Fails when the system has no route to the address, for example on a machine that is offline.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return fail(fmt::format("Impossible de déterminer la route réseau: {}", errno_text(errno)));

  sockaddr_in local{};
  socklen_t len = sizeof local;
  // connect has fixed the source address by now; after the bind alone it would still read 0.0.0.0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return fail(fmt::format("Impossible de récupérer l'adresse locale: {}", errno_text(errno)));
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    return fail(fmt::format("Impossible de récupérer l'adresse locale: {}", errno_text(errno)));
  return std::string(text);
}

Result<std::string> get_mac_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(fmt::format("Erreur lors de la récupération MAC: {}", errno_text(errno)));
  std::optional<std::string> found;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // An interface may have no address at all, hence the null test; AF_PACKET entries are the ones
    // that carry a link-layer address.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    // The loopback interface reports six zero bytes and must not be taken for a network card.
    bool all_zero = true;
    for (int i = 0; i < 6; ++i) all_zero = all_zero && ll->sll_addr[i] == 0;
    if (all_zero) continue;
    found = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", ll->sll_addr[0], ll->sll_addr[1],
                        ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
  }
  ::freeifaddrs(list);
  if (!found) return fail("Aucune adresse MAC trouvée");
  return *found;
}

Result<std::string> get_hostname() {
  // Zero-filled and one byte longer than the size passed on, so the text is terminated even if the
  // name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return fail(fmt::format("Erreur lors de la récupération du hostname: {}", errno_text(errno)));
  std::string name(buf);
  if (!is_valid_utf8(name)) return fail("Le hostname contient des caractères invalides");
  return name;
}

Result<std::string> hardware_id_from_machine_id(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  auto a = text.find_first_not_of(space);
  auto b = text.find_last_not_of(space);
  std::string_view id = a == std::string_view::npos ? std::string_view{} : text.substr(a, b - a + 1);
  // Counts the characters left after trimming; a UUID written with dashes has 36 and is refused.
  if (id.size() != 32) return fail("Aucun UUID trouvé");
  std::array<std::byte, 16> machine{};
  bool all_zero = true;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(id[2 * i]), lo = hex_value(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("Aucun UUID trouvé");
    machine[i] = static_cast<std::byte>(hi * 16 + lo);
    all_zero = all_zero && machine[i] == std::byte{0};
  }
  // An all-zero id would give the same identifier on every machine that has it.
  if (all_zero) return fail("Aucun UUID trouvé");

  // The machine id must not be handed out as it is: peers get an identifier
  // keyed with this application's own name, stable for the machine.
  auto app_key = sha256(std::string_view("io.ostrel.desktop/hardware-id"));
  // The machine id is the key and the first 16 bytes of the hashed name are the message. Changing
  // the name, the cut or the roles changes the identifier of every machine.
  auto mac = hmac_sha256(machine, std::span<const std::byte>(app_key.data(), 16));
  std::array<std::uint8_t, 16> u{};
  for (std::size_t i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(mac[i]);
  // Keeps the low four bits, so 0xAB becomes 0x4B; the next line keeps the low six, so 0xFF
  // becomes 0xBF.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                     u[15]);
}

Result<std::string> get_hardware_id() {
  {
    std::lock_guard lk(g_hardware_id_mutex);
    if (g_hardware_id) return *g_hardware_id;
  }
  std::optional<std::string> text;
  std::string last_error = "aucun fichier machine-id";
  // The first file that opens ends the search, even if its content is then refused.
  for (const auto& file : testing_hooks::machine_id_files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      last_error = fmt::format("{}: {}", file.string(), errno_text(errno));
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    break;
  }
  if (!text) return fail(fmt::format("Impossible de récupérer le hardware ID: {}", last_error));
  OSTREL_TRY(std::string id, hardware_id_from_machine_id(*text));
  std::lock_guard lk(g_hardware_id_mutex);
  // Two threads may both miss the cache and read the file; the first to get here fills it.
  if (!g_hardware_id) g_hardware_id = id;
  return id;
}

Result<NetworkInfo> get_network_info(std::uint16_t port) {
  NetworkInfo info;
  OSTREL_TRY(info.host, get_local_ip());
  OSTREL_TRY(info.mac, get_mac_address());
  OSTREL_TRY(info.pc_name, get_hostname());
  info.port = port;
  return info;
}

}  // namespace ostrel::network
