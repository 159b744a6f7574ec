#pragma once
// The case code: 25 symbols that name the sender's office server (alias),
// carry the sending's secret and bind the server's certificate (control
// symbols). Pure functions, no I/O.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace ostrel::envoi {

inline constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 25;
// Domain tags put in front of the hashed data (the control tag is shared
// with the office server that issues the codes).
inline constexpr std::string_view kControlTag = "ostrel-envoi-controle-v1";
inline constexpr std::string_view kSecretTag = "ostrel-envoi-dossier-v1";

// Why a typed code could not be read.
struct CodeInvalide {
  enum class Kind { Longueur, Caractere } kind = Kind::Longueur;
  std::size_t longueur = 0;  // Longueur: symbols found
  char32_t caractere = 0;    // Caractere: the character after normalisation
  std::string message() const;
};

class CodeEnvoi {
 public:
  // Reads a code as typed or pasted (white space and hyphen-minus dropped,
  // full upper case).
  static std::expected<CodeEnvoi, CodeInvalide> lire(std::string_view text);
  // From its three parts, unchanged; none when a part is malformed.
  static std::optional<CodeEnvoi> nouveau(std::string_view alias, std::string_view secret, std::string_view controle);

  // "AAAAA-SSSSS-SSSSS-SSCCC-CCCCC"
  std::string affiche() const;
  bool certificat_conforme(std::string_view fingerprint) const;

  const std::string& alias() const { return alias_; }
  const std::string& secret() const { return secret_; }
  const std::string& controle() const { return controle_; }

 private:
  std::string alias_, secret_, controle_;
};

bool alias_valide(std::string_view text);
bool secret_valide(std::string_view text);
// Eight control symbols of a secret and a certificate fingerprint (SHA-256
// hex, any case, surrounding white space allowed); none when malformed.
std::optional<std::string> controle(std::string_view secret, std::string_view fingerprint);
// SHA-256 hex of the secret tag followed by the text.
std::string empreinte_secret(std::string_view secret);

}  // namespace ostrel::envoi
