// The status of a pairing made from outside the practice, through the relay
// double (tests/tools/office_relay/relay.py) bridging to the office-server
// double: online through the tunnel with TLS and the pin end to end, the
// relay's refusals turned into their messages, an impostor behind the relay
// refused.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "catalog/catalog_test_support.h"
#include "receiver/https_client.h"
#include "receiver/pairing_code.h"
#include "receiver/peer_process.h"
#include "receiver/receiver.h"
#include "receiver/receiver_test_support.h"

namespace ostrel::receiver {
namespace {

using catalog::testing::TempDir;
using testing::OfficeDouble;
using testing::Peer;

// The pairing is made directly against the office double but stored without an address. With no
// discovery in env either, a later status() can reach the server only through the relay.
class RelayStatusTest : public ::testing::Test {
 protected:
  TempDir dir;
  OfficeDouble office{dir / "office"};
  boost::asio::thread_pool pool{2};
  // Holds a pointer to pool, so pool must be declared before it.
  RouteEnv env{&pool, {}};
  std::filesystem::path root() const { return dir / "config"; }

  // Peer's constructor returns once the relay has printed its port, so port() is usable at once.
  // The relay process ends with the returned pointer.
  std::unique_ptr<Peer> relay(const nlohmann::json& plan) {
    return std::make_unique<Peer>(std::vector<std::string>{
        testing::kPython, std::string(OSTREL_SOURCE_DIR) + "/tests/tools/office_relay/relay.py", plan.dump()});
  }
  void pair_from_outside() {
    PairArgs a;
    a.address = office.address();  // stands for the tunnel's end during pairing
    a.expected_fingerprint = office.fingerprint("valid");
    a.code = "WXYZ2345" + pairing_check_for_test();
    a.practitioner_id = "dr-r";
    a.remote = RemotePairParams{"rcv-relay"};
    // The double must know the code before pair() sends it.
    office.control("/state", {{"code", a.code}});
    auto s = pair(root(), a);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(load_for(root(), "dr-r").address, "");
  }
  std::string pairing_check_for_test() const {
    return pairing_check("WXYZ2345", office.fingerprint("valid")).value();
  }
  void TearDown() override {
    invalidate(office.fingerprint("valid"));
    // Tunnels run on the pool and join() waits for its work to finish, so they are dropped first.
    receiver::testing_hooks::drop_tunnels();
    pool.join();
  }
};

TEST_F(RelayStatusTest, OnlineThroughTheRelayWithThePinEndToEnd) {
  pair_from_outside();
  auto r = relay({{"mode", "bridge"}, {"target", office.address()}});
  RemoteParams remote{"ws://127.0.0.1:" + std::to_string(r->port()) + "/", "user-token", std::nullopt};
  auto s = status(root(), env, "dr-r", remote);
  EXPECT_TRUE(s.online) << s.error.value_or("");
  EXPECT_EQ(s.via, Via::Relay);
  EXPECT_EQ(s.address, "");
  EXPECT_TRUE(s.remote && s.remote_capable);
  EXPECT_EQ(load_for(root(), "dr-r").address, "");  // the loopback end is never stored

  // The server presents another certificate: refused through the tunnel too.
  office.use_cert("impostor");
  // Leaves in the log only what the refused attempt sends. The final count of zero shows that the
  // handshake failed before any request, and so before the token could be sent.
  office.control("/log/clear");
  auto refused = status(root(), env, "dr-r", remote);
  EXPECT_FALSE(refused.online);
  EXPECT_EQ(refused.via, Via::Relay);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find(kPinMismatch), std::string::npos) << *refused.error;
  EXPECT_EQ(office.requests().size(), 0u);
}

TEST_F(RelayStatusTest, RelayRefusalsBecomeTheirMessages) {
  pair_from_outside();
  struct Case {
    int status;
    const char* body;
    std::string expected;
  };
  // The message depends on the error name in the body. An empty body has none, so the name is made
  // from the status: 503 becomes http_503.
  const std::vector<Case> cases = {
      {403, R"({"error":"invalid_token"})", "Session expirée : reconnectez-vous à Ostrel."},
      {404, R"({"error":"receiver_offline"})",
       "Le serveur du cabinet ne répond pas au relais (éteint, ou le cabinet n'a plus Internet). Vos données restent "
       "sur ce poste et se synchroniseront à son retour."},
      {503, "", "Accès extérieur refusé (http_503)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = relay({{"mode", "refuse"}, {"status", c.status}, {"body", c.body}});
    RemoteParams remote{"ws://127.0.0.1:" + std::to_string(r->port()), "user-token", std::nullopt};
    auto s = status(root(), env, "dr-r", remote);
    EXPECT_FALSE(s.online);
    // The relay is chosen as the route before its refusal is known, so via is set even though the
    // status is offline.
    EXPECT_EQ(s.via, Via::Relay);
    EXPECT_EQ(s.error, c.expected);
    EXPECT_EQ(tunnel_status_message("rcv-relay"), c.expected);
    // A refused tunnel must not stay cached, or the next call would reuse it instead of choosing
    // again.
    EXPECT_FALSE(testing_hooks::has_fresh_route(office.fingerprint("valid")));
  }
}

}  // namespace
}  // namespace ostrel::receiver
