// The relay tunnel against the relay double (tests/tools/office_relay/relay.py,
// a real WebSocket server on loopback): the request it receives, refusals,
// the byte bridge and its limits, pings, updates and release; and TLS to a
// relay whose certificate no public root vouches for.
#include "receiver/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "catalog/catalog_test_support.h"
#include "receiver/mozilla_roots.h"
#include "receiver/peer_process.h"

namespace ostrel::receiver::tunnel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using testing::kPython;
using testing::Peer;
using testing::sh;

// Runs the relay double as a child process, with the plan passed as a single JSON argument. The
// plan's "mode" picks its behaviour; the tests here use echo, refuse, bridge and silent. What the
// relay received is read back from its /_log address as an array of sessions, which the tests pick
// out by position.
class Relay : public Peer {
 public:
  explicit Relay(const Json& plan)
      : Peer({kPython, std::string(OSTREL_SOURCE_DIR) + "/tests/tools/office_relay/relay.py", plan.dump()}) {}
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  Json sessions() const { return Json::parse(sh("curl -s " + url().replace(0, 2, "http") + "/_log")); }
  // Waits until the relay has recorded a session satisfying `ready`.
  template <class F>
  Json wait_session(std::size_t index, F ready) const {
    // 3000 tries with 10 ms of sleep between them give at least 30 s, which must stay above the 25
    // s that the second-ping test waits for. Running out records a failure and returns a null Json
    // without stopping the test.
    for (int i = 0; i < 3000; ++i) {
      auto all = sessions();
      if (all.size() > index && ready(all[index])) return all[index];
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the relay never recorded the expected session: " << sessions().dump();
    return Json{};
  }
};

// A blocking loopback client of the tunnel.
class LocalClient {
 public:
  // A failed connect is recorded and not asserted, because the release test expects one.
  explicit LocalClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{60, 0};  // a guard against a hung test, not a measure
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~LocalClient() { close(); }
  bool connected() const { return connected_; }
  void send(std::string_view data) {
    while (!data.empty()) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; without it SIGPIPE would end the whole test
      // process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Exactly n bytes, or what came before the end of the stream.
  std::string receive(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      // Asking for no more than what is still missing leaves later bytes in the socket for the
      // next call. After receive(1048576), for example, receive(6) gets the echo intact.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the tunnel closes the connection (end of stream or reset).
  bool closed_by_peer() {
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // May be called more than once. Resetting fd_ to -1 keeps the destructor from closing, after an
  // explicit close, a descriptor number that the process has since reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Polls until the status leaves Idle, for at least 6000 x 10 ms = 60 s, which leaves room for the
// relay timeout of about 20 s. If nothing happens it returns the Idle status, and the caller's
// comparison then fails.
TunnelStatus wait_verdict(const LocalTunnel& tunnel) {
  for (int i = 0; i < 6000; ++i) {
    auto s = tunnel.status();
    if (s.kind != TunnelStatus::Kind::Idle) return s;
    std::this_thread::sleep_for(10ms);
  }
  return tunnel.status();
}

// The last field is the alias. Leaving it empty selects the mode that sends the receiver id, token
// and device. `token` is a parameter so that the update test can tell old sessions from new ones.
TunnelConfig sync_config(const std::string& relay_url, std::string token = "jeton-1") {
  return TunnelConfig{relay_url, "cab-42", std::move(token), "HW-UUID-1", std::nullopt};
}

class TunnelTest : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{4};
  catalog::testing::LogCapture logs;
  // join() alone would wait for sessions still running on the pool, so stop() comes first. Joining
  // in the destructor body also means that no handler is running when `logs`, a member destroyed
  // after this body, goes away.
  ~TunnelTest() override {
    pool.stop();
    pool.join();
  }
};

// ---- the request -----------------------------------------------------------------------

TEST(TunnelRequest, UrlAndHeadersOfBothModes) {
  struct Case {
    TunnelConfig config;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Trailing slashes are dropped however many there are, while a path in the address is kept:
  // "/r/" becomes "/r/client". The receiver id is percent-encoded, so "a&b c" gives "a%26b%20c"
  // and cannot add a query parameter. When an alias is present, the id, token and device are left
  // out and the path becomes "/envoi".
  const Case cases[] = {
      {{"wss://relais.example", "cab-42_A", "t", "d", std::nullopt},
       "wss://relais.example/client?receiver_id=cab-42_A",
       {{"Authorization", "Bearer t"}, {"X-Ostrel-Device", "d"}}},
      {{"wss://relais.example///", "cab-42_A", "t", "d", std::nullopt},
       "wss://relais.example/client?receiver_id=cab-42_A",
       {{"Authorization", "Bearer t"}, {"X-Ostrel-Device", "d"}}},
      {{"ws://127.0.0.1:9/r/", "a&b c", "t", "d", std::nullopt},
       "ws://127.0.0.1:9/r/client?receiver_id=a%26b%20c",
       {{"Authorization", "Bearer t"}, {"X-Ostrel-Device", "d"}}},
      {{"wss://relais.example/", "ignored", "ignored", "ignored", "K7P2Q"},
       "wss://relais.example/envoi",
       {{"X-Ostrel-Envoi", "K7P2Q"}}},
  };
  for (const auto& c : cases) {
    auto r = relay_request(c.config);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.headers, c.headers) << c.url;
  }
}

// The code comes from the body when that is a JSON object whose "error" is a string. An empty
// body, HTML, an array or a numeric "error" falls back to "http_" and the status, so 403 with
// {"error":7} gives "http_403".
TEST(TunnelRequest, RefusalCodes) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {403, R"({"error":"invalid_token","detail":1})", "invalid_token"},
      {404, R"({"error":"receiver_offline"})", "receiver_offline"},
      {403, "", "http_403"},
      {403, "<html>Forbidden</html>", "http_403"},
      {403, R"(["invalid_token"])", "http_403"},
      {403, R"({"error":7})", "http_403"},
      {503, "", "http_503"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_code(c.status, c.body), c.code) << c.body;
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  EXPECT_EQ((Denied{403, "invalid_token"}.text()), "refus du relais (403) : invalid_token");
}

TEST(TunnelRoots, PublicRootsAreBuiltIn) {
  auto pem = mozilla_roots_pem();
  EXPECT_GT(pem.size(), 100u);
  // Equal counts show that no PEM text was lost when the certificates were built from the list.
  EXPECT_EQ(mozilla_root_certificates().size(), pem.size());
}

// ---- against the relay double -------------------------------------------------------------

TEST_F(TunnelTest, RelayRefusalsBecomeTheStatus) {
  struct Case {
    int status;
    std::optional<std::string> body;
    Denied denied;
  };
  const Case cases[] = {
      {403, R"({"error":"invalid_token"})", {403, "invalid_token"}},
      {503, std::nullopt, {503, "http_503"}},
      {404, R"({"error":"receiver_offline"})", {404, "receiver_offline"}},
  };
  for (const auto& c : cases) {
    Json plan{{"mode", "refuse"}, {"status", c.status}};
    // Without a body in the case, the key stays out of the plan, and the expected code is then the
    // fallback "http_503".
    if (c.body) plan["body"] = *c.body;
    Relay relay(plan);
    auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
    ASSERT_TRUE(tunnel) << tunnel.error();
    // Starting the tunnel gives no verdict on the relay: the status stays Idle until a local
    // client connects. That client's connect succeeds because the tunnel accepts it first, and the
    // relay's refusal shows up as the connection being closed.
    EXPECT_EQ(tunnel->status(), TunnelStatus::idle());
    LocalClient client(tunnel->port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(wait_verdict(*tunnel), TunnelStatus::refused(c.denied));
    EXPECT_TRUE(logs.contains("[Tunnel] " + c.denied.text())) << c.denied.text();
  }
}

TEST_F(TunnelTest, BridgesBytesWithTheSyncHeadersAndPingsAtOnce) {
  Relay relay(Json{{"mode", "echo"}});
  // The two slashes, the space and the "&" take the URL building through a real request: the relay
  // must see /client?receiver_id=cab%201%26x.
  auto tunnel = LocalTunnel::start(pool, TunnelConfig{relay.url() + "//", "cab 1&x", "jeton-1", "HW-UUID-1", {}});
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_TRUE(logs.contains("[Tunnel] écoute locale ouverte sur " + tunnel->local_addr()));
  LocalClient client(tunnel->port());
  client.send("bonjour");
  EXPECT_EQ(client.receive(7), "bonjour");
  EXPECT_EQ(tunnel->status(), TunnelStatus::connected());
  // The relay counts pings on its own side, so its record may lag behind the echoed bytes; the
  // test polls for it.
  auto session = relay.wait_session(0, [](const Json& s) { return s["pings"].get<int>() >= 1; });
  EXPECT_EQ(session["path"], "/client?receiver_id=cab%201%26x");
  EXPECT_EQ(session["headers"]["Authorization"], "Bearer jeton-1");
  EXPECT_EQ(session["headers"]["X-Ostrel-Device"], "HW-UUID-1");
  EXPECT_FALSE(session["headers"].contains("X-Ostrel-Envoi"));

  // The local end closes: a Close without payload reaches the relay (1005:
  // no status code), and the status stays Connected.
  client.close();
  // close_code is null while the session is open, so a value there marks its end.
  auto ended = relay.wait_session(0, [](const Json& s) { return !s["close_code"].is_null(); });
  EXPECT_EQ(ended["close_code"], 1005);
  EXPECT_EQ(tunnel->status(), TunnelStatus::connected());
}

TEST_F(TunnelTest, EnvoiModeSendsOnlyTheAlias) {
  Relay relay(Json{{"mode", "echo"}});
  // Id, token and device are filled in although the alias takes over, so that their absence from
  // the request proves they were left out.
  auto tunnel = LocalTunnel::start(pool, TunnelConfig{relay.url(), "cab-42", "jeton", "HW", "K7P2Q"});
  ASSERT_TRUE(tunnel);
  LocalClient client(tunnel->port());
  client.send("x");
  EXPECT_EQ(client.receive(1), "x");
  auto session = relay.sessions()[0];
  EXPECT_EQ(session["path"], "/envoi");
  EXPECT_EQ(session["headers"]["X-Ostrel-Envoi"], "K7P2Q");
  EXPECT_FALSE(session["headers"].contains("Authorization"));
  EXPECT_FALSE(session["headers"].contains("X-Ostrel-Device"));
}

TEST_F(TunnelTest, TextIsDroppedAndOneMebibyteIsTheLimit) {
  {
    // The relay sends these two messages before it starts echoing. The client's first bytes must
    // already be the binary ones, so the text was dropped without ending the session, and the
    // later echo shows that a message of exactly 1048576 bytes leaves the session usable.
    Relay relay(Json{{"mode", "echo"}, {"prelude", {{{"text", "ignoré"}}, {{"binary_size", 1048576}}}}});
    auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
    ASSERT_TRUE(tunnel);
    LocalClient client(tunnel->port());
    EXPECT_EQ(client.receive(1048576), std::string(1048576, 'r'));
    client.send("après");
    EXPECT_EQ(client.receive(6), "après");
  }
  {
    // One byte more than the limit: the message is not cut down or delivered in part. The session
    // had been established, so its end leaves the status at Connected.
    Relay relay(Json{{"mode", "echo"}, {"prelude", {{{"binary_size", 1048577}}}}});
    auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
    ASSERT_TRUE(tunnel);
    LocalClient client(tunnel->port());
    EXPECT_EQ(client.receive(1048577), "");  // the session ends, nothing delivered
    EXPECT_EQ(tunnel->status(), TunnelStatus::connected());
  }
}

TEST_F(TunnelTest, ConnectionsAreIndependentAndUpdateReachesOnlyNewOnes) {
  Relay relay(Json{{"mode", "echo"}});
  auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
  ASSERT_TRUE(tunnel);
  LocalClient first(tunnel->port());
  LocalClient second(tunnel->port());
  first.send("1");
  second.send("2");
  // Both echoes are awaited before update(), which ensures that both sessions have already made
  // their request with jeton-1.
  EXPECT_EQ(first.receive(1), "1");
  EXPECT_EQ(second.receive(1), "2");
  second.close();

  tunnel->update(sync_config(relay.url(), "jeton-2"));
  EXPECT_EQ(tunnel->config().token, "jeton-2");
  // The open session goes on working after the update and after its neighbour's close; the new
  // token shows up in the third session alone.
  first.send("encore");
  EXPECT_EQ(first.receive(6), "encore");
  LocalClient third(tunnel->port());
  third.send("3");
  EXPECT_EQ(third.receive(1), "3");
  auto sessions = relay.sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["headers"]["Authorization"], "Bearer jeton-1");
  EXPECT_EQ(sessions[1]["headers"]["Authorization"], "Bearer jeton-1");
  EXPECT_EQ(sessions[2]["headers"]["Authorization"], "Bearer jeton-2");
}

TEST_F(TunnelTest, ReleaseStopsTheListenerButNotRunningSessions) {
  Relay relay(Json{{"mode", "echo"}});
  auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
  ASSERT_TRUE(tunnel);
  // Kept in a variable because the late connections need the port after release().
  auto port = tunnel->port();
  LocalClient running(port);
  running.send("a");
  EXPECT_EQ(running.receive(1), "a");
  tunnel->release();
  // The listener closes on its own strand: a connection either fails or is
  // closed without reaching the relay.
  for (int i = 0; i < 500; ++i) {
    LocalClient late(port);
    if (!late.connected()) break;
    std::this_thread::sleep_for(10ms);
  }
  LocalClient late(port);
  EXPECT_FALSE(late.connected());
  running.send("b");
  EXPECT_EQ(running.receive(1), "b");
  // The late connections made while the listener was closing must not have opened sessions: the
  // relay still knows just the running one.
  EXPECT_EQ(relay.sessions().size(), 1u);
}

TEST_F(TunnelTest, RelayClosingShutsTheLocalSide) {
  // The bridge target listens, takes the connection and closes it: the relay
  // then closes the WebSocket and the tunnel ends the local connection.
  Peer target({kPython, "-c",
               "import socket,sys\n"
               "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); print('PORT',s.getsockname()[1],flush=True)\n"
               "c,_=s.accept(); c.sendall(b'fin'); c.close(); s.accept()\n"});
  // The target's last accept() blocks, which keeps its process and listening socket alive after
  // the first connection is closed. The end the client sees therefore comes from that one close,
  // passed on through the relay.
  Relay relay(Json{{"mode", "bridge"}, {"target", "127.0.0.1:" + std::to_string(target.port())}});
  auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
  ASSERT_TRUE(tunnel);
  LocalClient client(tunnel->port());
  EXPECT_EQ(client.receive(3), "fin");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(TunnelTest, UnreachableRelays) {
  struct Case {
    TunnelConfig config;
    std::string prefix;
  };
  // A port nobody listens on: bound then closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed structure leaves sin_port at 0, which makes the kernel choose a free port;
  // getsockname then reads the number back. Once the socket is closed, connecting there is
  // refused.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  std::string closed = "ws://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // A bad address or header does not make start() fail; it surfaces when a client connects. The
  // two header cases use the closed port on purpose: their message names the header and not
  // "Connection refused", so the headers are checked before the relay is contacted. The newline
  // and the 0x7f are control characters that a header value may not hold.
  const Case cases[] = {
      {sync_config(closed), "Connection refused"},
      {sync_config("ws://a b"), "adresse du relais invalide : "},
      {sync_config("ws://[::1"), "adresse du relais invalide : "},
      {sync_config("http://127.0.0.1"), "adresse du relais invalide : "},
      {TunnelConfig{closed, "cab", "a\nb", "HW", {}}, "en-tête Authorization invalide : "},
      {TunnelConfig{closed, "cab", "t", "HW\x7f", {}}, "en-tête X-Ostrel-Device invalide : "},
  };
  for (const auto& c : cases) {
    auto tunnel = LocalTunnel::start(pool, c.config);
    ASSERT_TRUE(tunnel);
    LocalClient client(tunnel->port());
    EXPECT_TRUE(client.closed_by_peer());
    auto status = wait_verdict(*tunnel);
    EXPECT_EQ(status.kind, TunnelStatus::Kind::Unreachable) << c.prefix;
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test. The rest
    // of the message is left open.
    EXPECT_EQ(status.message.rfind(c.prefix, 0), 0u) << status.message;
    EXPECT_TRUE(logs.contains("[Tunnel] relais injoignable : " + status.message));
  }
}

// The client sends nothing and just waits for the tunnel to give up. The tunnel's limit has to
// stay below the 60 s receive timeout of LocalClient for this to work.
TEST_F(TunnelTest, SilentRelayTimesOutAfterTwentySeconds) {
  Relay relay(Json{{"mode", "silent"}});
  auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
  ASSERT_TRUE(tunnel);
  LocalClient client(tunnel->port());
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(wait_verdict(*tunnel), TunnelStatus::unreachable("délai dépassé"));
}

TEST_F(TunnelTest, SecondPingAfterTwentyFiveSeconds) {
  Relay relay(Json{{"mode", "echo"}});
  auto tunnel = LocalTunnel::start(pool, sync_config(relay.url()));
  ASSERT_TRUE(tunnel);
  LocalClient client(tunnel->port());
  client.send("x");
  EXPECT_EQ(client.receive(1), "x");
  // The connection stays open and idle, so the second ping comes from the timer and not from
  // traffic. wait_session gives up after about 30 s; a longer ping interval would need a longer
  // wait there.
  relay.wait_session(0, [](const Json& s) { return s["pings"].get<int>() >= 2; });
}

// A wss relay whose certificate no built-in public root signed is refused,
// even when the system trusts it: the system's store is never read.
TEST_F(TunnelTest, WssChecksTheRelayCertificateAgainstTheBuiltInRoots) {
  // The key and the self-signed certificate are made anew on each run, so no certificate kept with
  // the tests can expire.
  catalog::testing::TempDir dir;
  auto key = dir.path() / "relay.key";
  auto cert = dir.path() / "relay.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                         key.string() + " -out " + cert.string() + " 2>/dev/null")
                            .c_str()),
            0);
  // The server catches failed handshakes and goes on accepting, so a client that rejects the
  // certificate does not end it.
  Peer tls_server({kPython, "-c",
                   "import socket,ssl,sys\n"
                   "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                   "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); print('PORT',s.getsockname()[1],flush=True)\n"
                   "while True:\n"
                   "  k,_=s.accept()\n"
                   "  try: c.wrap_socket(k, server_side=True).recv(1)\n"
                   "  except Exception: pass\n",
                   cert.string(), key.string()});
  // The host is "localhost" to match the certificate's CN, which leaves the unknown issuer as the
  // reason for refusal.
  auto tunnel =
      LocalTunnel::start(pool, sync_config("wss://localhost:" + std::to_string(tls_server.port())));
  ASSERT_TRUE(tunnel);
  LocalClient client(tunnel->port());
  EXPECT_TRUE(client.closed_by_peer());
  auto status = wait_verdict(*tunnel);
  EXPECT_EQ(status.kind, TunnelStatus::Kind::Unreachable);
  // Being Unreachable is not enough, since a refused connection gives that too. OpenSSL's own
  // wording, looked for anywhere in the message, shows that the certificate check is what failed.
  EXPECT_NE(status.message.find("certificate verify failed"), std::string::npos) << status.message;
}

}  // namespace
}  // namespace ostrel::receiver::tunnel
