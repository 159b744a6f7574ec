#pragma once
// PtpipTransport: the client side of PTP/IP towards one Nikon body: the
// command and event channels on one port, the Init exchanges, operations
// with and without a data-in phase, and the event reader. One owner at a
// time; operations never overlap. Boost.Asio stays inside transport.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nikon/ptpip.h"

namespace ostrel::nikon {

// An IP address and a port ("192.168.1.20:15740", "[fe80::1]:15740").
struct SocketAddr {
  std::string ip;  // the address alone, as the system writes it
  std::uint16_t port = 0;
  bool v6 = false;
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;
  std::string text() const;  // IPv6 in square brackets
  bool operator==(const SocketAddr&) const = default;
};
// Errors: "invalid socket address syntax".
std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text);

// Limits of the link that the camera cannot move.
struct LinkLimits {
  static constexpr std::uint32_t kMaxPacket = 16u << 20;       // larger packets are refused unread
  static constexpr std::uint64_t kMaxPresize = 16u << 20;      // what a StartData total may reserve
  static constexpr std::uint64_t kMaxDataPhase = 64ull << 20;  // bytes gathered by one data-in operation
};

// How long the transport waits. Tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds connect{10000};      // each TCP connect
  std::chrono::milliseconds packet_wait{15000};  // silence allowed while a camera packet is awaited
  std::chrono::milliseconds device_info_retry{250};
};
LinkTimings& link_timings();

namespace transport {

struct Error {
  enum class Kind { ConnectTimeout, Io, PacketDecode, LengthBelowHeader, UnexpectedPacketType, InitFail, PacketTooLarge };
  Kind kind = Kind::Io;
  std::string address;            // ConnectTimeout
  std::string io_message;         // Io
  bool timed_out = false;         // Io: the camera stayed silent for the whole wait
  bool limit_reached = false;     // Io: a caller's own time limit passed (graceful close)
  ptpip::Error decode;            // PacketDecode
  std::uint32_t value = 0;        // LengthBelowHeader, UnexpectedPacketType, InitFail, PacketTooLarge
  std::vector<std::uint32_t> expected_set;  // UnexpectedPacketType
  std::string text() const;

  static Error io(std::string message);
  static Error decoded(ptpip::Error e);
};

// "REJECTED_INITIATOR", "BUSY", "UNSPECIFIED" or "VENDOR_SPECIFIC".
std::string_view init_fail_reason_name(std::uint32_t reason);

}  // namespace transport

template <class T>
using LinkResult = std::expected<T, transport::Error>;

// The shutdown signal of an event loop: fired by teardown, or by releasing
// the loop's handle. Thread-safe; the event reader and the pauses wake on it.
class StopSignal {
 public:
  void fire();
  bool fired() const;
  // Waits up to `d`; true when the signal fired (at once or meanwhile).
  bool wait_for(std::chrono::milliseconds d);

 private:
  friend class PtpipTransport;
  void set_waker(std::function<void()> waker);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::function<void()> waker_;
};

// Lets another thread cut a transport off (a loop aborted by teardown):
// every later operation fails and both sockets close. Thread-safe.
class AbortToken {
 public:
  void abort();
  bool aborted() const { return aborted_.load(); }

 private:
  friend class PtpipTransport;
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::function<void()> closer_;
};

// Called once if a wait goes on past `after` (the drain's 6-second timer);
// the wait itself goes on.
struct SlowNotice {
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> on_expiry;
  bool fired = false;
};

struct DataIn {
  ptpip::OperationResponse response;
  Bytes data;
};

// What one wait of the event reader gives.
struct EventWait {
  enum class Kind { Stop, Event, Error };
  Kind kind = Kind::Stop;
  ptpip::Event event;
  transport::Error error;
};

class PtpipTransport {
 public:
  struct Impl;

  static LinkResult<PtpipTransport> connect(const SocketAddr& address, const Guid& client_guid,
                                            std::string_view host_name);
  PtpipTransport(PtpipTransport&&) noexcept;
  PtpipTransport& operator=(PtpipTransport&&) noexcept;
  ~PtpipTransport();

  LinkResult<ptpip::OperationResponse> op_no_data(const ptpip::OperationRequest& request);
  // The same with a limit on the whole exchange; when it passes first the
  // error is an Io error with `limit_reached` set.
  LinkResult<ptpip::OperationResponse> op_no_data_within(const ptpip::OperationRequest& request,
                                                         std::chrono::milliseconds limit);
  LinkResult<DataIn> op_with_data_in(const ptpip::OperationRequest& request, SlowNotice* notice = nullptr);
  // The same into a buffer the caller keeps from one operation to the next.
  LinkResult<void> op_with_data_in_into(const ptpip::OperationRequest& request, Bytes& data,
                                        ptpip::OperationResponse& response, SlowNotice* notice = nullptr);
  // GetDeviceInfo, up to four attempts 250 ms apart: (next transaction id, dataset).
  LinkResult<std::pair<std::uint32_t, Bytes>> device_info_handshake_with_payload(std::uint32_t first_txn);
  LinkResult<void> send_op(const ptpip::OperationRequest& request);
  // One whole packet of the command channel, header included.
  LinkResult<Bytes> read_packet(SlowNotice* notice = nullptr);

  // Next event of the event channel, or the stop signal (looked at first).
  // Bytes already read stay in the event receive buffer when the wait ends.
  EventWait next_event_or_stop(StopSignal& stop);

  const std::string& camera_name() const;
  const Guid& camera_guid() const;
  std::uint32_t connection_number() const;
  const SocketAddr& address() const;

  void attach_abort(const std::shared_ptr<AbortToken>& token);

 private:
  explicit PtpipTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::nikon
