#pragma once
// The records exchanged with the office server and with the front end.
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::receiver {

// The protocol version this application speaks with the office server.
inline constexpr std::uint32_t kProtocolVersion = 1;

// GET /cert
struct CertResponse {
  std::string pem;
  std::string fingerprint;
};

// GET /version, as inspection reads it.
struct VersionOnly {
  std::string version;
};

// GET /sync/meta, the keys the status reads.
struct SyncMetaView {
  std::string receiver_version;
  std::int64_t server_seq = 0;
  std::int64_t cursor = 0;
  std::optional<std::string> receiver_id;
};

enum class ClientType { DesktopCabinet, DesktopHome, Mobile };

// POST /pair
struct PairRequest {
  std::string code;
  std::string device_id;
  std::string practitioner_id;
  std::optional<std::string> practitioner_label;
  ClientType client_type = ClientType::DesktopCabinet;
  std::optional<std::string> label;
  std::uint32_t protocol_version = kProtocolVersion;
};

struct PairResponse {
  std::string poste_id;
  std::string token;
  std::optional<std::string> cabinet_id;
  std::string receiver_version;
  std::uint32_t protocol_version = 0;
  std::optional<std::string> receiver_id;
};

// The kind of route to the office server.
enum class Via { Lan, Relay };

// The optional relay argument of the commands that reach the office server.
struct RemoteParams {
  std::string relay_url;
  std::string token;
  std::optional<std::string> receiver_id;
};

// The optional argument `remote` of receiver_pair.
struct RemotePairParams {
  std::string receiver_id;
};

// The answer of receiver_status and receiver_pair.
struct ReceiverStatus {
  bool paired = false;
  std::string address;
  std::string label;
  std::string cert_fingerprint_human;
  std::string practitioner_id;
  bool online = false;
  std::optional<std::string> receiver_version;
  std::optional<std::int64_t> server_seq;
  std::optional<std::int64_t> cursor;
  std::optional<std::string> error;
  std::optional<Via> via;
  bool remote = false;
  bool remote_capable = false;
};

// The answer of receiver_inspect.
struct ReceiverIdentity {
  std::string address;
  std::string cert_fingerprint;
  std::string cert_fingerprint_human;
  std::optional<std::string> receiver_version;
  std::optional<std::uint32_t> protocol_version;
};

}  // namespace ostrel::receiver
