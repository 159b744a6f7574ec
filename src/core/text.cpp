#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace ostrel {

std::optional<Utf8Char> decode_utf8_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return Utf8Char{c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF before anything is read further.
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0Fu;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07u;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() < len || byte(1) < low || byte(1) > high) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(k) & 0x3Fu);
  }
  return Utf8Char{cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {  // eight ASCII bytes at a time
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto c = decode_utf8_char(s.substr(i));
    if (!c) return false;
    i += c->size;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Plain ASCII (most paths and names) is copied as it is.
  std::size_t ascii = 0;
  while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  if (ascii == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, ascii));
  std::size_t i = ascii;
  while (i < s.size()) {
    if (auto c = decode_utf8_char(s.substr(i))) {
      out.append(s.substr(i, c->size));
      i += c->size;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    auto c = decode_utf8_char(text.substr(i));
    i += c ? c->size : 1;
  }
  return text.substr(0, i);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto c = decode_utf8_char(text);
    if (!c || !is_white_space(c->code_point)) break;
    text.remove_prefix(c->size);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto c = decode_utf8_char(text.substr(start));
    if (!c || start + c->size != text.size() || !is_white_space(c->code_point)) break;
    text.remove_suffix(c->size);
  }
  return text;
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = decode_utf8_char(text.substr(i));
    std::size_t len = c ? c->size : 1;
    if (c && is_white_space(c->code_point)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

}  // namespace ostrel
