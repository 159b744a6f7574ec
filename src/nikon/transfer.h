#pragma once
// Object transfer over the command channel: the PTP datasets the link
// receives (ObjectInfo, DeviceInfo, strings, arrays), GetObjectInfo,
// GetPartialObject, the chunked download, and NIKON_AdvancedTransfer
// (0x9010) with the run-time probing of its request layout.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nikon/ptpip.h"
#include "nikon/transport.h"

namespace ostrel::nikon {

// Operation and event codes of the link.
namespace op {
inline constexpr std::uint16_t kGetDeviceInfo = 0x1001;
inline constexpr std::uint16_t kOpenSession = 0x1002;
inline constexpr std::uint16_t kCloseSession = 0x1003;
inline constexpr std::uint16_t kGetObjectHandles = 0x1007;
inline constexpr std::uint16_t kGetObjectInfo = 0x1008;
inline constexpr std::uint16_t kGetThumb = 0x100A;
inline constexpr std::uint16_t kGetPartialObject = 0x101B;
inline constexpr std::uint16_t kAdvancedTransfer = 0x9010;
inline constexpr std::uint16_t kDeviceReady = 0x90C8;
inline constexpr std::uint16_t kConfirmPairing = 0x935A;
inline constexpr std::uint16_t kGetPairingPin = 0x952B;
inline constexpr std::uint16_t kObjectAdded = 0x4002;
inline constexpr std::uint16_t kDevicePropChanged = 0x4006;
inline constexpr std::uint16_t kCaptureComplete = 0x400D;
}  // namespace op

namespace transfer {

struct Error {
  enum class Kind { Transport, OpRejected, ObjectInfoTooShort, StringOverrun, InvalidUtf16, HandleArrayOverrun, ShortObject };
  Kind kind = Kind::Transport;
  transport::Error transport;
  std::uint16_t op = 0, rc = 0;        // OpRejected
  std::uint64_t a = 0, b = 0, c = 0;  // lengths, offsets and counts of the dataset kinds; ShortObject: got, size
  std::string text() const;

  static Error from(transport::Error e);
  static Error rejected(std::uint16_t op, std::uint16_t rc);
};

template <class T>
using Outcome = std::expected<T, Error>;

struct ObjectInfo {
  std::uint32_t storage_id = 0;
  std::uint16_t object_format = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t parent_object = 0;
  std::string filename;
  std::string capture_date;
  Bytes dataset;
  static Outcome<ObjectInfo> parse(ByteView bytes);
};

struct DeviceInfo {
  std::uint16_t standard_version = 0;
  std::uint32_t vendor_extension_id = 0;
  std::uint16_t vendor_extension_version = 0;
  std::string vendor_extension_desc;
  std::uint16_t functional_mode = 0;
  std::vector<std::uint16_t> operations, events, device_properties, capture_formats, image_formats;
  std::string manufacturer, model, device_version, serial_number;
  Bytes dataset;
};

struct PtpString {
  std::string text;
  std::size_t next = 0;
};
Outcome<PtpString> read_ptp_string(ByteView bytes, std::size_t offset);
Outcome<std::pair<std::vector<std::uint16_t>, std::size_t>> read_u16_array(ByteView bytes, std::size_t offset);
Outcome<std::vector<std::uint32_t>> parse_u32_array(ByteView bytes);
Outcome<DeviceInfo> parse_device_info(ByteView bytes);
void log_device_info_inventory(const DeviceInfo& info);

// The first 64 bytes as spaced upper-case hex, then " …(+N B)".
std::string hex_preview(ByteView bytes);

// ---- NIKON_AdvancedTransfer ------------------------------------------------

enum class ParamShape : std::uint8_t { ModeAck = 0, AckOnly = 1, ModeOnly = 2 };
std::string_view shape_name(ParamShape s);

struct TransferLayout {
  std::uint32_t data_phase = 1;
  ParamShape shape = ParamShape::AckOnly;
  std::vector<std::uint32_t> params(std::uint32_t ack) const;
  bool operator==(const TransferLayout&) const = default;
};
// The six candidates, in probing order.
const std::vector<TransferLayout>& candidate_layouts();

struct AdvancedTransferPayload {
  enum class Kind { Idle, Object, OtherState };
  Kind kind = Kind::Idle;
  std::uint32_t handle = 0;
  std::string name;
  std::uint8_t state = 0;
};
// Never fails; logs a state 2 that is too short.
AdvancedTransferPayload parse_advanced_transfer_payload(ByteView bytes);
// The same without the log line (dataset code that must not log).
AdvancedTransferPayload decode_advanced_transfer_payload(ByteView bytes);

// The transaction id counter of a link: holds the next id to use.
struct TxnCounter {
  std::uint32_t next = 1;
  std::uint32_t take() { return next++; }
};

struct Advance {
  AdvancedTransferPayload payload;
  TransferLayout layout;  // the layout the request went out with
};

// The drain's next-object request: with a layout, one request; without,
// the six candidates in order until one is answered 0x2001. Each request
// takes the next transaction id. `notice` is the drain's 6-second timer.
Outcome<Advance> advance_or_probe(std::optional<TransferLayout> layout, PtpipTransport& link, TxnCounter& txn,
                                  std::uint32_t ack, SlowNotice* notice = nullptr);
// One request with a known layout, no probing.
Outcome<AdvancedTransferPayload> advanced_transfer_step(const TransferLayout& layout, PtpipTransport& link,
                                                        TxnCounter& txn, std::uint32_t ack);

Outcome<ObjectInfo> get_object_info(PtpipTransport& link, std::uint32_t txn, std::uint32_t handle);
Outcome<Bytes> get_partial_object(PtpipTransport& link, std::uint32_t txn, std::uint32_t handle, std::uint32_t offset,
                                  std::uint32_t length);

inline constexpr std::uint32_t kChunk = 1048576;

// What a download writes into: a file, or nothing. An error text stops it.
using ChunkSink = std::function<std::expected<void, std::string>(ByteView)>;

struct Download {
  std::uint64_t received = 0;
};

// GetPartialObject in pieces of at most 1 MiB until `size` bytes came.
// An empty piece before that is an error: the object came short.
Outcome<Download> download_full(PtpipTransport& link, TxnCounter& txn, std::uint32_t handle, std::uint32_t size,
                                const ChunkSink& sink, const std::function<void(std::uint8_t)>& progress);

}  // namespace transfer
}  // namespace ostrel::nikon
