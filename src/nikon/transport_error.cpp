// The display texts of the link's error kinds (kept apart from the socket
// code so that the parsers can be built and fuzzed without Asio).
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "nikon/transport.h"

namespace ostrel::nikon {

namespace {
// Fixed wording for the timeout text. It matches the 10000 ms default of LinkTimings::connect but
// doesn't follow it, so changing that default means changing this number too.
constexpr std::uint32_t kConnectSeconds = 10;
}  // namespace


namespace transport {

std::string_view init_fail_reason_name(std::uint32_t reason) {
  switch (reason) {
    case 1: return "REJECTED_INITIATOR";
    case 2: return "BUSY";
    case 3: return "UNSPECIFIED";
    default: return "VENDOR_SPECIFIC";
  }
}

// Which members hold meaning depends on `kind`, and `value` serves four kinds. InitFail with value
// 2 reads "(reason BUSY = 0x00000002)".
std::string Error::text() const {
  switch (kind) {
    case Kind::ConnectTimeout:
      return fmt::format("TCP connect to {} timed out after {}s", address, kConnectSeconds);
    case Kind::Io:
      return fmt::format("PTP/IP transport I/O: {}", io_message);
    case Kind::PacketDecode:
      return fmt::format("PTP/IP decode: {}", decode.text());
    case Kind::LengthBelowHeader:
      return fmt::format("PTP/IP length {} below header size", value);
    // The received type is padded and prefixed, the expected ones are bare hex: value 7 against
    // {2, 12} gives "0x07 not in expected set [2, C]".
    case Kind::UnexpectedPacketType: {
      std::vector<std::string> hex;
      for (auto v : expected_set) hex.push_back(fmt::format("{:X}", v));
      return fmt::format("PTP/IP packet type 0x{:02X} not in expected set [{}]", value, fmt::join(hex, ", "));
    }
    case Kind::InitFail:
      return fmt::format("camera refused PTP/IP InitCommand (reason {} = 0x{:08X})", init_fail_reason_name(value), value);
    case Kind::PacketTooLarge:
      return fmt::format("PTP/IP length {} above the {} byte packet limit", value, LinkLimits::kMaxPacket);
  }
  // Reached just when `kind` holds no listed enumerator, as each case above returns.
  return {};
}

// `timed_out` and `limit_reached` stay false here; a caller that needs them sets them on the
// result.
Error Error::io(std::string message) {
  Error e;
  e.kind = Kind::Io;
  e.io_message = std::move(message);
  return e;
}

Error Error::decoded(ptpip::Error d) {
  Error e;
  e.kind = Kind::PacketDecode;
  e.decode = d;
  return e;
}

}  // namespace transport

}  // namespace ostrel::nikon
