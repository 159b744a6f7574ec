#pragma once
// The pairing store, "receiver_pairing.json" in the configuration folder: for
// each practitioner, the one office server this computer is paired with on
// their behalf (address, certificate and its fingerprint, bearer token,
// identifiers). Nothing is kept in memory: every call reads the file afresh
// and every change rewrites it whole (temporary file, then rename).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::receiver {

struct ReceiverPairing {
  std::string address;  // host or host:port; empty for a pairing made through the relay
  std::string cert_pem;
  std::string cert_fingerprint;  // 64 lower-case hexadecimal digits: the pin
  std::string token;
  std::string poste_id;
  std::string practitioner_id;
  std::string label;
  std::string paired_at;  // RFC 3339, UTC
  std::optional<std::string> receiver_id;
  bool remote = false;

  bool operator==(const ReceiverPairing&) const = default;
};

struct PairingStore {
  // Keyed by the practitioner id trimmed of surrounding white space.
  std::map<std::string, ReceiverPairing> pairings;
};

inline constexpr std::string_view kPairingFileName = "receiver_pairing.json";

// `config_root` is the application's configuration folder (App::folders().config),
// created on demand.
PairingStore load_store(const std::filesystem::path& config_root);
Status save_store(const std::filesystem::path& config_root, const PairingStore& store);
ReceiverPairing load_for(const std::filesystem::path& config_root, std::string_view practitioner_id);
Status save(const std::filesystem::path& config_root, const ReceiverPairing& pairing);
Status clear_for(const std::filesystem::path& config_root, std::string_view practitioner_id);

// The file's text for a store: pretty JSON, two-space indentation, no final
// line break.
std::string store_text(const PairingStore& store);
// The store a file's text holds (an empty store when it holds none).
PairingStore parse_store_text(std::string_view text);

}  // namespace ostrel::receiver
