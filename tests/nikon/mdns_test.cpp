// Finding bodies by mDNS, in a pair of private network namespaces
// (netns_pair.sh): the simulated cameras run in namespace B and announce
// themselves with Debian's python3-zeroconf; the querier runs here, in A.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nikon/discovery.h"
#include "nikon/mdns.h"
#include "nikon/nikon_test_support.h"

namespace ostrel::nikon {
namespace {

using testing::CameraSim;
using testing::json;
using testing::LogCapture;
using testing::NikonFixture;

// Simulators run under prefix_, which starts them in the peer namespace, while the code under test
// stays in this one. The browse options are shared settings, so they are saved before and put back
// after each test.
class MdnsPair : public NikonFixture {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("OSTREL_PEER_NETNS");
    if (!peer) GTEST_SKIP() << "run through tests/nikon/netns_pair.sh";
    prefix_ = std::string("nsenter --net=") + peer;
    saved_ = mdns::default_browse_options();
  }
  void TearDown() override { mdns::default_browse_options() = saved_; }

  std::unique_ptr<CameraSim> camera(const std::string& name, const std::string& guid = "00112233445566778899aabbccddeeff") {
    json config{{"host", "198.18.0.2"},
                {"control_host", "198.18.0.2"},
                {"name", name},
                {"guid", guid},
                {"announce", {{"address", "198.18.0.2"}, {"host", name.substr(0, 5) + "-cam.local."}}}};
    // A host name cannot contain the space that a body's name may have. "Z 6_2001234" is cut to "Z
    // 6_2" and becomes "Z-6_2-cam.local.", edited in place through the reference; the announced
    // name keeps its space. Bodies announced together need different first five characters to get
    // different hosts.
    for (char& c : config["announce"]["host"].get_ref<std::string&>())
      if (c == ' ') c = '-';
    auto cam = std::make_unique<CameraSim>(config, prefix_);
    EXPECT_TRUE(cam->ok());
    return cam;
  }
  // Edits the first profile directly on disk, behind the application's back. It is used after
  // nikon_disconnect, and the tests rely on the next command reading the changed file.
  void set_profile_field(const std::string& key, const std::string& value) {
    auto doc = json::parse(testing::read_bytes(profiles_file()));
    doc["profiles"][0][key] = value;
    testing::write_bytes(profiles_file(), doc.dump(2));
  }

  std::string prefix_;
  mdns::BrowseOptions saved_;
};

TEST_F(MdnsPair, ScanListsTheAnnouncedBodies) {
  auto z6 = camera("Z 6_2001234");
  // A GUID of its own, because the default one would make both simulators the same body.
  auto d7500 = camera("D7500_1234567", "ffeeddccbbaa99887766554433221100");
  auto found = ok("nikon_scan", {{"windowMs", 3000}});
  ASSERT_EQ(found.size(), 2u) << found.dump();
  // Answers arrive in no fixed order, so they are looked up by name.
  std::map<std::string, json> by_name;
  for (auto& c : found) by_name[c["name"]] = c;
  EXPECT_EQ(by_name["Z 6_2001234"],
            (json{{"name", "Z 6_2001234"}, {"fullname", "Z 6_2001234._ptp._tcp.local."}, {"addr", z6->addr_text()}}));
  EXPECT_EQ(by_name["D7500_1234567"]["addr"], d7500->addr_text());
}

TEST_F(MdnsPair, AnswersInMulticastAndInLegacyUnicast) {
  auto z6 = camera("Z 6_2001234");
  for (bool multicast : {true, false}) {
    // Exactly one way of asking is enabled per round, so an answer can only have come by that way.
    mdns::default_browse_options().multicast = multicast;
    mdns::default_browse_options().unicast = !multicast;
    auto found = scan_once(std::chrono::milliseconds(3000));
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u) << (multicast ? "multicast" : "legacy unicast");
    EXPECT_EQ((*found)[0].addrs.at(0), z6->addr());
  }
}

TEST_F(MdnsPair, ReconnectFindsTheBodyAtANewAddress) {
  LogCapture logs;
  auto z6 = camera("Z 6_2001234");
  // The full mDNS name is given at pairing because reconnecting needs it to recognise the body
  // when the stored address fails.
  ok("nikon_start_pairing", {{"addr", z6->addr_text()},
                             {"sessionId", "s1"},
                             {"patientId", "p1"},
                             {"bonjourFullname", "Z 6_2001234._ptp._tcp.local."}});
  ok("nikon_confirm_pairing");
  ok("nikon_disconnect");
  std::string id = ok("nikon_list_profiles")[0]["id"];
  // The host is right but the port is dead, so the direct attempt fails and the search by name has
  // to start.
  set_profile_field("lastAddr", "198.18.0.2:1");  // nothing listens there any more
  auto status = ok("nikon_reconnect", {{"profileId", id}, {"sessionId", "s1"}, {"patientId", "p1"}});
  EXPECT_EQ(status["connected"], true);
  auto profile = ok("nikon_list_profiles")[0];
  // The existing profile is updated with the address found; no second profile is created.
  EXPECT_EQ(profile["id"], id);
  EXPECT_EQ(profile["lastAddr"], z6->addr_text());
  EXPECT_TRUE(logs.contains("[nikon cmd] reconnect → 'Z 6_2001234' retrouvé à " + z6->addr_text() +
                            " (adresse enregistrée : 198.18.0.2:1)"));
}

TEST_F(MdnsPair, AnotherBodyUnderTheSameNameIsRefused) {
  std::string id;
  {
    // The inner scope stops the first camera before the other one appears, so a single body
    // announces the name during the reconnect.
    auto first = camera("Z 6_2001234");
    ok("nikon_start_pairing", {{"addr", first->addr_text()},
                               {"sessionId", "s1"},
                               {"patientId", "p1"},
                               {"bonjourFullname", "Z 6_2001234._ptp._tcp.local."}});
    ok("nikon_confirm_pairing");
    ok("nikon_disconnect");
    id = ok("nikon_list_profiles")[0]["id"];
  }
  set_profile_field("lastAddr", "198.18.0.2:1");
  // Same name, different GUID: the name is enough to find a body, but the GUID decides whether it
  // is the paired one.
  auto impostor = camera("Z 6_2001234", "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(err("nikon_reconnect", {{"profileId", id}, {"sessionId", "s1"}, {"patientId", "p1"}}),
            "Un autre boîtier répond sous le nom 'Z 6_2001234'. Supprime le profil et refais l'appairage.");
  // The refusal must leave no trace: the stored address is not replaced by the other body's, and
  // no connection stays open.
  EXPECT_EQ(ok("nikon_list_profiles")[0]["lastAddr"], "198.18.0.2:1");
  EXPECT_EQ(ok("nikon_status")["connected"], false);
}

TEST_F(MdnsPair, AnUnknownBodyIsNotFound) {
  auto z6 = camera("Z 6_2001234");
  pair_with(*z6);
  ok("nikon_disconnect");
  std::string id = ok("nikon_list_profiles")[0]["id"];
  set_profile_field("lastAddr", "198.18.0.2:1");
  // The paired camera is still running and announcing its own name. It must not be picked up,
  // since the search goes by the profile's full name and nothing announces "Ghost".
  set_profile_field("bonjourFullname", "Ghost._ptp._tcp.local.");
  EXPECT_EQ(err("nikon_reconnect", {{"profileId", id}, {"sessionId", "s1"}, {"patientId", "p1"}}),
            "La caméra ne répond pas à son adresse habituelle (198.18.0.2:1) et n'a pas été trouvée ailleurs sur le "
            "réseau. Vérifie qu'elle est allumée, en mode 'Connexion à un ordinateur', et sur le même WiFi que ce PC.");
}

}  // namespace
}  // namespace ostrel::nikon
