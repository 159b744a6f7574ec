// The loopback HTTP server of the bridge (Boost.Beast, one thread per
// connection), its token and the bridge file that announces port and token.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <fmt/core.h>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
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

class BridgeServer : public Server, public std::enable_shared_from_this<BridgeServer> {
 public:
  BridgeServer(App& app, std::string token, fs::path file)
      : app_(app), token_(std::move(token)), file_(std::move(file)), acceptor_(io_) {}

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
    {
      std::lock_guard lk(mutex_);
      for (auto* s : sockets_) {
        s->shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    std::unique_lock lk(mutex_);
    idle_.wait(lk, [&] { return sockets_.empty(); });
  }

  ~BridgeServer() override {
    if (accept_thread_.joinable()) accept_thread_.detach();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) {
        if (stopping_ || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) return;
        log::warn(kTarget, "[VDDS] serveur VDDS : {}", ec.message());
        continue;
      }
      auto self = shared_from_this();
      auto* held = new tcp::socket(std::move(socket));
      {
        std::lock_guard lk(mutex_);
        sockets_.insert(held);
      }
      std::thread([self, held] {
        self->session(*held);
        beast::error_code ignored;
        held->close(ignored);
        std::lock_guard lk(self->mutex_);
        self->sockets_.erase(held);
        delete held;
        self->idle_.notify_all();
      }).detach();
    }
  }

  void session(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      http::read(socket, buffer, parser, ec);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
            !stopping_) {
          Request dummy;
          dummy.version(11);
          auto res = text(dummy, ec == http::error::body_limit ? 413 : 400, "requête illisible");
          res.keep_alive(false);
          http::write(socket, res, ec);
        }
        return;
      }
      Request req = parser.release();
      Response res;
      try {
        res = handle(req);
      } catch (const std::exception& e) {
        res = text(req, 500, e.what());
      }
      http::write(socket, res, ec);
      if (ec || !res.keep_alive() || stopping_) return;
    }
  }

  Response handle(const Request& req) {
    std::string_view target(req.target().data(), req.target().size());
    auto qm = target.find('?');
    std::string_view path = target.substr(0, qm);
    std::string_view query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);
    const auto method = req.method();
    auto token_ok = [&] { return token_matches(first_header(req, kTokenHeader), token_); };
    std::string_view content_type;
    if (auto ct = first_header(req, "content-type")) content_type = *ct;

    if (path == "/health") {
      if (method != http::verb::get) return reply(req, 405, "", "");
      if (!token_ok()) return reply(req, 401, "", "");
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
      if (method != http::verb::get) return reply(req, 405, "", "");
      auto q = parse_media_query(query);
      if (!q) return text(req, q.error().status, q.error().text);
      if (!token_ok()) return text(req, 401, "jeton invalide");
      auto r = media_blocking(app_, *q);
      if (!r) return text(req, 500, r.error());
      return json(req, *r);
    }
    if (path == "/vdds/export") {
      if (method != http::verb::post) return reply(req, 405, "", "");
      auto q = parse_export_request(content_type, req.body());
      if (!q) return text(req, q.error().status, q.error().text);
      if (!token_ok()) return text(req, 401, "jeton invalide");
      auto r = export_blocking(app_, *q);
      if (!r) return text(req, 500, r.error());
      return json(req, *r);
    }
    if (path == "/romexis/import") {
      if (method != http::verb::post) return reply(req, 405, "", "");
      auto q = parse_import_request(content_type, req.body());
      if (!q) return text(req, q.error().status, q.error().text);
      if (!token_ok()) return text(req, 401, "jeton invalide");
      return json(req, import_response_json(romexis_import(app_, *q)));
    }
    return reply(req, 404, "", "");
  }

  App& app_;
  std::string token_;
  fs::path file_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<tcp::socket*> sockets_;
};

Result<std::shared_ptr<Server>> start_inner(App& app, fs::path& file_out) {
  const fs::path folder = app.folders().local_data;
  file_out = folder / std::string(kBridgeFileName);
  auto server = std::make_shared<BridgeServer>(app, random_hex(32), file_out);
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

Result<std::shared_ptr<Server>> start_server(App& app) {
  fs::path file;
  auto r = start_inner(app, file);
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
