#pragma once
// Viewer side's note: nothing added to the types below; RemoteRoutes
// (mobile/remote_routes.h) implements them, pairing_for_capture_device
// included, and `remote_viewer::start_remote_viewer` installs it at setup.
// The seam between the port-9001 server (the phone side: server.cpp and the
// phone socket) and the viewer side (remote_* and outbox_* files). The
// server parses HTTP, matches the four viewer routes, upgrades "/remote/ws"
// and runs the socket (reads, queued writes, Pongs, Pings, idle limit); the
// viewer side decides everything else through `ViewerRoutes`.
//
// Kept free of Boost and of the server's types. The viewer side may add to
// this header (new fields, new virtuals with a default body); say so in a
// comment beside what you add so the server side follows.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {
class App;
}

namespace ostrel::mobile {

// The viewer routes of port 9001. Every one answers GET only: another method
// on these paths gets 405 from the server (no CORS headers, no body limit).
enum class ViewerRoute {
  Socket,      // GET "/remote/ws"
  Photo,       // GET "/remote/photo/:id"
  Thumb,       // GET "/remote/thumb/:id"
  OutboxFile,  // GET "/remote/outbox/:batch/:file"
};

// One request on a viewer route, as the server read it.
struct ViewerRequest {
  ViewerRoute route = ViewerRoute::Socket;
  std::string method;  // always "GET" when it reaches the viewer side
  std::string path;    // the target's path as sent, without the query
  // Path parameters, percent-decoded: "id" (Photo, Thumb), "batch" and "file"
  // (OutboxFile). A path whose segments do not decode never reaches here
  // (the server answers 400).
  std::map<std::string, std::string> params;
  // The query's pairs, percent-decoded ("+" is a space), in order, repeated
  // keys kept (the photo route refuses a repeated `seq` itself). A query that
  // does not decode never reaches here (400).
  std::vector<std::pair<std::string, std::string>> query;
  // Header names in lower case, values as sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // valid only during handle_http (GET: empty)
  std::string peer_ip;    // the peer's IP address, without port

  // The first header with that (lower-case) name, or null.
  const std::string* header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return &v;
    return nullptr;
  }
  // The first query value under that key, or null.
  const std::string* query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
      if (k == key) return &v;
    return nullptr;
  }
};

// The answer to a viewer request.
struct ViewerReply {
  unsigned status = 200;
  // Header lines the reply carries (e.g. {"Content-Type", "image/jpeg"},
  // {"Cache-Control", "no-store"}). A value the server cannot send (control
  // characters, line breaks) turns the whole reply into 500 with an empty
  // body. Content-Length is the server's.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file's whole content, read by the server after
  // handle_http returned (no lock of the viewer side held); a file that cannot
  // be read turns the reply into 404 with an empty body. `body` is ignored.
  std::optional<std::filesystem::path> file;

  // A plain-text reply ("text/plain; charset=utf-8").
  static ViewerReply text(unsigned status, std::string text) {
    ViewerReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
  }
};

// Why a viewer socket ended (given to on_close).
enum class SocketEnd {
  PeerClosed,     // a Close frame or the end of the stream from the device
  ReadError,      // a receive error
  WriteFailed,    // a queued frame or a Ping could not be written
  Idle,           // more than the idle limit without any frame (keep-alive on)
  ClosedByUs,     // a Close queued through ViewerSocket::close was written
  ServerStopped,  // the server is shutting down
};

// One open "/remote/ws" connection, implemented by the server. Every call is
// safe from any thread and never waits for the network: frames go on the
// connection's unbounded queue and the connection's own task writes them in
// queue order. Hold it in the RemoteClient as its `sender`.
class ViewerSocket {
 public:
  virtual ~ViewerSocket() = default;
  // Queues one text frame. False once the connection has ended (the frame is
  // lost).
  virtual bool send_text(std::string text) = 0;
  // Queues a Close frame without status code or reason; frames queued before
  // it are written first, and the connection ends once it is written
  // (on_close with ClosedByUs). False once the connection has ended.
  virtual bool close() = 0;
  // The peer's IP address, without port.
  virtual const std::string& remote_address() const = 0;
  // Starts the keep-alive: a Ping with empty data at once, then every 15 s
  // (no catch-up after a late tick); more than 45 s without any frame from
  // the device, seen at a tick, ends the connection (on_close with Idle).
  // Until it is called the server sends no Ping. Pongs answering the
  // device's Pings are always sent by the server.
  virtual void start_keepalive() = 0;
  // True while the connection runs.
  virtual bool is_open() const = 0;
};

// The viewer side, implemented next to the registry. Installed on the
// server with set_viewer_routes; while none is installed every viewer path
// answers 404 (as if the routes did not exist).
//
// Threads: handle_http runs on the blocking pool and may wait (render gate,
// catalog lock, rendering). The socket callbacks run on the connection's own
// task, one at a time for one connection and in frame order; they must not
// wait long (take the registry lock, queue frames, return).
class ViewerRoutes {
 public:
  virtual ~ViewerRoutes() = default;

  // Photo, Thumb and OutboxFile requests (token check included).
  virtual ViewerReply handle_http(const ViewerRequest& request) = 0;

  // A "/remote/ws" request that is a valid WebSocket upgrade, before the
  // upgrade: nullopt accepts it, a reply (401 "Appareil non appairé") is sent
  // instead and the connection is not upgraded.
  virtual std::optional<ViewerReply> check_socket(const ViewerRequest& request) = 0;

  // The upgrade is done; `request` is the one check_socket accepted. From now
  // the server waits at most `first_frame_timeout` for the device's first
  // frame, which comes to on_first_frame.
  virtual void on_socket_open(const std::shared_ptr<ViewerSocket>& socket, const ViewerRequest& request) = 0;

  // The first frame: its text, or nullopt when it was not a text frame (a
  // Ping, Pong, binary or Close frame), the stream ended or failed, or no
  // frame came in time. After nullopt the viewer side closes the socket; a
  // stream that already ended also reaches on_close.
  virtual void on_first_frame(const std::shared_ptr<ViewerSocket>& socket, std::optional<std::string> text) = 0;

  // Every later text frame, in order (frames that are not text are the
  // server's business: Pongs, Pings answered, binary dropped).
  virtual void on_text(const std::shared_ptr<ViewerSocket>& socket, std::string text) = 0;

  // The connection ended, whatever the reason; called once, last. Frames
  // queued after this are lost.
  virtual void on_close(const std::shared_ptr<ViewerSocket>& socket, SocketEnd why) = 0;

  // Added by the server side: whether a Photo, Thumb or OutboxFile request
  // carries the token of a paired device, asked before handle_http. Its
  // connection then keeps its place while it is served; one without may be
  // closed to make room for another (handle_http still answers it).
  virtual bool knows_token(const ViewerRequest& request) {
    (void)request;
    return false;
  }

  // How long the server waits for the first frame.
  virtual std::chrono::milliseconds first_frame_timeout() const { return std::chrono::seconds(10); }

  // A capture phone that identified on "/ws" listing the feature
  // "remote-pairing": registers it as a viewing device (or refreshes the
  // entry that has its deviceId) and answers the text of the
  // {"payload": <pairing payload>, "type": "remote:pairing"} message that the
  // phone session then writes; nullopt sends nothing (blank deviceId, no
  // network information). Called on the phone's connection task, with no
  // lock of the phone side held.
  virtual std::optional<std::string> pairing_for_capture_device(const std::string& device_id,
                                                                const std::string& device_name,
                                                                const std::string& model, const std::string& os) {
    (void)device_id, (void)device_name, (void)model, (void)os;
    return std::nullopt;
  }
};

// Installs (null: removes) the viewer routes of the application's port-9001
// server. May be called before or after the server started (setup: the
// viewer state is made first, then the server starts and picks them up).
void set_viewer_routes(App& app, std::shared_ptr<ViewerRoutes> routes);

}  // namespace ostrel::mobile
