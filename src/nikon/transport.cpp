/*
 * Opens the two TCP channels of a PTP/IP link, performs the handshake and carries requests, data
 * phases and events with time limits. A wait starts one asynchronous socket operation and the
 * timers that can end it, then runs the link's io_context until their handlers are done, which is
 * why handlers may refer to locals. connect() fills an Impl; operations then use the command
 * socket and next_event_or_stop() the event socket. Both sockets share that io_context, so only
 * one thread at a time may wait on a link. Other threads interrupt through StopSignal and
 * AbortToken, whose callbacks post work into the context.
 */
#include "nikon/transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <thread>

#include "core/log.h"

// Returns the error of a failed LinkResult<void>.
#define OSTREL_NIKON_TRY_VOID(expr)                                  \
  do {                                                               \
    auto ostrel_nikon_r_ = (expr);                                   \
    if (!ostrel_nikon_r_) return std::unexpected(std::move(ostrel_nikon_r_).error()); \
  } while (0)

namespace ostrel::nikon {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kLog = "ostrel_lib::network::nikon::transport";
// Feeds only the log line in connect(). The timer in connect_socket takes its limit from
// link_timings().connect, so a change of the limit has to touch both.
constexpr std::uint32_t kConnectSeconds = 10;
}  // namespace

// One mutable set of timings for the whole process. Each wait reads it anew when it starts, so a
// change applies from the next wait on. No lock guards it, so change it while no link is waiting.
LinkTimings& link_timings() {
  static LinkTimings t;
  return t;
}

// ---- addresses ---------------------------------------------------------------

std::string SocketAddr::text() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port: scope 3
  // and port 80 give "[ip%3]:80". Scope 0 counts as no scope and is left out.
  if (!v6) return fmt::format("{}:{}", ip, port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip, scope_id, port);
  return fmt::format("[{}]:{}", ip, port);
}

// Splits the text into host and port first, then checks each strictly, and answers the same error
// text for every failure. Digits are checked before each std::sto* call, because those throw on
// empty or oversized input and this function reports errors by value.
std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  SocketAddr out;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A closing bracket must be followed by a colon, so "[ip]" without a port is refused here,
    // before substr(close + 2) could start past the end of the text.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::unexpected(bad);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto scope = host.substr(pct + 1);
      // Ten digits hold every 32-bit value and still fit the 64-bit parse, so stoull cannot throw.
      // 4294967296 passes this test and is refused by the range check below.
      if (scope.empty() || scope.size() > 10 || !std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(bad);
      std::uint64_t s = std::stoull(std::string(scope));
      if (s > 0xFFFFFFFFu) return std::unexpected(bad);
      out.scope_id = static_cast<std::uint32_t>(s);
      host = host.substr(0, pct);
    }
  } else {
    // Unbracketed text is IPv4 only. An IPv6 address without brackets loses its last group to the
    // port here, and the digit check on the dotted parts then refuses the rest.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep stoul in range; 70000 passes here and fails the 65535 check. Leading
  // zeros are accepted, so "00080" means port 80, and port 0 is accepted too.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(bad);
  unsigned long p = std::stoul(std::string(port));
  if (p > 65535) return std::unexpected(bad);
  out.port = static_cast<std::uint16_t>(p);
  boost::system::error_code ec;
  if (out.v6) {
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::unexpected(bad);
    // Stores the library's own spelling rather than the caller's, so different spellings of one
    // address end up as the same text. The scope was cut off above and is kept only in scope_id.
    out.ip = a.to_string();
  } else {
    // Four dotted decimal numbers only (no hex, octal or short forms).
    int parts = 0;
    std::size_t i = 0;
    // The bound is <= so that an empty part at the end is still looked at: for "1.2.3." the last
    // dot sets i to 6, the host's size, the piece is empty and the text is refused. An empty host
    // fails the same way in the first round.
    while (i <= host.size()) {
      std::size_t j = host.find('.', i);
      if (j == std::string_view::npos) j = host.size();
      auto piece = host.substr(i, j - i);
      if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (piece.size() > 1 && piece[0] == '0') || std::stoi(std::string(piece)) > 255)
        return std::unexpected(bad);
      ++parts;
      i = j + 1;
      if (j == host.size()) break;
    }
    if (parts != 4) return std::unexpected(bad);
    auto a = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::unexpected(bad);
    out.ip = a.to_string();
  }
  return out;
}

using transport::Error;

namespace {

// These helpers return std::unexpected<Error> and not a full result, so one return statement
// converts to LinkResult of whatever type the calling function has.
std::unexpected<Error> fail_with(Error e) { return std::unexpected(std::move(e)); }
std::unexpected<Error> fail_decode(ptpip::Error d) { return std::unexpected(Error::decoded(d)); }
std::unexpected<Error> fail_kind(Error::Kind k, std::uint32_t value) {
  Error e;
  e.kind = k;
  e.value = value;
  return std::unexpected(std::move(e));
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

}  // namespace

// ---- stop signal and abort -----------------------------------------------------

void StopSignal::fire() {
  // The waker runs with the mutex held, so once set_waker(nullptr) has returned, the old waker is
  // neither running nor able to start. For the same reason a waker must not call back into this
  // StopSignal.
  std::lock_guard lk(mutex_);
  fired_ = true;
  if (waker_) waker_();
  cv_.notify_all();
}

bool StopSignal::fired() const {
  std::lock_guard lk(mutex_);
  return fired_;
}

// Answers true if the signal fired, also when that happened before the call, and false when the
// time ran out. The predicate keeps a spurious wakeup from ending the wait early.
bool StopSignal::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, d, [this] { return fired_; });
}

void StopSignal::set_waker(std::function<void()> waker) {
  std::lock_guard lk(mutex_);
  waker_ = std::move(waker);
}

void AbortToken::abort() {
  // The flag is set before the closer runs, so a wait that the closer ends finds aborted() true at
  // its next check. It also covers a token with no closer attached yet.
  aborted_ = true;
  std::lock_guard lk(mutex_);
  if (closer_) closer_();
}

// ---- the transport ---------------------------------------------------------------

struct PtpipTransport::Impl {
  asio::io_context io;
  tcp::socket cmd{io};
  tcp::socket evt{io};
  asio::steady_timer stop_timer{io};
  Bytes event_buffer;
  Bytes rx;  // the command channel's packet, reused: no allocation per packet
  std::string camera_name;
  Guid camera_guid{};
  std::uint32_t connection_number = 0;
  SocketAddr address;
  std::shared_ptr<AbortToken> abort;

  // The closer holds a raw pointer to this Impl, while the token may outlive it. Taking the
  // token's mutex waits for a running abort() to finish, and clearing the closer keeps a later one
  // from reaching freed memory.
  ~Impl() {
    if (abort) {
      std::lock_guard lk(abort->mutex_);
      abort->closer_ = nullptr;
    }
  }

  bool aborted() const { return abort && abort->aborted(); }

  // How one wait for the camera ends at the latest.
  struct Wait {
    // An absolute time point, so all reads of one exchange share it. packet_wait, in contrast,
    // starts again with each read.
    std::optional<Clock::time_point> limit;  // a caller's limit on the whole exchange
    SlowNotice* notice = nullptr;
  };

  // Loops over partial reads until exactly n bytes came. The silence limit is renewed with each
  // piece: were packet_wait 30 s, a camera sending a few bytes every 20 s would never hit it, but
  // w.limit would still end the exchange. With n of 0 it succeeds without touching the socket.
  LinkResult<void> read_exact(tcp::socket& s, std::uint8_t* data, std::size_t n, Wait& w) {
    std::size_t got = 0;
    while (got < n) {
      if (aborted()) return fail_with(Error::io("link aborted"));
      std::optional<boost::system::error_code> result;
      std::size_t bytes = 0;
      bool silent = false, limited = false;
      asio::steady_timer idle(io), notice_timer(io);
      auto expiry = Clock::now() + link_timings().packet_wait;
      // The earlier of the two deadlines arms the single timer, and by_limit remembers which one
      // it was, because callers are told the two cases apart by limit_reached and timed_out.
      bool by_limit = w.limit && *w.limit < expiry;
      if (by_limit) expiry = *w.limit;
      // A run() that ended for lack of work leaves the context stopped, and the next run() would
      // return at once without this. It keeps queued handlers, so a close posted by abort()
      // between waits is still carried out.
      io.restart();
      s.async_read_some(asio::buffer(data + got, n - got), [&](const boost::system::error_code& ec, std::size_t nb) {
        result = ec;
        bytes = nb;
        // Both timers must be cancelled, otherwise run() would go on until they expire although
        // the bytes are already here.
        idle.cancel();
        notice_timer.cancel();
      });
      idle.expires_at(expiry);
      idle.async_wait([&](const boost::system::error_code& ec) {
        // The timer can expire just as the read completes, with both handlers queued. If result is
        // set, the read came first and must not be reported as a timeout.
        if (ec || result) return;
        (by_limit ? limited : silent) = true;
        boost::system::error_code ignored;
        s.cancel(ignored);
      });
      // The deadline is absolute and the fired flag lives in the caller's notice, so the callback
      // comes at most once over all packets of an exchange. It runs on the waiting thread inside
      // run() and does not end the read, but a slow callback delays it.
      if (w.notice && !w.notice->fired) {
        notice_timer.expires_at(w.notice->deadline);
        notice_timer.async_wait([&](const boost::system::error_code& ec) {
          if (ec || result || w.notice->fired) return;
          w.notice->fired = true;
          if (w.notice->on_expiry) w.notice->on_expiry();
        });
      }
      io.run();
      // result is set here, since run() returns only after the read handler has run. The flags are
      // tested before the error text, because a cancelled read would otherwise show up as a plain
      // "operation aborted" kind of error.
      if (*result && bytes == 0) {
        if (limited) {
          auto e = Error::io("time limit reached");
          e.limit_reached = true;
          return fail_with(std::move(e));
        }
        if (silent) {
          auto e = Error::io(fmt::format("the camera sent nothing for {} s", link_timings().packet_wait.count() / 1000.0));
          e.timed_out = true;
          return fail_with(std::move(e));
        }
        return fail_with(Error::io(io_text(*result)));
      }
      got += bytes;
    }
    return {};
  }

  // Unlike in read_exact, one timer covers the whole buffer: async_write completes only when all
  // bytes are handed over or an error occurs. A failure may leave part of a packet sent.
  LinkResult<void> write_all(tcp::socket& s, const Bytes& bytes) {
    if (aborted()) return fail_with(Error::io("link aborted"));
    std::optional<boost::system::error_code> result;
    bool silent = false;
    asio::steady_timer idle(io);
    io.restart();
    asio::async_write(s, asio::buffer(bytes), [&](const boost::system::error_code& ec, std::size_t) {
      result = ec;
      idle.cancel();
    });
    idle.expires_after(link_timings().packet_wait);
    idle.async_wait([&](const boost::system::error_code& ec) {
      if (ec || result) return;
      silent = true;
      boost::system::error_code ignored;
      s.cancel(ignored);
    });
    io.run();
    if (*result) {
      if (silent) {
        auto e = Error::io("the camera accepted nothing for the whole wait");
        e.timed_out = true;
        return fail_with(std::move(e));
      }
      return fail_with(Error::io(io_text(*result)));
    }
    return {};
  }

  // One packet into `rx` (grown, never shrunk); answers its length.
  LinkResult<std::size_t> read_packet_into(tcp::socket& s, Wait& w) {
    std::array<std::uint8_t, 4> head{};
    OSTREL_NIKON_TRY_VOID(read_exact(s, head.data(), 4, w));
    std::uint32_t length = ptpip::get_u32(head, 0);
    if (length < 8) return fail_kind(Error::Kind::LengthBelowHeader, length);
    if (length > LinkLimits::kMaxPacket) return fail_kind(Error::Kind::PacketTooLarge, length);
    // rx keeps the size of the largest packet so far, so rx.size() is not the length of this one;
    // callers must use the returned length. The content is overwritten by the next call, and a
    // resize may move it.
    if (rx.size() < length) rx.resize(length);
    std::copy(head.begin(), head.end(), rx.begin());
    // The length field counts itself, so a packet of length 20 has 16 bytes left to read after the
    // first 4.
    OSTREL_NIKON_TRY_VOID(read_exact(s, rx.data() + 4, length - 4, w));
    return std::size_t{length};
  }

  // Same framing and limits as read_packet_into, but the packet gets a buffer of its own that
  // stays valid after further reads. It serves the handshake and single replies, where an
  // allocation per packet matters little.
  LinkResult<Bytes> read_packet(tcp::socket& s, Wait& w) {
    std::array<std::uint8_t, 4> head{};
    OSTREL_NIKON_TRY_VOID(read_exact(s, head.data(), 4, w));
    std::uint32_t length = ptpip::get_u32(head, 0);
    if (length < 8) return fail_kind(Error::Kind::LengthBelowHeader, length);
    if (length > LinkLimits::kMaxPacket) return fail_kind(Error::Kind::PacketTooLarge, length);
    Bytes packet(length);
    std::copy(head.begin(), head.end(), packet.begin());
    OSTREL_NIKON_TRY_VOID(read_exact(s, packet.data() + 4, length - 4, w));
    return packet;
  }

  // TCP connect limited to 10 s.
  LinkResult<void> connect_socket(tcp::socket& s, const tcp::endpoint& ep, const SocketAddr& addr) {
    std::optional<boost::system::error_code> result;
    bool timed_out = false;
    asio::steady_timer timer(io);
    io.restart();
    s.async_connect(ep, [&](const boost::system::error_code& ec) {
      result = ec;
      timer.cancel();
    });
    timer.expires_after(link_timings().connect);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec || result) return;
      timed_out = true;
      boost::system::error_code ignored;
      // Closing the socket makes the pending connect complete with an error, which lets run()
      // return. timed_out is therefore tested before that error, or a timeout would be reported as
      // an ordinary I/O failure.
      s.close(ignored);
    });
    io.run();
    if (timed_out) {
      Error e;
      e.kind = Error::Kind::ConnectTimeout;
      e.address = addr.text();
      return fail_with(std::move(e));
    }
    if (*result) return fail_with(Error::io(io_text(*result)));
    boost::system::error_code ignored;
    // Requests are small and each waits for an answer, so they should leave at once and not be
    // held back to be merged. A failure to set the option costs only speed and is ignored.
    s.set_option(tcp::no_delay(true), ignored);
    return {};
  }

  // The InitFail checks shared by both channels: answers the reason.
  static LinkResult<std::uint32_t> init_fail_reason(const Bytes& p) {
    std::uint32_t length = ptpip::get_u32(p, 0);
    if (length != p.size()) return fail_decode({ptpip::Error::Kind::LengthMismatch, length, p.size()});
    // read_packet lets through packets of 8 bytes, but the reason sits at offset 8 and ends at 12.
    if (p.size() < 12) return fail_decode({ptpip::Error::Kind::Truncated, 12, p.size()});
    return ptpip::get_u32(p, 8);
  }
};

// The special members are defined here because unique_ptr can destroy Impl only where Impl is
// complete. A moved-from transport has a null impl_, which the other methods dereference, so it
// may only be destroyed or assigned to.
PtpipTransport::PtpipTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PtpipTransport::PtpipTransport(PtpipTransport&&) noexcept = default;
PtpipTransport& PtpipTransport::operator=(PtpipTransport&&) noexcept = default;
PtpipTransport::~PtpipTransport() = default;

const std::string& PtpipTransport::camera_name() const { return impl_->camera_name; }
const Guid& PtpipTransport::camera_guid() const { return impl_->camera_guid; }
std::uint32_t PtpipTransport::connection_number() const { return impl_->connection_number; }
const SocketAddr& PtpipTransport::address() const { return impl_->address; }

// Ties a token to this link, replacing an earlier one; null just detaches. A token has room for
// one closer, so attaching it to a second link takes it from the first. If it was aborted already,
// the closer is not called, and the aborted() checks before each wait report it.
void PtpipTransport::attach_abort(const std::shared_ptr<AbortToken>& token) {
  Impl* impl = impl_.get();
  if (impl->abort) {
    std::lock_guard lk(impl->abort->mutex_);
    impl->abort->closer_ = nullptr;
  }
  impl->abort = token;
  if (!token) return;
  std::lock_guard lk(token->mutex_);
  // The raw pointer stays valid when the transport is moved, since the Impl itself stays where it
  // is on the heap. The closing is posted because abort() comes from another thread and sockets
  // must not be used by two threads at once.
  token->closer_ = [impl] {
    asio::post(impl->io, [impl] {
      boost::system::error_code ignored;
      impl->cmd.close(ignored);
      impl->evt.close(ignored);
      impl->stop_timer.cancel();
    });
  };
}

// The order is fixed: the event channel's request carries the connection number that the command
// channel's ack delivers. On failure the Impl goes out of scope and closes whatever was open. No
// abort token is attached yet, so only the time limits bound the handshake.
LinkResult<PtpipTransport> PtpipTransport::connect(const SocketAddr& address, const Guid& client_guid,
                                                   std::string_view host_name) {
  log::info(kLog, "[nikon transport] connecting to {} as host='{}' guid={}", address.text(), host_name,
            short_guid(client_guid));
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return fail_with(Error::io(ec.message()));
  if (ip.is_v6() && address.scope_id != 0) {
    auto v6 = ip.to_v6();
    v6.scope_id(address.scope_id);
    ip = v6;
  }
  tcp::endpoint ep(ip, address.port);
  Impl::Wait w;

  // Command channel.
  if (auto r = impl->connect_socket(impl->cmd, ep, address); !r) {
    if (r.error().kind == Error::Kind::ConnectTimeout)
      log::warn(kLog, "[nikon transport] TCP connect to {} timed out after {}s", address.text(), kConnectSeconds);
    else
      log::warn(kLog, "[nikon transport] TCP connect to {} failed: {}", address.text(), r.error().io_message);
    return std::unexpected(r.error());
  }
  log::debug(kLog, "[nikon transport] cmd channel TCP up, sending InitCommandRequest");
  OSTREL_NIKON_TRY_VOID(impl->write_all(impl->cmd, ptpip::encode_init_command_request(client_guid, host_name)));
  auto ack_packet = impl->read_packet(impl->cmd, w);
  if (!ack_packet) return std::unexpected(ack_packet.error());
  // Reading the type at offset 4 needs no size check, as read_packet refuses packets under 8
  // bytes. InitFail is singled out first so that its reason reaches the caller instead of a
  // decoding error.
  if (ptpip::get_u32(*ack_packet, 4) == ptpip::kInitFail) {
    auto reason = Impl::init_fail_reason(*ack_packet);
    if (!reason) return std::unexpected(reason.error());
    log::warn(kLog, "[nikon transport] camera at {} returned InitFail reason=0x{:08X}", address.text(), *reason);
    return fail_kind(Error::Kind::InitFail, *reason);
  }
  auto ack = ptpip::decode_init_command_ack(*ack_packet);
  if (!ack) return fail_decode(ack.error());
  impl->camera_name = ack->camera_name;
  impl->camera_guid = ack->camera_guid;
  impl->connection_number = ack->connection_number;
  log::info(kLog, "[nikon transport] InitCommandAck OK: camera='{}' guid={} conn=0x{:X}", impl->camera_name,
            short_guid(impl->camera_guid), impl->connection_number);

  // Event channel.
  OSTREL_NIKON_TRY_VOID(impl->connect_socket(impl->evt, ep, address));
  log::debug(kLog, "[nikon transport] event channel TCP up, sending InitEventRequest");
  OSTREL_NIKON_TRY_VOID(impl->write_all(impl->evt, ptpip::encode_init_event_request(impl->connection_number)));
  auto evt_packet = impl->read_packet(impl->evt, w);
  if (!evt_packet) return std::unexpected(evt_packet.error());
  std::uint32_t type = ptpip::get_u32(*evt_packet, 4);
  if (type == ptpip::kInitFail) {
    auto reason = Impl::init_fail_reason(*evt_packet);
    if (!reason) return std::unexpected(reason.error());
    log::warn(kLog, "[nikon transport] event channel InitFail reason=0x{:08X}", *reason);
    return fail_kind(Error::Kind::InitFail, *reason);
  }
  std::uint32_t length = ptpip::get_u32(*evt_packet, 0);
  if (length != evt_packet->size())
    return fail_decode({ptpip::Error::Kind::LengthMismatch, length, evt_packet->size()});
  if (type != ptpip::kInitEventAck) return fail_decode({ptpip::Error::Kind::UnexpectedType, type, ptpip::kInitEventAck});
  log::info(kLog, "[nikon transport] handshake complete with '{}'", impl->camera_name);
  return PtpipTransport(std::move(impl));
}

LinkResult<void> PtpipTransport::send_op(const ptpip::OperationRequest& request) {
  auto bytes = ptpip::encode_operation_request(request);
  if (!bytes) return fail_decode(bytes.error());
  return impl_->write_all(impl_->cmd, *bytes);
}

LinkResult<Bytes> PtpipTransport::read_packet(SlowNotice* notice) {
  Impl::Wait w;
  w.notice = notice;
  return impl_->read_packet(impl_->cmd, w);
}

// Success means that a response was received and decoded. Its code is not looked at, so callers
// must check for a rejected operation themselves.
LinkResult<ptpip::OperationResponse> PtpipTransport::op_no_data(const ptpip::OperationRequest& request) {
  OSTREL_NIKON_TRY_VOID(send_op(request));
  Impl::Wait w;
  auto packet = impl_->read_packet(impl_->cmd, w);
  if (!packet) return std::unexpected(packet.error());
  auto r = ptpip::decode_operation_response(*packet);
  if (!r) return fail_decode(r.error());
  return *r;
}

LinkResult<ptpip::OperationResponse> PtpipTransport::op_no_data_within(const ptpip::OperationRequest& request,
                                                                     std::chrono::milliseconds limit) {
  Impl::Wait w;
  // The clock starts before the request goes out, so time spent sending is taken from the time for
  // the reply. After limit_reached the reply may still arrive, and it would then be the next
  // packet read on this channel.
  w.limit = Clock::now() + limit;
  OSTREL_NIKON_TRY_VOID(send_op(request));
  auto packet = impl_->read_packet(impl_->cmd, w);
  if (!packet) return std::unexpected(packet.error());
  auto r = ptpip::decode_operation_response(*packet);
  if (!r) return fail_decode(r.error());
  return *r;
}

LinkResult<DataIn> PtpipTransport::op_with_data_in(const ptpip::OperationRequest& request, SlowNotice* notice) {
  DataIn out;
  OSTREL_NIKON_TRY_VOID(op_with_data_in_into(request, out.data, out.response, notice));
  return out;
}

// Collects the data phase into the caller's buffer and ends with the response. clear() keeps the
// capacity, so a buffer reused over many chunks is not allocated again. On an error the buffer may
// hold part of the data.
LinkResult<void> PtpipTransport::op_with_data_in_into(const ptpip::OperationRequest& request, Bytes& data,
                                                      ptpip::OperationResponse& response, SlowNotice* notice) {
  OSTREL_NIKON_TRY_VOID(send_op(request));
  Impl& im = *impl_;
  Impl::Wait w;
  w.notice = notice;
  data.clear();
  auto append = [&](ByteView p) -> LinkResult<void> {
    if (p.size() < 12) return fail_decode({ptpip::Error::Kind::Truncated, 12, p.size()});
    std::uint32_t length = ptpip::get_u32(p, 0);
    if (length != p.size()) return fail_decode({ptpip::Error::Kind::LengthMismatch, length, p.size()});
    // Tested before the insert, so the buffer never grows past the limit whatever total was
    // announced. The first 12 bytes of a packet are header: one of 1000 bytes adds 988.
    if (data.size() + (p.size() - 12) > LinkLimits::kMaxDataPhase)
      return fail_with(Error::io(fmt::format("data phase above the {} byte limit", LinkLimits::kMaxDataPhase)));
    data.insert(data.end(), p.begin() + 12, p.end());
    return {};
  };
  auto decode_response = [&](ByteView p) -> LinkResult<void> {
    auto r = ptpip::decode_operation_response(p);
    if (!r) return fail_decode(r.error());
    response = std::move(*r);
    return {};
  };
  for (;;) {
    auto n = im.read_packet_into(im.cmd, w);
    if (!n) return std::unexpected(n.error());
    ByteView packet(im.rx.data(), *n);
    std::uint32_t type = ptpip::get_u32(packet, 4);
    switch (type) {
      // A response may come without any data before it, for example when the camera rejects the
      // operation; data is then empty and the call still succeeds.
      case ptpip::kOperationResponse:
        return decode_response(packet);
      case ptpip::kStartData: {
        std::uint32_t length = ptpip::get_u32(packet, 0);
        if (length != packet.size()) return fail_decode({ptpip::Error::Kind::LengthMismatch, length, packet.size()});
        if (packet.size() < 20) return fail_decode({ptpip::Error::Kind::Truncated, 20, packet.size()});
        // The announced total only sizes the reservation and is capped, so a huge value cannot
        // force a huge allocation. It is not compared with what arrives. The field takes offsets
        // 12 to 19, hence the 20 byte minimum.
        std::uint64_t total = std::min<std::uint64_t>(ptpip::get_u64(packet, 12), LinkLimits::kMaxPresize);
        if (data.capacity() < total) data.reserve(static_cast<std::size_t>(total));
        break;
      }
      case ptpip::kData:
        OSTREL_NIKON_TRY_VOID(append(packet));
        break;
      case ptpip::kEndData: {
        // The payload must be copied out before the next read, because packet is a view into rx
        // and reading the response overwrites it.
        OSTREL_NIKON_TRY_VOID(append(packet));
        auto last = im.read_packet_into(im.cmd, w);
        if (!last) return std::unexpected(last.error());
        return decode_response(ByteView(im.rx.data(), *last));
      }
      default: {
        Error e;
        e.kind = Error::Kind::UnexpectedPacketType;
        e.value = type;
        e.expected_set = {7, 9, 10, 12};
        return fail_with(std::move(e));
      }
    }
  }
}

// Asks up to four times, each with a fresh transaction id, and returns the next free id with the
// dataset: starting at 1 and succeeding on the third attempt uses id 3 and returns 4. Only a
// refusal or empty data is retried; a link error ends it at once.
LinkResult<std::pair<std::uint32_t, Bytes>> PtpipTransport::device_info_handshake_with_payload(std::uint32_t first_txn) {
  constexpr int kAttempts = 4;
  std::uint16_t last_rc = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::uint32_t txn = first_txn + static_cast<std::uint32_t>(attempt - 1);
    ptpip::OperationRequest req;
    req.opcode = 0x1001;
    req.data_phase = 3;
    req.transaction_id = txn;
    auto r = op_with_data_in(req);
    if (!r) return std::unexpected(r.error());
    if (r->response.code == ptpip::kResponseOk && !r->data.empty()) {
      log::info(kLog, "[nikon transport] GetDeviceInfo OK on attempt {}/{} ({} bytes)", attempt, kAttempts, r->data.size());
      return std::pair{txn + 1, std::move(r->data)};
    }
    last_rc = r->response.code;
    log::warn(kLog, "[nikon transport] GetDeviceInfo attempt {}/{}: rc=0x{:04X} data={}B — retrying", attempt, kAttempts,
              last_rc, r->data.size());
    std::this_thread::sleep_for(link_timings().device_info_retry);
  }
  log::warn(kLog, "[nikon transport] GetDeviceInfo never returned valid data after {} attempts (last rc=0x{:04X})",
            kAttempts, last_rc);
  return fail_decode({ptpip::Error::Kind::LengthMismatch, last_rc, 0});
}

// Waits without a time limit for one event, a stop or an error. Bytes of an unfinished packet stay
// in event_buffer between calls, so a stop in the middle of a packet loses nothing.
EventWait PtpipTransport::next_event_or_stop(StopSignal& stop) {
  Impl& im = *impl_;
  auto error = [](Error e) {
    EventWait w;
    w.kind = EventWait::Kind::Error;
    w.error = std::move(e);
    return w;
  };
  std::array<std::uint8_t, 1024> chunk{};
  for (;;) {
    if (stop.fired()) return EventWait{};
    auto& buf = im.event_buffer;
    // Buffered packets are served before the socket is read, as one read can bring several: with
    // packets of 14 and 16 bytes in the buffer, this call returns the first and the next call
    // returns the second without waiting. Fewer than 4 bytes do not give a length yet.
    if (buf.size() >= 4) {
      std::uint32_t length = ptpip::get_u32(buf, 0);
      if (length < 8) {
        Error e;
        e.kind = Error::Kind::LengthBelowHeader;
        e.value = length;
        return error(std::move(e));
      }
      if (length > LinkLimits::kMaxPacket) {
        Error e;
        e.kind = Error::Kind::PacketTooLarge;
        e.value = length;
        return error(std::move(e));
      }
      if (buf.size() >= length) {
        Bytes packet(buf.begin(), buf.begin() + length);
        buf.erase(buf.begin(), buf.begin() + length);
        auto ev = ptpip::decode_event(packet);
        if (!ev) return error(Error::decoded(ev.error()));
        EventWait w;
        w.kind = EventWait::Kind::Event;
        w.event = std::move(*ev);
        return w;
      }
    }
    if (im.aborted()) return error(Error::io("link aborted"));
    Impl* self = &im;
    stop.set_waker([self] { asio::post(self->io, [self] { self->stop_timer.cancel(); }); });
    // A signal fired before set_waker did not call this waker, so it has to be checked again. If
    // it fires after this check, the cancel is posted and runs inside run(), when the timer is
    // already waiting.
    if (stop.fired()) {
      stop.set_waker(nullptr);
      return EventWait{};
    }
    std::optional<boost::system::error_code> result;
    std::size_t bytes = 0;
    im.io.restart();
    im.evt.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t nb) {
      result = ec;
      bytes = nb;
      im.stop_timer.cancel();
    });
    // The timer never expires by itself; it only serves as something to cancel. If the read
    // handler cancels it, result is set and nothing follows; if the waker does, result is empty
    // and the read is cancelled.
    im.stop_timer.expires_at(asio::steady_timer::time_point::max());
    im.stop_timer.async_wait([&](const boost::system::error_code&) {
      if (result) return;
      boost::system::error_code ignored;
      im.evt.cancel(ignored);
    });
    im.io.run();
    // Must come before returning, since the waker points to this Impl and the signal may outlive
    // the link.
    stop.set_waker(nullptr);
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes));
    if (*result && bytes == 0) {
      // A stop ends the read with a cancellation error, so it is checked first and reported as a
      // stop instead of a failure.
      if (stop.fired()) return EventWait{};
      if (*result == asio::error::eof) return error(Error::io("event channel closed by the camera"));
      return error(Error::io(io_text(*result)));
    }
    if (!*result && bytes == 0) return error(Error::io("event channel closed by the camera"));
  }
}

}  // namespace ostrel::nikon
