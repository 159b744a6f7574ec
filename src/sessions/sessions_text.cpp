#include "sessions/sessions_text.h"

#include <fmt/core.h>

#include "core/uuid.h"

namespace ostrel::catalog::session_text {

namespace {

// Decodes one code point at `i`; an invalid sequence gives its first byte as
// a code point of its own (never white space) and a length of 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
    int c1 = cont(1);
    if (c1 >= 0) {
      len = 2;
      return static_cast<char32_t>(((b & 0x1F) << 6) | c1);
    }
  } else if ((b & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t cp = static_cast<char32_t>(((b & 0x0F) << 12) | (c1 << 6) | c2);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        len = 3;
        return cp;
      }
    }
  } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t cp = static_cast<char32_t>(((b & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        len = 4;
        return cp;
      }
    }
  }
  len = 1;
  return 0xFFFFFFFF;  // not a character: never white space
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last non-space code point
  bool seen = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t c = decode(text, i, len);
    if (!is_unicode_space(c)) {
      if (!seen) start = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  if (!seen) return {};
  return std::string(text.substr(start, end - start));
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size() && n < count) {
    std::size_t len = 1;
    decode(text, i, len);
    i += len;
    ++n;
  }
  return std::string(text.substr(0, i));
}

Result<std::string> normalize_name(std::string_view raw) {
  std::string t = trim(raw);
  if (t.empty()) return fail(std::string(kBlankName));
  return first_chars(t, kMaxNameChars);
}

std::string uuid_simple() {
  std::string u = uuid_v4();
  std::string out;
  out.reserve(32);
  for (char c : u)
    if (c != '-') out.push_back(c);
  return out;
}

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t len = 1;
    char32_t c = decode(path, i, len);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == 0xFFFFFFFF) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path[i]));
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    else out.append(path.substr(i, len));
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace ostrel::catalog::session_text
