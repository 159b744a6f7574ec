/*
 * Listens on a loopback port and carries each accepted TCP connection over its own WebSocket
 * session to the relay. LocalTunnel::start opens the port and spawns accept_loop, which spawns
 * serve_connection per client; that opens the relay and then pumps bytes through a Bridge until
 * one side ends. The handle and the coroutines share the configuration and the last status through
 * a Shared object, so both outlive whichever ends first. Releasing the handle stops the listening
 * but lets open sessions finish, and the pool must outlive the handle, since release() posts to
 * it.
 */
#include "receiver/tunnel.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <mutex>

#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "receiver/mozilla_roots.h"

namespace ostrel::receiver::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::thread_pool::executor_type>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr auto kPingEvery = std::chrono::seconds(25);
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);
constexpr std::size_t kReadBuffer = 65536;
// Twice kReadBuffer, so one full local read of 65536 bytes fits in the WebSocket write buffer.
constexpr std::size_t kWriteBuffer = 128 * 1024;
constexpr std::string_view kTimeout = "délai dépassé";

}  // namespace

namespace detail {

// Held by the handle, the accept loop and each session. Separate mutexes guard configuration and
// status, and neither is held across a co_await.
struct Shared {
  mutable std::mutex config_mutex;
  TunnelConfig config;
  mutable std::mutex status_mutex;
  TunnelStatus status;
  // Set by release() on the caller's thread and read by the accept loop on the pool, hence atomic.
  std::atomic<bool> stopped{false};
};

// The acceptor is built on the strand, so strand must stay declared before it: members are
// initialised in declaration order. pool is a reference, not owned.
struct Listener {
  explicit Listener(asio::thread_pool& p) : pool(p), strand(asio::make_strand(p)), acceptor(strand) {}
  asio::thread_pool& pool;
  Strand strand;
  tcp::acceptor acceptor;
};

}  // namespace detail

using detail::Listener;
using detail::Shared;

// ---- texts ------------------------------------------------------------------------

std::string Denied::text() const { return fmt::format("refus du relais ({}) : {}", status, code); }

// A JSON body {"error":"receiver_offline"} gives "receiver_offline"; an empty body, another shape
// or invalid JSON with status 502 gives "http_502". Parsing runs without exceptions, and a failed
// parse yields a value that is not an object.
std::string refusal_code(std::uint16_t status, std::string_view body) {
  if (!body.empty()) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_object()) {
      auto it = parsed.find("error");
      if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return fmt::format("http_{}", status);
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: in "é" (C3 A9) a signed char would be negative and index outside
  // kHex. Here 0xC3 gives digits 12 and 3, so "é" becomes "%C3%A9" and a space "%20".
  for (unsigned char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// With an alias the request carries only that alias, no token and no device id. Otherwise the
// receiver id goes encoded into the query, "ab 1" as "receiver_id=ab%201", and the token into the
// Authorization header.
RelayRequest relay_request(const TunnelConfig& config) {
  std::string_view base = config.relay_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  RelayRequest r;
  if (config.envoi_alias) {
    r.url = fmt::format("{}/envoi", base);
    r.headers.emplace_back("X-Ostrel-Envoi", *config.envoi_alias);
  } else {
    r.url = fmt::format("{}/client?receiver_id={}", base, percent_encode(config.receiver_id));
    r.headers.emplace_back("Authorization", "Bearer " + config.token);
    r.headers.emplace_back("X-Ostrel-Device", config.device_id);
  }
  return r;
}

namespace {

// One status serves all sessions of a tunnel, so the latest event wins.
void set_status(Shared& shared, TunnelStatus status) {
  std::lock_guard lk(shared.status_mutex);
  shared.status = std::move(status);
}

// ---- the relay address -----------------------------------------------------------

struct Target {
  bool tls = false;
  std::string host;         // without brackets: what is resolved and verified
  std::string host_header;  // host[:port] as the Host header carries it
  std::string port;
  std::string path;  // path and query
};

// Owns the libcurl handle and frees it on destruction, so an instance must not be copied. h is
// null when the allocation failed.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() {
    if (h) curl_url_cleanup(h);
  }
  // Copies the part and frees libcurl's buffer; a part that is absent gives nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

Result<Target> parse_target(const std::string& url) {
  CurlUrl u;
  if (!u.h) return fail("out of memory");
  // The flag lets ws and wss parse even where this libcurl was built without them; the scheme is
  // checked just below.
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  Target t;
  std::string scheme = u.get(CURLUPART_SCHEME).value_or("");
  if (scheme != "ws" && scheme != "wss") return fail(fmt::format("unsupported URL scheme `{}`", scheme));
  t.tls = scheme == "wss";
  t.host = u.get(CURLUPART_HOST).value_or("");
  if (t.host.empty()) return fail("URL has no host");
  t.host_header = t.host;
  // Resolution wants an IPv6 address without brackets, while the Host header keeps them, hence the
  // copy made first.
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  // A port equal to the scheme's default may come back as absent; it is then left out of the Host
  // header and filled in for the connection.
  auto port = u.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (port) t.host_header += ":" + *port;
  t.port = port.value_or(t.tls ? "443" : "80");
  t.path = u.get(CURLUPART_PATH).value_or("/");
  if (t.path.empty()) t.path = "/";
  if (auto query = u.get(CURLUPART_QUERY)) t.path += "?" + *query;
  return t;
}

// A line break inside a value would end the header line early. Tabs and bytes from 0x80 up pass.
// The message names the header but not its value, so a token does not reach the log or the status.
std::optional<std::string> bad_header(const RelayRequest& request) {
  for (const auto& [name, value] : request.headers)
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return fmt::format("en-tête {} invalide : caractère de contrôle dans la valeur", name);
  return std::nullopt;
}

// ---- TLS to the relay: the built-in public roots, TLS 1.2 and 1.3 ---------------------

Result<std::shared_ptr<ssl::context>> relay_tls() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1)
    return fail("configuration TLS du relais : versions TLS 1.2 et 1.3 indisponibles");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  // The store takes its own reference to each certificate, so the shared list can serve many
  // contexts.
  for (X509* cert : mozilla_root_certificates()) X509_STORE_add_cert(store, cert);
  // This checks the certificate chain only; open_relay adds the check of the host name.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// ---- one session ---------------------------------------------------------------------

template <class Ws>
struct Bridge {
  // The timers take their executor from the member local, which is initialised before them because
  // it is declared before them. That executor is the connection's strand, so the pumps never run
  // at the same moment and the fields need no lock.
  Bridge(Ws socket, tcp::socket local_socket)
      : ws(std::move(socket)),
        local(std::move(local_socket)),
        done(local.get_executor()),
        ping_timer(local.get_executor()),
        ping_idle(local.get_executor()) {
    // Two timers that never expire serve as events: a wait on them ends only when someone cancels
    // them.
    done.expires_at(Clock::time_point::max());
    ping_idle.expires_at(Clock::time_point::max());
  }
  Ws ws;
  tcp::socket local;
  asio::steady_timer done;
  asio::steady_timer ping_timer;
  asio::steady_timer ping_idle;
  // True while a ping is being written; send_close must not write to the connection during that
  // time.
  bool ping_busy = false;
  // Set once. After each wait the pumps test it and leave without reporting the errors that
  // closing the sockets causes. The view must point to a literal, as it outlives finish().
  std::optional<std::string_view> reason;

  // The first reason wins; cancelling done wakes bridge_run, which closes both sockets.
  void finish(std::string_view why) {
    if (reason) return;
    reason = why;
    done.cancel();
  }
};

// A Close frame without payload, masked as a client's frames are, written
// straight to the connection: the session ends at once, without waiting for
// the relay's answer.
template <class B>
awaitable<void> send_close(std::shared_ptr<B> b) {
  // Keeps a sleeping pinger from starting another ping. One already being written is awaited next,
  // as this frame goes below the WebSocket layer and would otherwise land in the middle of the
  // ping's bytes.
  b->ping_timer.cancel();
  error_code ec;
  // Without a ping in progress nobody would cancel ping_idle to end this wait, hence the test.
  if (b->ping_busy) co_await b->ping_idle.async_wait(asio::redirect_error(use_awaitable, ec));
  std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  fill_random(frame.data() + 2, 4);
  co_await asio::async_write(b->ws.next_layer(), asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
}

template <class B>
awaitable<void> local_to_relay(std::shared_ptr<B> b) {
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    error_code ec;
    std::size_t n = co_await b->local.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (b->reason) co_return;
    if (ec) {
      // The Close frame goes out before finish(), because finish() leads bridge_run to close the
      // socket it is written to. send_close has its own error code, so ec still holds the read
      // error.
      co_await send_close(b);
      b->finish(ec == asio::error::eof ? "local_closed" : "local_error");
      co_return;
    }
    // One read becomes one message, and the next read waits for this write, so a slow relay slows
    // the local sender instead of filling memory.
    co_await b->ws.async_write(asio::buffer(buffer.data(), n), asio::redirect_error(use_awaitable, ec));
    if (b->reason) co_return;
    if (ec) {
      b->finish("remote_error");
      co_return;
    }
  }
}

template <class B>
awaitable<void> pinger(std::shared_ptr<B> b) {
  // Due times are counted from the start, not from the end of each ping, so they do not drift: 0
  // s, 25 s, 50 s.
  auto next = Clock::now();
  for (;;) {
    error_code ec;
    b->ping_busy = true;
    co_await b->ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
    b->ping_busy = false;
    // Wakes send_close if it is waiting for this ping to leave the connection.
    b->ping_idle.cancel();
    if (b->reason) co_return;
    if (ec) {
      b->finish("remote_error");
      co_return;
    }
    next += kPingEvery;
    b->ping_timer.expires_at(next);
    co_await b->ping_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (b->reason || ec) co_return;
  }
}

template <class B>
awaitable<void> relay_to_local(std::shared_ptr<B> b) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    // Without this the next message would be appended to the one already delivered.
    buffer.clear();
    co_await b->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (b->reason) co_return;
    if (ec) {
      error_code ignored;
      // Lets the local client see a normal end of stream before bridge_run closes the socket.
      b->local.shutdown(tcp::socket::shutdown_send, ignored);
      bool closed = ec == websocket::error::closed || ec == asio::error::eof;
      b->finish(closed ? "remote_closed" : "remote_error");
      co_return;
    }
    // Only binary messages carry tunnel bytes; text messages are dropped.
    if (!b->ws.got_binary()) continue;
    co_await asio::async_write(b->local, buffer.data(), asio::redirect_error(use_awaitable, ec));
    if (b->reason) co_return;
    if (ec) {
      b->finish("local_error");
      co_return;
    }
  }
}

// Pumps bytes both ways; answers why it ended.
template <class Ws>
awaitable<std::string_view> bridge_run(Ws ws, tcp::socket local) {
  // Shared ownership keeps the sockets and timers alive until the last detached pump has returned,
  // which may be after this function.
  auto b = std::make_shared<Bridge<Ws>>(std::move(ws), std::move(local));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, relay_to_local(b), asio::detached);
  asio::co_spawn(ex, local_to_relay(b), asio::detached);
  asio::co_spawn(ex, pinger(b), asio::detached);
  error_code ec;
  // A cancel only ends waits already pending, so if a pump has finished before this point, waiting
  // would never end. Testing reason first avoids that.
  if (!b->reason) co_await b->done.async_wait(asio::redirect_error(use_awaitable, ec));
  // The other directions end on the closed sockets.
  b->ping_timer.cancel();
  // Frees a send_close still waiting for a ping.
  b->ping_idle.cancel();
  beast::get_lowest_layer(b->ws).socket().close(ec);
  b->local.close(ec);
  co_return *b->reason;
}

// denied is set when the relay answered with an HTTP refusal; otherwise text says why no session
// came about.
struct Failure {
  std::optional<Denied> denied;
  std::string text;
};

// Resolves, connects, runs TLS when asked and the upgrade, all within the
// session's 20 s.
template <class Ws>
awaitable<std::optional<Failure>> open_relay(Ws& ws, const Target& target, const RelayRequest& request,
                                             Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  // The resolver has no deadline of its own, so a timer cancels it. Both and the flag are shared
  // because the timer's handler may run after this coroutine has moved on.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  auto timed_out = std::make_shared<bool>(false);
  timer->async_wait([resolver, timer, timed_out](error_code e) {
    if (e) return;
    *timed_out = true;
    resolver->cancel();
  });
  auto endpoints = co_await resolver->async_resolve(target.host, target.port, asio::redirect_error(use_awaitable, ec));
  timer->cancel();
  // A cancelled resolve also ends with an error, so the flag is tested first to report a timeout
  // as such.
  if (*timed_out) co_return Failure{std::nullopt, std::string(kTimeout)};
  if (ec) co_return Failure{std::nullopt, ec.message()};

  auto& lowest = beast::get_lowest_layer(ws);
  // One absolute time covers the connection, TLS and the upgrade together: if resolving took 5 s,
  // 15 s remain for all three.
  lowest.expires_at(deadline);
  co_await lowest.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout) co_return Failure{std::nullopt, std::string(kTimeout)};
  if (ec) co_return Failure{std::nullopt, ec.message()};
  lowest.socket().set_option(tcp::no_delay(true), ec);

  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    auto& tls = ws.next_layer();
    // The server name and the verification callback must be set before the handshake, which uses
    // both.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return Failure{std::nullopt, "nom du relais refusé par TLS"};
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout) co_return Failure{std::nullopt, std::string(kTimeout)};
    if (ec) co_return Failure{std::nullopt, ec.message()};
  }

  ws.read_message_max(kMaxMessageBytes);
  ws.write_buffer_bytes(kWriteBuffer);
  // Sends each message as one frame, not split at the write buffer's size.
  ws.auto_fragment(false);
  ws.binary(true);
  // The headers are copied into the decorator, which runs later, when the handshake builds its
  // request.
  ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type answer;
  co_await ws.async_handshake(answer, target.host_header, target.path, asio::redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout) co_return Failure{std::nullopt, std::string(kTimeout)};
  if (ec == websocket::error::upgrade_declined || (ec && answer.result_int() != 0 && answer.result_int() != 101)) {
    auto status = static_cast<std::uint16_t>(answer.result_int());
    // A 401 with {"error":"invalid_token"} becomes Denied{401, "invalid_token"}, which
    // describe_status turns into its request to log in again.
    co_return Failure{Denied{status, refusal_code(status, answer.body())}, {}};
  }
  if (ec) co_return Failure{std::nullopt, ec.message()};
  // The deadline is absolute, so left in place it would cut a working session 20 s after its
  // start.
  lowest.expires_never();
  co_return std::nullopt;
}

template <class Ws>
awaitable<void> connect_and_bridge(std::shared_ptr<Shared> shared, Ws ws, tcp::socket local, Target target,
                                   RelayRequest request) {
  auto failure = co_await open_relay(ws, target, request, Clock::now() + kConnectLimit);
  if (failure) {
    if (failure->denied) {
      log::warn(kLogTarget, "[Tunnel] {}", failure->denied->text());
      set_status(*shared, TunnelStatus::refused(std::move(*failure->denied)));
    } else {
      log::warn(kLogTarget, "[Tunnel] relais injoignable : {}", failure->text);
      set_status(*shared, TunnelStatus::unreachable(std::move(failure->text)));
    }
    // Returning destroys the local socket, so the client sees its connection drop. The status is
    // set before that, so a caller asking for the reason after its failed request finds it.
    co_return;
  }
  // Replaces an earlier failure. The end of the session does not change it again.
  set_status(*shared, TunnelStatus::connected());
  auto reason = co_await bridge_run(std::move(ws), std::move(local));
  log::debug(kLogTarget, "[Tunnel] session relais terminée ({})", reason);
}

awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket local) {
  error_code ec;
  local.set_option(tcp::no_delay(true), ec);
  TunnelConfig config;
  {
    // Works on a copy: a later update() affects new connections only, and the lock is gone before
    // the first wait.
    std::lock_guard lk(shared->config_mutex);
    config = shared->config;
  }
  auto request = relay_request(config);
  auto unreachable = [&](std::string text) {
    log::warn(kLogTarget, "[Tunnel] relais injoignable : {}", text);
    set_status(*shared, TunnelStatus::unreachable(std::move(text)));
  };
  auto target = parse_target(request.url);
  if (!target) {
    unreachable(fmt::format("adresse du relais invalide : {}", target.error()));
    co_return;
  }
  if (auto bad = bad_header(request)) {
    unreachable(std::move(*bad));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The coroutine is spawned detached, which discards exceptions; caught here, they reach the log
  // and the status.
  try {
    if (target->tls) {
      auto tls = relay_tls();
      if (!tls) {
        unreachable(tls.error());
        co_return;
      }
      using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      // The context must outlive the stream: it is kept by the coroutine frame.
      auto context = *tls;
      co_await connect_and_bridge(shared, Ws(ex, *context), std::move(local), std::move(*target), std::move(request));
    } else {
      using Ws = websocket::stream<beast::tcp_stream>;
      co_await connect_and_bridge(shared, Ws(ex), std::move(local), std::move(*target), std::move(request));
    }
  } catch (const std::exception& e) {
    unreachable(e.what());
  }
}

awaitable<void> accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<Shared> shared) {
  for (;;) {
    // A strand per connection lets sessions run in parallel on the pool while the steps of one
    // session stay in sequence.
    tcp::socket socket(asio::make_strand(listener->pool));
    error_code ec;
    co_await listener->acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    // Tested before ec, because release() closes the acceptor and the accept then ends with an
    // error that must stop the loop, not start a retry.
    if (shared->stopped.load()) {
      socket.close(ec);
      listener->acceptor.close(ec);
      co_return;
    }
    if (ec) {
      log::warn(kLogTarget, "[Tunnel] écoute locale : {}", ec.message());
      // Keeps a lasting error, such as a lack of file descriptors, from turning this loop into a
      // busy one.
      asio::steady_timer pause(listener->strand, kAcceptRetry);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Taken before the socket is moved, so that the session runs on the socket's own strand.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(shared, std::move(socket)), asio::detached);
  }
}

}  // namespace

// ---- the handle ------------------------------------------------------------------------

Result<LocalTunnel> LocalTunnel::start(asio::thread_pool& pool, TunnelConfig config) {
  auto listener = std::make_shared<Listener>(pool);
  error_code ec;
  // Port 0 lets the system choose a free port, read back from the bound endpoint below. Each step
  // is skipped once one has failed, so ec keeps the first error.
  tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  listener->acceptor.open(where.protocol(), ec);
  if (!ec) listener->acceptor.bind(where, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = listener->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());

  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  // The port is already listening, so a client may connect as soon as start() returns; it waits in
  // the backlog until the loop accepts it.
  asio::co_spawn(listener->strand, accept_loop(listener, shared), asio::detached);

  LocalTunnel tunnel;
  tunnel.shared_ = std::move(shared);
  tunnel.listener_ = std::move(listener);
  tunnel.port_ = bound.port();
  log::info(kLogTarget, "[Tunnel] écoute locale ouverte sur {}", tunnel.local_addr());
  return tunnel;
}

// Moving empties both pointers of the source, so its destructor's release() does nothing.
LocalTunnel::LocalTunnel(LocalTunnel&&) noexcept = default;
LocalTunnel& LocalTunnel::operator=(LocalTunnel&& other) noexcept {
  if (this != &other) {
    // Stops this handle's own listener before it is overwritten.
    release();
    shared_ = std::move(other.shared_);
    listener_ = std::move(other.listener_);
    port_ = other.port_;
  }
  return *this;
}
LocalTunnel::~LocalTunnel() { release(); }

std::string LocalTunnel::local_addr() const { return fmt::format("127.0.0.1:{}", port_); }

// Still works after release(), which keeps shared_, but not on a moved-from handle, where shared_
// is null.
TunnelStatus LocalTunnel::status() const {
  std::lock_guard lk(shared_->status_mutex);
  return shared_->status;
}

TunnelConfig LocalTunnel::config() const {
  std::lock_guard lk(shared_->config_mutex);
  return shared_->config;
}

void LocalTunnel::update(TunnelConfig config) {
  std::lock_guard lk(shared_->config_mutex);
  shared_->config = std::move(config);
}

// Can be called repeatedly: the first call moves listener_ away and later ones return at once.
void LocalTunnel::release() {
  if (!shared_ || !listener_) return;
  // Must precede the close, so that the accept it interrupts finds the flag set.
  shared_->stopped.store(true);
  auto listener = std::move(listener_);
  // The acceptor is used on its strand only, so the close is posted there; the captured pointer
  // keeps the listener alive until it has run.
  asio::post(listener->strand, [listener] {
    error_code ec;
    listener->acceptor.close(ec);
  });
}

}  // namespace ostrel::receiver::tunnel
