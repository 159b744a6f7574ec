/*
 * Turns PTP/IP packets into bytes and back, with every number little-endian. Encoders work out the
 * total length first, because it is the first field of a packet, and then append the fields in
 * wire order. Decoders check size, length field and packet type before they read further, and hand
 * back an Error value instead of throwing. Strings are UTF-8 in memory and zero-terminated UTF-16
 * on the wire; both string writing and unit counting step through the text with next_code_point,
 * so a computed length matches the bytes written.
 */
#include "nikon/ptpip.h"

#include <fmt/core.h>

#include "core/text.h"

namespace ostrel::nikon {

std::string guid_hex(const Guid& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The hyphens go in before bytes 4, 6, 8 and 10, which gives digit groups of 8-4-4-4-12: 32
    // digits plus 4 hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[g[i] >> 4]);
    s.push_back(kHex[g[i] & 15]);
  }
  return s;
}

std::string short_guid(const Guid& g) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}\u2026{:02x}{:02x}{:02x}{:02x}", g[0], g[1], g[2], g[3], g[12], g[13],
                     g[14], g[15]);
}

namespace ptpip {

std::string Error::text() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("PTP/IP packet too short: need {} bytes, got {}", a, b);
    case Kind::LengthMismatch:
      return fmt::format("PTP/IP length field {} mismatches slice length {}", a, b);
    case Kind::UnexpectedType:
      return fmt::format("PTP/IP packet type 0x{:02X}, expected 0x{:02X}", a, b);
    case Kind::TooManyParams:
      return fmt::format("PTP/IP too many params: {}", a);
    case Kind::InvalidUtf16:
      return "PTP/IP string is not valid UTF-16";
    case Kind::MissingNul:
      return "PTP/IP UCS-2 string has no null terminator";
  }
  // Reached only if kind holds a value outside the enumeration, since each listed kind returns
  // inside the switch.
  return {};
}

namespace {

std::unexpected<Error> err(Error::Kind k, std::uint64_t a = 0, std::uint64_t b = 0) {
  return std::unexpected(Error{k, a, b});
}

// Decodes one code point of UTF-8 at `i`; invalid sequences give U+FFFD and
// advance by one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = decode_utf8_char(s.substr(i));
  // The index moves on even for an invalid byte, otherwise the loops that call this would never
  // end.
  i += c ? c->size : 1;
  return c ? c->code_point : 0xFFFD;
}

// The checks shared by responses and events.
template <class T>
Decoded<T> decode_code_packet(ByteView p, std::uint32_t type, std::size_t max_params) {
  // The length and type fields take 8 bytes and must be present before the unchecked get_u32 calls
  // below may read them.
  if (p.size() < 8) return err(Error::Kind::Truncated, 8, p.size());
  std::uint32_t length = get_u32(p, 0);
  if (length != p.size()) return err(Error::Kind::LengthMismatch, length, p.size());
  std::uint32_t got = get_u32(p, 4);
  if (got != type) return err(Error::Kind::UnexpectedType, got, type);
  // Tested after the type, so a short packet of another type is reported as UnexpectedType. The
  // fixed part is length 4, type 4, code 2 and transaction id 4, 14 bytes in all.
  if (p.size() < 14) return err(Error::Kind::Truncated, 14, p.size());
  if ((p.size() - 14) % 4 != 0) return err(Error::Kind::LengthMismatch, p.size(), p.size());
  // Whatever follows the fixed part is parameters of 4 bytes each: a 22-byte packet carries (22 -
  // 14) / 4 = 2.
  std::size_t n = (p.size() - 14) / 4;
  if (n > max_params) return err(Error::Kind::TooManyParams, n);
  T out;
  out.code = get_u16(p, 8);
  out.transaction_id = get_u32(p, 10);
  out.params.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto v = read_u32(p, 14 + 4 * k);
    if (!v) return std::unexpected(v.error());
    out.params.push_back(*v);
  }
  return out;
}

}  // namespace

std::uint16_t get_u16(ByteView b, std::size_t o) {
  // Does no bounds check: the caller must guarantee offset + 2 bytes, as for the wider readers
  // with 4 and 8.
  return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}
std::uint32_t get_u32(ByteView b, std::size_t o) {
  // Each byte is widened to unsigned before the shift; a byte of 0x80 or more shifted by 24 as a
  // plain int would run into the sign bit.
  return static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8) |
         (static_cast<std::uint32_t>(b[o + 2]) << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
}
std::uint64_t get_u64(ByteView b, std::size_t o) {
  return static_cast<std::uint64_t>(get_u32(b, o)) | (static_cast<std::uint64_t>(get_u32(b, o + 4)) << 32);
}
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

Decoded<std::uint32_t> read_u32(ByteView bytes, std::size_t offset) {
  // The offset is compared first because the unsigned subtraction would wrap for an offset past
  // the end. Offset 10 in 12 bytes leaves 2, so the error says need 14, got 12.
  if (offset > bytes.size() || bytes.size() - offset < 4) return err(Error::Kind::Truncated, offset + 4, bytes.size());
  return get_u32(bytes, offset);
}

std::size_t utf16_units(std::string_view text) {
  std::size_t n = 0;
  // Code points from 0x10000 up need a surrogate pair and count as two units.
  for (std::size_t i = 0; i < text.size();) n += next_code_point(text, i) >= 0x10000 ? 2 : 1;
  return n;
}

void write_ucs2le_nul(Bytes& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      // For U+1F600 the remainder is 0xF600: its upper bits 0x3D give 0xD83D and its low ten bits
      // 0x200 give 0xDE00.
      cp -= 0x10000;
      put_u16(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      put_u16(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put_u16(out, static_cast<std::uint16_t>(cp));
    }
  }
  put_u16(out, 0);
}

// Appends to out without clearing it, and on failure leaves there what was converted before the
// bad unit, so callers must discard the text when this returns false.
bool utf16_to_utf8(std::span<const std::uint16_t> units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size()) return false;
      std::uint16_t lo = units[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
      // The low surrogate was used together with the high one, so it is skipped here in addition
      // to the loop's own step.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

Decoded<Ucs2Text> read_ucs2le_nul(ByteView bytes, std::size_t offset) {
  std::vector<std::uint16_t> units;
  std::size_t at = offset;
  bool terminated = false;
  // An offset past the end or a single leftover byte ends the loop without a terminator and so
  // becomes MissingNul.
  while (at <= bytes.size() && bytes.size() - at >= 2) {
    std::uint16_t u = get_u16(bytes, at);
    at += 2;
    if (u == 0) {
      terminated = true;
      break;
    }
    units.push_back(u);
  }
  if (!terminated) return err(Error::Kind::MissingNul);
  Ucs2Text out;
  if (!utf16_to_utf8(units, out.text)) return err(Error::Kind::InvalidUtf16);
  // Counts the terminator too, so offset + consumed is where the next field starts; an empty
  // string consumes 2.
  out.consumed = 2 * units.size() + 2;
  return out;
}

Bytes encode_init_command_request(const Guid& guid, std::string_view name, std::uint32_t version) {
  // The 30 fixed bytes are length 4, type 4, GUID 16, string terminator 2 and version 4. A name of
  // 3 units gives 36.
  std::size_t length = 30 + 2 * utf16_units(name);
  Bytes out;
  out.reserve(length);
  put_u32(out, static_cast<std::uint32_t>(length));
  put_u32(out, kInitCommandRequest);
  out.insert(out.end(), guid.begin(), guid.end());
  write_ucs2le_nul(out, name);
  put_u32(out, version);
  return out;
}

Bytes encode_init_event_request(std::uint32_t connection_number) {
  Bytes out;
  out.reserve(12);
  put_u32(out, 12);
  put_u32(out, kInitEventRequest);
  put_u32(out, connection_number);
  return out;
}

Decoded<Bytes> encode_operation_request(const OperationRequest& r) {
  if (r.params.size() > 5) return err(Error::Kind::TooManyParams, r.params.size());
  // The fixed 18 bytes are length 4, type 4, data phase 4, opcode 2 and transaction id 4; two
  // parameters make 26. The opcode sits between the data phase and the transaction id, an order
  // the puts below must keep.
  std::size_t length = 18 + 4 * r.params.size();
  Bytes out;
  out.reserve(length);
  put_u32(out, static_cast<std::uint32_t>(length));
  put_u32(out, kOperationRequest);
  put_u32(out, r.data_phase);
  put_u16(out, r.opcode);
  put_u32(out, r.transaction_id);
  for (auto p : r.params) put_u32(out, p);
  return out;
}

Decoded<InitCommandAck> decode_init_command_ack(ByteView p) {
  if (p.size() < 8) return err(Error::Kind::Truncated, 8, p.size());
  std::uint32_t length = get_u32(p, 0);
  if (length != p.size()) return err(Error::Kind::LengthMismatch, length, p.size());
  std::uint32_t type = get_u32(p, 4);
  if (type != kInitCommandAck) return err(Error::Kind::UnexpectedType, type, kInitCommandAck);
  if (p.size() < 12) return err(Error::Kind::Truncated, 12, p.size());
  // The smallest complete packet has an empty name: 28 bytes up to the name, 2 for its terminator
  // and 4 for the version.
  if (p.size() < 34) return err(Error::Kind::Truncated, 34, p.size());
  InitCommandAck ack;
  ack.connection_number = get_u32(p, 8);
  std::copy(p.begin() + 12, p.begin() + 28, ack.camera_guid.begin());
  auto name = read_ucs2le_nul(p, 28);
  if (!name) return std::unexpected(name.error());
  ack.camera_name = std::move(name->text);
  // The version has no fixed place, it follows the name. The minimum size does not cover longer
  // names, hence the checked read.
  auto version = read_u32(p, 28 + name->consumed);
  if (!version) return std::unexpected(version.error());
  ack.protocol_version = *version;
  return ack;
}

Decoded<OperationResponse> decode_operation_response(ByteView p) {
  return decode_code_packet<OperationResponse>(p, kOperationResponse, 5);
}

Decoded<Event> decode_event(ByteView p) { return decode_code_packet<Event>(p, kEvent, 3); }

}  // namespace ptpip
}  // namespace ostrel::nikon
