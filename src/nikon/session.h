#pragma once
// A trusted link to a paired body, without PIN: connect, GetDeviceInfo,
// OpenSession, NIKON_DeviceReady.
#include <expected>
#include <string>

#include "nikon/client_id.h"
#include "nikon/transport.h"

namespace ostrel::nikon {

struct SessionError {
  std::string message;       // for the user
  bool unreachable = false;  // no connection came about: a search by mDNS may help
};

std::expected<PtpipTransport, SessionError> open_trusted_session(const SocketAddr& address,
                                                                 const ClientIdentity& identity);

}  // namespace ostrel::nikon
