#pragma once
// The HTTP and WebSocket server of port 9001 (Boost.Beast, kept out of this
// header): the phone routes with their CORS answers and body limit, and the
// viewer routes handed to `ViewerRoutes`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "mobile/server_state.h"
#include "mobile/viewer_routes.h"

namespace ostrel::mobile {

// Why a socket ended, with what the phone's log lines need.
struct SocketEndInfo {
  SocketEnd why = SocketEnd::PeerClosed;
  bool close_frame = false;  // PeerClosed: a Close frame (not the bare end of the stream)
  bool ping_failed = false;  // WriteFailed: the frame was a Ping
  std::string error;         // ReadError / WriteFailed: the system's text
  std::chrono::duration<double> idle{};  // Idle: the time since the last frame
};

// What runs one WebSocket connection's protocol. Called on the connection's
// own task, one call at a time.
class SocketHandler {
 public:
  virtual ~SocketHandler() = default;
  virtual void on_open(const std::shared_ptr<QueuedSocket>& socket) = 0;
  virtual void on_first_frame(const std::shared_ptr<QueuedSocket>& socket, std::optional<std::string> text) = 0;
  virtual void on_text(const std::shared_ptr<QueuedSocket>& socket, std::string text) = 0;
  // A text frame longer than the connection's message limit: it was read
  // and dropped as it came (never held whole); `head` is its beginning.
  virtual void on_oversized(const std::shared_ptr<QueuedSocket>& socket, std::size_t size, std::string head) {
    (void)socket, (void)size, (void)head;
  }
  virtual void on_end(const std::shared_ptr<QueuedSocket>& socket, const SocketEndInfo& info) = 0;
};

struct MobileServerConfig {
  std::string address = "0.0.0.0";
  std::uint16_t port = kPort;  // 0: any free port (tests)
  ServerHandle state;
  // Runs a job on the blocking pool (viewer routes); empty: on the server's threads.
  std::function<void(std::function<void()>)> spawn_blocking;
  // The viewer routes at the time of each request (null: 404).
  std::function<std::shared_ptr<ViewerRoutes>()> viewer_routes;
  // Ping period and idle limit of the sockets.
  std::chrono::milliseconds ping_period{std::chrono::seconds(15)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(45)};
  // How long a request's header may take to arrive, from the start of the
  // wait for it (a new connection, or the next request on a kept-alive
  // one): a connection that sends no whole header goes when it is up.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  // How long a body being received, or an answer being sent, may stay
  // silent: a slow upload on weak Wi-Fi goes on while its bytes keep coming,
  // a stalled one is dropped. There is no limit on the whole time.
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(30)};
  // The pace of an upload whose connection proved nothing (no phone accepted
  // on "/ws" from its address): by `grace` after its header, then on
  // average at least `rate` bytes a second, or it goes. 16 KiB/s is about a
  // tenth of a weak Wi-Fi's few hundred kB/s: a 10 MB photo sent at
  // 200 kB/s runs 12 times ahead of it (halfway, it would have to stall for
  // five minutes to fall behind; the silence limit comes long before), and
  // even 50 kB/s passes; a header followed by a byte now and then goes
  // after 15 s.
  std::chrono::milliseconds unproven_body_grace{std::chrono::seconds(15)};
  std::size_t unproven_body_rate = 16 * 1024;
  // The pace of an upload in a phone's own place (one at a time per phone
  // accepted from its address), after the same grace: 1 KiB/s, an eighth of
  // the slowest Wi-Fi a phone was seen to send a whole 10 MB photo over
  // (8 KB/s), so that a body that sends a byte now and then cannot hold
  // the place.
  std::size_t phone_body_rate = 1024;
  // Connections served at once, in all and from one address. Of those, the
  // ones that have not shown who they are (no whole header yet, or a
  // request or socket that proved nothing: see server.cpp) have a smaller
  // share, in all and from one address, and never keep a phone out: when a
  // bound is reached the one that has waited longest (of the address
  // holding the most) is closed to make room. Connections over the bounds
  // are closed at once.
  std::size_t max_connections = 256;
  std::size_t max_connections_per_address = 32;
  std::size_t max_connections_waiting = 128;
  std::size_t max_connections_waiting_per_address = 16;
  unsigned threads = 4;
};

class MobileServer {
 public:
  // Binds now and serves on threads of its own. The error is the system's
  // text of the failed bind.
  static Result<std::unique_ptr<MobileServer>> start(MobileServerConfig config);
  ~MobileServer();
  MobileServer(const MobileServer&) = delete;
  MobileServer& operator=(const MobileServer&) = delete;

  // Closes the listener and every connection, then joins the threads.
  void stop();
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit MobileServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The longest text frame the phone's socket takes; longer ones are read
// past and reported to on_oversized (its messages are a few hundred bytes).
inline constexpr std::size_t kPhoneMessageLimit = 64 * 1024;

// The phone's protocol on "/ws" for one connection. `accepted` is called at
// each accepted identification (the server then keeps the connection),
// `unkeep` when the phone loses its place (another socket of its device,
// pairing locked, the capture session closed): it may make room again.
std::shared_ptr<SocketHandler> make_phone_session(ServerHandle state, std::string peer_ip,
                                                  std::function<void()> accepted = {},
                                                  std::function<void()> unkeep = {});

}  // namespace ostrel::mobile
