#include "export/text_util.h"

namespace ostrel::exporting {

std::string_view trim_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim_unicode_space(std::string_view s) {
  // ASCII white space and the common Unicode spaces (NBSP, ideographic…).
  auto is_space_at = [&](std::size_t i, std::size_t& len) -> bool {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      len = 1;
      return true;
    }
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 ||
                                           static_cast<unsigned char>(s[i + 1]) == 0x85)) {
      len = 2;
      return true;
    }
    if (c == 0xE2 && i + 2 < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
      if ((b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) || (b == 0x81 && d == 0x9F)) {
        len = 3;
        return true;
      }
    }
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80) {
      len = 3;
      return true;
    }
    return false;
  };
  std::size_t b = 0, len = 0;
  while (b < s.size() && is_space_at(b, len)) b += len;
  std::size_t e = s.size();
  for (;;) {
    bool found = false;
    for (std::size_t back = 1; back <= 3 && back <= e - b; ++back) {
      if (is_space_at(e - back, len) && len == back) {
        e -= back;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return std::string(s.substr(b, e - b));
}

void replace_all(std::string& s, std::string_view token, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = s.find(token, pos)) != std::string::npos) {
    s.replace(pos, token.size(), value);
    pos += value.size();
  }
}

void console_line(const std::string& line, std::FILE* to) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace ostrel::exporting
