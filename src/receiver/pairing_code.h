#pragma once
// Pairing codes. A remote pairing code is 16 symbols of a 32-symbol alphabet
// (A-Z without I and O, then 2-9): 8 random symbols chosen by the office
// server, then 8 check symbols derived from the random part and the server's
// certificate fingerprint, so that this computer can tell by itself that the
// server reached through the relay is the one the code was made for. The
// derivation is documented for the office server in docs/receiver-pairing-code.md.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::receiver {

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Mixed into the check symbols; the office server uses the same 21 bytes.
inline constexpr std::string_view kPairingDomainTag = "ostrel.remote-pair.v1";
static_assert(kPairingDomainTag.size() == 21);

// Every Unicode White_Space character and every hyphen-minus removed, the
// rest upper-cased by the full Unicode case mapping (ß becomes SS).
std::string normalize_pairing_code(std::string_view code);

// The 8 check symbols of a random part and a fingerprint, or nothing when the
// random part is not 8 alphabet symbols or the fingerprint not 64 hex digits.
std::optional<std::string> pairing_check(std::string_view random_part, std::string_view fingerprint);

// Whether a typed remote pairing code fits the certificate fingerprint.
bool remote_code_matches(std::string_view code, std::string_view fingerprint);

// This computer's host name when readable and valid UTF-8, else "Poste Ostrel".
std::string hostname_label();

}  // namespace ostrel::receiver
