// libFuzzer target of the Nikon link's parsers: everything a camera (or
// anything answering on the network) can hand the workstation. The input is
// read as a stream of PTP/IP packets framed as the transport frames them
// (length field, packet cap), each decoded by its type; the same bytes are
// also given whole to the dataset parsers (ObjectInfo, DeviceInfo, arrays,
// PTP strings, the 0x9010 payload, the PIN) and to the mDNS message parser.
// Built and run by tests/fuzz/fuzz_ptpip.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nikon/mdns.h"
#include "nikon/pairing.h"
#include "nikon/ptpip.h"
#include "nikon/transfer.h"
#include "nikon/transport.h"

using namespace ostrel::nikon;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void decode_packet(ByteView p) {
  std::uint32_t type = ptpip::get_u32(p, 4);
  switch (type) {
    case ptpip::kInitCommandAck: {
      auto a = ptpip::decode_init_command_ack(p);
      if (a) check(p.size() >= 34);
      else (void)a.error().text();
      break;
    }
    case ptpip::kOperationResponse: {
      auto r = ptpip::decode_operation_response(p);
      if (r) check(r->params.size() <= 5 && 14 + 4 * r->params.size() == p.size());
      break;
    }
    case ptpip::kEvent: {
      auto e = ptpip::decode_event(p);
      if (e) check(e->params.size() <= 3 && 14 + 4 * e->params.size() == p.size());
      break;
    }
    default:
      // Any other type goes to both decoders, which must refuse it.
      check(!ptpip::decode_operation_response(p));
      check(!ptpip::decode_event(p));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView all(data, size);

  // A stream of packets, framed like the command and event channels.
  std::size_t at = 0;
  while (size - at >= 4) {
    std::uint32_t length = ptpip::get_u32(all, at);
    if (length < 8 || length > LinkLimits::kMaxPacket || length > size - at) break;
    decode_packet(all.subspan(at, length));
    at += length;
  }

  // Datasets of a data phase.
  if (auto info = transfer::ObjectInfo::parse(all)) check(info->dataset.size() == size);
  else (void)info.error().text();
  if (auto d = transfer::parse_device_info(all)) check(d->dataset.size() == size);
  if (auto h = transfer::parse_u32_array(all)) check(4 + 4 * h->size() <= size);
  for (std::size_t off = 0; off < std::min<std::size_t>(size, 16); ++off) {
    if (auto s = transfer::read_ptp_string(all, off)) check(s->next <= size);
    if (auto a = transfer::read_u16_array(all, off)) check(a->second <= size);
    if (size - off >= 2) (void)ptpip::read_ucs2le_nul(all, off);
  }
  auto payload = transfer::decode_advanced_transfer_payload(all);
  (void)transfer::hex_preview(all);
  if (payload.kind == transfer::AdvancedTransferPayload::Kind::Object) check(size > 5);
  if (auto pin = decode_pin(all)) check(!pin->empty() && pin->size() <= 10);

  // mDNS datagrams.
  if (auto m = mdns::parse_message(data, size)) {
    for (const auto& r : m->records) check(r.name.size() <= 256 && r.target.size() <= 256);
  }
  return 0;
}
