// LAN discovery. The pure rules (datagram, probe destinations, sweep
// candidates, the merge) by tables; the scan itself in the namespace made by
// discovery_netns.sh, against the announcer (tests/tools/office_relay/
// announcer.py) and office-server doubles listening on the "far" addresses.
#include "receiver/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "capture/capture_token_messages.h"
#include "catalog/catalog_test_support.h"
#include "core/json.h"
#include "core/log.h"
#include "receiver/peer_process.h"

namespace ostrel::receiver::discovery {
namespace {

using capture::token::Ipv4Address;
using testing::kPython;
using testing::Peer;
using testing::sh;

std::uint32_t ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Without a broadcast argument the field stays unset, which is how the tests describe an interface
// that reports none.
Ipv4Address iface(std::string name, const char* address, const char* netmask,
                  std::optional<const char*> broadcast = std::nullopt) {
  Ipv4Address a;
  a.interface = std::move(name);
  a.address = ip(address);
  a.netmask = ip(netmask);
  if (broadcast) a.broadcast = ip(*broadcast);
  return a;
}

// A receiver known by address and label only; its version, protocol version and cabinet id stay
// unset, as for an announce that leaves them out.
DiscoveredReceiver entry(std::string address, std::string label = "Serveur cabinet") {
  return {std::move(address), std::move(label), std::nullopt, std::nullopt, std::nullopt};
}

// Keeps the list's order, so comparing the result also checks the sorting.
std::vector<std::string> addresses(const std::vector<DiscoveredReceiver>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.address);
  return out;
}

// ---- the datagram --------------------------------------------------------------------------

TEST(DiscoveryMessage, ProbeIsCompactWithEveryKey) {
  // Keys without a value are written as null, not left out, and the text has no blanks; the
  // comparison is by exact bytes, so the order of the keys counts too.
  EXPECT_EQ(probe_datagram(),
            R"({"proto":"ostrel-receiver-discovery","v":1,"type":"probe","port":null,"cabinet_id":null,)"
            R"("receiver_version":null,"protocol_version":null,"label":null})");
  // What is sent must also be readable by our own parser, with a null port read as no port.
  auto back = parse_discovery_msg(probe_datagram());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "probe");
  EXPECT_FALSE(back->port);
}

// A datagram comes from anybody on the network, so each malformed one must give nothing rather
// than an error. The address is taken from the sender and only the port from the text.
TEST(DiscoveryMessage, AnnouncesAcceptedAndIgnored) {
  const std::string base = R"("proto":"ostrel-receiver-discovery","v":1,"type":"announce")";
  // `found` is empty when the datagram has to be ignored.
  struct Case {
    std::string datagram;
    std::optional<DiscoveredReceiver> found;
  };
  // A null or absent label gives the default name, but an empty one stays empty. `v` is required
  // without having to be 1: 7 passes, while 256, -1 and the text "1" do not. A wrong type in an
  // optional key, such as a number as label, discards the whole announce, and so does a port of
  // 70000, beyond 16 bits.
  const Case cases[] = {
      {"{" + base + R"(,"port":8787,"cabinet_id":"cab-1","receiver_version":"2.3.1","protocol_version":1,"label":"Accueil"})",
       DiscoveredReceiver{"198.18.0.2:8787", "Accueil", "2.3.1", 1, "cab-1"}},
      {"{" + base + R"(,"port":8787,"label":null,"extra":[1,2]})", entry("198.18.0.2:8787")},
      {"{" + base + R"(,"port":8787,"label":""})", entry("198.18.0.2:8787", "")},
      {R"({"proto":"ostrel-receiver-discovery","v":7,"type":"announce","port":9})", entry("198.18.0.2:9")},
      {"{" + base + "}", std::nullopt},                                   // no port
      {"{" + base + R"(,"port":null})", std::nullopt},                    // null port
      {R"({"proto":"ostrel-receiver-discovery","v":1,"type":"probe","port":1})", std::nullopt},
      {R"({"proto":"autre","v":1,"type":"announce","port":1})", std::nullopt},
      {R"({"v":1,"type":"announce","port":1})", std::nullopt},           // no proto
      {R"({"proto":"ostrel-receiver-discovery","type":"announce","port":1})", std::nullopt},  // no v
      {R"({"proto":"ostrel-receiver-discovery","v":256,"type":"announce","port":1})", std::nullopt},
      {R"({"proto":"ostrel-receiver-discovery","v":-1,"type":"announce","port":1})", std::nullopt},
      {R"({"proto":"ostrel-receiver-discovery","v":"1","type":"announce","port":1})", std::nullopt},
      {"{" + base + R"(,"port":70000})", std::nullopt},
      {"{" + base + R"(,"port":8787,"label":5})", std::nullopt},
      {"{" + base + R"(,"port":8787,"protocol_version":-1})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"pas du JSON", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_announce(c.datagram, ip("198.18.0.2")), c.found) << c.datagram;
}

// These are the names the list is handed out under, in camel case, unlike the underscored keys of
// the datagram. Unset values appear as null.
TEST(DiscoveryMessage, ListIsWrittenWithEveryKey) {
  std::vector<DiscoveredReceiver> list{{"10.0.0.5:8787", "Accueil", "2.3.1", 1, "cab-1"}, entry("10.0.0.6:8787")};
  EXPECT_EQ(to_json_text(to_json(list)),
            R"([{"address":"10.0.0.5:8787","label":"Accueil","receiverVersion":"2.3.1","protocolVersion":1,)"
            R"("cabinetId":"cab-1"},{"address":"10.0.0.6:8787","label":"Serveur cabinet","receiverVersion":null,)"
            R"("protocolVersion":null,"cabinetId":null}])");
}

// ---- destinations and candidates ---------------------------------------------------------------

TEST(DiscoveryTargets, BroadcastOfEveryInterfaceVirtualIncluded) {
  std::vector<Ipv4Address> list{iface("lo", "127.0.0.1", "255.0.0.0"),
                                iface("en0", "10.0.0.7", "255.255.255.0", "10.0.0.255"),
                                iface("en1", "10.0.0.8", "255.255.255.0", "10.0.0.255"),
                                iface("vmnet8", "192.168.56.1", "255.255.255.0")};
  std::vector<Destination> expected{{ip("255.255.255.255"), 9003}, {ip("10.0.0.255"), 9003}, {ip("192.168.56.255"), 9003}};
  EXPECT_EQ(probe_targets_of(list), expected);
  // If the interfaces cannot be listed, the general broadcast address is still probed.
  EXPECT_EQ(probe_targets_of(fail("getifaddrs")), (std::vector<Destination>{{ip("255.255.255.255"), 9003}}));
}

// Each interface is judged by its mask, name and address, then the hosts of those kept are merged,
// sorted and capped. `logs` gathers messages over the whole test, so a check that a message is
// absent must come before the step that causes it.
TEST(DiscoveryTargets, SweepCandidates) {
  catalog::testing::LogCapture logs;
  auto cands = [](std::vector<Ipv4Address> list) { return sweep_candidates_of(list); };
  // /23 too large, logged with its host count.
  EXPECT_TRUE(cands({iface("en0", "10.1.2.3", "255.255.254.0")}).empty());
  // A /23 has 512 addresses; without the network and broadcast ones 510 hosts remain, over what
  // one interface may bring. The message sends the user to manual entry, since a server there
  // would otherwise be missed without a word.
  EXPECT_TRUE(logs.contains("[Receiver] interface en0 (10.1.2.3/23) non balayée : sous-réseau trop vaste (510 hôtes). "
                            "Saisissez l'adresse du serveur à la main si elle s'y trouve."));
  // /24: 254 hosts, this computer's own address among them.
  auto c24 = cands({iface("en0", "10.1.2.3", "255.255.255.0")});
  ASSERT_EQ(c24.size(), 254u);
  EXPECT_EQ(c24.front(), ip("10.1.2.1"));
  EXPECT_EQ(c24.back(), ip("10.1.2.254"));
  EXPECT_TRUE(logs.contains("[Receiver] balayage de 10.1.2.0/24 via en0"));
  // A /31 and a /32 have no host left between network and broadcast address, so the list is empty.
  EXPECT_TRUE(cands({iface("en0", "10.1.2.3", "255.255.255.254")}).empty());
  EXPECT_TRUE(cands({iface("en0", "10.1.2.3", "255.255.255.255")}).empty());
  // Virtual adapters and self-assigned addresses are left out.
  EXPECT_TRUE(cands({iface("VMware Network Adapter VMnet8", "192.168.5.1", "255.255.255.0"),
                     iface("utun-Tailscale", "100.64.0.1", "255.255.255.0"),
                     iface("eth0", "169.254.3.4", "255.255.255.0"), iface("lo", "127.0.0.1", "255.255.255.0")})
                  .empty());
  // This message is at debug level, so it can only be asked for when that level is enabled.
  EXPECT_TRUE(logs.contains("[Receiver] interface VMware Network Adapter VMnet8 ignorée (adaptateur virtuel)") ||
              !ostrel::log::enabled(ostrel::log::Level::Debug, kLogTarget));
  // Belonging to 192.168 does not make an interface virtual; the name decides that.
  EXPECT_EQ(cands({iface("en0", "192.168.7.9", "255.255.255.0")}).size(), 254u);
  // Four /24 (1016) are swept whole; five (1270) are cut to the lowest 1024.
  std::vector<Ipv4Address> four, five;
  // The subnets are added from 10.9.4 down to 10.9.0. If the list were cut in the order of the
  // interfaces, 10.9.0 would be lost; finding it first below proves that sorting comes before the
  // cut.
  for (int i = 0; i < 5; ++i) {
    auto a = iface("en" + std::to_string(i), ("10.9." + std::to_string(4 - i) + ".1").c_str(), "255.255.255.0");
    if (i < 4) four.push_back(a);
    five.push_back(a);
  }
  // 4 x 254 = 1016, just under the cap of 1024.
  EXPECT_EQ(cands(four).size(), 1016u);
  // Has to stand before the five-subnet call, which logs this very text.
  EXPECT_FALSE(logs.contains("adresses candidates"));
  auto cut = cands(five);
  ASSERT_EQ(cut.size(), 1024u);
  EXPECT_EQ(cut.front(), ip("10.9.0.1"));
  // The four lower subnets fill 1016 places, leaving 8 for 10.9.4, so the last host is 10.9.4.8.
  EXPECT_EQ(cut.back(), ip("10.9.4.8"));
  EXPECT_TRUE(logs.contains("[Receiver] 1270 adresses candidates, balayage limité aux 1024 premières"));
  // Overlapping subnets give each host once.
  EXPECT_EQ(cands({iface("en0", "10.1.2.3", "255.255.255.0"), iface("en1", "10.1.2.4", "255.255.255.0")}).size(), 254u);
}

TEST(DiscoveryTargets, VirtualAdapterNames) {
  // Case and position in the name do not matter: "utun-Tailscale" and "vEthernet (WSL)" both
  // match.
  for (const char* name : {"VMware Network Adapter VMnet8", "utun-Tailscale", "docker0", "vEthernet (WSL)", "tap0",
                           "Bluetooth PAN", "wireguard1"})
    EXPECT_TRUE(est_interface_virtuelle(name)) << name;
  // "tap" alone is not enough, though "tap0" is; an empty name counts as a real interface.
  for (const char* name : {"en0", "eth0", "", "Wi-Fi", "tap"}) EXPECT_FALSE(est_interface_virtuelle(name)) << name;
}

// ---- the merge ------------------------------------------------------------------------------------

TEST(DiscoveryMerge, ByCertificateKeepingTheBestAddress) {
  const std::optional<std::pair<std::uint32_t, std::uint32_t>> primary{{ip("10.0.0.7"), ip("255.255.255.0")}};
  std::map<std::string, std::string> certs{{"10.0.0.5:8787", "aa"},   {"192.168.56.1:8787", "aa"},
                                           {"10.0.0.6:8787", "bb"},   {"10.0.0.9:8787", "bb"},
                                           {"192.168.1.10:8787", "cc"}, {"192.168.1.9:8787", "dd"}};
  std::vector<std::string> asked;
  // Stands in for the network request and notes each address, so the test can tell whether a
  // certificate was asked for at all.
  auto fingerprint_of = [&](const std::string& address) -> std::optional<std::string> {
    asked.push_back(address);
    auto it = certs.find(address);
    if (it == certs.end()) return std::nullopt;
    return it->second;
  };
  // `found` is in order of arrival, `kept` in the order of the result.
  struct Case {
    std::vector<std::string> found;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // The primary subnet's address wins, whichever answered first.
      {{"192.168.56.1:8787", "10.0.0.5:8787"}, {"10.0.0.5:8787"}},
      {{"10.0.0.5:8787", "192.168.56.1:8787"}, {"10.0.0.5:8787"}},
      // Of two equal ranks the first met stays.
      {{"10.0.0.9:8787", "10.0.0.6:8787"}, {"10.0.0.9:8787"}},
      // A server whose certificate cannot be read stays, even as a duplicate.
      {{"10.0.0.5:8787", "10.0.0.77:8787", "192.168.56.1:8787"}, {"10.0.0.5:8787", "10.0.0.77:8787"}},
      // Sorted as text.
      {{"192.168.1.9:8787", "192.168.1.10:8787"}, {"192.168.1.10:8787", "192.168.1.9:8787"}},
  };
  for (const auto& c : cases) {
    std::vector<DiscoveredReceiver> list;
    for (const auto& a : c.found) list.push_back(entry(a));
    EXPECT_EQ(addresses(dedupe_by_identity(list, fingerprint_of, primary)), c.kept);
  }
  // One server: no certificate asked.
  asked.clear();
  // With a single entry there is nothing to merge, so the connection needed to read a certificate
  // is saved.
  EXPECT_EQ(addresses(dedupe_by_identity({entry("10.0.0.5:8787")}, fingerprint_of, primary)),
            std::vector<std::string>{"10.0.0.5:8787"});
  EXPECT_TRUE(asked.empty());
  // Without a primary interface every address ranks 1: the first met stays.
  EXPECT_EQ(addresses(dedupe_by_identity({entry("192.168.56.1:8787"), entry("10.0.0.5:8787")}, fingerprint_of,
                                         std::nullopt)),
            std::vector<std::string>{"192.168.56.1:8787"});
  // Rank 0 means inside the main subnet and wins over 1. The port may be missing, and a host name,
  // which has no number to mask, ranks 1.
  EXPECT_EQ(address_rank("10.0.0.200", primary), 0);
  EXPECT_EQ(address_rank("nom:8787", primary), 1);
}

// ---- the scan, in the test's own network --------------------------------------------------------

// The office-server double listening on a given address and port.
class OfficeAt {
 public:
  // Port 0 lets the server choose one; port() then gives the real number, taken from what the
  // server printed.
  OfficeAt(const std::filesystem::path& folder, const std::string& host, int port) {
    std::filesystem::create_directories(folder);
    std::string out = folder.string() + "/out.json";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's standard output goes to a file, which the parent reads again and again below.
      // O_TRUNC keeps an old file from being taken for this server's answer.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/tools/office_server/office_server.py";
      ::execl(kPython.c_str(), kPython.c_str(), script.c_str(), "--dir", folder.c_str(), "--host", host.c_str(),
              "--port", std::to_string(port).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // 3000 turns of 10 ms: about 30 seconds at most.
    for (int i = 0; i < 3000 && info_.is_null(); ++i) {
      std::ifstream in(out);
      std::string line;
      // The file may be read while the line is still being written, so a line without its closing
      // brace is left for the next turn. The last argument makes parse return a discarded value
      // instead of throwing.
      if (std::getline(in, line) && !line.empty() && line.back() == '}') info_ = nlohmann::json::parse(line, nullptr, false);
      // A discarded value is not null, so without this reset the loop would stop on a broken text.
      if (info_.is_discarded()) info_ = nullptr;
      if (info_.is_null()) ::usleep(10000);
    }
    if (info_.is_null()) throw std::runtime_error("office double did not start");
  }
  // Waiting after the signal collects the child, so it does not linger as a zombie and its port is
  // free for the next test.
  ~OfficeAt() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return info_["port"].get<int>(); }
  void override_version(int status, const std::string& body) const {
    nlohmann::json b{{"path", "/version"}, {"status", status}, {"body", body}, {"content_type", "application/json"}};
    sh("curl -s -X POST -d '" + b.dump() + "' http://127.0.0.1:" + std::to_string(info_["control"].get<int>()) +
       "/override");
  }

 private:
  pid_t pid_ = -1;
  nlohmann::json info_;
};

// The plan travels as one JSON argument: the replies, each with its sender address, and optionally
// a file in which to log the probes.
class Announcer : public Peer {
 public:
  explicit Announcer(const nlohmann::json& plan)
      : Peer({kPython, std::string(OSTREL_SOURCE_DIR) + "/tests/tools/office_relay/announcer.py", plan.dump()}) {}
};

// A valid announce with only the port and label set, so the expected entries can be built with
// entry().
std::string announce(int port, const std::string& label) {
  return nlohmann::json{{"proto", "ostrel-receiver-discovery"}, {"v", 1},     {"type", "announce"},
                        {"port", port},                        {"label", label}}
      .dump();
}

TEST(DiscoveryScan, ProbesEveryBroadcastAndMergesAnnouncesByCertificate) {
  catalog::testing::TempDir dir;
  catalog::testing::LogCapture logs;
  OfficeAt office(dir / "office", "0.0.0.0", 0);  // one server, reachable on both links
  OfficeAt other(dir / "other", "198.18.0.5", 0);  // another server, its own certificate
  auto log_file = dir / "probes.jsonl";
  const std::string bad = R"({"proto":"ostrel-receiver-discovery","v":1,"type":"announce"})";
  // The replies test the merge step by step. "Par le pont" comes first but on the secondary link,
  // so the main subnet's address replaces it. "Second" repeats an address already known, and the
  // first label stays. The announce without a port and the 2100-byte datagram are dropped without
  // ending the scan, as the later ones are still heard. Port 1 gives no certificate, so that entry
  // is kept unmerged.
  Announcer announcer(nlohmann::json{{"log", log_file.string()},
                       {"replies",
                        {{{"from", "192.168.56.2"}, {"data", announce(office.port(), "Par le pont")}},
                         {{"from", "198.18.0.2"}, {"data", bad}},
                         {{"from", "198.18.0.2"}, {"data", announce(office.port(), "Premier")}},
                         {{"from", "198.18.0.2"}, {"data", announce(office.port(), "Second")}},
                         {{"from", "198.18.0.4"}, {"size", 2100}},
                         {{"from", "198.18.0.4"}, {"data", announce(1, "Sans certificat")}},
                         {{"from", "198.18.0.5"}, {"data", announce(other.port(), "Autre cabinet")}}}}});
  auto found = scan(false);

  std::vector<DiscoveredReceiver> expected{
      entry("198.18.0.2:" + std::to_string(office.port()), "Premier"),
      entry("198.18.0.4:1", "Sans certificat"),
      entry("198.18.0.5:" + std::to_string(other.port()), "Autre cabinet"),
  };
  // Seven replies come down to three servers, sorted by address.
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(logs.contains("[Receiver] découverte LAN : 3 serveur(s) trouvé(s)"));

  std::ifstream in(log_file);
  // A set, because a destination may be probed more than once; what counts is that none is missing
  // and none is added.
  std::set<std::string> destinations;
  for (std::string line; std::getline(in, line);) {
    auto probe = nlohmann::json::parse(line);
    EXPECT_EQ(probe["data"], probe_datagram());
    destinations.insert(probe["destination"].get<std::string>());
  }
  EXPECT_EQ(destinations, (std::set<std::string>{"255.255.255.255", "198.18.0.15", "192.168.56.255"}));
}

TEST(DiscoveryScan, DeepSweepOnlyWhenAskedAndNothingAnswered) {
  catalog::testing::TempDir dir;
  catalog::testing::LogCapture logs;
  // The servers of this test use port 8787 because a sweep has no announce to learn a port from.
  OfficeAt office(dir / "office", "198.18.0.2", 8787);
  OfficeAt failing(dir / "failing", "198.18.0.4", 8787);  // an error status, but a usable body
  // The body decides, not the status: a 503 that still names the receiver counts as a find, with
  // the version it gives.
  failing.override_version(503, R"({"name":"ostrel-receiver","version":"9.9"})");
  OfficeAt foreign(dir / "foreign", "198.18.0.5", 8787);  // another service
  // A clean 200 under another name must not be listed.
  foreign.override_version(200, R"({"name":"autre-service","version":"1"})");
  // Reachable, yet absent from the expected list: it sits behind a virtual adapter, which the
  // sweep skips.
  OfficeAt behind_virtual(dir / "virtual", "192.168.56.2", 8787);

  // Nobody announces here, so an empty result shows that the sweep does not start unasked.
  EXPECT_TRUE(scan(false).empty());
  EXPECT_FALSE(logs.contains("balayage du sous-réseau"));

  auto found = scan(true);
  EXPECT_TRUE(logs.contains("[Receiver] balayage du sous-réseau demandé par l'utilisateur"));
  EXPECT_TRUE(logs.contains("[Receiver] balayage de 198.18.0.0/28 via eth-cab"));
  // The version comes from the answer to /version. A swept server gives no label, protocol version
  // or cabinet id, so the default name is used and the others stay unset.
  std::vector<DiscoveredReceiver> expected{
      {"198.18.0.2:8787", "Serveur cabinet", "2.3.1", std::nullopt, std::nullopt},
      {"198.18.0.4:8787", "Serveur cabinet", "9.9", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(found, expected);

  // An announce makes the sweep needless.
  Announcer announcer(nlohmann::json{{"replies", {{{"from", "198.18.0.2"}, {"data", announce(8787, "Accueil")}}}}});
  EXPECT_EQ(scan(true), (std::vector<DiscoveredReceiver>{entry("198.18.0.2:8787", "Accueil")}));
}

TEST(DiscoveryScan, PrimaryInterfaceIsTheDefaultRoute) {
  auto primary = primary_ipv4();
  ASSERT_TRUE(primary);
  EXPECT_EQ(ipv4_text(primary->first), "198.18.0.1");
  EXPECT_EQ(ipv4_text(primary->second), "255.255.255.240");
}

}  // namespace
}  // namespace ostrel::receiver::discovery
