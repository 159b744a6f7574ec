// The relay tunnel carrying an office-server download: 256 MiB from the
// office-server double through the tunnel and a relay (the pinned client at
// the tunnel's loopback end, TLS end to end), against curl downloading the
// same directly; and the process's peak memory while the tunnel carries it.
//
//   build/bench/receiver/bench_receiver_tunnel [MiB] [both|native|python]
//
// "native" runs the relay as a second process of this program (Boost.Beast,
// one thread), which keeps the relay out of the figure: it is the tunnel's
// own. "python" runs the relay double the tests use
// (tests/tools/office_relay/relay.py). "both" (the default) runs the two in
// turn, after curl.
//
//   bench_receiver_tunnel --relay HOST:PORT    the native relay alone:
//                                              prints "PORT <n>" and bridges
//                                              each WebSocket to HOST:PORT
#include <sys/wait.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_test_support.h"
#include "receiver/https_client.h"
#include "receiver/peer_process.h"
#include "receiver/receiver_test_support.h"
#include "receiver/tunnel.h"

using namespace ostrel;
using namespace ostrel::receiver;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// VmHWM (peak resident set) of this process, in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// ---- the native relay -------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct RelaySession {
  RelaySession(tcp::socket s, asio::any_io_executor ex) : ws(std::move(s)), target(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  tcp::socket target;
  bool ended = false;
  void end() {
    if (ended) return;
    ended = true;
    error_code ec;
    target.close(ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

awaitable<void> relay_down(std::shared_ptr<RelaySession> s) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->target.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await s->ws.async_write(asio::buffer(buffer.data(), n), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  s->end();
}

awaitable<void> relay_up(std::shared_ptr<RelaySession> s) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    buffer.clear();
    co_await s->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(s->target, buffer.data(), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  s->end();
}

awaitable<void> relay_session(tcp::socket socket, tcp::endpoint to) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<RelaySession>(std::move(socket), ex);
  error_code ec;
  co_await s->target.async_connect(to, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  s->target.set_option(tcp::no_delay(true), ec);
  beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ec);
  s->ws.read_message_max(0);
  s->ws.auto_fragment(false);
  s->ws.binary(true);
  co_await s->ws.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  asio::co_spawn(ex, relay_up(s), asio::detached);
  asio::co_spawn(ex, relay_down(s), asio::detached);
}

int run_relay(const std::string& target) {
  auto colon = target.rfind(':');
  tcp::endpoint to(asio::ip::make_address(target.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::printf("PORT %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
          asio::co_spawn(io, relay_session(std::move(socket), to), asio::detached);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

// One download through the tunnel and the relay started by `relay_argv`;
// prints its figures against curl's `direct` seconds. False when it failed.
bool through_tunnel(const char* name, const std::vector<std::string>& relay_argv, testing::OfficeDouble& office,
                    std::size_t bytes, double direct) {
  testing::Peer relay(relay_argv);
  boost::asio::thread_pool pool(2);
  auto tunnel = tunnel::LocalTunnel::start(
      pool, {"ws://127.0.0.1:" + std::to_string(relay.port()), "rcv-bench", "jeton", "HW-BENCH", std::nullopt});
  if (!tunnel) {
    std::fprintf(stderr, "tunnel: %s\n", tunnel.error().c_str());
    return false;
  }
  auto client = build_pinned(office.fingerprint("valid"));
  if (!client) return false;

  const long before = peak_kib();
  Request req;
  req.url = office_url(tunnel->local_addr(), fmt::format("/download/{}", bytes));
  std::size_t got = 0;
  req.sink = [&](std::string_view piece) {
    got += piece.size();
    return true;
  };
  auto t0 = Clock::now();
  auto answer = client->send(req);
  double ours = seconds_since(t0);
  const long after = peak_kib();
  tunnel->release();
  pool.stop();
  pool.join();
  if (!answer || got != bytes) {
    std::fprintf(stderr, "through the tunnel (%s relay): %s (%zu bytes)\n", name,
                 answer ? "short" : describe(answer.error()).c_str(), got);
    return false;
  }
  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("%-6s relay: through the tunnel %.3f s (%.1f MiB/s), ratio to curl %.2f; "
              "peak resident memory %.1f -> %.1f MiB\n",
              name, ours, mb / ours, direct / ours, before / 1024.0, after / 1024.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--relay") return run_relay(argv[2]);
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const std::string which = argc > 2 ? argv[2] : "both";
  const std::size_t bytes = mib << 20;
  catalog::testing::TempDir dir;
  testing::OfficeDouble office(dir / "office");

  auto t0 = Clock::now();
  const std::string url = office_url(office.address(), fmt::format("/download/{}", bytes));
  int rc = std::system(fmt::format("curl -sS -k --tlsv1.3 -o /dev/null '{}'", url).c_str());
  double direct = seconds_since(t0);
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return 1;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("download %zu MiB: curl direct %.3f s (%.1f MiB/s); load average %s\n", mib, direct,
              static_cast<double>(mib) / direct, load.c_str());

  bool ok = true;
  if (which != "python")
    ok = through_tunnel("native", {"/proc/self/exe", "--relay", office.address()}, office, bytes, direct) && ok;
  if (which != "native")
    ok = through_tunnel("python",
                        {testing::kPython, std::string(OSTREL_SOURCE_DIR) + "/tests/tools/office_relay/relay.py",
                         nlohmann::json{{"mode", "bridge"}, {"target", office.address()}}.dump()},
                        office, bytes, direct) &&
         ok;
  return ok ? 0 : 1;
}
