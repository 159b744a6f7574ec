/*
 * Runs the Nikon transfer operations over an open link: the vendor operation 0x9010, object
 * information and piecewise download. Each function builds a request, sends it through the
 * transport and turns a transport error or a non-OK response code into this module's Error. The
 * parameter layout for 0x9010 is found by advance_or_probe, which returns it with the first
 * accepted answer; the caller passes it back in for later calls. Transaction ids come from the
 * caller, either as a counter to draw from or as one ready id.
 */
#include "nikon/transfer.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/log.h"

namespace ostrel::nikon::transfer {

namespace {

constexpr std::string_view kLog = "ostrel_lib::network::nikon::transfer";

// The parameter list in its expanded diagnostic form, one element per line.
std::string expanded_params(const std::vector<std::uint32_t>& params) {
  if (params.empty()) return "[]";
  std::string s = "[\n";
  for (auto p : params) s += fmt::format("    \"0x{:04X}\",\n", p);
  return s + "]";
}

// Keeps the response code beside the payload so that the caller decides what a refusal means: the
// probe goes on to the next layout, a known layout fails.
struct RawAnswer {
  std::uint16_t code = 0;
  std::vector<std::uint32_t> params;
  Bytes payload;
};

// One 0x9010 exchange; the response code is not judged here.
LinkResult<RawAnswer> advanced_transfer_raw(PtpipTransport& link, const std::vector<std::uint32_t>& params,
                                            std::uint32_t data_phase, std::uint32_t txn, SlowNotice* notice) {
  ptpip::OperationRequest req;
  req.opcode = op::kAdvancedTransfer;
  req.params = params;
  req.data_phase = data_phase;
  req.transaction_id = txn;
  auto r = link.op_with_data_in(req, notice);
  if (!r) return std::unexpected(r.error());
  RawAnswer out{r->response.code, r->response.params, std::move(r->data)};
  // The request is encoded a second time purely for this line, so the level is tested first to
  // spare that work.
  if (log::enabled(log::Level::Debug, kLog)) {
    auto encoded = ptpip::encode_operation_request(req);
    // Encoding fails above 5 parameters; the log then shows a placeholder and the answer is still
    // returned.
    std::string sent = encoded ? hex_preview(*encoded) : std::string("<encode err>");
    log::debug(kLog, "[nikon] 0x9010 raw: data_phase={} params={} → rc=0x{:04X} payload={}B [{}] (sent: {})", data_phase,
               expanded_params(params), out.code, out.payload.size(), hex_preview(out.payload), sent);
  }
  // Payloads over 64 bytes are also logged in full at Info level; smaller ones get only the debug
  // line above.
  if (out.payload.size() > 64 && log::enabled(log::Level::Info, kLog)) {
    std::string all;
    // Two hex digits and a separating blank per byte.
    all.reserve(out.payload.size() * 3);
    for (std::size_t i = 0; i < out.payload.size(); ++i) {
      if (i) all.push_back(' ');
      all += fmt::format("{:02X}", out.payload[i]);
    }
    log::info(kLog, "[nikon] 0x9010 réponse complète ({} octets) : {}", out.payload.size(), all);
  }
  return out;
}

}  // namespace

AdvancedTransferPayload parse_advanced_transfer_payload(ByteView bytes) {
  auto p = decode_advanced_transfer_payload(bytes);
  // State 2 arriving as OtherState means the decoder could not read the payload as that state. The
  // warning is the sole addition here; the decoded value is passed on unchanged.
  if (p.kind == AdvancedTransferPayload::Kind::OtherState && p.state == 2)
    log::warn(kLog, "[nikon] AdvancedTransfer payload too short ({} bytes) for state=0x02", bytes.size());
  return p;
}

void log_device_info_inventory(const DeviceInfo& d) {
  // The high byte of the extension version is printed as major and the low byte as two-digit
  // minor: 0x0102 appears as v1.02.
  log::info(kLog, "[nikon devinfo] vendor=0x{:08X} v{}.{:02} '{}' — {} / {} {}", d.vendor_extension_id,
            d.vendor_extension_version >> 8, d.vendor_extension_version & 0xFF, d.vendor_extension_desc, d.manufacturer,
            d.model, d.device_version);
  log::info(kLog, "[nikon devinfo] serial='{}' standard_version={} functional_mode=0x{:04X}", d.serial_number,
            d.standard_version, d.functional_mode);
  log::info(kLog, "[nikon devinfo] ops_supported ({}):", d.operations.size());
  for (auto o : d.operations) log::info(kLog, "[nikon devinfo]   op  0x{:04X}", o);
  log::info(kLog, "[nikon devinfo] events_supported ({}):", d.events.size());
  for (auto e : d.events) log::info(kLog, "[nikon devinfo]   ev  0x{:04X}", e);
  log::info(kLog, "[nikon devinfo] device_properties_supported ({}, asterisk = Z-series candidate):",
            d.device_properties.size());
  // Property codes from 0xD200 up get the asterisk announced in the heading line.
  for (auto p : d.device_properties) log::info(kLog, "[nikon devinfo]   prop {} 0x{:04X}", p >= 0xD200 ? "*" : " ", p);
}

Outcome<Advance> advance_or_probe(std::optional<TransferLayout> layout, PtpipTransport& link, TxnCounter& txn,
                                  std::uint32_t ack, SlowNotice* notice) {
  // With a known layout there is exactly one attempt, and a refusal is final: the function does
  // not fall back to probing.
  if (layout) {
    auto r = advanced_transfer_raw(link, layout->params(ack), layout->data_phase, txn.take(), notice);
    if (!r) return std::unexpected(Error::from(r.error()));
    if (r->code != ptpip::kResponseOk) return std::unexpected(Error::rejected(op::kAdvancedTransfer, r->code));
    return Advance{parse_advanced_transfer_payload(r->payload), *layout};
  }
  const auto& candidates = candidate_layouts();
  std::uint16_t last = 0;
  // Candidates are tried in list order with the same ack, each under a transaction id of its own.
  // A refusal moves on to the next one, but a transport error ends the probe, as the link itself
  // has failed.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    auto r = advanced_transfer_raw(link, c.params(ack), c.data_phase, txn.take(), notice);
    if (!r) return std::unexpected(Error::from(r.error()));
    if (r->code == ptpip::kResponseOk) {
      log::info(kLog,
                "[nikon] AdvancedTransfer probe: variant #{} (data_phase={}, shape={}) → rc=0x2001 ✓ — locking this "
                "layout for the session",
                i + 1, c.data_phase, shape_name(c.shape));
      // The accepted exchange is a real transfer step, so its payload is returned with the layout
      // and must be handled by the caller, not requested again.
      return Advance{parse_advanced_transfer_payload(r->payload), c};
    }
    last = r->code;
    log::warn(kLog, "[nikon] AdvancedTransfer probe: variant #{} (data_phase={}, shape={}) → rc=0x{:04X} ✗", i + 1,
              c.data_phase, shape_name(c.shape), r->code);
  }
  log::error(kLog,
             "[nikon] AdvancedTransfer probe: all {} candidate layouts rejected by the camera — 0x9010 wire format "
             "still unknown (see hex dumps above)",
             candidates.size());
  // Reports the code of the last refusal; the earlier ones appear only in the log.
  return std::unexpected(Error::rejected(op::kAdvancedTransfer, last));
}

// One 0x9010 exchange with a layout already known. Unlike advance_or_probe it passes no slow
// notice to the transport and does not write the full payload dump at Info level; a refusal is an
// error at once.
Outcome<AdvancedTransferPayload> advanced_transfer_step(const TransferLayout& layout, PtpipTransport& link,
                                                        TxnCounter& txn, std::uint32_t ack) {
  ptpip::OperationRequest req;
  req.opcode = op::kAdvancedTransfer;
  req.params = layout.params(ack);
  req.data_phase = layout.data_phase;
  req.transaction_id = txn.take();
  auto r = link.op_with_data_in(req);
  if (!r) return std::unexpected(Error::from(r.error()));
  if (log::enabled(log::Level::Debug, kLog)) {
    auto encoded = ptpip::encode_operation_request(req);
    log::debug(kLog, "[nikon] 0x9010 raw: data_phase={} params={} → rc=0x{:04X} payload={}B [{}] (sent: {})",
               layout.data_phase, expanded_params(req.params), r->response.code, r->data.size(), hex_preview(r->data),
               encoded ? hex_preview(*encoded) : std::string("<encode err>"));
  }
  if (r->response.code != ptpip::kResponseOk) return std::unexpected(Error::rejected(op::kAdvancedTransfer, r->response.code));
  return parse_advanced_transfer_payload(r->data);
}

Outcome<ObjectInfo> get_object_info(PtpipTransport& link, std::uint32_t txn, std::uint32_t handle) {
  ptpip::OperationRequest req;
  req.opcode = op::kGetObjectInfo;
  req.data_phase = 3;
  req.transaction_id = txn;
  // The handle is the only parameter. The transaction id is used as given, so the caller must
  // supply a fresh one for each call.
  req.params = {handle};
  auto r = link.op_with_data_in(req);
  if (!r) return std::unexpected(Error::from(r.error()));
  if (r->response.code != ptpip::kResponseOk) return std::unexpected(Error::rejected(op::kGetObjectInfo, r->response.code));
  // Parse failures come back through the same result type as link errors and refusals.
  return ObjectInfo::parse(r->data);
}

Outcome<Bytes> get_partial_object(PtpipTransport& link, std::uint32_t txn, std::uint32_t handle, std::uint32_t offset,
                                  std::uint32_t length) {
  ptpip::OperationRequest req;
  req.opcode = op::kGetPartialObject;
  req.data_phase = 3;
  req.transaction_id = txn;
  // The order handle, offset, length is fixed by the operation.
  req.params = {handle, offset, length};
  auto r = link.op_with_data_in(req);
  if (!r) return std::unexpected(Error::from(r.error()));
  if (r->response.code != ptpip::kResponseOk)
    return std::unexpected(Error::rejected(op::kGetPartialObject, r->response.code));
  // The data is passed on as received, without comparing its size to the requested length; the
  // caller must check for a short answer.
  return std::move(r->data);
}

// Fetches the object in pieces of at most kChunk bytes, passing each to the sink in order, and
// returns once size bytes have arrived. An object of size 0 sends no request and calls neither
// sink nor progress. After an error the sink may already hold the first pieces, so the caller has
// to discard them.
Outcome<Download> download_full(PtpipTransport& link, TxnCounter& txn, std::uint32_t handle, std::uint32_t size,
                                const ChunkSink& sink, const std::function<void(std::uint8_t)>& progress) {
  Download d;
  std::uint8_t last_pct = 0;
  Bytes piece;  // one buffer for every piece of the object
  ptpip::OperationResponse response;
  while (d.received < size) {
    // The last piece asks just for the remainder, so offset plus length never passes size.
    auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - d.received, kChunk));
    ptpip::OperationRequest req;
    req.opcode = op::kGetPartialObject;
    req.data_phase = 3;
    req.transaction_id = txn.take();
    // The narrowing is harmless: the loop condition keeps received below size, which itself has 32
    // bits.
    req.params = {handle, static_cast<std::uint32_t>(d.received), want};
    if (auto r = link.op_with_data_in_into(req, piece, response); !r) return std::unexpected(Error::from(r.error()));
    if (response.code != ptpip::kResponseOk) return std::unexpected(Error::rejected(op::kGetPartialObject, response.code));
    const Bytes* chunk = &piece;
    if (chunk->empty()) {
      // A camera that stops answering data before the announced size has
      // not delivered the object: a truncated file is no photo.
      Error e;
      e.kind = Error::Kind::ShortObject;
      e.a = d.received;
      e.b = size;
      return std::unexpected(e);
    }
    // Bytes past what was asked for are not part of the object.
    std::size_t take = std::min<std::size_t>(chunk->size(), want);
    // The sink is optional. If it fails, the download stops and its message is carried as a
    // transport I/O error.
    if (sink) {
      if (auto w = sink(ByteView(chunk->data(), take)); !w) return std::unexpected(Error::from(transport::Error::io(w.error())));
    }
    // Counts the bytes that came, not those requested, so after a short piece the next request
    // starts right behind it. It follows the sink call, so progress covers accepted data only.
    d.received += take;
    // With 1,000,000 of 3,000,000 bytes received this gives 33; the division rounds down, so 100
    // appears only when the object is complete.
    auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, d.received * 100 / std::max<std::uint32_t>(size, 1)));
    // Progress is called only when the whole percentage changes. As last_pct starts at 0, a first
    // piece below one percent is not reported.
    if (pct != last_pct) {
      last_pct = pct;
      if (progress) progress(pct);
    }
  }
  return d;
}

}  // namespace ostrel::nikon::transfer
