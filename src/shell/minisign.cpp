/*
 * Reads minisign public keys and checks update signatures against them with libsodium. A key comes
 * from parse_configured_public_key(), which unwraps one layer of base64, or directly from
 * parse_minisign_public_key(); verify_minisign() then needs the data and the signature file's
 * text. Two signatures must hold: one over the data, the other over the first signature plus the
 * trusted comment.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "core/base64.h"

namespace ostrel::shell {

namespace {

// The views point into `text`, which must outlive them. Inner blank lines are kept so that line
// positions hold; trailing ones are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// sodium_init() returns 1 when already initialised, which counts as success. The static runs it
// once, even with several threads.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.empty()) return fail("Clé publique de mise à jour vide");
  // A key file has a comment line before the key; a single line is taken as the bare key.
  std::string_view key_line = lines.size() >= 2 ? lines[1] : lines[0];
  auto raw = base64_decode(trim(key_line));
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key.
  if (!raw || raw->size() != 42) return fail("Clé publique de mise à jour illisible");
  if (static_cast<char>((*raw)[0]) != 'E' || static_cast<char>((*raw)[1]) != 'd')
    return fail("Clé publique de mise à jour: algorithme non pris en charge");
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// The configured value is the whole key file in base64, so the key itself is decoded twice.
Result<MinisignPublicKey> parse_configured_public_key(std::string_view base64_text) {
  if (trim(base64_text).empty()) return fail("Clé publique de mise à jour non configurée");
  auto decoded = base64_decode(trim(base64_text));
  if (!decoded) return fail("Clé publique de mise à jour illisible");
  std::string text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  return parse_minisign_public_key(text);
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature_text) {
  if (!sodium_ready()) return fail("Vérification de signature indisponible (libsodium)");
  auto lines = lines_of(signature_text);
  // Expected lines: comment, signature, trusted comment, global signature.
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: "))
    return fail("Signature de la mise à jour illisible");
  auto sig = base64_decode(trim(lines[1]));
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  if (!sig || sig->size() != 74) return fail("Signature de la mise à jour illisible");
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail("Signature de la mise à jour illisible");
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data());
  bool prehashed;
  // "Ed" signs the data itself, "ED" its 64-byte BLAKE2b hash.
  if (s[0] == 'E' && s[1] == 'd') prehashed = false;
  else if (s[0] == 'E' && s[1] == 'D') prehashed = true;
  else return fail("Signature de la mise à jour: algorithme non pris en charge");
  // The id only gives a clearer error for the wrong key; the proof is the signature check below.
  if (std::memcmp(s + 2, key.key_id.data(), 8) != 0)
    return fail("La mise à jour est signée par une autre clé que celle de l'application");
  const unsigned char* signature = s + 10;
  int rc;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    rc = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return fail("La signature de la mise à jour ne correspond pas à son contenu");
  std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed message is the 64 signature bytes followed by the comment without its prefix. This
  // ties the comment to this signature, so one copied from another update fails.
  std::vector<unsigned char> global_msg(signature, signature + 64);
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()), global_msg.data(),
                                  global_msg.size(), key.key.data()) != 0)
    return fail("La signature du commentaire de confiance de la mise à jour ne correspond pas");
  return {};
}

}  // namespace ostrel::shell
