/*
 * Trims white space, replaces tokens in place and writes flushed console lines, with no state
 * shared between calls.
 */
#include "export/text_util.h"

namespace ostrel::exporting {

std::string_view trim_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

void replace_all(std::string& s, std::string_view token, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = s.find(token, pos)) != std::string::npos) {
    s.replace(pos, token.size(), value);
    // Without this step a value that contains its own token would be replaced forever.
    pos += value.size();
  }
}

void console_line(const std::string& line, std::FILE* to) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace ostrel::exporting
