/*
 * Runs PIN pairing over a single PTP/IP link in two halves, with the user's check of the PIN in
 * between. start_pairing connects, opens the session and reads the PIN, then returns link, PIN and
 * next transaction id together as a PendingPair. The caller hands that pair to either confirm or
 * abort, which sends the decision over the same link. The transaction ids continue across the
 * pause, which is why next_txn travels with the link. Failures come back as pairing::Error, split
 * into transport trouble and refusals by the camera.
 */
#include "nikon/pairing.h"

#include <fmt/core.h>

#include "core/log.h"
#include "nikon/transfer.h"

namespace ostrel::nikon {

namespace {
constexpr std::string_view kLog = "ostrel_lib::network::nikon::pairing";

// `stage` and `rc` keep their defaults here; they carry meaning only for Rejected.
pairing::Error transport_error(transport::Error e) {
  pairing::Error out;
  out.kind = pairing::Error::Kind::Transport;
  out.transport = std::move(e);
  return out;
}

pairing::Error rejected(pairing::Stage stage, std::uint16_t rc) {
  pairing::Error out;
  out.kind = pairing::Error::Kind::Rejected;
  out.stage = stage;
  out.rc = rc;
  return out;
}

}  // namespace

// The id is used up even when the call fails, so a later request on this link never repeats it.
LinkResult<ptpip::OperationResponse> PendingPair::send_decision(std::uint32_t decision) {
  ptpip::OperationRequest req;
  req.opcode = op::kConfirmPairing;
  req.data_phase = 1;
  req.transaction_id = next_txn++;
  req.params = {decision};
  return transport.op_no_data(req);
}

// Takes the pair by value: on an error return the pair is destroyed with its link, and a new
// attempt has to begin at start_pairing.
PairingResult<PtpipTransport> PendingPair::confirm(PendingPair pair) {
  log::info(kLog, "[nikon pairing] user confirmed PIN, sending NIKON_ConfirmPairing(0x2001)");
  auto r = pair.send_decision(ptpip::kResponseOk);
  if (!r) return std::unexpected(transport_error(r.error()));
  if (r->code != ptpip::kResponseOk) {
    log::warn(kLog, "[nikon pairing] ConfirmPairing rejected rc=0x{:04X}", r->code);
    return std::unexpected(rejected(pairing::Stage::Confirm, r->code));
  }
  log::info(kLog, "[nikon pairing] camera accepted CONFIRM, session is now trusted");
  ptpip::OperationRequest ready;
  ready.opcode = op::kDeviceReady;
  ready.data_phase = 1;
  ready.transaction_id = pair.next_txn++;
  auto rr = pair.transport.op_no_data(ready);
  // The camera has already accepted the pairing at this point, so the result is logged and changes
  // nothing else.
  if (!rr)
    log::warn(kLog, "[nikon pairing] NIKON_DeviceReady transport error (non-fatal): {}", rr.error().text());
  else if (rr->code == ptpip::kResponseOk)
    log::info(kLog, "[nikon pairing] NIKON_DeviceReady OK — session fully active");
  else
    log::warn(kLog, "[nikon pairing] NIKON_DeviceReady rc=0x{:04X} (non-fatal, continuing)", rr->code);
  pair.pin.clear();
  return std::move(pair.transport);
}

PairingResult<void> PendingPair::abort(PendingPair pair) {
  log::info(kLog, "[nikon pairing] user rejected PIN, sending NIKON_ConfirmPairing(0x2002)");
  // The refusal is the same operation as in confirm, with the general error code as its parameter
  // in place of OK. The camera still answers OK when it takes the refusal, hence the check below.
  auto r = pair.send_decision(ptpip::kGeneralError);
  if (!r) return std::unexpected(transport_error(r.error()));
  if (r->code != ptpip::kResponseOk) {
    log::warn(kLog, "[nikon pairing] AbortPairing rejected rc=0x{:04X}", r->code);
    return std::unexpected(rejected(pairing::Stage::Abort, r->code));
  }
  return {};
}

// `txn` holds the id of the next request. If the handshake hands back 2, OpenSession uses 2,
// GetPin 3, and the pair leaves with next_txn 4 for ConfirmPairing, followed by 5 for DeviceReady.
PairingResult<PendingPair> start_pairing(const SocketAddr& address, const Guid& client_guid,
                                         const std::string& host_name) {
  log::info(kLog, "[nikon pairing] starting pairing at {}", address.text());
  auto link = PtpipTransport::connect(address, client_guid, host_name);
  if (!link) return std::unexpected(transport_error(link.error()));
  auto info = link->device_info_handshake_with_payload(1);
  if (!info) return std::unexpected(transport_error(info.error()));
  std::uint32_t txn = info->first;
  // The device info feeds only the inventory log, so a parse failure does not stop the pairing.
  if (auto d = transfer::parse_device_info(info->second); d)
    transfer::log_device_info_inventory(*d);
  else
    log::warn(kLog, "[nikon pairing] DeviceInfo parse failed ({} bytes) — continuing without inventory log",
              info->second.size());

  log::debug(kLog, "[nikon pairing] sending OpenSession (txn={})", txn);
  ptpip::OperationRequest open;
  open.opcode = op::kOpenSession;
  open.data_phase = 1;
  open.transaction_id = txn;
  // The parameter of OpenSession is the session id.
  open.params = {1};
  auto opened = link->op_no_data(open);
  if (!opened) return std::unexpected(transport_error(opened.error()));
  if (opened->code != ptpip::kResponseOk) {
    log::warn(kLog, "[nikon pairing] OpenSession rejected rc=0x{:04X}", opened->code);
    return std::unexpected(rejected(pairing::Stage::OpenSession, opened->code));
  }
  log::info(kLog, "[nikon pairing] OpenSession OK");
  ++txn;

  log::debug(kLog, "[nikon pairing] sending NIKON_PtpIpDataGetPairingPin 0x952B (txn={})", txn);
  ptpip::OperationRequest get_pin;
  get_pin.opcode = op::kGetPairingPin;
  get_pin.data_phase = 3;
  get_pin.transaction_id = txn;
  auto pin_answer = link->op_with_data_in(get_pin);
  if (!pin_answer) return std::unexpected(transport_error(pin_answer.error()));
  if (pin_answer->response.code != ptpip::kResponseOk) {
    log::warn(kLog, "[nikon pairing] GetPin rejected rc=0x{:04X}", pin_answer->response.code);
    return std::unexpected(rejected(pairing::Stage::GetPin, pin_answer->response.code));
  }
  auto pin = decode_pin(pin_answer->data);
  // decode_pin already returns a pairing::Error of kind BadPin, so it is passed on without
  // wrapping. The log line below gives only the number of digits, not the PIN.
  if (!pin) return std::unexpected(pin.error());
  log::info(kLog, "[nikon pairing] PIN received ({} digits) — waiting for user verification", pin->size());
  ++txn;
  return PendingPair{std::move(*link), std::move(*pin), txn};
}

}  // namespace ostrel::nikon
