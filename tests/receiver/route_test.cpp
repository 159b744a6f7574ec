// Route choice against office-server doubles on loopback: the cache, its
// invalidation, a moved server found by discovery, an impostor passed over,
// and the relay route with its tunnels.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "catalog/catalog_test_support.h"
#include "receiver/receiver.h"
#include "receiver/receiver_test_support.h"
#include "receiver/tunnel.h"

namespace ostrel::receiver {
namespace {

using catalog::testing::LogCapture;
using catalog::testing::TempDir;
using testing::OfficeDouble;

class RouteTest : public ::testing::Test {
 protected:
  TempDir dir;
  OfficeDouble office{dir / "office"};
  boost::asio::thread_pool pool{1};
  std::vector<std::string> found;  // what the quick discovery answers
  int scans = 0;
  // The lambda reads found when discovery runs, so a test can fill it after the fixture is built.
  // scans shows whether discovery was needed at all.
  RouteEnv env{&pool, [this] {
                 ++scans;
                 return found;
               }};

  // Built by hand and never saved, since resolve() takes the pairing as an argument. It has no
  // receiver id, so the relay is ruled out unless a test adds one.
  ReceiverPairing pairing() const {
    ReceiverPairing p;
    p.address = office.address();
    p.cert_pem = office.pem("valid");
    p.cert_fingerprint = office.fingerprint("valid");
    p.token = "tok";
    p.practitioner_id = "dr-a";
    return p;
  }
  void TearDown() override {
    invalidate(office.fingerprint("valid"));
    // Must come before join(), which waits for work that live tunnels would keep going.
    receiver::testing_hooks::drop_tunnels();
    pool.join();
  }
};

TEST_F(RouteTest, LanChoiceIsCachedUntilInvalidated) {
  auto first = resolve(env, pairing(), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->via, Via::Lan);
  EXPECT_FALSE(first->new_address);
  EXPECT_EQ(first->pairing.address, office.address());
  // Probing an address costs one GET /healthz, sent without token or client type. The later counts
  // use it to tell a cache hit from a new choice.
  EXPECT_EQ(office.count("GET", "/healthz"), 1u);
  EXPECT_FALSE(office.requests()[0]["headers"].contains("Authorization"));
  EXPECT_FALSE(office.requests()[0]["headers"].contains("X-Client-Type"));

  auto second = resolve(env, pairing(), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->via, Via::Lan);
  EXPECT_EQ(office.count("GET", "/healthz"), 1u);  // no request at all

  receiver::testing_hooks::age_route_cache(std::chrono::seconds(299));
  ASSERT_TRUE(resolve(env, pairing(), std::nullopt));
  EXPECT_EQ(office.count("GET", "/healthz"), 1u);  // still fresh at 299 s
  // Brings the age to 299 + 1 = 300 seconds, where the entry is stale. The hit at 299 did not
  // renew it; otherwise its age would now be about 1.
  receiver::testing_hooks::age_route_cache(std::chrono::seconds(1));
  ASSERT_TRUE(resolve(env, pairing(), std::nullopt));
  EXPECT_EQ(office.count("GET", "/healthz"), 2u);  // stale at 300 s

  // The entry was renewed just above and is still fresh, so only its removal explains the third
  // probe.
  invalidate(office.fingerprint("valid"));
  ASSERT_TRUE(resolve(env, pairing(), std::nullopt));
  EXPECT_EQ(office.count("GET", "/healthz"), 3u);
  EXPECT_EQ(scans, 0);
}

TEST_F(RouteTest, MovedServerIsFoundAndImpostorPassedOver) {
  // All three doubles share the folder and so the certificates. The server is recognised by its
  // certificate, not by its address.
  OfficeDouble moved{dir / "office"};     // the same certificate, another port
  OfficeDouble impostor{dir / "office"};  // another port, presenting another certificate
  impostor.use_cert("impostor");
  office.stop();
  // The right server comes last, after a dead address and an impostor, so neither may end the
  // search.
  found = {office.address(), impostor.address(), moved.address()};
  LogCapture logs;
  auto r = resolve(env, pairing(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->via, Via::Lan);
  EXPECT_EQ(r->new_address, moved.address());
  EXPECT_EQ(r->pairing.address, moved.address());
  EXPECT_TRUE(logs.contains("[Receiver] serveur du cabinet retrouvé à " + moved.address() + " (adresse changée)"));
  EXPECT_EQ(impostor.requests().size(), 0u);  // refused in the handshake
  EXPECT_EQ(moved.count("GET", "/healthz"), 1u);
  EXPECT_EQ(scans, 1);
}

TEST_F(RouteTest, NothingAnswersWithoutRelay) {
  OfficeDouble impostor{dir / "office"};
  impostor.use_cert("impostor");
  office.stop();
  found = {impostor.address()};
  auto r = resolve(env, pairing(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Serveur du cabinet injoignable. Vos données restent sur ce poste et repartiront au retour du serveur.");
  auto p = pairing();
  // Without a stored address the failure has its own message, about outside access rather than a
  // silent server.
  p.address.clear();
  auto remote_only = resolve(env, p, std::nullopt);
  ASSERT_FALSE(remote_only);
  EXPECT_EQ(remote_only.error(), "Serveur du cabinet injoignable : l'accès extérieur n'est pas disponible pour ce poste.");
  // With relay parameters but no receiver id anywhere, no relay is tried either.
  auto no_id = resolve(env, p, RemoteParams{"ws://127.0.0.1:9", "user-token", std::nullopt});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), remote_only.error());
}

TEST_F(RouteTest, EmptyAddressFoundByDiscoveryIsLan) {
  auto p = pairing();
  p.address.clear();
  found = {office.address()};
  auto r = resolve(env, p, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->via, Via::Lan);
  // The address found is handed back as new_address, which tells the caller that it differs from
  // the stored one.
  EXPECT_EQ(r->new_address, office.address());
}

TEST_F(RouteTest, RelayRoute) {
  // The stored address is silent and found is empty, which leaves only the relay.
  office.stop();
  auto p = pairing();
  p.receiver_id = "rcv-pairing";
  RemoteParams remote{"  ws://127.0.0.1:9/relay//  ", "user-token", std::string("rcv-params")};
  auto r = resolve(env, p, remote);
  // Success means that the tunnel has a loopback end to connect to. Whether the relay accepts it
  // shows later, in the tunnel's status.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->via, Via::Relay);
  EXPECT_FALSE(r->new_address);
  EXPECT_TRUE(r->pairing.address.starts_with("127.0.0.1:"));
  // The pairing's receiver id wins; the URL is normalised.
  EXPECT_EQ(tunnel_status_message("rcv-params"), std::nullopt);
  // Asks with the clean URL and the pairing's id. Getting the same address back proves that
  // resolve() used both; the new token does not start a second tunnel.
  auto again = ensure_tunnel(pool, "ws://127.0.0.1:9/relay", "rcv-pairing", "new-token");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r->pairing.address);  // the same tunnel, reconfigured

  // A fresh relay entry goes to the tunnel without probing.
  office.control("/log/clear");
  // The LAN address answers again, yet the cached relay route is kept and the server sees no
  // probe.
  office.start();
  auto cached = resolve(env, p, remote);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->via, Via::Relay);
  EXPECT_EQ(office.requests().size(), 0u);
  // Without relay parameters the fresh relay entry is passed over.
  auto lan = resolve(env, p, std::nullopt);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->via, Via::Lan);

  // Another relay URL starts another tunnel.
  auto other = ensure_tunnel(pool, "wss://relay.invalid", "rcv-pairing", "t");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *again);
}

TEST(RelayUrl, Normalisation) {
  // Every trailing slash is removed, while the path itself stays.
  EXPECT_EQ(normalize_relay_url("  wss://relay.example/ws///\n"), "wss://relay.example/ws");
  EXPECT_EQ(normalize_relay_url("ws://h:1"), "ws://h:1");
  EXPECT_FALSE(normalize_relay_url("https://relay.example"));
  EXPECT_FALSE(normalize_relay_url("   "));
  boost::asio::thread_pool pool{1};
  // The scheme is checked before a tunnel is made, so the call returns an error and the pool has
  // nothing to wait for.
  auto r = ensure_tunnel(pool, "https://relay.example", "x", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Adresse du relais invalide.");
  pool.join();
}

TEST(TunnelMessages, DescribeStatus) {
  using tunnel::Denied;
  using tunnel::TunnelStatus;
  // Idle and connected are not failures and give no message.
  EXPECT_FALSE(describe_status(TunnelStatus::idle()));
  EXPECT_FALSE(describe_status(TunnelStatus::connected()));
  const std::string offline =
      "Le serveur du cabinet ne répond pas au relais (éteint, ou le cabinet n'a plus Internet). Vos données restent sur "
      "ce poste et se synchroniseront à son retour.";
  EXPECT_EQ(describe_status(TunnelStatus::refused(Denied{404, "receiver_offline"})), offline);
  // Another status and another error name lead to the same text: for the user, the office server
  // is not answering in both cases.
  EXPECT_EQ(describe_status(TunnelStatus::refused(Denied{504, "pairing_timeout"})), offline);
  EXPECT_EQ(describe_status(TunnelStatus::refused(Denied{429, "too_many_sessions"})),
            "Trop de connexions simultanées depuis ce poste. Réessayez dans un instant.");
  EXPECT_EQ(describe_status(TunnelStatus::refused(Denied{403, "invalid_token"})),
            "Session expirée : reconnectez-vous à Ostrel.");
  EXPECT_EQ(describe_status(TunnelStatus::refused(Denied{503, "http_503"})), "Accès extérieur refusé (http_503).");
  EXPECT_EQ(describe_status(TunnelStatus::unreachable("délai dépassé")),
            "Relais Ostrel injoignable (connexion Internet ?) — délai dépassé");
  EXPECT_FALSE(tunnel_status_message("nobody"));
  ReceiverPairing p;
  p.receiver_id = "nobody";
  // The pairing names a receiver that has no tunnel, so there is no failure to describe, whichever
  // flag is passed.
  EXPECT_FALSE(remote_failure_message(p, true));
  EXPECT_FALSE(remote_failure_message(p, false));
}

}  // namespace
}  // namespace ostrel::receiver
