#pragma once
// Pairing by PIN: the camera hands out a PIN over the link, the user checks
// it, the decision goes back with NIKON_ConfirmPairing. Between the start
// and the decision the open link waits as a PendingPair.
#include <cstdint>
#include <expected>
#include <string>

#include "nikon/ptpip.h"
#include "nikon/transport.h"

namespace ostrel::nikon {

namespace pairing {

enum class Stage { OpenSession, GetPin, Confirm, Abort };
std::string_view stage_name(Stage s);

struct Error {
  enum class Kind { Transport, Rejected, BadPin };
  Kind kind = Kind::Transport;
  transport::Error transport;
  Stage stage = Stage::OpenSession;
  std::uint16_t rc = 0;
  std::size_t bytes = 0;
  std::string text() const;
};

}  // namespace pairing

template <class T>
using PairingResult = std::expected<T, pairing::Error>;

// 1 to 16 bytes, the first min(n, 10) each a digit value 0-9.
PairingResult<std::string> decode_pin(ByteView payload);

// The French text shown for a failed start: connect time-out and Init
// refusals get explanations, everything else its own text.
std::string translate_pairing_error(const pairing::Error& e);

struct PendingPair {
  PtpipTransport transport;
  std::string pin;
  std::uint32_t next_txn = 0;

  // NIKON_ConfirmPairing with the decision; takes next_txn.
  LinkResult<ptpip::OperationResponse> send_decision(std::uint32_t decision);
  // Accept, then NIKON_DeviceReady (never fatal): the trusted link.
  static PairingResult<PtpipTransport> confirm(PendingPair pair);
  // Reject; the link closes in every case.
  static PairingResult<void> abort(PendingPair pair);
};

// Connect, GetDeviceInfo from transaction 1, OpenSession, read the PIN.
PairingResult<PendingPair> start_pairing(const SocketAddr& address, const Guid& client_guid,
                                         const std::string& host_name);

}  // namespace ostrel::nikon
