#include "mail/mime.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/core.h>

#include "core/base64.h"
#include "core/uuid.h"

namespace ostrel::mail {

namespace {

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (internationalised addresses)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_user(std::string_view user) {
  if (user.empty() || user.front() == '.' || user.back() == '.') return false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(user[i]);
    if (c == '.') {
      if (user[i - 1] == '.') return false;
      continue;
    }
    if (!is_atext(c)) return false;
  }
  return true;
}

bool valid_domain(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.front() == '[') {  // address literal
    if (domain.back() != ']' || domain.size() < 3) return false;
    for (char c : domain.substr(1, domain.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
    return true;
  }
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (!(c >= 0x80 || std::isalnum(c) || c == '-')) return false;
    }
    start = end + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::string> parse_address(std::string_view addr) {
  if (addr.empty()) return fail("Missing domain or user.");
  auto at = addr.rfind('@');
  if (at == std::string_view::npos) return fail("Missing separator character '@'.");
  std::string_view user = addr.substr(0, at), domain = addr.substr(at + 1);
  if (user.empty() || domain.empty()) return fail("Missing domain or user.");
  if (!valid_user(user)) return fail("Invalid email user.");
  if (!valid_domain(domain)) return fail("Invalid email domain.");
  return std::string(addr);
}

bool plain_printable(std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool is_atom_phrase(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ') continue;
    if (c >= 0x80 || !is_atext(c)) return false;
  }
  return true;
}

// Splits UTF-8 text into pieces of at most `max` bytes, never inside a character.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + max);
    while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string rfc5322_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Base64 in lines of 76 characters.
std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += "\r\n";
  }
  return out;
}

bool is_token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// A MIME parameter value: quoted when plain ASCII, else RFC 2231 (name*=UTF-8'').
std::string mime_param(std::string_view key, std::string_view value) {
  if (plain_printable(value) && value.find('"') == std::string_view::npos &&
      value.find('\\') == std::string_view::npos)
    return fmt::format("{}=\"{}\"", key, value);
  std::string encoded;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("%{:02X}", c);
  }
  return fmt::format("{}*=UTF-8''{}", key, encoded);
}

std::string mailbox_list(const std::vector<Mailbox>& boxes) {
  std::string out;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (i) out += ",\r\n ";
    out += format_mailbox(boxes[i]);
  }
  return out;
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view text) {
  std::string_view s = trim(text);
  for (char c : s)
    if (c == '\r' || c == '\n') return fail("Invalid input: line break in address.");
  Mailbox box;
  auto open = s.rfind('<');
  if (!s.empty() && s.back() == '>') {
    if (open == std::string_view::npos) return fail("Unbalanced angle bracket.");
    std::string_view name = trim(s.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string unq;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        unq += name[i];
      }
      box.name = std::move(unq);
    } else if (!name.empty()) {
      box.name = std::string(name);
    }
    OSTREL_TRY(box.address, parse_address(s.substr(open + 1, s.size() - open - 2)));
    return box;
  }
  if (open != std::string_view::npos || s.find('>') != std::string_view::npos) return fail("Unbalanced angle bracket.");
  OSTREL_TRY(box.address, parse_address(s));
  return box;
}

std::optional<std::string> parse_mime_type(std::string_view text) {
  std::string_view s = trim(text);
  std::string_view essence = s.substr(0, s.find(';'));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!is_token(trim(essence.substr(0, slash))) || !is_token(trim(essence.substr(slash + 1)))) return std::nullopt;
  std::string out = std::string(trim(essence.substr(0, slash))) + "/" + std::string(trim(essence.substr(slash + 1)));
  std::string_view rest = s.substr(essence.size());
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    std::string_view param = rest.substr(0, rest.find(';'));
    rest.remove_prefix(param.size());
    param = trim(param);
    if (param.empty()) continue;
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(trim(param.substr(0, eq))) || !is_token(trim(param.substr(eq + 1))))
      return std::nullopt;
    out += "; " + std::string(trim(param.substr(0, eq))) + "=" + std::string(trim(param.substr(eq + 1)));
  }
  return out;
}

std::string encode_header_text(std::string_view text) {
  if (plain_printable(text) && text.size() <= 900) return std::string(text);
  std::string out;
  for (auto chunk : utf8_chunks(text, 45)) {
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64_encode(chunk) + "?=";
  }
  return out;
}

std::string format_mailbox(const Mailbox& mailbox) {
  const std::string addr = "<" + mailbox.address + ">";
  if (!mailbox.name || mailbox.name->empty()) return addr;
  const std::string& name = *mailbox.name;
  if (is_atom_phrase(name)) return name + " " + addr;
  if (plain_printable(name)) {
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\" " + addr;
  }
  return encode_header_text(name) + " " + addr;
}

std::string make_message_id(std::string_view from_email, std::int64_t unix_seconds) {
  std::string hex;
  for (char c : uuid_v4())
    if (c != '-') hex += c;
  std::string domain = "localhost";
  if (auto at = from_email.find('@'); at != std::string_view::npos) {
    std::string_view rest = from_email.substr(at + 1);
    domain = std::string(rest.substr(0, rest.find('@')));
  }
  return fmt::format("<{}.{}@{}>", hex, unix_seconds, domain);
}

Result<std::string> build_message(const MimeMessage& m, std::int64_t unix_seconds) {
  if (m.to.empty() && m.cc.empty()) return fail("missing destination address");
  std::string out;
  auto header = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  header("From", format_mailbox(m.from));
  if (m.reply_to) header("Reply-To", format_mailbox(*m.reply_to));
  if (!m.to.empty()) header("To", mailbox_list(m.to));
  if (!m.cc.empty()) header("Cc", mailbox_list(m.cc));
  header("Subject", encode_header_text(m.subject));
  header("Message-ID", m.message_id);
  header("Date", rfc5322_date(unix_seconds));
  header("MIME-Version", "1.0");
  if (m.attachments.empty()) {
    header("Content-Type", "text/html; charset=utf-8");
    header("Content-Transfer-Encoding", "base64");
    out += "\r\n";
    out += base64_lines(m.body_html);
    return out;
  }
  std::string hex;
  for (char c : uuid_v4())
    if (c != '-') hex += c;
  const std::string boundary = "=_ostrel_" + hex;
  header("Content-Type", fmt::format("multipart/mixed; boundary=\"{}\"", boundary));
  out += "\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  out += base64_lines(m.body_html);
  for (const auto& a : m.attachments) {
    out += "--" + boundary + "\r\n";
    out += fmt::format("Content-Type: {}; {}\r\n", a.content_type, mime_param("name", a.filename));
    out += fmt::format("Content-Disposition: attachment; {}\r\n", mime_param("filename", a.filename));
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64_lines(a.bytes);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace ostrel::mail
