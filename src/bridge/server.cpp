// The loopback HTTP server of the bridge (Boost.Beast, a thread per
// connection up to a limit, every read against a deadline), its token and
// the bridge file that announces port and token. Connections are held in a
// ConnectionTable: one whose request has not shown the token may be closed
// to make room, one with the token keeps its place until it is answered.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/connection_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "lib/app.h"

namespace ostrel::bridge {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::vdds_bridge";
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response reply(const Request& req, int status, std::string body, std::string_view type) {
  Response res{static_cast<http::status>(status), req.version()};
  if (!type.empty()) res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}
Response text(const Request& req, int status, std::string body) {
  return reply(req, status, std::move(body), "text/plain; charset=utf-8");
}
Response json(const Request& req, const OrderedJson& value) {
  return reply(req, 200, value.dump(), "application/json");
}

std::optional<std::string_view> first_header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Creates the folder and its missing parents; folders made here are closed
// to others (0700).
Status create_private_folders(const fs::path& folder) {
  std::error_code ec;
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (fs::is_directory(current, ec)) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::string(std::strerror(errno)));
  }
  if (!fs::is_directory(folder, ec)) return fail("n'est pas un dossier");
  return {};
}

// One connection, served on a thread of its own with an I/O context of its
// own: every read and write runs against a deadline there.
struct Connection {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Guards the descriptor against a shutdown from another thread once the
  // connection has closed it (the number may be someone else's by then).
  std::mutex mutex;
  bool open = true;

  // From any thread: ends what the connection's thread waits for.
  void shut_down() {
    std::lock_guard lk(mutex);
    if (open) ::shutdown(stream.socket().native_handle(), SHUT_RDWR);
  }
  void close() {
    std::lock_guard lk(mutex);
    open = false;
    beast::error_code ignored;
    stream.socket().close(ignored);
  }
};

// Runs one asynchronous operation of the connection to its end (or its
// deadline) on the calling thread.
template <class Start>
beast::error_code run_op(Connection& c, Start start) {
  beast::error_code result = asio::error::would_block;
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  c.ioc.restart();
  c.ioc.run();
  return result;
}

class BridgeServer : public Server, public std::enable_shared_from_this<BridgeServer> {
 public:
  BridgeServer(App& app, std::string token, fs::path file, ServerLimits limits)
      : app_(app),
        token_(std::move(token)),
        file_(std::move(file)),
        limits_(limits),
        connections_(ConnectionLimits{limits.max_connections, limits.max_connections, limits.max_connections_waiting,
                                      limits.max_connections_waiting}),
        acceptor_(io_) {}

  Status bind() {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("bind loopback : " + ec.message());
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return fail("local_addr : " + ec.message());
    port_ = local.port();
    return {};
  }

  void serve() {
    auto self = shared_from_this();
    accept_thread_ = std::thread([self] { self->accept_loop(); });
  }

  std::uint16_t port() const override { return port_; }
  const std::string& token() const override { return token_; }
  fs::path bridge_file() const override { return file_; }

  void stop() override {
    stopping_ = true;
    beast::error_code ec;
    // A blocking accept wakes up only when the listening socket is shut down.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    acceptor_.close(ec);
    for (auto& close : connections_.shut()) close();
    // Connections in hand finish their request.
    while (!connections_.wait_empty(std::chrono::seconds(1))) {
    }
  }

  ~BridgeServer() override {
    if (accept_thread_.joinable()) accept_thread_.detach();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      beast::error_code ec;
      auto conn = std::make_shared<Connection>();
      acceptor_.accept(conn->stream.socket(), ec);
      if (ec) {
        if (stopping_ || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) return;
        log::warn(kTarget, "[VDDS] serveur VDDS : {}", ec.message());
        continue;
      }
      const int fd = conn->stream.socket().native_handle();
      std::string address;
      if (auto peer = conn->stream.socket().remote_endpoint(ec); !ec) address = peer.address().to_string();
      std::weak_ptr<Connection> weak = conn;
      auto slot = connections_.admit(address, [this, weak] {
        if (!stopping_) log::info(kTarget, "[VDDS] connexion sans jeton fermée pour faire place");
        if (auto c = weak.lock()) c->shut_down();
      });
      if (!slot) {
        if (stopping_) return;
        // Requests with the token fill every place: a short answer, written
        // at once (a new socket's buffer is empty), and the connection goes.
        log::warn(kTarget, "[VDDS] {} connexions en cours : nouvelle connexion refusée", connections_.size());
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
            "content-length: 19\r\nconnection: close\r\n\r\ntrop de connexions\n";
        (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        conn->close();
        continue;
      }
      auto self = shared_from_this();
      std::thread([self, conn, id = *slot] {
        self->session(*conn, id);
        // Closed before the place goes, so a closer never meets the number
        // reused by another connection.
        conn->close();
        self->connections_.release(id);
      }).detach();
    }
  }

  // Writes an answer before the body was read: the connection then closes.
  void answer_early(Connection& c, const Request& head, int status, std::string body) {
    Response res = body.empty() ? reply(head, status, "", "") : text(head, status, std::move(body));
    res.keep_alive(false);
    res.prepare_payload();
    c.stream.expires_after(limits_.header_timeout);
    if (run_op(c, [&](auto h) { http::async_write(c.stream, res, h); })) return;
    // Then reads (and drops) what the client still sends for a moment, so
    // that closing does not reset the connection before it read the answer.
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(std::chrono::seconds(2));
    std::array<char, 65536> sink;
    for (std::size_t total = 0; total < 8 * kBodyLimit;) {
      ec = run_op(c, [&](auto h) { c.stream.async_read_some(asio::buffer(sink), h); });
      if (ec) break;
      total += sink.size();
    }
  }

  void session(Connection& c, ConnectionTable::Id id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      // The declared length is judged below, after the token.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // The header first, within its time: a request left half-sent goes.
      c.stream.expires_after(limits_.header_timeout);
      auto ec = run_op(c, [&](auto h) { http::async_read_header(c.stream, buffer, parser, h); });
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != beast::error::timeout && !stopping_) {
          Request dummy;
          dummy.version(11);
          auto res = text(dummy, 400, "requête illisible");
          res.keep_alive(false);
          c.stream.expires_after(limits_.header_timeout);
          (void)run_op(c, [&](auto h) { http::async_write(c.stream, res, h); });
        }
        return;
      }
      const Request& head = parser.get();
      std::string_view target(head.target().data(), head.target().size());
      std::string_view path = target.substr(0, target.find('?'));
      const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
      // Route, method and token before any byte of the body is read.
      auto route = route_of(path, head.method());
      if (route.status != 0) {
        answer_early(c, head, route.status, {});
        if (has_body || !head.keep_alive()) return;
        continue;
      }
      if (!token_matches(first_header(head, kTokenHeader), token_)) {
        answer_early(c, head, 401, path == "/health" ? std::string() : std::string("jeton invalide"));
        return;
      }
      connections_.keep(id);  // the token: served to the end of its answer
      if (parser.content_length() && *parser.content_length() > kBodyLimit) {
        answer_early(c, head, 413, "requête trop grande");
        return;
      }
      if (has_body) {
        if (auto expect = first_header(head, "expect");
            expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, head.version()};
          c.stream.expires_after(limits_.header_timeout);
          if (run_op(c, [&](auto h) { http::async_write(c.stream, cont, h); })) return;
        }
        parser.body_limit(kBodyLimit);
        // Each piece of the body within the idle time of the one before.
        while (!parser.is_done()) {
          c.stream.expires_after(limits_.body_idle_timeout);
          ec = run_op(c, [&](auto h) { http::async_read_some(c.stream, buffer, parser, h); });
          if (ec) break;
        }
        if (ec) {
          if (ec == http::error::body_limit) answer_early(c, head, 413, "requête trop grande");
          return;
        }
      }
      Request req = parser.release();
      Response res;
      try {
        res = handle(req);
      } catch (const std::exception& e) {
        res = text(req, 500, e.what());
      }
      http::response_serializer<http::string_body> sr{res};
      while (!sr.is_done()) {
        c.stream.expires_after(limits_.body_idle_timeout);
        ec = run_op(c, [&](auto h) { http::async_write_some(c.stream, sr, h); });
        if (ec) break;
      }
      if (ec || !res.keep_alive() || stopping_) return;
      connections_.wait_again(id);  // the next request shows the token again
    }
  }

  struct RouteCheck {
    int status = 0;  // 0: known route and method
  };
  static RouteCheck route_of(std::string_view path, http::verb method) {
    if (path == "/health" || path == "/vdds/media") return {method == http::verb::get ? 0 : 405};
    if (path == "/vdds/export" || path == "/romexis/import") return {method == http::verb::post ? 0 : 405};
    return {404};
  }

  // A request on a known route, with the right method and token.
  Response handle(const Request& req) {
    std::string_view target(req.target().data(), req.target().size());
    auto qm = target.find('?');
    std::string_view path = target.substr(0, qm);
    std::string_view query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);
    std::string_view content_type;
    if (auto ct = first_header(req, "content-type")) content_type = *ct;

    if (path == "/health") {
      bool open = false;
      if (auto state = app_.state().try_get<CatalogState>()) {
        if (auto guard = state->catalog.lock()) open = (**guard).has_value();
      }
      OrderedJson out = OrderedJson::object();
      out["ok"] = true;
      out["catalog_open"] = open;
      return json(req, out);
    }
    if (path == "/vdds/media") {
      auto q = parse_media_query(query);
      if (!q) return text(req, q.error().status, q.error().text);
      auto r = media_blocking(app_, *q);
      if (!r) return text(req, 500, r.error());
      return json(req, *r);
    }
    if (path == "/vdds/export") {
      auto q = parse_export_request(content_type, req.body());
      if (!q) return text(req, q.error().status, q.error().text);
      auto r = export_blocking(app_, *q);
      if (!r) return text(req, 500, r.error());
      return json(req, *r);
    }
    auto q = parse_import_request(content_type, req.body());
    if (!q) return text(req, q.error().status, q.error().text);
    return json(req, import_response_json(romexis_import(app_, *q)));
  }

  App& app_;
  std::string token_;
  fs::path file_;
  ServerLimits limits_;
  ConnectionTable connections_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
};

Result<std::shared_ptr<Server>> start_inner(App& app, fs::path& file_out, const ServerLimits& limits) {
  const fs::path folder = app.folders().local_data;
  file_out = folder / std::string(kBridgeFileName);
  auto server = std::make_shared<BridgeServer>(app, random_hex(32), file_out, limits);
  OSTREL_CHECK(server->bind());
  if (folder.empty()) return fail("app_local_data_dir : dossier inconnu");
  if (auto st = create_private_folders(folder); !st)
    return fail(fmt::format("création {} : {}", utf8_lossy(folder.string()), st.error()));
  OrderedJson content = OrderedJson::object();
  content["port"] = server->port();
  content["token"] = server->token();
  content["pid"] = static_cast<std::uint32_t>(::getpid());
  if (auto st = write_file_atomic(file_out, content.dump(2), 0600); !st)
    return fail(fmt::format("écriture {} : {}", utf8_lossy(file_out.string()), st.error()));
  log::info(kTarget, "[VDDS] pont loopback sur 127.0.0.1:{} ({})", server->port(), utf8_lossy(file_out.string()));
  server->serve();
  return std::shared_ptr<Server>(server);
}

}  // namespace

Result<std::shared_ptr<Server>> start_server(App& app, const ServerLimits& limits) {
  fs::path file;
  auto r = start_inner(app, file, limits);
  if (!r) {
    log::error("ostrel_lib", "[VDDS] pont loopback indisponible : {}", r.error());
    // An old file would name a port that someone else may hold now.
    std::error_code ec;
    if (!file.empty()) fs::remove(file, ec);
  }
  return r;
}

void start(App& app) {
  app.runtime().spawn([&app] {
    auto r = start_server(app);
    if (!r) return;
    auto& kept = app.state().get<ScenarioMirrorState>();
    std::lock_guard lk(kept.server_mutex);
    if (kept.ended)
      (*r)->stop();
    else
      kept.server = *r;  // serves until the program ends
  });
}

void shut_down(App& app) {
  auto& kept = app.state().get<ScenarioMirrorState>();
  std::shared_ptr<Server> server;
  {
    std::lock_guard lk(kept.server_mutex);
    kept.ended = true;
    server = std::move(kept.server);
  }
  if (server) server->stop();
  stop_scenario_mirror(app);
}

}  // namespace ostrel::bridge
