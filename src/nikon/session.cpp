/*
 * Reopens the link to an already paired camera and hands back a transport with an open PTP
 * session. The steps run strictly in order on one link, and the transaction id returned by the
 * device-info handshake is carried on into the operations after it. Failures up to and including
 * OpenSession end the attempt with a message for the user, while trouble with the inventory log or
 * DeviceReady is only logged.
 */
#include "nikon/session.h"

#include <fmt/core.h>

#include "core/log.h"
#include "nikon/transfer.h"

namespace ostrel::nikon {

namespace {
constexpr std::string_view kLog = "ostrel_lib::network::nikon::commands";
}

std::expected<PtpipTransport, SessionError> open_trusted_session(const SocketAddr& address,
                                                                 const ClientIdentity& identity) {
  auto link = PtpipTransport::connect(address, identity.guid, identity.hostname);
  if (!link) {
    const auto& e = link.error();
    // Only a timeout or an I/O error while connecting sets unreachable, as another address might
    // then work. A refusal by the camera leaves it false, because a search would not change the
    // answer.
    switch (e.kind) {
      case transport::Error::Kind::ConnectTimeout:
        return std::unexpected(SessionError{
            fmt::format("La caméra ne répond pas à {} (timeout {}s). Vérifie qu'elle est allumée, en mode 'Connexion à "
                        "un ordinateur', et sur le même WiFi que ce PC.",
                        address.text(), 10),
            true});
      case transport::Error::Kind::Io:
        return std::unexpected(SessionError{e.text(), true});
      case transport::Error::Kind::InitFail:
        return std::unexpected(SessionError{
            fmt::format("Le boîtier ne reconnaît plus cette station (code 0x{:08X}). Supprime le profil dans Ostrel et "
                        "refais un appairage depuis la caméra (menu Réseau → Créer un profil).",
                        e.value),
            false});
      default:
        return std::unexpected(SessionError{e.text(), false});
    }
  }
  auto info = link->device_info_handshake_with_payload(1);
  if (!info) return std::unexpected(SessionError{"GetDeviceInfo: " + info.error().text(), false});
  // The handshake starts at transaction id 1 and returns the id to use next along with the raw
  // DeviceInfo bytes.
  std::uint32_t txn = info->first;
  // The parsed data feeds nothing but the log, so a payload that cannot be parsed does not stop
  // the reconnection.
  if (auto d = transfer::parse_device_info(info->second); d)
    transfer::log_device_info_inventory(*d);
  else
    log::warn(kLog, "[nikon cmd] reconnect → DeviceInfo parse failed ({} bytes) — continuing without inventory log",
              info->second.size());
  ptpip::OperationRequest open;
  open.opcode = op::kOpenSession;
  open.data_phase = 1;
  open.transaction_id = txn;
  // The single parameter of OpenSession is the session id.
  open.params = {1};
  auto opened = link->op_no_data(open);
  if (!opened) return std::unexpected(SessionError{"OpenSession: " + opened.error().text(), false});
  if (opened->code != ptpip::kResponseOk)
    return std::unexpected(
        SessionError{fmt::format("Le boîtier a refusé OpenSession (rc 0x{:04X}). Refais un appairage.", opened->code), false});
  // DeviceReady is an operation of its own and needs a new transaction id.
  ++txn;
  log::info(kLog, "[nikon cmd] reconnect → OpenSession OK, sending NIKON_DeviceReady");
  ptpip::OperationRequest ready;
  ready.opcode = op::kDeviceReady;
  ready.data_phase = 1;
  ready.transaction_id = txn;
  auto r = link->op_no_data(ready);
  // Neither a transport error nor a refusal code changes the result here; the caller gets the link
  // and meets a lasting fault at its next operation.
  if (!r)
    log::warn(kLog, "[nikon cmd] reconnect → DeviceReady transport error (non-fatal): {}", r.error().text());
  else if (r->code == ptpip::kResponseOk)
    log::info(kLog, "[nikon cmd] reconnect → DeviceReady OK");
  else
    log::warn(kLog, "[nikon cmd] reconnect → DeviceReady rc=0x{:04X} (non-fatal)", r->code);
  return std::move(*link);
}

}  // namespace ostrel::nikon
