/*
 * Turns raw control-connection bytes into checked commands, paths and reply texts, with no socket
 * or disk involved. Bytes go in through feed and come out of next as whole lines; the text of a
 * line suits parse_command, and its raw argument can go on to parse_offset, resolve_path or
 * strip_list_options. Only LineBuffer keeps state between calls; the other functions depend on
 * their arguments alone. Refused input shows as an empty optional or as a line marked overlong.
 */
#include "capture/ftp_command.h"

#include <charconv>

namespace ostrel::capture::ftp {

void LineBuffer::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (!discarding_) {
      // 4096 bytes and a CR make 4097, which still passes here; 4097 bytes without a CR pass too
      // and are caught once the LF is seen. Past that, nothing more is stored until the LF, which
      // bounds the memory one line can take.
      if (partial_.size() + piece.size() > kMaxLineBytes + 1) {  // + 1: a CR before the LF
        discarding_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
    Line line;
    if (discarding_) {
      line.overlong = true;
    } else {
      // The CR is looked for only when the LF arrives, so a CR LF pair cut between two feeds is
      // still recognised.
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      if (partial_.size() > kMaxLineBytes) {
        line.overlong = true;
      } else {
        line.text = std::move(partial_);
      }
    }
    // Needed even after the move above, which leaves the string in an unspecified state.
    partial_.clear();
    discarding_ = false;
    ready_.push_back(std::move(line));
  }
}

std::optional<LineBuffer::Line> LineBuffer::next() {
  if (ready_.empty()) return std::nullopt;
  Line l = std::move(ready_.front());
  ready_.pop_front();
  return l;
}

namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Telnet "interpret as command" sequences: IAC (255) then one command byte,
// IAC IAC being a literal 255 (never part of a verb).
std::string_view skip_telnet(std::string_view s) {
  // 255 244 255 242 "ABOR" becomes "ABOR". A lone 255 or a 255 255 pair stays in front and makes
  // the letter check refuse the verb.
  while (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 255 && static_cast<unsigned char>(s[1]) != 255)
    s.remove_prefix(2);
  return s;
}

}  // namespace

std::optional<Command> parse_command(std::string_view line) {
  line = skip_telnet(line);
  auto space = line.find(' ');
  std::string_view verb = line.substr(0, space);
  if (verb.empty() || verb.size() > 8) return std::nullopt;
  Command c;
  for (unsigned char ch : verb) {
    if (!is_letter(ch)) return std::nullopt;
    c.verb.push_back(static_cast<char>(ch >= 'a' ? ch - 'a' + 'A' : ch));
  }
  if (space != std::string_view::npos) {
    c.has_arg = true;
    c.arg.assign(line.substr(space + 1));
  }
  return c;
}

std::optional<std::uint64_t> parse_offset(std::string_view text) {
  // The largest 64-bit value has 20 digits; a 20-digit number above it is refused by from_chars.
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Works on the text alone: from /a/b, "../c" gives /a/c and "/x/./y/" gives /x/y. Climbing above
// the root fails at once, even if later components would come back down.
std::optional<VirtualPath> resolve_path(const VirtualPath& cwd, std::string_view client_path) {
  if (client_path.find('\0') != std::string_view::npos) return std::nullopt;
  VirtualPath out;
  if (client_path.empty() || client_path.front() != '/') out = cwd;
  while (!client_path.empty()) {
    auto slash = client_path.find('/');
    std::string_view part = client_path.substr(0, slash);
    client_path = slash == std::string_view::npos ? std::string_view() : client_path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

std::string path_text(const VirtualPath& path) {
  if (path.empty()) return "/";
  std::string s;
  for (const auto& p : path) {
    s.push_back('/');
    s.append(p);
  }
  return s;
}

std::string quote_path(const VirtualPath& path) {
  std::string s = "\"";
  for (char ch : path_text(path)) {
    s.push_back(ch);
    if (ch == '"') s.push_back('"');
  }
  s.push_back('"');
  return s;
}

std::optional<std::string> pasv_address(std::string_view ipv4, std::uint16_t port) {
  std::string out;
  int parts = 0;
  while (true) {
    auto dot = ipv4.find('.');
    std::string_view part = ipv4.substr(0, dot);
    unsigned v = 0;
    if (part.empty() || part.size() > 3) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size() || v > 255) return std::nullopt;
    out += std::to_string(v);
    out.push_back(',');
    ++parts;
    if (dot == std::string_view::npos) break;
    ipv4.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  out += std::to_string(port >> 8) + "," + std::to_string(port & 0xff);
  return out;
}

std::string_view strip_list_options(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') {
    auto space = arg.find(' ');
    if (space == std::string_view::npos) return {};
    arg.remove_prefix(space + 1);
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  }
  return arg;
}

}  // namespace ostrel::capture::ftp
