#include "receiver/pairing_code.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "core/hash.h"
#include "core/text.h"
#include "receiver/store.h"
#include "system_info/network.h"

namespace ostrel::receiver {

namespace {

// The code points of a UTF-8 text (a malformed sequence gives U+FFFD).
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(text.data()),
              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

int symbol_index(char c) {
  auto pos = kPairingAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string normalize_pairing_code(std::string_view code) {
  std::u16string kept;
  for (UChar32 c : code_points(code)) {
    if (c == '-' || is_white_space(static_cast<char32_t>(c))) continue;
    if (U_IS_BMP(c)) {
      kept.push_back(static_cast<char16_t>(c));
    } else {
      kept.push_back(static_cast<char16_t>(U16_LEAD(c)));
      kept.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  if (kept.empty()) return {};
  std::u16string upper(kept.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToUpper(reinterpret_cast<UChar*>(upper.data()), static_cast<int32_t>(upper.size()),
                             reinterpret_cast<const UChar*>(kept.data()), static_cast<int32_t>(kept.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    upper.assign(static_cast<std::size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    len = u_strToUpper(reinterpret_cast<UChar*>(upper.data()), len, reinterpret_cast<const UChar*>(kept.data()),
                       static_cast<int32_t>(kept.size()), "", &status);
  }
  if (U_FAILURE(status)) return to_utf8(kept);
  upper.resize(static_cast<std::size_t>(len));
  return to_utf8(upper);
}

std::optional<std::string> pairing_check(std::string_view random_part, std::string_view fingerprint) {
  std::string r = normalize_pairing_code(random_part);
  if (r.size() != 8 || !std::all_of(r.begin(), r.end(), [](char c) { return symbol_index(c) >= 0; }))
    return std::nullopt;
  std::string f(trim_white_space(fingerprint));
  for (char& c : f)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (f.size() != 64 ||
      !std::all_of(f.begin(), f.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  std::string input;
  input.reserve(95);
  input.append(kPairingDomainTag);
  input.push_back('\0');
  input.append(r);
  input.push_back('\0');
  input.append(f);
  auto d = sha256(std::string_view(input));
  std::uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | static_cast<std::uint64_t>(d[static_cast<std::size_t>(i)]);
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(kPairingAlphabet[(v >> (35 - 5 * i)) & 31]);
  return out;
}

bool remote_code_matches(std::string_view code, std::string_view fingerprint) {
  std::string c = normalize_pairing_code(code);
  if (std::any_of(c.begin(), c.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) return false;
  if (c.size() != 16) return false;
  auto k = pairing_check(std::string_view(c).substr(0, 8), fingerprint);
  return k && *k == std::string_view(c).substr(8);
}

std::string hostname_label() {
  auto name = network::get_hostname();
  if (!name) return "Poste Ostrel";
  return *name;
}

}  // namespace ostrel::receiver
