// The port-9001 server on Boost.Beast: one coroutine per connection on a
// strand of its own. Phone routes get the CORS headers and the body limit;
// viewer routes go to the installed ViewerRoutes; "/ws" and "/remote/ws"
// become WsConnection objects (one reader, one writer draining the
// connection's queue, one keep-alive ticker). Connections are held in a
// ConnectionTable, and keep their place only once they have shown who they
// are: an upload in the place of a phone accepted on "/ws" from its address
// (one at a time per phone), a viewer request with a paired device's token,
// a "/ws" socket once its phone is accepted (and while it keeps its place:
// see admit_phone). Any other may be closed to make room for a newcomer (a
// whole header proves nothing), and the body of an upload must keep a
// pace, a slow one in a phone's place. An upload from an address with no
// phone accepted is refused before its body.
#include "mobile/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "catalog/crash_point.h"
#include "core/connection_table.h"
#include "core/json.h"
#include "core/log.h"
#include "mobile/upload.h"

// GCC 12 pairs the coroutine frames' sized operator delete with the wrong
// operator new (Asio gives its awaitable frames both); a known false report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::mobile {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLingerTimeout = std::chrono::seconds(5);

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

SocketEndInfo end_info(SocketEnd why, bool close_frame = false) {
  SocketEndInfo info;
  info.why = why;
  info.close_frame = close_frame;
  return info;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus` turns "+" into a space (query strings). Refuses
// a broken escape and text that is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  // UTF-8 check.
  for (std::size_t i = 0; i < out.size();) {
    auto b = static_cast<unsigned char>(out[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > out.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(out[i + k]) >> 6) != 2) return std::nullopt;
    i += n;
  }
  return out;
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool header_name_ok(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

enum class Route { Health, Upload, PhoneSocket, Status, Viewer, NotFound };

struct Match {
  Route route = Route::NotFound;
  ViewerRoute viewer = ViewerRoute::Socket;
  std::map<std::string, std::string> params;
  bool bad_path = false;  // a parameter that does not decode
};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Match match_route(std::string_view path) {
  Match m;
  if (path == "/health") m.route = Route::Health;
  else if (path == "/upload") m.route = Route::Upload;
  else if (path == "/ws") m.route = Route::PhoneSocket;
  else if (path == "/status") m.route = Route::Status;
  else if (path == "/remote/ws") {
    m.route = Route::Viewer;
    m.viewer = ViewerRoute::Socket;
  } else {
    auto seg = segments(path);
    auto param = [&](const char* key, std::string_view raw) {
      auto v = percent_decode(raw, false);
      if (!v) m.bad_path = true;
      else m.params[key] = *v;
    };
    if (seg.size() == 3 && seg[0] == "remote" && (seg[1] == "photo" || seg[1] == "thumb") && !seg[2].empty()) {
      m.route = Route::Viewer;
      m.viewer = seg[1] == "photo" ? ViewerRoute::Photo : ViewerRoute::Thumb;
      param("id", seg[2]);
    } else if (seg.size() == 4 && seg[0] == "remote" && seg[1] == "outbox" && !seg[2].empty() && !seg[3].empty()) {
      m.route = Route::Viewer;
      m.viewer = ViewerRoute::OutboxFile;
      param("batch", seg[2]);
      param("file", seg[3]);
    }
  }
  return m;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto k = percent_decode(pair.substr(0, eq), true);
      auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!k || !v) return std::nullopt;
      out.emplace_back(std::move(*k), std::move(*v));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

using Response = http::response<http::string_body>;

Response make_response(unsigned status, unsigned version, std::string body, std::string_view content_type) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::server, "ostrel");
  if (!content_type.empty()) res.set(http::field::content_type, bsv(content_type));
  res.body() = std::move(body);
  return res;
}

void add_cors(Response& res) { res.set(http::field::access_control_allow_origin, "*"); }

Response api_response(unsigned status, unsigned version, std::string body) {
  auto res = make_response(status, version, std::move(body), "application/json");
  add_cors(res);
  return res;
}

bool read_file(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) return false;
  in.seekg(0);
  out.resize(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(out.data(), size)) return false;
  return true;
}

}  // namespace

// ---- the server's shared part ------------------------------------------------------

struct MobileServer::Impl : std::enable_shared_from_this<MobileServer::Impl> {
  MobileServerConfig config;
  asio::io_context ioc;
  // The listener is used from several threads (the accept loop, stop):
  // everything that touches it runs on this strand.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  // Every connection, HTTP or WebSocket (made in start, from the config).
  std::optional<ConnectionTable> connections;
  std::atomic<bool> stopping{false};

  void leave(ConnectionTable::Id id) { connections->release(id); }

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  void stop();
};

// ---- one WebSocket connection ------------------------------------------------------------

class WsConnection final : public ViewerSocket, public std::enable_shared_from_this<WsConnection> {
 public:
  using Stream = websocket::stream<beast::tcp_stream>;

  WsConnection(std::shared_ptr<MobileServer::Impl> server, Stream ws, std::string peer_ip,
               std::shared_ptr<SocketHandler> handler, bool keepalive, std::optional<std::chrono::milliseconds> first,
               std::size_t message_limit)
      : server_(std::move(server)),
        ws_(std::move(ws)),
        strand_(ws_.get_executor()),
        signal_(strand_),
        tick_(strand_),
        first_timer_(strand_),
        peer_ip_(std::move(peer_ip)),
        handler_(std::move(handler)),
        keepalive_(keepalive),
        first_timeout_(first),
        awaiting_first_(first.has_value()),
        message_limit_(message_limit) {}

  bool send_text(std::string text) override { return push({Kind::Text, std::move(text)}); }
  bool close() override { return push({Kind::Close, {}}); }
  const std::string& remote_address() const override { return peer_ip_; }
  bool is_open() const override { return !ended_.load(); }
  void start_keepalive() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->keepalive_ || self->ended_) return;
      self->keepalive_ = true;
      self->last_ = Clock::now();
      self->tick_.cancel();
    });
  }

  // On the connection's strand.
  void run(std::uint64_t id) {
    id_ = id;
    auto self = shared_from_this();
    last_ = Clock::now();
    handler_->on_open(self);
    asio::co_spawn(strand_, self->reader(self), asio::detached);
    asio::co_spawn(strand_, self->writer(self), asio::detached);
    asio::co_spawn(strand_, self->ticker(self), asio::detached);
    if (first_timeout_) {
      first_timer_.expires_after(*first_timeout_);
      first_timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->first_frame(std::nullopt);
      });
    }
  }

  // From any thread: ends the connection (server stopping).
  void shut_down() {
    asio::post(strand_, [self = shared_from_this()] { self->finish(end_info(SocketEnd::ServerStopped)); });
  }

 private:
  static constexpr std::size_t kReadPiece = 64 * 1024;
  enum class Kind { Text, Close, Ping };
  struct Item {
    Kind kind;
    std::string text;
  };

  bool push(Item item) {
    {
      std::lock_guard lk(queue_mutex_);
      if (ended_) return false;
      queue_.push_back(std::move(item));
    }
    asio::post(strand_, [self = shared_from_this()] { self->signal_.cancel(); });
    return true;
  }

  void first_frame(std::optional<std::string> text) {
    if (!awaiting_first_ || ended_) return;
    awaiting_first_ = false;
    first_timer_.cancel();
    handler_->on_first_frame(shared_from_this(), std::move(text));
  }

  // `self` keeps the connection alive while the coroutine runs.
  awaitable<void> reader(std::shared_ptr<WsConnection> self) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_ = Clock::now();
      if (kind != websocket::frame_type::close) first_frame(std::nullopt);
    });
    while (!ended_) {
      // One message, read in pieces: past the limit its bytes are dropped
      // as they come, so a long message costs no memory.
      beast::flat_buffer buffer;
      beast::error_code ec;
      std::size_t size = 0;
      std::string head;
      bool too_long = false;
      do {
        std::size_t n =
            co_await ws_.async_read_some(buffer, kReadPiece, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        size += n;
        if (message_limit_ && buffer.size() > message_limit_) {
          if (!too_long) {
            auto data = buffer.data();
            head.assign(static_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 200));
          }
          too_long = true;
          buffer.consume(buffer.size());
        }
        last_ = Clock::now();
      } while (!ws_.is_message_done());
      if (ended_) co_return;
      if (ec) {
        first_frame(std::nullopt);
        if (ended_) co_return;
        last_ = Clock::now();
        if (ec == websocket::error::closed) {
          finish(end_info(SocketEnd::PeerClosed, true));
        } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
          finish(end_info(SocketEnd::PeerClosed, false));
        } else {
          SocketEndInfo info = end_info(SocketEnd::ReadError);
          info.error = ec.message();
          finish(info);
        }
        co_return;
      }
      last_ = Clock::now();
      if (!ws_.got_text()) {
        first_frame(std::nullopt);
        continue;
      }
      if (too_long) {
        if (awaiting_first_) first_frame(std::nullopt);
        else if (!ended_) handler_->on_oversized(self, size, std::move(head));
        continue;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      if (awaiting_first_) first_frame(std::move(text));
      else if (!ended_) handler_->on_text(self, std::move(text));
    }
  }

  // `self` keeps the connection alive while the coroutine runs.
  awaitable<void> writer(std::shared_ptr<WsConnection> self) {
    (void)self;
    while (!ended_) {
      std::optional<Item> item;
      {
        std::lock_guard lk(queue_mutex_);
        if (!queue_.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      beast::error_code ec;
      if (!item) {
        signal_.expires_at(Clock::time_point::max());
        co_await signal_.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      if (item->kind == Kind::Text) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(item->text), asio::redirect_error(use_awaitable, ec));
      } else if (item->kind == Kind::Ping) {
        co_await ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
      } else {
        co_await ws_.async_close(websocket::close_reason{}, asio::redirect_error(use_awaitable, ec));
        if (!ended_) finish(end_info(SocketEnd::ClosedByUs));
        co_return;
      }
      if (ended_) co_return;
      if (ec) {
        SocketEndInfo info = end_info(SocketEnd::WriteFailed);
        info.ping_failed = item->kind == Kind::Ping;
        info.error = ec.message();
        finish(info);
        co_return;
      }
    }
  }

  // `self` keeps the connection alive while the coroutine runs.
  awaitable<void> ticker(std::shared_ptr<WsConnection> self) {
    (void)self;
    while (!ended_) {
      beast::error_code ec;
      if (!keepalive_) {
        tick_.expires_at(Clock::time_point::max());
        co_await tick_.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      auto idle = Clock::now() - last_;
      if (idle > server_->config.idle_limit) {
        SocketEndInfo info = end_info(SocketEnd::Idle);
        info.idle = std::chrono::duration<double>(idle);
        finish(info);
        co_return;
      }
      {
        std::lock_guard lk(queue_mutex_);
        if (ended_) co_return;
        queue_.push_back({Kind::Ping, {}});
      }
      signal_.cancel();
      tick_.expires_after(server_->config.ping_period);
      co_await tick_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  void finish(SocketEndInfo info) {
    {
      std::lock_guard lk(queue_mutex_);
      if (ended_) return;
      ended_ = true;
      queue_.clear();
    }
    signal_.cancel();
    tick_.cancel();
    first_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    auto self = shared_from_this();
    handler_->on_end(self, info);
    handler_.reset();  // the handler may hold this socket
    server_->leave(id_);
  }

  std::shared_ptr<MobileServer::Impl> server_;  // keeps the io_context alive
  Stream ws_;
  asio::any_io_executor strand_;  // the socket's strand
  asio::steady_timer signal_;
  asio::steady_timer tick_;
  asio::steady_timer first_timer_;
  std::string peer_ip_;
  std::shared_ptr<SocketHandler> handler_;
  bool keepalive_;
  std::optional<std::chrono::milliseconds> first_timeout_;
  bool awaiting_first_;
  std::size_t message_limit_;  // 0: the stream's own limit only
  Clock::time_point last_;
  std::uint64_t id_ = 0;

  std::mutex queue_mutex_;
  std::deque<Item> queue_;
  std::atomic<bool> ended_{false};
};

namespace {

// Bridges a WsConnection to the viewer side.
class ViewerHandler final : public SocketHandler {
 public:
  ViewerHandler(std::shared_ptr<ViewerRoutes> routes, ViewerRequest request)
      : routes_(std::move(routes)), request_(std::move(request)) {}
  void on_open(const std::shared_ptr<QueuedSocket>& socket) override { routes_->on_socket_open(socket, request_); }
  void on_first_frame(const std::shared_ptr<QueuedSocket>& socket, std::optional<std::string> text) override {
    routes_->on_first_frame(socket, std::move(text));
  }
  void on_text(const std::shared_ptr<QueuedSocket>& socket, std::string text) override {
    routes_->on_text(socket, std::move(text));
  }
  void on_end(const std::shared_ptr<QueuedSocket>& socket, const SocketEndInfo& info) override {
    routes_->on_close(socket, info.why);
  }

 private:
  std::shared_ptr<ViewerRoutes> routes_;
  ViewerRequest request_;
};

// Answers, then stops sending and reads what the peer still sends (a body
// left unread) for a little while, so that closing does not reset the
// connection before the peer has read the answer.
awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTimeout);
  std::array<char, 65536> sink;
  std::size_t total = 0;
  while (total < 4 * kBodyLimit) {
    std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  stream.socket().close(ec);
}

// The pace of an upload's body: from its header on, `grace` plus one second
// for every `rate` bytes received.
struct BodyPace {
  std::chrono::milliseconds grace;
  std::size_t rate;
  std::string_view who;  // whom the pace is for, in the refusal's text
};

// A phone's upload place, given back when the request is answered.
class PhoneUploadPlace {
 public:
  PhoneUploadPlace(ServerState& s, std::string ip) : state_(s), ip_(std::move(ip)) {}
  ~PhoneUploadPlace() { release_phone_upload(state_, ip_); }
  PhoneUploadPlace(const PhoneUploadPlace&) = delete;
  PhoneUploadPlace& operator=(const PhoneUploadPlace&) = delete;

 private:
  ServerState& state_;
  std::string ip_;
};

// Holds a body to its pace with one timer, set for the time the bytes
// received so far allow: when it fires and more have come since, it is set
// again for the later time; when it fires behind, the read under way is
// cancelled. Everything runs on the stream's strand; the timer's handler
// may run after the body's read has ended, and then does nothing.
struct Pacer : std::enable_shared_from_this<Pacer> {
  Pacer(beast::tcp_stream& s, BodyPace p) : stream(s), timer(s.get_executor()), pace(p) {}

  Clock::time_point deadline() const {
    return start + pace.grace +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(pace.rate)));
  }
  void arm() {
    timer.expires_at(deadline());
    timer.async_wait([self = shared_from_this()](beast::error_code e) {
      if (e || self->done) return;
      if (Clock::now() < self->deadline()) return self->arm();
      self->behind = true;
      beast::error_code ignored;
      self->stream.socket().cancel(ignored);
    });
  }
  void end() {
    done = true;
    timer.cancel();
  }

  beast::tcp_stream& stream;
  asio::steady_timer timer;
  const BodyPace pace;
  const Clock::time_point start = Clock::now();
  std::uint64_t received = 0;
  bool behind = false;  // the timer fired behind the pace
  bool done = false;
};

// Reads a request's body, `idle` being the longest silence between two of
// its pieces (not the whole time): a silent peer's socket is closed. With a
// pace, a body that falls behind it has its read cancelled instead (the
// socket stays open for the answer), `too_slow` then set.
awaitable<void> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                          http::request_parser<http::string_body>& parser, std::chrono::milliseconds idle,
                          std::optional<BodyPace> pace, bool& too_slow, beast::error_code& ec) {
  std::shared_ptr<Pacer> pacer;
  if (pace) {
    pacer = std::make_shared<Pacer>(stream, *pace);
    pacer->arm();
  }
  while (!parser.is_done()) {
    stream.expires_after(idle);
    std::size_t n = co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (!pacer) continue;
    pacer->received += n;
    // The timer fired behind while this read was ending (its cancel did
    // nothing): what came with it may have made up for the delay.
    if (pacer->behind && !parser.is_done()) {
      if (Clock::now() >= pacer->deadline()) {
        ec = asio::error::operation_aborted;
        break;
      }
      pacer->behind = false;
      pacer->arm();
    }
  }
  if (pacer) {
    pacer->end();
    too_slow = pacer->behind;
  }
}

// Writes an answer, `idle` being the longest time a piece may wait for the
// peer to take it.
awaitable<void> write_answer(beast::tcp_stream& stream, Response& res, std::chrono::milliseconds idle,
                             beast::error_code& ec) {
  http::response_serializer<http::string_body> sr{res};
  while (!sr.is_done()) {
    stream.expires_after(idle);
    co_await http::async_write_some(stream, sr, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

awaitable<void> MobileServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (true) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(ioc));
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      log::warn(kLog, "[MobileServer] accept: {}", ec.message());
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> MobileServer::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  std::weak_ptr<beast::tcp_stream> weak = stream;
  auto ex = stream->get_executor();
  std::string peer_ip;
  {
    beast::error_code ec;
    auto ep = stream->socket().remote_endpoint(ec);
    if (!ec) peer_ip = ep.address().to_string();
  }
  auto id = connections->admit(peer_ip, [this, weak, ex, peer_ip] {
    if (!stopping) log::info(kLog, "[MobileServer] connexion non identifiée fermée pour faire place ({})", peer_ip);
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        beast::error_code ec;
        s->socket().close(ec);
      }
    });
  });
  if (!id) {
    if (!stopping) log::warn(kLog, "[MobileServer] connexion refusée : trop de connexions ({})", peer_ip);
    co_return;
  }
  bool handed_over = false;
  // Beast reads at most the buffer's free capacity at a time (512 bytes
  // when nothing is reserved): room for large reads of photo bodies.
  beast::flat_buffer buffer;
  while (true) {
    beast::error_code ec;
    http::request_parser<http::empty_body> head;
    head.body_limit(std::numeric_limits<std::uint64_t>::max());  // decided per route below
    head.header_limit(64 * 1024);
    stream->expires_after(config.header_timeout);
    co_await http::async_read_header(*stream, buffer, head, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        auto res = make_response(400, 11, "Requête HTTP invalide: " + ec.message(), "text/plain; charset=utf-8");
        res.keep_alive(false);
        res.prepare_payload();
        stream->expires_after(config.header_timeout);
        co_await http::async_write(*stream, res, asio::redirect_error(use_awaitable, ec));
      }
      break;
    }
    auto& req = head.get();
    unsigned version = req.version();
    std::string target(sv(req.target()));
    auto qpos = target.find('?');
    std::string path = target.substr(0, qpos);
    std::string query = qpos == std::string::npos ? std::string() : target.substr(qpos + 1);
    Match m = match_route(path);
    bool has_body = head.chunked() || (head.content_length() && *head.content_length() > 0);
    bool keep_alive = req.keep_alive();
    bool phone = m.route == Route::Health || m.route == Route::Upload || m.route == Route::PhoneSocket ||
                 m.route == Route::Status;
    std::shared_ptr<ViewerRoutes> viewer;
    if (m.route == Route::Viewer) {
      viewer = config.viewer_routes ? config.viewer_routes() : nullptr;
      if (!viewer) m.route = Route::NotFound;
    }

    std::optional<Response> res;
    std::optional<PhoneUploadPlace> phone_place;  // until this request is answered
    auto method = req.method();
    if (m.route == Route::NotFound) {
      res = make_response(404, version, {}, {});
    } else if (phone && method == http::verb::options && req.find("access-control-request-method") != req.end()) {
      res = make_response(200, version, {}, {});
      add_cors(*res);
      res->set(http::field::access_control_allow_methods, "*");
      res->set(http::field::access_control_allow_headers, "*");
      res->set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
    } else if ((m.route == Route::Upload && method != http::verb::post) ||
               (m.route != Route::Upload && method != http::verb::get)) {
      res = make_response(405, version, {}, {});
      res->set(http::field::allow, m.route == Route::Upload ? "POST" : "GET");
      if (phone) add_cors(*res);
    } else if (phone && head.content_length() && *head.content_length() > kBodyLimit) {
      res = make_response(413, version, "length limit exceeded", "text/plain; charset=utf-8");
      add_cors(*res);
      keep_alive = false;
    } else if (m.route == Route::Health) {
      res = api_response(200, version, api_success(nullptr));
    } else if (m.route == Route::Status) {
      std::string body;
      {
        std::shared_lock lk(config.state->lock);
        log::debug(kLog, "[MobileServer] GET /status - connected_mobile: {}", config.state->connected_mobile.has_value());
        if (auto& c = config.state->connected_mobile)
          log::debug(kLog, "[MobileServer] Mobile connecté: {} @ {}", c->device_name, c->ip_address);
        auto data = status_payload(*config.state);
        body = api_success(&data);
      }
      res = api_response(200, version, std::move(body));
    } else if (m.route == Route::Upload) {
      bool placed = false;
      auto refused = upload_begin(*config.state, peer_ip, placed);
      if (placed) phone_place.emplace(*config.state, peer_ip);
      if (refused) {
        res = api_response(refused->status, version, std::move(refused->body));
        if (has_body) keep_alive = false;
      } else {
        // From the address of a phone accepted on "/ws": one photo at a
        // time per phone there is served to the end of its answer, at the
        // slow pace a weak Wi-Fi keeps. Any other may make room, and must
        // keep an unproven device's pace.
        BodyPace pace{config.unproven_body_grace, std::max<std::size_t>(1, config.unproven_body_rate),
                      "d'un appareil non identifié"};
        if (phone_place) {
          connections->keep(*id);
          pace = BodyPace{config.unproven_body_grace, std::max<std::size_t>(1, config.phone_body_rate),
                          "d'un téléphone de la session"};
        }
        HeaderList headers;
        for (const auto& f : req) headers.emplace_back(lower(sv(f.name_string())), std::string(sv(f.value())));
        if (auto expect = req.find(http::field::expect);
            expect != req.end() && lower(sv(expect->value())) == "100-continue") {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          stream->expires_after(config.body_idle_timeout);
          co_await asio::async_write(*stream, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
        }
        http::request_parser<http::string_body> full{std::move(head)};
        full.body_limit(kBodyLimit);
        buffer.reserve(256 * 1024);
        const auto body_start = Clock::now();
        bool too_slow = false;
        co_await read_body(*stream, buffer, full, config.body_idle_timeout, pace, too_slow, ec);
        HttpAnswer answer;
        if (ec) {
          std::string why = ec.message();
          if (too_slow)
            why = fmt::format("envoi trop lent ({} octets en {:.1f} s, au moins {} octets/s attendus {})",
                              full.get().body().size(),
                              std::chrono::duration<double>(Clock::now() - body_start).count(), pace.rate, pace.who);
          answer = upload_finish(*config.state, peer_ip, headers, fail(why));
          keep_alive = false;
        } else {
          std::string body = std::move(full.get().body());
          answer = upload_finish(*config.state, peer_ip, headers, std::string_view(body));
        }
        res = api_response(answer.status, version, std::move(answer.body));
      }
    } else if (m.bad_path) {
      res = make_response(400, version, "Chemin invalide", "text/plain; charset=utf-8");
    } else {
      // "/ws" and the viewer routes.
      ViewerRequest vr;
      vr.route = m.viewer;
      vr.method = std::string(sv(req.method_string()));
      vr.path = path;
      vr.params = std::move(m.params);
      vr.peer_ip = peer_ip;
      for (const auto& f : req) vr.headers.emplace_back(lower(sv(f.name_string())), std::string(sv(f.value())));
      auto q = parse_query(query);
      bool is_socket = m.route == Route::PhoneSocket || vr.route == ViewerRoute::Socket;
      if (!q) {
        res = make_response(400, version, "Requête invalide", "text/plain; charset=utf-8");
      } else if (is_socket && !websocket::is_upgrade(req)) {
        res = make_response(400, version, "Connection header did not include 'upgrade'", "text/plain; charset=utf-8");
        if (phone) add_cors(*res);
      } else {
        vr.query = std::move(*q);
        std::optional<ViewerReply> reply;
        if (m.route == Route::Viewer && vr.route != ViewerRoute::Socket) {
          // Viewer HTTP routes, on the blocking pool; a paired device's
          // request keeps its place while it is served.
          if (viewer->knows_token(vr)) connections->keep(*id);
          ViewerReply out;
          auto job = [&out, &vr, viewer] {
            try {
              out = viewer->handle_http(vr);
              if (out.file) {
                std::string bytes;
                if (read_file(*out.file, bytes)) {
                  out.body = std::move(bytes);
                } else {
                  out = ViewerReply{};
                  out.status = 404;
                }
              }
            } catch (const std::exception& e) {
              out = ViewerReply::text(500, e.what());
            }
          };
          if (config.spawn_blocking) {
            asio::steady_timer done(ex);
            done.expires_at(Clock::time_point::max());
            std::atomic<bool> finished = false;
            config.spawn_blocking([&job, &done, &finished, ex] {
              job();
              asio::post(ex, [&done, &finished] {
                finished = true;
                done.cancel();
              });
            });
            while (!finished) co_await done.async_wait(asio::redirect_error(use_awaitable, ec));
          } else {
            job();
          }
          reply = std::move(out);
        } else if (m.route == Route::Viewer) {
          reply = viewer->check_socket(vr);
          if (!reply) connections->keep(*id);  // a paired device's socket
        }
        if (reply) {
          Response r = make_response(reply->status, version, std::move(reply->body), {});
          bool ok = true;
          for (const auto& [k, v] : reply->headers) {
            if (!header_name_ok(k) || !header_value_ok(v)) ok = false;
            else r.set(bsv(k), bsv(v));
          }
          if (!ok) r = make_response(500, version, {}, {});
          res = std::move(r);
        } else {
          // The upgrade.
          stream->expires_never();
          WsConnection::Stream ws(std::move(*stream));
          websocket::stream_base::timeout t{};
          t.handshake_timeout = std::chrono::seconds(10);
          t.idle_timeout = websocket::stream_base::none();
          t.keep_alive_pings = false;
          ws.set_option(t);
          ws.set_option(websocket::stream_base::decorator([phone](websocket::response_type& r) {
            r.set(http::field::server, "ostrel");
            if (phone) r.set(http::field::access_control_allow_origin, "*");
          }));
          if (m.route == Route::PhoneSocket)
            log::info(kLog, "[MobileServer] Nouvelle connexion WebSocket depuis {}", peer_ip);
          co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
          if (ec) break;
          std::shared_ptr<SocketHandler> handler;
          std::optional<std::chrono::milliseconds> first;
          bool keepalive = false;
          std::size_t limit = 0;
          if (m.route == Route::PhoneSocket) {
            // Kept once its phone is accepted; until then it may make room.
            std::weak_ptr<Impl> server = self;
            handler = make_phone_session(
                config.state, peer_ip,
                [server, id = *id] {
                  if (auto s = server.lock()) s->connections->keep(id);
                },
                [server, id = *id] {
                  if (auto s = server.lock()) s->connections->wait_again(id);
                });
            keepalive = true;
            limit = kPhoneMessageLimit;
            ws.read_message_max(0);  // read past in pieces, never held whole
          } else {
            handler = std::make_shared<ViewerHandler>(viewer, vr);
            first = viewer->first_frame_timeout();
          }
          auto conn = std::make_shared<WsConnection>(self, std::move(ws), peer_ip, handler, keepalive, first, limit);
          std::weak_ptr<WsConnection> wconn = conn;
          // The socket takes the connection's place over, and leaves it. A
          // phone's socket may have made room while its upgrade was under
          // way (the closer then had nothing to close): it ends at once.
          bool held = connections->set_closer(*id, [this, wconn, peer_ip] {
            if (!stopping) log::info(kLog, "[MobileServer] socket non identifié fermé pour faire place ({})", peer_ip);
            if (auto c = wconn.lock()) c->shut_down();
          });
          asio::post(ex, [conn, id = *id] { conn->run(id); });
          if (!held) conn->shut_down();
          handed_over = true;
          break;
        }
      }
      if (!res) break;
      if (has_body) keep_alive = false;  // a body nobody reads
    }

    if (m.route != Route::Upload && has_body && res) keep_alive = false;
    res->keep_alive(keep_alive);
    res->prepare_payload();
    co_await write_answer(*stream, *res, config.body_idle_timeout, ec);
    if (m.route == Route::Upload && res->result_int() == 200) catalog::crash_point("mobile.upload_answered");
    phone_place.reset();
    if (ec) break;
    // Answered: waiting again, for the next request or for the end.
    connections->wait_again(*id);
    if (!keep_alive) {
      co_await linger(*stream);
      break;
    }
  }
  if (!handed_over) {
    beast::error_code ec;
    stream->socket().close(ec);
    leave(*id);
  }
}

void MobileServer::Impl::stop() {
  if (stopping.exchange(true)) return;
  auto to_close = connections->shut();
  // The listener first (on the server's threads), then every connection;
  // they end on their own tasks and leave.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(accept_strand, [this, closed] {
    beast::error_code ec;
    acceptor.close(ec);
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(5));
  for (auto& c : to_close) c();
  connections->wait_empty(std::chrono::seconds(5));
  ioc.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

Result<std::unique_ptr<MobileServer>> MobileServer::start(MobileServerConfig config) {
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  const auto& c = impl->config;
  impl->connections.emplace(ConnectionLimits{c.max_connections, c.max_connections_per_address,
                                             c.max_connections_waiting, c.max_connections_waiting_per_address});
  beast::error_code ec;
  auto address = asio::ip::make_address(impl->config.address, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint ep(address, impl->config.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  asio::co_spawn(impl->accept_strand, impl->accept_loop(), asio::detached);
  unsigned n = std::max(1u, impl->config.threads);
  for (unsigned i = 0; i < n; ++i) impl->threads.emplace_back([impl = impl.get()] { impl->ioc.run(); });
  return std::unique_ptr<MobileServer>(new MobileServer(std::move(impl)));
}

MobileServer::MobileServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
MobileServer::~MobileServer() { stop(); }
void MobileServer::stop() {
  if (impl_) impl_->stop();
}
std::uint16_t MobileServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? impl_->config.port : ep.port();
}

}  // namespace ostrel::mobile
