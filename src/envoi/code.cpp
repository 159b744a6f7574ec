/*
 * Builds, reads and verifies sending codes made of a 5-symbol alias, a 12-symbol secret and 8
 * control symbols. On the issuing side controle() derives the control symbols from the secret and
 * a certificate fingerprint, nouveau() assembles the parts and affiche() groups them for display.
 * On the receiving side lire() normalises typed text and cuts it up again, checking only its form.
 * Whether the code belongs to a given server is known once certificat_conforme() has repeated the
 * derivation with that server's fingerprint. The functions share no mutable state.
 */
#include "envoi/code.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <fmt/core.h>
#include <vector>

#include "core/hash.h"
#include "core/text.h"

namespace ostrel::envoi {
namespace {

// The alphabet has 32 symbols, so each stands for 5 bits. I, O, 0 and 1 are absent, and lower case
// does not match.
bool is_symbol(char c) { return kAlphabet.find(c) != std::string_view::npos && c != '\0'; }

bool all_symbols(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!is_symbol(c)) return false;
  return true;
}

std::string utf8_of(char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
  if (error) return "\xEF\xBF\xBD";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Full upper-case mapping of one code point (root locale).
std::vector<char32_t> upper_of(UChar32 c) {
  // ICU maps strings, not single code points, so the character passes through UTF-16. The result
  // can be longer than the input: "ß" gives "SS", which lire() counts as two symbols. If the
  // mapping fails, the character is returned as it was.
  UChar src[2];
  std::int32_t len = 0;
  UBool error = false;
  U16_APPEND(src, len, 2, c, error);
  if (error) return {static_cast<char32_t>(c)};
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t out = u_strToUpper(dst, 8, src, len, "", &status);
  std::vector<char32_t> result;
  if (U_FAILURE(status) || out > 8) {
    result.push_back(static_cast<char32_t>(c));
    return result;
  }
  for (std::int32_t i = 0; i < out;) {
    UChar32 cp;
    U16_NEXT(dst, i, out, cp);
    result.push_back(static_cast<char32_t>(cp));
  }
  return result;
}

}  // namespace

std::string CodeInvalide::message() const {
  if (kind == Kind::Longueur)
    return fmt::format("Le code doit compter {} caractères, celui-ci en compte {}. Vérifiez qu'il est complet.",
                       kCodeLength, longueur);
  return fmt::format("Le caractère « {} » ne fait pas partie des codes Ostrel. Vérifiez le code reçu.",
                     utf8_of(caractere));
}

// A foreign character is reported as soon as it is met, so it takes precedence over a wrong
// length.
std::expected<CodeEnvoi, CodeInvalide> CodeEnvoi::lire(std::string_view text) {
  std::string symbols;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;  // an invalid byte is a foreign character
    if (is_white_space(static_cast<char32_t>(c)) || c == U'-') continue;
    for (char32_t u : upper_of(c)) {
      // The range test must precede the cast: U+0141 cut down to one byte would be 0x41 and pass
      // for "A".
      if (u < 0x80 && is_symbol(static_cast<char>(u))) {
        symbols.push_back(static_cast<char>(u));
      } else {
        CodeInvalide e;
        e.kind = CodeInvalide::Kind::Caractere;
        e.caractere = u;
        return std::unexpected(e);
      }
    }
  }
  if (symbols.size() != kCodeLength) {
    CodeInvalide e;
    e.kind = CodeInvalide::Kind::Longueur;
    e.longueur = symbols.size();
    return std::unexpected(e);
  }
  // Every symbol is one ASCII byte, so the offsets 0, 5 and 17 are exact and 5 + 12 + 8 uses all
  // 25.
  CodeEnvoi code;
  code.alias_ = symbols.substr(0, 5);
  code.secret_ = symbols.substr(5, 12);
  code.controle_ = symbols.substr(17, 8);
  return code;
}

// No normalisation here, unlike lire(): a lower-case letter or a space makes the part malformed.
std::optional<CodeEnvoi> CodeEnvoi::nouveau(std::string_view alias, std::string_view secret,
                                            std::string_view control) {
  if (!alias_valide(alias) || !secret_valide(secret) || !all_symbols(control, 8)) return std::nullopt;
  CodeEnvoi code;
  code.alias_ = std::string(alias);
  code.secret_ = std::string(secret);
  code.controle_ = std::string(control);
  return code;
}

std::string CodeEnvoi::affiche() const {
  std::string all = alias_ + secret_ + controle_;
  std::string out;
  // The groups ignore the borders of the parts: the fourth holds the last two secret symbols and
  // the first three control symbols.
  for (std::size_t g = 0; g < 5; ++g) {
    if (g) out.push_back('-');
    out += all.substr(g * 5, 5);
  }
  return out;
}

bool CodeEnvoi::certificat_conforme(std::string_view fingerprint) const {
  auto c = envoi::controle(secret_, fingerprint);
  return c && *c == controle_;
}

bool alias_valide(std::string_view text) { return all_symbols(text, 5); }
bool secret_valide(std::string_view text) { return all_symbols(text, 12); }

std::optional<std::string> controle(std::string_view secret, std::string_view fingerprint) {
  std::string fp(trim_white_space(fingerprint));
  // The fingerprint is hashed as text, so "AB" and "ab" would otherwise give different control
  // symbols.
  for (char& c : fp)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (fp.size() != 64) return std::nullopt;
  for (char c : fp)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (!secret_valide(secret)) return std::nullopt;
  std::string data;
  // 24 (tag) + 1 + 12 (secret) + 1 + 64 (fingerprint) = 102 bytes. Tag, order and zero separators
  // all enter the hash; changing one changes every control symbol.
  data.reserve(102);
  data += kControlTag;
  data.push_back('\0');
  data += secret;
  data.push_back('\0');
  data += fp;
  auto digest = sha256(data);
  std::uint64_t v = 0;
  // The first five digest bytes form a 40-bit number, highest byte first, which is eight groups of
  // 5 bits. A first byte of 0x08 (00001 000) gives index 1, so the code's control part starts with
  // "B".
  for (int i = 0; i < 5; ++i) v = (v << 8) | static_cast<std::uint8_t>(digest[static_cast<std::size_t>(i)]);
  std::string out(8, ' ');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = kAlphabet[(v >> (35 - 5 * i)) & 31];
  return out;
}

// Accepts any text without validating it; the separate tag keeps this hash apart from the control
// hash.
std::string empreinte_secret(std::string_view secret) {
  std::string data(kSecretTag);
  data += secret;
  return sha256_hex(data);
}

}  // namespace ostrel::envoi
