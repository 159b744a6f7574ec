/*
 * Turns bytes into Base64 text and back, for two alphabets that differ only in their last two
 * characters. Both variants share one encoder and one decoder, which are handed the alphabet or
 * its reverse table, built at compile time. The standard decoder takes the padding off before the
 * shared decoder sees the text; the URL one passes its text on as it stands, so a '=' there is
 * refused like any foreign character. No state is kept between calls.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace ostrel {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cannot be taken for a real value, as those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> reverse(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encode(std::span<const std::byte> data, const char* alphabet, bool pad) {
  const std::size_t full = data.size() / 3;
  const std::size_t rest = data.size() - full * 3;
  // Every place starts as '=', so the tail below writes only the characters that carry data. Two
  // bytes left over take 4 places padded and 3 unpadded; one byte takes 4 or 2.
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  auto at = [&](std::size_t k) { return std::to_integer<std::uint32_t>(data[k]); };
  char* o = out.data();
  for (std::size_t i = 0; i < full * 3; i += 3, o += 4) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  // The missing low bytes count as zero. "M" (0x4D) gives v = 0x4D0000, whose top two groups are
  // 19 and 16: "TQ==" padded, "TQ" unpadded.
  if (rest > 0) {
    std::uint32_t v = at(full * 3) << 16 | (rest == 2 ? at(full * 3 + 1) << 8 : 0);
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    if (rest == 2) o[2] = alphabet[v >> 6 & 63];
  }
  return out;
}

std::string bad_length() { return "Base64 invalide : longueur incorrecte"; }
std::string bad_char(std::size_t pos) {
  return fmt::format("Base64 invalide : caractère inattendu à la position {}", pos);
}
std::string bad_padding() { return "Base64 invalide : remplissage incorrect"; }

// `text` holds only alphabet characters (padding already taken off).
Result<std::vector<std::byte>> decode(std::string_view text, const std::array<std::uint8_t, 256>& table) {
  // A lone last character carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) return fail(bad_length());
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return fail(bad_char(i));
    // At most 12 low bits are still in use here (6 pending, 6 new); what the mask drops was
    // written out earlier.
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>(acc >> bits & 0xFF));
    }
  }
  // Bits left over must be zero: otherwise two texts would decode the same.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(bad_padding());
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::byte> data) { return encode(data, kStandard, true); }
std::string base64_encode(std::string_view data) {
  return base64_encode(std::as_bytes(std::span(data.data(), data.size())));
}

Result<std::vector<std::byte>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(bad_length());
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string_view body = text.substr(0, text.size() - padding);
  // At most two '=' were taken off, so one still in the body is misplaced. "A===" leaves "A=" and
  // is reported as bad padding; "A=BC" is reported as an unexpected character at position 1,
  // counted from 0.
  if (auto pos = body.find('='); pos != std::string_view::npos) {
    return fail(pos + 1 == body.size() && padding == 2 ? bad_padding() : bad_char(pos));
  }
  return decode(body, kStandardReverse);
}

std::string base64url_encode(std::span<const std::byte> data) { return encode(data, kUrl, false); }
std::string base64url_encode(std::string_view data) {
  return base64url_encode(std::as_bytes(std::span(data.data(), data.size())));
}

Result<std::vector<std::byte>> base64url_decode(std::string_view text) { return decode(text, kUrlReverse); }

}  // namespace ostrel
