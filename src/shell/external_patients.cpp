/*
 * Turns an ostrel: link into checked patient fields and then into JSON.
 * parse_external_patient_link drives the work: parse_url splits the link, parse_form_query decodes
 * its query, and a validator for each field trims and checks the value. A bad identifier, system
 * or name fails the whole link, while a bad birth date is only dropped. The functions share no
 * state, and the validators expect text that is already percent-decoded.
 */
#include "shell/external_patients.h"

#include <glib.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace ostrel::shell {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::external_patients";

// The code points of a UTF-8 text with their byte offsets; a byte that
// starts no well-formed sequence counts as U+FFFD.
std::vector<std::pair<char32_t, std::size_t>> code_points(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = decode_utf8_char(s.substr(i));
    out.emplace_back(c ? c->code_point : 0xFFFD, i);
    // Stepping one byte past undecodable input keeps the loop moving. The U+FFFD recorded for it
    // is neither a letter nor a digit, so the identifier and name checks refuse broken text.
    i += c ? c->size : 1;
  }
  return out;
}

// Keeps valid UTF-8 and replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const gchar* valid_end = nullptr;
    if (g_utf8_validate(p, end - p, &valid_end)) {
      out.append(p, end);
      break;
    }
    // valid_end marks the first bad byte, so the good text before it is kept: "A", 0xE9, "B"
    // becomes "A", U+FFFD, "B". GLib also counts a NUL as invalid here, so it is replaced too.
    out.append(p, valid_end);
    out += "\xEF\xBF\xBD";
    p = valid_end + 1;
    // Skip the continuation bytes of the broken sequence.
    while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
  }
  return out;
}

// Letters and numbers of any script pass, but combining marks do not: an "e" followed by a
// separate U+0301 accent is refused, while the single character "é" is accepted.
bool is_alphanumeric(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// "^[a-zA-ZÀ-ÿ\s\-']+$"
bool is_name_text(std::string_view s) {
  if (s.empty()) return false;
  for (auto [c, at] : code_points(s)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xFF) || is_white_space(c) ||
              c == '-' || c == '\'';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> validate_name(const std::optional<std::string>& value, std::string_view missing,
                                  std::string_view invalid, std::string_view forbidden) {
  if (!value) return fail(std::string(missing));
  std::string t(trim_white_space(*value));
  // The length is checked after trimming and counts bytes, not characters: "é" takes two of the
  // 100. A value of blanks only is reported as invalid, not as missing.
  if (t.empty() || t.size() > 100) return fail(std::string(invalid));
  if (!is_name_text(t)) return fail(std::string(forbidden));
  return t;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes to raw bytes first, because one character may span several escapes: "%C3%A9" gives 0xC3
// (12 * 16 + 3) and 0xA9, which together are "é". A "%" without two hex digits after it stays as
// it is.
std::string form_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8_lossy(bytes);
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Expects year-month-day with a four-digit year and one or two digits for the month and day, so
// "1980-1-5" is accepted.
bool valid_date(std::string_view s) {
  auto d1 = s.find('-');
  if (d1 == std::string_view::npos) return false;
  auto d2 = s.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  std::string_view y = s.substr(0, d1), m = s.substr(d1 + 1, d2 - d1 - 1), d = s.substr(d2 + 1);
  if (y.size() != 4 || !all_digits(y) || m.empty() || m.size() > 2 || !all_digits(m) || d.empty() || d.size() > 2 ||
      !all_digits(d))
    return false;
  // The digit and length checks above must come first: std::stoi throws on text without digits and
  // on values out of range.
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)), day = std::stoi(std::string(d));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February 2024 gives 28 + 1 = 29 days; 1900 divides by 100 but not by 400, so it keeps 28.
  int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> validate_external_id(const std::optional<std::string>& value) {
  if (!value) return fail("ID patient manquant");
  std::string t(trim_white_space(*value));
  // The limit is 50 bytes after trimming, so accented letters use it up faster than plain ones.
  if (t.empty() || t.size() > 50) return fail("ID patient invalide");
  for (auto [c, at] : code_points(t))
    if (!is_alphanumeric(c) && c != '-' && c != '_') return fail("ID patient contient des caractères interdits");
  return t;
}

Result<std::string> validate_system(const std::optional<std::string>& value) {
  // An absent system counts as "unknown", which is on the list. One that is present but empty is
  // refused, and the comparison is case-sensitive.
  std::string t(trim_white_space(value.value_or("unknown")));
  for (std::string_view allowed : {"matisse", "unknown", "manual", "logos", "julie", "other"})
    if (t == allowed) return t;
  return fail("Système externe non autorisé");
}

Result<std::string> validate_nom(const std::optional<std::string>& value) {
  return validate_name(value, "Nom manquant", "Nom invalide", "Nom contient des caractères interdits");
}

Result<std::string> validate_prenom(const std::optional<std::string>& value) {
  return validate_name(value, "Prénom manquant", "Prénom invalide", "Prénom contient des caractères interdits");
}

// The date is optional, so a malformed one gives nullopt instead of an error. A valid one is
// returned as written, without padding.
std::optional<std::string> validate_date_naissance(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(trim_white_space(*value));
  if (!valid_date(t)) return std::nullopt;
  return t;
}

Result<UrlParts> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("URL invalide");
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return fail("URL invalide");
    // Lower-cased so that the caller can compare the scheme exactly: "OSTREL:" and "ostrel:" are
    // the same.
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = text.substr(colon + 1);
  auto hash = rest.find('#');
  // The fragment is cut off before anything else is sought, so a "?" after "#" does not start a
  // query.
  std::string_view before_fragment = rest.substr(0, hash);
  if (before_fragment.starts_with("//")) {
    std::string_view authority = before_fragment.substr(2);
    // The authority ends at the first "/" or "?": "//patient?id=42" leaves "patient" to be checked
    // as host and port.
    authority = authority.substr(0, authority.find_first_of("/?"));
    // The last "@" ends the user information, which may itself contain one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host contains colons of its own, so its port is sought only after the closing
    // bracket.
    if (host.starts_with("[")) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return fail("URL invalide");
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after.front() != ':') return fail("URL invalide");
      if (!after.empty()) port = after.substr(1);
    } else {
      if (auto pc = host.find(':'); pc != std::string_view::npos) {
        port = host.substr(pc + 1);
        host = host.substr(0, pc);
      }
      for (char c : host)
        if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail("URL invalide");
    }
    for (char c : port)
      if (c < '0' || c > '9') return fail("URL invalide");
    // At most five digits reach std::stoul, so it cannot overflow; 65535 passes and 65536 fails.
    // An empty port, as in "host:", is accepted.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return fail("URL invalide");
  }
  UrlParts out;
  out.scheme = std::move(scheme);
  if (auto q = before_fragment.find('?'); q != std::string_view::npos)
    out.query = std::string(before_fragment.substr(q + 1));
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    // Pieces are split before they are decoded, so an escaped "&" (%26) or "=" (%3D) stays part of
    // its value.
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      // Only the first "=" separates: "a=b=c" gives "a" and "b=c". Without one, the whole piece is
      // the name and the value is empty.
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(form_decode(name), form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Result<ExternalPatientRequest> parse_external_patient_link(std::string_view url) {
  OSTREL_TRY(auto parts, parse_url(url));
  if (parts.scheme != "ostrel") return fail("Protocole non autorisé");
  // Repeated parameters overwrite each other, so the last wins: "id=1&id=2" leaves "2".
  std::map<std::string, std::string> q;
  if (parts.query)
    for (auto& [k, v] : parse_form_query(*parts.query)) q[k] = v;
  auto get = [&q](const char* key) -> std::optional<std::string> {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    return it->second;
  };
  ExternalPatientRequest r;
  // The order of these checks decides which message a link with several bad fields gets.
  OSTREL_TRY(r.external_id, validate_external_id(get("id")));
  OSTREL_TRY(r.external_system, validate_system(get("system")));
  OSTREL_TRY(r.nom, validate_nom(get("nom")));
  OSTREL_TRY(r.prenom, validate_prenom(get("prenom")));
  r.date_naissance = validate_date_naissance(get("naissance"));
  return r;
}

std::string external_patient_json(const ExternalPatientRequest& r) {
  nlohmann::ordered_json j;
  j["external_id"] = r.external_id;
  j["external_system"] = r.external_system;
  j["nom"] = r.nom;
  j["prenom"] = r.prenom;
  // The key is written even without a date, as null, so the object has the same five keys every
  // time.
  j["date_naissance"] = r.date_naissance ? nlohmann::ordered_json(*r.date_naissance) : nlohmann::ordered_json(nullptr);
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> handle_external_patient_launch(std::string_view url) {
  // The link carries a patient's name and perhaps birth date, so the log gets the result of
  // redact_deeplink instead of `url`. Logging comes before parsing, so refused links are recorded
  // too.
  log::info(kTarget, "Handling external patient launch: {}", log::redact_deeplink(url));
  OSTREL_TRY(auto request, parse_external_patient_link(url));
  return external_patient_json(request);
}

}  // namespace ostrel::shell
