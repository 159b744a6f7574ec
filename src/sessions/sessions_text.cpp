/*
 * Cuts names to length, makes ids without hyphens, checks single path components and quotes paths,
 * in four functions that share no state.
 */
#include "sessions/sessions_text.h"

#include <fmt/core.h>

#include "core/text.h"
#include "core/uuid.h"

namespace ostrel::catalog::session_text {

Result<std::string> normalize_name(std::string_view raw) {
  std::string_view t = trim_white_space(raw);
  if (t.empty()) return fail(std::string(kBlankName));
  // Counts code points, not bytes, so a multi-byte character is never split; trimming first keeps
  // leading blanks from using up the limit.
  return std::string(first_code_points(t, kMaxNameChars));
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
    // A byte that starts no well-formed sequence is shown as \xNN.
    auto d = decode_utf8_char(path.substr(i));
    std::size_t len = d ? d->size : 1;
    // The marker lies above the last code point, 0x10FFFF, so no decoded character can equal it. A
    // stray byte 0xE9 is written as \xe9 and moves i by one.
    char32_t c = d ? d->code_point : 0xFFFFFFFF;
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
