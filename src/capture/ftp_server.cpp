// The FTP protocol engine: per control connection, on a strand of its own,
// a reader that keeps reading commands (so ABOR and a closed connection are
// seen during a transfer), a command loop that answers them in order and
// runs the transfers, and a watchdog for the idle time-out. Passive data
// connections only (no PORT: the server never connects out), each passive
// port closed when unused for a short while or when its control connection
// ends. Connections are limited in all and per address, with a smaller
// share for those not logged in yet (closed when they do not log in in
// time, or to make room for a camera); failed logins are answered later and
// later for the same address.
#include <utility>  // before Asio: its awaitable needs std::exchange

#include "capture/ftp_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "capture/ftp_command.h"
#include "capture/ftp_internal.h"
#include "catalog/crash_point.h"
#include "core/connection_table.h"
#include "core/log.h"
#include "core/random.h"

namespace ostrel::capture {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
template <class T>
using Task = asio::awaitable<T>;

namespace {

constexpr std::size_t kDataBuffer = 256 * 1024;
constexpr int kMaxLoginFailures = 3;
// Command lines received and not yet answered (during a transfer): past
// this the client is not speaking FTP and the connection is closed.
constexpr std::size_t kMaxPendingLines = 16;
// Addresses whose failed logins are remembered, and for how long.
constexpr std::size_t kMaxPenalised = 4096;
constexpr auto kPenaltyMemory = std::chrono::minutes(15);

bool same_secret(std::string_view a, std::string_view b) {
  // Compares every byte whatever the first difference, so the time taken
  // tells nothing about the password.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string list_line(const FsEntry& e) {
  char type = e.is_dir ? 'd' : e.is_link ? 'l' : '-';
  std::string perms;
  for (int shift = 6; shift >= 0; shift -= 3) {
    unsigned bits = (e.mode >> shift) & 7u;
    perms += (bits & 4u) ? 'r' : '-';
    perms += (bits & 2u) ? 'w' : '-';
    perms += (bits & 1u) ? 'x' : '-';
  }
  std::time_t t = static_cast<std::time_t>(e.mtime);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%b %d %H:%M", &tm);
  return fmt::format("{}{} 1 ftp ftp {:>12} {} {}\r\n", type, perms, e.size, date, e.name);
}

std::string mdtm_text(std::int64_t mtime) {
  std::time_t t = static_cast<std::time_t>(mtime);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

}  // namespace

class FtpSession;

struct FtpServer::Impl {
  explicit Impl(FtpServerConfig c) : cfg(std::move(c)) {}

  FtpServerConfig cfg;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> next_passive{0};
  std::uint16_t bound_port = 0;
  // Declared before the sockets that live on it, so it goes after them.
  std::optional<asio::io_context> io;
  // The listener is used from several threads (the accept loop, stop):
  // everything that touches it runs on this strand.
  std::optional<Strand> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // The control connections held; a connection is kept once logged in.
  ConnectionTable connections{ConnectionLimits{cfg.max_connections, cfg.max_connections_per_address,
                                               cfg.max_connections_before_login,
                                               cfg.max_connections_before_login_per_address}};
  bool stopped = false;

  // Failed logins per address: how many, and the last one.
  struct Penalty {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex penalties_mutex;
  std::map<asio::ip::address, Penalty> penalties;

  Task<void> accept_loop();

  // Counts a failed login of `address`; answers how long its reply waits.
  std::chrono::milliseconds login_failed(const asio::ip::address& address) {
    std::lock_guard lk(penalties_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (penalties.size() >= kMaxPenalised) {
      std::erase_if(penalties, [&](const auto& e) { return now - e.second.last > kPenaltyMemory; });
      if (penalties.size() >= kMaxPenalised) penalties.erase(penalties.begin());
    }
    Penalty& p = penalties[address];
    if (p.failures > 0 && now - p.last > kPenaltyMemory) p.failures = 0;
    p.failures = std::min(p.failures + 1, 5u);
    p.last = now;
    return cfg.login_delay * (1u << (p.failures - 1));
  }
  void login_succeeded(const asio::ip::address& address) {
    std::lock_guard lk(penalties_mutex);
    penalties.erase(address);
  }
};

// One control connection and what it holds: the client's storage back end,
// the current folder, the login, the passive listener and the transfer.
//
// Coroutine rule kept throughout: no temporary with a destructor inside a
// co_await expression (GCC 12 may destroy such temporaries twice); every
// text is a named local before it is awaited on.
class FtpSession : public std::enable_shared_from_this<FtpSession> {
 public:
  FtpSession(FtpServer::Impl& srv, tcp::socket socket, asio::ip::address peer)
      : srv_(srv),
        ctrl_(std::move(socket)),
        watchdog_(ctrl_.get_executor()),
        wake_(ctrl_.get_executor()),
        pasv_timer_(ctrl_.get_executor()),
        peer_(std::move(peer)),
        trace_(random_hex(8)),
        idle_limit_(srv.cfg.idle_timeout),
        login_deadline_(std::chrono::steady_clock::now() + srv.cfg.login_timeout) {}
  ~FtpSession() {
    if (slot_) srv_.connections.release(*slot_);
  }
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  // `slot`: the connection's place in the server's table.
  void start(ConnectionTable::Id slot) {
    slot_ = slot;
    auto self = shared_from_this();
    auto ex = ctrl_.get_executor();
    // The urgent byte some clients send with ABOR stays in the stream.
    error_code ignore;
    ctrl_.set_option(asio::socket_base::out_of_band_inline(true), ignore);
    asio::co_spawn(ex, [self]() -> Task<void> { co_await self->commands(); }, asio::detached);
    asio::co_spawn(ex, [self]() -> Task<void> { co_await self->reader(); }, asio::detached);
    asio::co_spawn(ex, [self]() -> Task<void> { co_await self->watch(); }, asio::detached);
  }

  // Closes everything (on the session's strand): pending operations end
  // with an error and the coroutines return.
  void close_all() {
    closing_ = true;
    error_code ec;
    ctrl_.close(ec);
    if (data_) data_->close(ec);
    if (pasv_) pasv_->close(ec);
    watchdog_.cancel();
    wake_.cancel();
    pasv_timer_.cancel();
  }

  // A connection the server has no room for: the reply, then the end. The
  // session was never started.
  Task<void> refuse(const std::string& text) {
    co_await reply(text);
    error_code ignore;
    ctrl_.close(ignore);
  }

  // Closed to make room for another connection (it had not logged in).
  void make_room() {
    if (closing_) return;
    if (!srv_.stopping) log::info(kFtpLog, "[FTP] connexion sans login fermée pour faire place (trace_id={})", trace_);
    close_all();
  }

  asio::any_io_executor executor() { return ctrl_.get_executor(); }

 private:
  enum class Transfer { None, Store, Append, Retrieve, List, NameList };

  // A command line waiting for its answer; `aborts` when it is an ABOR
  // received during a transfer (which it has aborted already).
  struct Pending {
    ftp::LineBuffer::Line line;
    bool aborts = false;
  };

  // The next deadline: the idle time from now, and before the login the
  // login time-out from the connection's start.
  void touch() {
    deadline_ = std::chrono::steady_clock::now() + idle_limit_;
    if (!logged_in_) deadline_ = std::min(deadline_, login_deadline_);
  }

  Task<void> watch() {
    touch();
    while (!closing_) {
      watchdog_.expires_at(deadline_);
      error_code ec;
      co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closing_) break;
      if (const auto now = std::chrono::steady_clock::now(); now >= deadline_) {
        if (!logged_in_ && now >= login_deadline_)
          log::info(kFtpLog, "[FTP] connexion fermée : pas de login en {} ms (trace_id={})",
                    srv_.cfg.login_timeout.count(), trace_);
        else
          log::info(kFtpLog, "[FTP] connexion inactive fermée (trace_id={})", trace_);
        close_all();
        break;
      }
    }
  }

  Task<void> reply(const std::string& text) {
    std::string line = text + "\r\n";
    error_code ec;
    co_await asio::async_write(ctrl_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) close_all();
  }

  // Reads command lines for as long as the connection lasts, transfers
  // included: an ABOR aborts the transfer at once, every line is then
  // answered in order by the command loop.
  Task<void> reader() {
    ftp::LineBuffer lines;
    std::vector<char> buf(4096);
    while (!closing_) {
      error_code ec;
      std::size_t n = co_await ctrl_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closing_) break;
      touch();
      lines.feed(std::string_view(buf.data(), n));
      while (auto line = lines.next()) {
        Pending p{std::move(*line), false};
        if (in_transfer_ && !p.line.overlong) {
          auto cmd = ftp::parse_command(p.line.text);
          if (cmd && cmd->verb == "ABOR") {
            p.aborts = true;
            abort_transfer();
          }
        }
        if (pending_.size() >= kMaxPendingLines) {
          log::warn(kFtpLog, "[FTP] trop de commandes en attente, connexion fermée (trace_id={})", trace_);
          close_all();
          co_return;
        }
        pending_.push_back(std::move(p));
      }
      wake_.cancel();
    }
    reader_done_ = true;
    if (in_transfer_) orphan_transfer();
    wake_.cancel();
  }

  // Answers the lines in order; the transfers run here.
  Task<void> commands() {
    fs_ = srv_.cfg.storage ? srv_.cfg.storage() : nullptr;
    std::string greeting = "220 " + srv_.cfg.greeting;
    co_await reply(greeting);
    while (!closing_) {
      if (pending_.empty()) {
        if (reader_done_) break;
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
        error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      co_await handle(p);
      if (close_after_reply_) close_all();
    }
    closing_ = true;
    error_code ignore;
    ctrl_.close(ignore);
    watchdog_.cancel();
    pasv_timer_.cancel();
    if (pasv_) pasv_->close(ignore);
    if (logged_in_ && !srv_.stopping && srv_.cfg.on_logout) srv_.cfg.on_logout(*user_, trace_);
    fs_.reset();  // the connection's storage goes now, with its ingest sender
    // Its place too: the other coroutines only wind down from here.
    if (slot_) srv_.connections.release(*std::exchange(slot_, std::nullopt));
  }

  // ABOR during a transfer: its data connection (or the passive port it
  // waits on) is closed; the transfer then answers 426.
  void abort_transfer() {
    abort_requested_ = true;
    error_code ignore;
    if (data_) data_->close(ignore);
    if (pasv_) pasv_->close(ignore);
  }

  // The client closed its control connection during a transfer: one that
  // waits for its data connection ends now (its passive port goes); an
  // upload under way goes on while its bytes keep coming.
  void orphan_transfer() {
    error_code ignore;
    if (!data_) {
      if (pasv_) pasv_->close(ignore);
      return;
    }
    idle_limit_ = std::min(idle_limit_, srv_.cfg.orphan_idle_timeout);
    touch();
  }

  Task<void> handle(const Pending& p) {
    const ftp::LineBuffer::Line& line = p.line;
    Transfer transfer = Transfer::None;
    std::optional<ftp::Command> cmd;
    std::string answer;
    if (line.overlong) {
      answer = "500 Command line too long.";
    } else if (cmd = ftp::parse_command(line.text); !cmd) {
      answer = "500 Syntax error, command unrecognized.";
    } else if (cmd->verb == "ABOR") {
      // The transfer it aborted has answered 426 already (RFC 959).
      answer = p.aborts ? "226 Abort successful." : "225 No transfer to abort.";
    } else {
      answer = dispatch(*cmd, transfer);
    }
    if (transfer != Transfer::None) {
      in_transfer_ = true;
      abort_requested_ = false;
      co_await run_transfer(*cmd, transfer);
      in_transfer_ = false;
      co_return;
    }
    if (reply_delay_.count() > 0) {
      asio::steady_timer pause(ctrl_.get_executor(), reply_delay_);
      reply_delay_ = {};
      error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closing_) co_return;
    }
    co_await reply(answer);
  }

  static std::string upper(std::string_view s) {
    std::string u(s);
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }

  // Every command but the transfers: answers the reply at once.
  std::string dispatch(const ftp::Command& cmd, Transfer& transfer) {
    const std::string& v = cmd.verb;
    if (v != "RNTO") pending_rename_.reset();
    if (v == "QUIT") {
      close_after_reply_ = true;
      return "221 Goodbye.";
    }
    if (v == "USER") {
      if (logged_in_) return "530 Can't change to another user.";
      user_ = cmd.arg;
      return "331 Please specify the password.";
    }
    if (v == "PASS") return on_pass(cmd);
    if (v == "SYST") return "215 UNIX Type: L8";
    if (v == "FEAT") return "211-Features:\r\n EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n MDTM\r\n UTF8\r\n211 End";
    if (v == "NOOP") return "200 NOOP ok.";
    if (v == "OPTS") {
      std::string a = upper(cmd.arg);
      return a == "UTF8 ON" || a == "UTF-8 ON" ? "200 Always in UTF8 mode." : "501 Option not understood.";
    }
    if (!logged_in_) return "530 Please login with USER and PASS.";

    if (v == "PWD" || v == "XPWD") return "257 " + ftp::quote_path(cwd_) + " is the current directory";
    if (v == "CWD" || v == "XCWD") return on_cwd(cmd.has_arg ? cmd.arg : std::string("/"));
    if (v == "CDUP" || v == "XCUP") return on_cwd("..");
    if (v == "TYPE") {
      std::string a = upper(cmd.arg);
      return a == "I" || a == "A" || a == "A N" || a == "L 8" || a == "L8" ? "200 Type set." : "504 Type not supported.";
    }
    if (v == "MODE") return upper(cmd.arg) == "S" ? "200 Mode set to S." : "504 Mode not supported.";
    if (v == "STRU") return upper(cmd.arg) == "F" ? "200 Structure set to F." : "504 Structure not supported.";
    if (v == "ALLO") return "202 No storage allocation necessary.";
    if (v == "PASV") return on_passive(false, cmd);
    if (v == "EPSV") return on_passive(true, cmd);
    if (v == "PORT" || v == "EPRT") return "502 Active mode not supported, use PASV or EPSV.";
    if (v == "REST") {
      auto off = ftp::parse_offset(cmd.arg);
      if (!off) return "501 Invalid restart position.";
      rest_ = *off;
      return fmt::format("350 Restarting at {}. Send STOR or RETR.", *off);
    }
    if (v == "STOR" || v == "APPE" || v == "RETR" || v == "LIST" || v == "NLST") {
      transfer = v == "STOR" ? Transfer::Store
                 : v == "APPE" ? Transfer::Append
                 : v == "RETR" ? Transfer::Retrieve
                 : v == "LIST" ? Transfer::List
                               : Transfer::NameList;
      return {};
    }
    if (v == "SIZE" || v == "MDTM") {
      auto path = path_arg(cmd);
      if (!path) return "550 Invalid path.";
      auto st = fs_->inner().stat(*path);
      if (!st || st->is_dir || st->is_link) return "550 Could not get file information.";
      return v == "SIZE" ? fmt::format("213 {}", st->size) : "213 " + mdtm_text(st->mtime);
    }
    if (v == "DELE") return simple(cmd, [this](const ftp::VirtualPath& p) { return fs_->inner().remove_file(p); }, "250 File deleted.");
    if (v == "RMD" || v == "XRMD")
      return simple(cmd, [this](const ftp::VirtualPath& p) { return fs_->inner().remove_dir(p); }, "250 Directory removed.");
    if (v == "MKD" || v == "XMKD") {
      auto path = path_arg(cmd);
      if (!path || path->empty()) return "550 Invalid path.";
      auto r = fs_->inner().make_dir(*path);
      if (!r) return "550 Create directory operation failed: " + r.error().text;
      return "257 " + ftp::quote_path(*path) + " created";
    }
    if (v == "RNFR") {
      auto path = path_arg(cmd);
      if (!path || path->empty()) return "550 Invalid path.";
      auto st = fs_->inner().stat(*path);
      if (!st) return "550 " + st.error().text;
      pending_rename_ = *path;
      return "350 Ready for RNTO.";
    }
    if (v == "RNTO") {
      if (!pending_rename_) return "503 RNFR required first.";
      auto from = std::move(*pending_rename_);
      pending_rename_.reset();
      auto to = path_arg(cmd);
      if (!to || to->empty()) return "550 Invalid path.";
      auto r = fs_->rename(from, *to);
      if (!r) return "550 Rename failed: " + r.error().text;
      return "250 Rename successful.";
    }
    return "502 Command not implemented.";
  }

  std::optional<ftp::VirtualPath> path_arg(const ftp::Command& cmd) const {
    if (!cmd.has_arg || cmd.arg.empty()) return std::nullopt;
    return ftp::resolve_path(cwd_, cmd.arg);
  }

  template <class Op>
  std::string simple(const ftp::Command& cmd, Op op, std::string_view ok) {
    auto path = path_arg(cmd);
    if (!path || path->empty()) return "550 Invalid path.";
    auto r = op(*path);
    if (!r) return "550 " + r.error().text;
    return std::string(ok);
  }

  std::string on_pass(const ftp::Command& cmd) {
    if (logged_in_) return "230 Already logged in.";
    if (!user_) return "503 Login with USER first.";
    // Both are compared, whatever the first gives.
    bool user_ok = same_secret(*user_, srv_.cfg.username);
    bool pass_ok = same_secret(cmd.arg, srv_.cfg.password);
    if (!user_ok || !pass_ok || srv_.cfg.password.empty()) {
      user_.reset();
      reply_delay_ = srv_.login_failed(peer_);
      if (++failures_ >= kMaxLoginFailures) {
        close_after_reply_ = true;
        return "421 Too many failed logins.";
      }
      return "530 Login incorrect.";
    }
    srv_.login_succeeded(peer_);
    logged_in_ = true;
    if (slot_) srv_.connections.keep(*slot_);
    touch();
    if (srv_.cfg.on_login && !srv_.stopping) srv_.cfg.on_login(*user_, trace_);
    return "230 Login successful.";
  }

  std::string on_cwd(std::string_view arg) {
    auto path = ftp::resolve_path(cwd_, arg);
    if (!path) return "550 Failed to change directory.";
    auto r = fs_->inner().check_dir(*path);
    if (!r) return "550 Failed to change directory: " + r.error().text;
    cwd_ = std::move(*path);
    return "250 Directory successfully changed.";
  }

  std::string on_passive(bool extended, const ftp::Command& cmd) {
    if (extended && cmd.has_arg) {
      std::string a = upper(cmd.arg);
      if (a == "ALL") return "200 EPSV ALL ok.";
      if (a != "1") return "522 Network protocol not supported, use (1)";
    }
    error_code ec;
    if (pasv_) pasv_->close(ec);
    pasv_.reset();
    pasv_timer_.cancel();
    auto local = ctrl_.local_endpoint(ec);
    if (ec) return "425 Can't open passive connection.";
    auto addr = local.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (!addr.is_v4()) return "425 Passive mode needs IPv4.";
    const unsigned first = srv_.cfg.passive_first, last = srv_.cfg.passive_last;
    const unsigned count = last >= first ? last - first + 1 : 0;
    auto acc = std::make_shared<tcp::acceptor>(ctrl_.get_executor());
    std::uint16_t port = 0;
    for (unsigned i = 0; i < count && port == 0; ++i) {
      auto candidate = static_cast<std::uint16_t>(first + srv_.next_passive.fetch_add(1) % count);
      error_code bec;
      acc->close(bec);
      acc->open(tcp::v4(), bec);
      if (bec) break;
      acc->set_option(asio::socket_base::reuse_address(true), bec);
      acc->bind(tcp::endpoint(addr, candidate), bec);
      if (bec) continue;
      acc->listen(1, bec);
      if (bec) continue;
      port = candidate;
    }
    if (port == 0) return "425 No passive port available.";
    // A port nobody connects to goes back soon.
    pasv_timer_.expires_after(srv_.cfg.passive_timeout);
    pasv_timer_.async_wait([acc](error_code e) {
      error_code ignore;
      if (!e) acc->close(ignore);
    });
    pasv_ = std::move(acc);
    if (extended) return fmt::format("229 Entering Extended Passive Mode (|||{}|)", port);
    return "227 Entering Passive Mode (" + *ftp::pasv_address(addr.to_string(), port) + ").";
  }

  // The data connection of a transfer: the client connects to the passive
  // listener, from the address of its control connection. Nothing (and the
  // reply sent) when it does not come.
  Task<std::optional<tcp::socket>> open_data() {
    if (!pasv_) {
      std::string m = "425 Use PASV or EPSV first.";
      co_await reply(m);
      co_return std::nullopt;
    }
    // The control connection is gone already (a transfer command read just
    // before its end): nobody will connect, so the port and the
    // connection's place go now, not when the passive port times out.
    if (reader_done_ || closing_) {
      error_code ignore;
      pasv_timer_.cancel();
      pasv_->close(ignore);
      pasv_.reset();
      co_return std::nullopt;
    }
    // The passive port's own timer closes it if the client never comes.
    std::shared_ptr<tcp::acceptor> acc = pasv_;
    error_code ec;
    tcp::socket sock(ctrl_.get_executor());
    co_await acc->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    pasv_timer_.cancel();
    error_code ignore;
    acc->close(ignore);
    pasv_.reset();
    if (ec || closing_ || abort_requested_) {
      if (!closing_ && !reader_done_) {
        std::string m = abort_requested_ ? "426 Connection closed; transfer aborted." : "425 Can't open data connection.";
        co_await reply(m);
      }
      co_return std::nullopt;
    }
    auto peer = sock.remote_endpoint(ec);
    auto ctrl_peer = ctrl_.remote_endpoint(ignore);
    if (ec || peer.address() != ctrl_peer.address()) {
      sock.close(ignore);
      std::string m = "425 Data connection from another address refused.";
      co_await reply(m);
      co_return std::nullopt;
    }
    co_return std::optional<tcp::socket>(std::move(sock));
  }

  Task<void> run_transfer(const ftp::Command& cmd, Transfer kind) {
    std::uint64_t offset = std::exchange(rest_, 0);
    std::string answer;
    if (kind == Transfer::Store || kind == Transfer::Append) {
      auto path = path_arg(cmd);
      if (!path || path->empty()) {
        answer = "553 Invalid file name.";
        co_await reply(answer);
        co_return;
      }
      co_await store(*path, offset, kind == Transfer::Append);
      co_return;
    }
    if (kind == Transfer::Retrieve) {
      auto path = path_arg(cmd);
      if (!path || path->empty()) {
        answer = "550 Invalid path.";
        co_await reply(answer);
        co_return;
      }
      auto file = fs_->inner().open_read(*path, offset);
      if (!file) {
        answer = "550 Failed to open file: " + file.error().text;
        co_await reply(answer);
        co_return;
      }
      co_await retrieve(*file);
      co_return;
    }
    std::string_view arg = ftp::strip_list_options(cmd.arg);
    auto path = arg.empty() ? std::optional<ftp::VirtualPath>(cwd_) : ftp::resolve_path(cwd_, arg);
    if (!path) {
      answer = "550 Invalid path.";
      co_await reply(answer);
      co_return;
    }
    auto entries = fs_->inner().list(*path);
    if (!entries) {
      answer = "550 " + entries.error().text;
      co_await reply(answer);
      co_return;
    }
    std::string text;
    for (const auto& e : *entries) text += kind == Transfer::List ? list_line(e) : e.name + "\r\n";
    co_await send_listing(text);
  }

  Task<void> store(const ftp::VirtualPath& path, std::uint64_t offset, bool append) {
    std::string answer;
    std::optional<tcp::socket> data = co_await open_data();
    if (!data) co_return;
    data_ = &*data;
    auto upload = fs_->begin_store(path, offset, append);
    if (!upload) {
      data_ = nullptr;
      answer = "553 Could not create file: " + upload.error().text;
      co_await reply(answer);
      co_return;
    }
    answer = "150 Ok to send data.";
    co_await reply(answer);
    if (closing_) co_return;  // dropped with the session: abandoned
    std::vector<char> buf(kDataBuffer);
    for (;;) {
      error_code ec;
      std::size_t n = co_await data->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) {
        touch();
        upload->received(n);
        if (auto w = upload->write(buf.data(), n); !w) {
          data_ = nullptr;
          upload->fail(w.error().text);
          answer = "451 Local error in processing: " + w.error().text;
          co_await reply(answer);
          co_return;
        }
      }
      if (!ec) continue;
      data_ = nullptr;
      if (ec == asio::error::eof && !abort_requested_) break;
      if (closing_ || srv_.stopping) co_return;  // connection or server gone: abandoned
      upload->fail(abort_requested_ ? std::string("interrompu par ABOR") : ec.message());
      answer = "426 Connection closed; transfer aborted.";
      co_await reply(answer);
      co_return;
    }
    error_code ignore;
    data->close(ignore);
    // 226 only once the photo is noted for the import.
    auto finished = upload->finish();
    answer = finished ? std::string("226 Transfer complete.") : "451 Local error in processing: " + finished.error();
    co_await reply(answer);
    if (finished) catalog::crash_point("ftp.acknowledged");
  }

  Task<void> send_bytes(tcp::socket& data, const char* bytes, std::size_t size, bool& ok) {
    error_code ec;
    co_await asio::async_write(data, asio::buffer(bytes, size), asio::redirect_error(asio::use_awaitable, ec));
    ok = !ec;
  }

  Task<void> retrieve(FsFile& file) {
    std::optional<tcp::socket> data = co_await open_data();
    if (!data) co_return;
    data_ = &*data;
    std::string answer = "150 Opening BINARY mode data connection.";
    co_await reply(answer);
    std::vector<char> buf(kDataBuffer);
    bool ok = true;
    for (;;) {
      auto n = file.read_some(buf.data(), buf.size());
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      touch();
      co_await send_bytes(*data, buf.data(), *n, ok);
      if (!ok || closing_) break;
    }
    data_ = nullptr;
    if (closing_) co_return;
    error_code ignore;
    data->close(ignore);
    answer = ok && !abort_requested_ ? "226 Transfer complete." : "426 Connection closed; transfer aborted.";
    co_await reply(answer);
  }

  Task<void> send_listing(const std::string& text) {
    std::optional<tcp::socket> data = co_await open_data();
    if (!data) co_return;
    data_ = &*data;
    std::string answer = "150 Here comes the directory listing.";
    co_await reply(answer);
    bool ok = true;
    co_await send_bytes(*data, text.data(), text.size(), ok);
    data_ = nullptr;
    if (closing_) co_return;
    error_code ignore;
    data->close(ignore);
    answer = ok && !abort_requested_ ? "226 Directory send OK." : "426 Connection closed; transfer aborted.";
    co_await reply(answer);
  }

  FtpServer::Impl& srv_;
  tcp::socket ctrl_;
  asio::steady_timer watchdog_;
  asio::steady_timer wake_;        // cancelled when a line arrives or the reader ends
  asio::steady_timer pasv_timer_;  // closes an unused passive port
  asio::ip::address peer_;
  std::chrono::steady_clock::time_point deadline_;
  std::string trace_;
  std::chrono::milliseconds idle_limit_;
  std::chrono::steady_clock::time_point login_deadline_;
  std::optional<ConnectionTable::Id> slot_;
  std::deque<Pending> pending_;
  bool reader_done_ = false;
  bool in_transfer_ = false;
  bool abort_requested_ = false;
  std::chrono::milliseconds reply_delay_{0};
  std::unique_ptr<TrackedFs> fs_;
  ftp::VirtualPath cwd_;
  std::optional<std::string> user_;
  bool logged_in_ = false;
  bool close_after_reply_ = false;
  int failures_ = 0;
  std::uint64_t rest_ = 0;
  std::optional<ftp::VirtualPath> pending_rename_;
  std::shared_ptr<tcp::acceptor> pasv_;
  tcp::socket* data_ = nullptr;  // the transfer's data connection, for close_all
  bool closing_ = false;
};

Task<void> FtpServer::Impl::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket sock(asio::make_strand(*io));
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little and go on.
      log::warn(kFtpLog, "[FTP] connexion refusée : {}", ec.message());
      asio::steady_timer pause(*io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    auto peer = sock.remote_endpoint(ec);
    if (ec) continue;  // gone already
    auto ex = sock.get_executor();
    auto session = std::make_shared<FtpSession>(*this, std::move(sock), peer.address());
    std::weak_ptr<FtpSession> weak = session;
    auto slot = connections.admit(peer.address().to_string(), [weak, ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->make_room();
      });
    });
    if (stopping) co_return;
    if (!slot) {
      // Logged-in clients fill the address's share, or the server.
      log::warn(kFtpLog, "[FTP] connexion refusée : trop de connexions (depuis {})", peer.address().to_string());
      asio::co_spawn(
          ex,
          [session]() -> Task<void> {
            const std::string text = "421 Too many connections, try again later.";
            co_await session->refuse(text);
          },
          asio::detached);
      continue;
    }
    session->start(*slot);
  }
}


FtpServer::FtpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FtpServer::~FtpServer() { stop(); }

std::uint16_t FtpServer::port() const { return impl_->bound_port; }

Result<std::unique_ptr<FtpServer>> FtpServer::start(FtpServerConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  impl->io.emplace();
  impl->accept_strand.emplace(asio::make_strand(*impl->io));
  impl->acceptor.emplace(*impl->io);
  error_code ec;
  auto address = asio::ip::make_address(impl->cfg.listen_address, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(address, impl->cfg.port);
  auto& acc = *impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  impl->bound_port = acc.local_endpoint(ec).port();
  Impl* raw = impl.get();
  asio::co_spawn(*raw->accept_strand, [raw]() -> Task<void> { co_await raw->accept_loop(); }, asio::detached);
  unsigned n = std::max(1u, raw->cfg.threads);
  for (unsigned i = 0; i < n; ++i) raw->threads.emplace_back([raw] { raw->io->run(); });
  return std::unique_ptr<FtpServer>(new FtpServer(std::move(impl)));
}

void FtpServer::stop() {
  auto& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  s.stopping = true;
  for (auto& close : s.connections.shut()) close();
  asio::post(*s.accept_strand, [&s] {
    error_code ignore;
    s.acceptor->close(ignore);
  });
  // Every coroutine ends on its own once its sockets are closed; the
  // threads then run out of work.
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.acceptor.reset();
  s.accept_strand.reset();
  s.io.reset();
}

}  // namespace ostrel::capture
