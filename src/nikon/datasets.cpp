// The PTP datasets of the link (strings, arrays, ObjectInfo, DeviceInfo,
// the 0x9010 payload) and the transfer error texts. Pure byte work.
#include <fmt/core.h>

#include "nikon/transfer.h"

namespace ostrel::nikon::transfer {

using ptpip::get_u16;
using ptpip::get_u32;

// The numbers a, b and c mean something else for each kind: a is an offset in StringOverrun but
// the payload size in HandleArrayOverrun, where b is the declared entry count. Code that builds an
// Error must fill them in the order its case reads them here.
std::string Error::text() const {
  switch (kind) {
    case Kind::Transport:
      return fmt::format("transfer transport: {}", transport.text());
    case Kind::OpRejected:
      return fmt::format("PTP op 0x{:04X} rejected with rc 0x{:04X}", op, rc);
    case Kind::ObjectInfoTooShort:
      return fmt::format("ObjectInfo dataset is only {} bytes", a);
    case Kind::StringOverrun:
      return fmt::format("PTP string at offset {} declares {} chars, dataset has {} bytes", a, b, c);
    case Kind::InvalidUtf16:
      return "PTP string is not valid UTF-16";
    case Kind::HandleArrayOverrun:
      return fmt::format("PTP handle array declares {} entries, only {} bytes of payload", b, a);
    case Kind::ShortObject:
      return fmt::format("the camera ended the object after {} of its {} bytes", a, b);
  }
  return {};
}

Error Error::from(transport::Error e) {
  Error out;
  out.kind = Kind::Transport;
  out.transport = std::move(e);
  return out;
}

Error Error::rejected(std::uint16_t op, std::uint16_t rc) {
  Error out;
  out.kind = Kind::OpRejected;
  out.op = op;
  out.rc = rc;
  return out;
}

namespace {

std::unexpected<Error> dataset_error(Error::Kind k, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
  Error e;
  e.kind = k;
  e.a = a;
  e.b = b;
  e.c = c;
  return std::unexpected(e);
}

}  // namespace

// Reads one length byte, then that many 16-bit units. A count of 3 at offset 8 gives end = 8 + 1 +
// 6 = 15, so the dataset needs at least 15 bytes. The result's next is where the following field
// starts, and the dataset parsers chain their reads on it.
Outcome<PtpString> read_ptp_string(ByteView bytes, std::size_t offset) {
  std::size_t len = bytes.size();
  if (offset >= len) return dataset_error(Error::Kind::StringOverrun, offset, 0, len);
  std::size_t count = bytes[offset];
  // An empty string is its count byte alone, so the next field starts one byte on.
  if (count == 0) return PtpString{"", offset + 1};
  std::size_t end = offset + 1 + 2 * count;
  if (end > len) return dataset_error(Error::Kind::StringOverrun, offset, count, len);
  std::vector<std::uint16_t> units;
  units.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint16_t u = get_u16(bytes, offset + 1 + 2 * k);
    // A zero unit ends the text early, yet next still comes from the declared count, so units
    // after the zero are skipped and never read as the next field.
    if (u == 0) break;
    units.push_back(u);
  }
  PtpString out;
  if (!ptpip::utf16_to_utf8(units, out.text)) return dataset_error(Error::Kind::InvalidUtf16, 0);
  out.next = end;
  return out;
}

// Reads a 32-bit count and its 16-bit entries, and answers them with the offset just past the last
// one.
Outcome<std::pair<std::vector<std::uint16_t>, std::size_t>> read_u16_array(ByteView bytes, std::size_t offset) {
  std::size_t len = bytes.size();
  // offset > len is tested first because len - offset is unsigned and would wrap. The error gives
  // 0 entries, as no count could be read.
  if (offset > len || len - offset < 4) return dataset_error(Error::Kind::HandleArrayOverrun, len, 0);
  std::uint32_t n = get_u32(bytes, offset);
  // Dividing the bytes left avoids an overflowing product, and the check comes before the vector
  // is sized, so a huge count allocates nothing. With 10 bytes after the count, 5 entries pass and
  // 6 fail.
  if ((len - offset - 4) / 2 < n) return dataset_error(Error::Kind::HandleArrayOverrun, len, n);
  std::vector<std::uint16_t> out(n);
  for (std::uint32_t k = 0; k < n; ++k) out[k] = get_u16(bytes, offset + 4 + 2 * std::size_t{k});
  return std::pair{std::move(out), offset + 4 + 2 * std::size_t{n}};
}

// The 32-bit counterpart of read_u16_array, for a payload that is the array alone: it starts at 0
// and ignores bytes after the last entry.
Outcome<std::vector<std::uint32_t>> parse_u32_array(ByteView bytes) {
  std::size_t len = bytes.size();
  if (len < 4) return dataset_error(Error::Kind::HandleArrayOverrun, len, 0);
  std::uint32_t n = get_u32(bytes, 0);
  if ((len - 4) / 4 < n) return dataset_error(Error::Kind::HandleArrayOverrun, len, n);
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t k = 0; k < n; ++k) out[k] = get_u32(bytes, 4 + 4 * std::size_t{k});
  return out;
}

Outcome<ObjectInfo> ObjectInfo::parse(ByteView bytes) {
  // The fixed fields take bytes 0 to 51. A dataset of exactly 52 bytes passes here and then fails
  // as StringOverrun, since the file name's count byte would be at 52.
  if (bytes.size() <= 51) return dataset_error(Error::Kind::ObjectInfoTooShort, bytes.size());
  ObjectInfo info;
  info.storage_id = get_u32(bytes, 0);
  info.object_format = get_u16(bytes, 4);
  info.compressed_size = get_u32(bytes, 8);
  info.parent_object = get_u32(bytes, 38);
  auto name = read_ptp_string(bytes, 52);
  if (!name) return std::unexpected(name.error());
  auto date = read_ptp_string(bytes, name->next);
  if (!date) return std::unexpected(date.error());
  info.filename = std::move(name->text);
  info.capture_date = std::move(date->text);
  // The raw bytes are copied because the argument is only a view of the caller's buffer.
  info.dataset.assign(bytes.begin(), bytes.end());
  return info;
}

Outcome<DeviceInfo> parse_device_info(ByteView bytes) {
  std::size_t len = bytes.size();
  if (len <= 11) return dataset_error(Error::Kind::ObjectInfoTooShort, len);
  DeviceInfo d;
  d.standard_version = get_u16(bytes, 0);
  d.vendor_extension_id = get_u32(bytes, 2);
  d.vendor_extension_version = get_u16(bytes, 6);
  auto desc = read_ptp_string(bytes, 8);
  if (!desc) return std::unexpected(desc.error());
  d.vendor_extension_desc = std::move(desc->text);
  std::size_t at = desc->next;
  // The description may end exactly at the end of the dataset, so the two bytes of the mode need a
  // check of their own.
  if (at > len || len - at < 2) return dataset_error(Error::Kind::ObjectInfoTooShort, len);
  d.functional_mode = get_u16(bytes, at);
  at += 2;
  // The lists are stored back to back without offsets, so this order is the wire order: each read
  // tells where the next begins, and swapping two would fill the wrong fields.
  for (auto* list : {&d.operations, &d.events, &d.device_properties, &d.capture_formats, &d.image_formats}) {
    auto a = read_u16_array(bytes, at);
    if (!a) return std::unexpected(a.error());
    *list = std::move(a->first);
    at = a->second;
  }
  for (auto* text : {&d.manufacturer, &d.model, &d.device_version, &d.serial_number}) {
    auto s = read_ptp_string(bytes, at);
    if (!s) return std::unexpected(s.error());
    *text = std::move(s->text);
    at = s->next;
  }
  d.dataset.assign(bytes.begin(), bytes.end());
  return d;
}

// Shows at most 64 bytes: a 70-byte view gives 64 hex pairs and then a note of 6 more.
std::string hex_preview(ByteView bytes) {
  std::size_t shown = std::min<std::size_t>(bytes.size(), 64);
  std::string out;
  out.reserve(shown * 3 + 16);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02X}", bytes[i]);
  }
  if (bytes.size() > 64) out += fmt::format(" \u2026(+{} B)", bytes.size() - 64);
  return out;
}

std::string_view shape_name(ParamShape s) {
  switch (s) {
    case ParamShape::ModeAck: return "ModeAck";
    case ParamShape::AckOnly: return "AckOnly";
    case ParamShape::ModeOnly: return "ModeOnly";
  }
  return "?";
}

// Builds the request parameters for this layout. ModeOnly leaves the ack out, so with that shape
// the outcome passed in is not sent.
std::vector<std::uint32_t> TransferLayout::params(std::uint32_t ack) const {
  switch (shape) {
    case ParamShape::ModeAck: return {1, ack};
    case ParamShape::AckOnly: return {ack};
    case ParamShape::ModeOnly: return {1};
  }
  return {};
}

const std::vector<TransferLayout>& candidate_layouts() {
  static const std::vector<TransferLayout> kCandidates{
      {1, ParamShape::AckOnly}, {1, ParamShape::ModeAck}, {1, ParamShape::ModeOnly},
      {3, ParamShape::ModeAck}, {3, ParamShape::AckOnly}, {2, ParamShape::ModeAck},
  };
  return kCandidates;
}

// An empty payload or a first byte of 1 keeps the defaults. A first byte of 2 needs at least 6
// bytes, the handle at 1 to 4 and the name's count at 5; a shorter one becomes OtherState with
// state 2.
AdvancedTransferPayload decode_advanced_transfer_payload(ByteView bytes) {
  AdvancedTransferPayload p;
  if (bytes.empty() || bytes[0] == 1) return p;
  p.state = bytes[0];
  if (bytes[0] == 2 && bytes.size() > 5) {
    p.kind = AdvancedTransferPayload::Kind::Object;
    p.handle = get_u32(bytes, 1);
    // An unreadable name is left out without failing the decode, since the handle is enough to
    // fetch the object.
    if (auto name = read_ptp_string(bytes, 5)) p.name = std::move(name->text);
    return p;
  }
  p.kind = AdvancedTransferPayload::Kind::OtherState;
  return p;
}

}  // namespace ostrel::nikon::transfer
