// The capture token on the network: the UDP socket on 0.0.0.0:9002 with
// broadcast, the listener and the expiry watcher (threads of their own,
// ended at the end of the program), and the state's registration.
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_token.h"
#include "capture/hotfolder.h"
#include "core/log.h"
#include "lib/app.h"
#include "system_info/network.h"

namespace ostrel::capture::token {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// One socket serves the listener thread and whichever threads send. The calls are synchronous, so
// the io_context is never run; it is there because the socket needs one.
class UdpTokenSocket final : public TokenSocket {
 public:
  UdpTokenSocket() : socket_(io_) {}

  // Binds without address or port sharing: while another program holds
  // the port, this station runs degraded.
  Status open() {
    boost::system::error_code ec;
    udp::resolver resolver(io_);
    auto results = resolver.resolve("0.0.0.0", std::to_string(kPort), ec);
    if (ec || results.empty()) return fail(std::string("could not resolve to any address"));
    std::string last;
    for (const auto& r : results) {
      boost::system::error_code e;
      // An attempt that failed at `bind` leaves the socket open, and an open socket cannot be
      // opened again for the next endpoint.
      if (socket_.is_open()) socket_.close(e);
      socket_.open(r.endpoint().protocol(), e);
      if (!e) socket_.bind(r.endpoint(), e);
      if (!e) {
        // One successful bind is enough, so the error of an earlier endpoint is forgotten.
        last.clear();
        break;
      }
      last = e.message();
    }
    if (!last.empty()) return fail(last);
    // Without this option the system refuses to send to a broadcast address.
    socket_.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return fail(ec.message());
    return {};
  }

  void send_datagram(const std::string& bytes) override {
    // The targets are listed again for each datagram, so a network joined or left since the last
    // one is taken into account.
    for (const auto& t : broadcast_targets()) {
      boost::system::error_code ec;
      udp::endpoint to(asio::ip::address_v4(t.address), t.port);
      {
        // Heartbeats, commands and replies to conflicts come from different threads; the lock
        // covers one send at a time.
        std::lock_guard lk(send_mutex_);
        socket_.send_to(asio::buffer(bytes), to, 0, ec);
      }
      if (ec) log::debug(kLog, "[CaptureToken] Envoi broadcast vers {} impossible: {}", t.text(), ec.message());
    }
  }

  // Waits up to `limit` for a datagram; false when none came.
  bool readable(milliseconds limit) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // A timeout and a failed poll both give false. POLLERR counts as readable so that `receive`
    // picks the error up and reports it.
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
  }

  std::size_t receive(std::array<char, 2048>& buffer, std::string& from, boost::system::error_code& ec) {
    udp::endpoint sender;
    // A datagram longer than the buffer's 2048 bytes is cut to that length.
    auto n = socket_.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (!ec) from = sender.address().to_string() + ":" + std::to_string(sender.port());
    return n;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // Declared before `socket_`, which is built on it and must be destroyed first.
  asio::io_context io_;
  udp::socket socket_;
  std::mutex send_mutex_;
};

// The tasks of the token: raised at the end of the program, counted so it
// can wait for them.
struct Running {
  std::shared_ptr<hotfolder::StopSignal> stop = std::make_shared<hotfolder::StopSignal>();
  std::shared_ptr<hotfolder::TaskCounter> tasks = std::make_shared<hotfolder::TaskCounter>();
  std::shared_ptr<UdpTokenSocket> socket;
};

std::mutex running_mutex;
// Keyed by the state's address, so the entry has to be erased when the state is stopped: a later
// state could be given the same address.
std::map<const CaptureTokenState*, std::shared_ptr<Running>> running_by_state;

// Creates the entry on first use, so `new_network_state`, `start` and `stop_capture_token` work on
// the same one.
std::shared_ptr<Running> running_of(const CaptureTokenState* s) {
  std::lock_guard lk(running_mutex);
  auto& r = running_by_state[s];
  if (!r) r = std::make_shared<Running>();
  return r;
}

void listen_loop(const TokenHandle& state, std::shared_ptr<Running> run) {
  std::array<char, 2048> buffer{};
  std::string from;
  while (!run->stop->raised()) {
    // The wait is bounded so that the loop looks at the stop signal at least every half second
    // when nothing arrives.
    if (!run->socket->readable(milliseconds(500))) continue;
    boost::system::error_code ec;
    auto n = run->socket->receive(buffer, from, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (run->stop->raised()) return;
      log::warn(kLog, "[CaptureToken] recv_from erreur: {} — pause 1 s", ec.message());
      // The pause keeps a lasting socket error from spinning the loop and flooding the log; it
      // ends early when the program stops.
      if (!run->stop->sleep_for(milliseconds(1000))) return;
      continue;
    }
    receive_datagram(state, std::string_view(buffer.data(), n), from);
  }
}

void expiry_watcher(const TokenHandle& state, const std::shared_ptr<Running>& run) {
  // Starting from false, a holder already fresh at the first tick is emitted as a change, while an
  // absent one is not.
  bool last_fresh = false;
  while (run->stop->sleep_for(kWatchEvery)) watcher_tick(state, last_fresh);
}

}  // namespace

void start(const TokenHandle& state) {
  auto run = running_of(state.get());
  auto socket = std::make_shared<UdpTokenSocket>();
  if (auto opened = socket->open(); !opened) {
    log::warn(kLog,
              "[CaptureToken] Bind UDP {} impossible ({}) — mode dégradé : la capture reste toujours autorisée sur ce "
              "poste",
              kPort, opened.error());
    std::unique_lock lk(state->lock);
    // Neither loop is started and the state keeps no socket; `degraded` makes acquire and takeover
    // answer yes at once.
    state->degraded = true;
    return;
  }
  // Set before the listener is spawned, because `listen_loop` uses it without a null test.
  run->socket = socket;
  {
    std::unique_lock lk(state->lock);
    state->socket = socket;
  }
  log::info(kLog, "[CaptureToken] Écoute broadcast UDP sur 0.0.0.0:{}", kPort);
  state->env.spawn([state, run] { listen_loop(state, run); });
  state->env.spawn([state, run] { expiry_watcher(state, run); });
}

void stop_capture_token(const TokenHandle& state) {
  auto run = running_of(state.get());
  // Raised before the wait: it ends the sleeps of the heartbeat, drain and watcher, and the
  // listener sees it after its current wait.
  run->stop->raise();
  if (!run->tasks->wait_idle(std::chrono::seconds(5)))
    log::warn(kLog, "[CaptureToken] {} tâche(s) encore en cours à l'arrêt", run->tasks->count());
  {
    std::unique_lock lk(state->lock);
    // From here on `send_msg` finds no socket and sends nothing.
    state->socket.reset();
  }
  // A task that outlasted the wait may still be using the descriptor, so the socket is closed only
  // when none is left.
  if (run->socket && run->tasks->count() == 0) run->socket->close();
  std::lock_guard lk(running_mutex);
  running_by_state.erase(state.get());
}

TokenHandle new_network_state(TokenEnv env, const Identity& identity) {
  auto stop = std::make_shared<hotfolder::StopSignal>();
  auto tasks = std::make_shared<hotfolder::TaskCounter>();
  // The same signal and counter go into the environment here and into the `Running` entry below.
  // Were they different, `stop_capture_token` would neither wake nor wait for the heartbeat and
  // drain tasks.
  env.sleep = [stop](milliseconds d) { return stop->sleep_for(d); };
  env.spawn = [tasks](std::function<void()> job) { hotfolder::spawn_counted(tasks, "[CaptureToken]", std::move(job)); };

  auto state = new_shared_state(std::move(env), identity);
  auto run = running_of(state.get());
  run->stop = stop;
  run->tasks = tasks;
  return state;
}

}  // namespace ostrel::capture::token

namespace ostrel::capture {

void register_capture_token_state(App& app) {
  using namespace token;
  auto env = default_env();
  env.config_dir = app.folders().config;
  // Holds a reference to `app`, which must therefore outlive the token's tasks;
  // `shut_down_capture_token` waits for them.
  env.emit = [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); };
  Identity identity{[] { return network::get_hardware_id(); }, [] { return network::get_hostname(); }};
  auto state = new_network_state(std::move(env), identity);
  app.state().manage(state);
  start(state);
}

void shut_down_capture_token(App& app) {
  // Nothing to stop when the state was never registered.
  if (auto s = app.state().try_get<token::CaptureTokenState>()) token::stop_capture_token(s);
}

}  // namespace ostrel::capture
