// The front-end commands of the office-server link.
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "receiver/discovery.h"
#include "receiver/receiver.h"
#include "receiver/records.h"

namespace ostrel::receiver {

namespace {

constexpr std::string_view kLog = "ostrel_lib::receiver";

// The relay tunnels run on a pool of their own: the office-server requests
// that go through a tunnel block a task thread while the tunnel carries
// their bytes, so the tunnel must not wait for those same threads.
struct TunnelPool {
  std::mutex mutex;
  std::unique_ptr<boost::asio::thread_pool> pool;
};

// The object is allocated once and not deleted, so its mutex stays usable while static objects are
// destroyed at exit.
TunnelPool& tunnel_pool() {
  static auto* p = new TunnelPool;
  return *p;
}

// Starts the two threads on first use, under the lock so that two callers cannot each build a
// pool. The reference is good until shut_down takes the pool out; a call after that would start a
// new one.
boost::asio::thread_pool& running_tunnel_pool() {
  auto& p = tunnel_pool();
  std::lock_guard lk(p.mutex);
  if (!p.pool) p.pool = std::make_unique<boost::asio::thread_pool>(2);
  return *p.pool;
}

}  // namespace

RouteEnv route_env(App&) {
  RouteEnv env;
  env.pool = &running_tunnel_pool();
  env.scan = quick_scan_hook();
  // Without a hook the routes fall back on the plain LAN scan: deep is false, so no subnet sweep
  // is made, and of each server found only the "a.b.c.d:port" text is kept.
  if (!env.scan) {
    env.scan = [] {
      std::vector<std::string> addresses;
      for (auto& found : discovery::scan(false)) addresses.push_back(std::move(found.address));
      return addresses;
    };
  }
  return env;
}

// The tunnels are told to stop before their threads are taken away. The pool is moved out under
// the lock but joined outside it, so a task still running could take the mutex without a deadlock.
// A second call finds no pool and skips the join.
void shut_down(App&) {
  stop_tunnels();
  auto& p = tunnel_pool();
  std::unique_ptr<boost::asio::thread_pool> pool;
  {
    std::lock_guard lk(p.mutex);
    pool = std::move(p.pool);
  }
  if (pool) {
    // stop abandons the work not yet begun; join then waits for the handlers that are running.
    pool->stop();
    pool->join();
  }
}

void register_receiver_commands(Dispatcher& d) {
  discovery::register_discovery_commands(d);
  d.bind("receiver_unpair", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto practitioner, c.arg<std::string>("practitionerId"));
    OSTREL_CHECK(clear_for(c.app().folders().config, practitioner));
    log::info(kLog, "[Receiver] appairage oublié sur ce poste");
    return OrderedJson(nullptr);
  });

  d.bind("receiver_inspect", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto address, c.arg<std::string>("address"));
    OSTREL_TRY(auto identity, inspect(address));
    return write_json(identity);
  });

  d.bind("receiver_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto practitioner, c.arg<std::string>("practitionerId"));
    OSTREL_TRY(auto remote, c.arg<std::optional<RemoteParams>>("remote"));
    // Building the route environment starts the tunnel pool, even when the call carries no remote
    // parameters.
    return write_json(status(c.app().folders().config, route_env(c.app()), practitioner, remote));
  });

  d.bind("receiver_pair", [](CommandContext& c) -> Result<OrderedJson> {
    PairArgs a;
    OSTREL_TRY(a.address, c.arg<std::string>("address"));
    OSTREL_TRY(a.expected_fingerprint, c.arg<std::string>("expectedFingerprint"));
    OSTREL_TRY(a.code, c.arg<std::string>("code"));
    OSTREL_TRY(a.practitioner_id, c.arg<std::string>("practitionerId"));
    OSTREL_TRY(a.practitioner_label, c.arg<std::optional<std::string>>("practitionerLabel"));
    OSTREL_TRY(a.label, c.arg<std::optional<std::string>>("label"));
    OSTREL_TRY(a.remote, c.arg<std::optional<RemotePairParams>>("remote"));
    OSTREL_TRY(auto s, pair(c.app().folders().config, a));
    return write_json(s);
  });

  d.bind("receiver_remote_open", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto relay_url, c.arg<std::string>("relayUrl"));
    OSTREL_TRY(auto receiver_id, c.arg<std::string>("receiverId"));
    OSTREL_TRY(auto token, c.arg<std::string>("token"));
    // White space around the receiver id is trimmed here; the relay URL and the token are handed
    // on as they came.
    OSTREL_TRY(auto addr, ensure_tunnel(running_tunnel_pool(), relay_url, trim_white_space(receiver_id), token));
    return OrderedJson(addr);
  });

  d.bind("receiver_remote_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto receiver_id, c.arg<std::string>("receiverId"));
    auto message = tunnel_status_message(receiver_id);
    // No message gives JSON null, which the front end can tell from a text.
    if (!message) return OrderedJson(nullptr);
    return OrderedJson(*message);
  });
}

}  // namespace ostrel::receiver
