#pragma once
// minisign signatures (Ed25519, plain or over the BLAKE2b-512 digest of the
// file), as used for update files.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The two-line public key file ("untrusted comment: …" then the Base64 key
// line), or the key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The configured form: the Base64 text of the whole key file.
Result<MinisignPublicKey> parse_configured_public_key(std::string_view base64_text);

// Checks `data` against the text of a signature file (four lines: untrusted
// comment, signature, trusted comment, global signature). Both the
// signature and the global signature over the trusted comment must verify.
Status verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature_text);

}  // namespace ostrel::shell
