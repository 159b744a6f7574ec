#pragma once
// The PTP/IP packet codec (CIPA DC-005): the packet records of the Nikon
// link, their encoders and decoders, the UTF-16 string routines and the
// codec's error kind. Pure byte work: no socket, no log, no state.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::nikon {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Guid = std::array<std::uint8_t, 16>;

// Lower-case hex of the 16 bytes in order, grouped 4-2-2-2-6 and joined by
// hyphens (36 characters).
std::string guid_hex(const Guid& guid);
// Bytes 0-3 and 12-15 as lower-case hex, joined by U+2026 (log lines).
std::string short_guid(const Guid& guid);

namespace ptpip {

// Packet types of the link.
enum PacketType : std::uint32_t {
  kInitCommandRequest = 1,
  kInitCommandAck = 2,
  kInitEventRequest = 3,
  kInitEventAck = 4,
  kInitFail = 5,
  kOperationRequest = 6,
  kOperationResponse = 7,
  kEvent = 8,
  kStartData = 9,
  kData = 10,
  kCancel = 11,
  kEndData = 12,
};

inline constexpr std::uint32_t kProtocolVersion = 0x00010000;
inline constexpr std::uint16_t kResponseOk = 0x2001;
inline constexpr std::uint16_t kGeneralError = 0x2002;

struct Error {
  enum class Kind { Truncated, LengthMismatch, UnexpectedType, TooManyParams, InvalidUtf16, MissingNul };
  Kind kind = Kind::Truncated;
  std::uint64_t a = 0;  // need / length field / type read / count
  std::uint64_t b = 0;  // got / slice length / type expected
  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Decoded = std::expected<T, Error>;

struct InitCommandAck {
  std::uint32_t connection_number = 0;
  Guid camera_guid{};
  std::string camera_name;
  std::uint32_t protocol_version = 0;
};

struct OperationRequest {
  std::vector<std::uint32_t> params;
  std::uint32_t data_phase = 1;
  std::uint32_t transaction_id = 0;
  std::uint16_t opcode = 0;
};

struct OperationResponse {
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
  std::vector<std::uint32_t> params;
};

struct Event {
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
  std::vector<std::uint32_t> params;
};

// Length = 30 + 2 x UTF-16 units of the name; never fails.
Bytes encode_init_command_request(const Guid& guid, std::string_view friendly_name,
                                  std::uint32_t version = kProtocolVersion);
// Always 12 bytes.
Bytes encode_init_event_request(std::uint32_t connection_number);
// Fails only with more than 5 parameters.
Decoded<Bytes> encode_operation_request(const OperationRequest& request);

Decoded<InitCommandAck> decode_init_command_ack(ByteView packet);
Decoded<OperationResponse> decode_operation_response(ByteView packet);
Decoded<Event> decode_event(ByteView packet);

// Little-endian readers; read_u32 fails with Truncated (offset + 4, length).
Decoded<std::uint32_t> read_u32(ByteView bytes, std::size_t offset);
std::uint16_t get_u16(ByteView bytes, std::size_t offset);  // caller checked the size
std::uint32_t get_u32(ByteView bytes, std::size_t offset);
std::uint64_t get_u64(ByteView bytes, std::size_t offset);
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);

struct Ucs2Text {
  std::string text;
  std::size_t consumed = 0;  // 2 per unit plus 2 for the terminator
};
// UTF-16LE units from `offset` up to the first 0x0000 unit.
Decoded<Ucs2Text> read_ucs2le_nul(ByteView bytes, std::size_t offset);
// Appends the text as UTF-16LE (surrogate pairs above the BMP) and 0x0000.
void write_ucs2le_nul(Bytes& out, std::string_view text);
// UTF-16 units of a UTF-8 text (invalid bytes count as one unit each, as
// U+FFFD is written for them).
std::size_t utf16_units(std::string_view text);
// Strict UTF-16 to UTF-8; false on an unpaired surrogate.
bool utf16_to_utf8(std::span<const std::uint16_t> units, std::string& out);

}  // namespace ptpip
}  // namespace ostrel::nikon
