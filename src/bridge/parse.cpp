// What the bridge reads of a request before any work: the media query
// string, the JSON bodies of the export and Romexis routes, the token header
// and the media ids handed to practice software.
#include <charconv>
#include <set>

#include "bridge/bridge.h"
#include "core/json.h"
#include "core/text.h"

namespace ostrel::bridge {

namespace {

// Value of one hexadecimal digit in either case, or -1, which callers must test before combining
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one form component ("+" is a space).
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the percent sign: in "%41" the index 0 + 2 is still inside the
      // 3 characters, while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Refusal bad_query(std::string text) { return Refusal{400, "Failed to deserialize query string: " + std::move(text)}; }

// Accepts digits alone, over the whole text: "12px" stops before the end and "4294967296"
// overflows, so both give nothing, as do an empty text and a sign.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Compares the media type without its parameters and without regard to ASCII case:
// "Application/JSON; charset=utf-8" passes, and so does "application/problem+json".
bool is_json_content_type(std::string_view ct) {
  std::string lower;
  for (char c : ct) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  auto semi = lower.find(';');
  std::string_view essence = std::string_view(lower).substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  if (essence == "application/json") return true;
  // application/<anything>+json
  return essence.starts_with("application/") && essence.ends_with("+json");
}

// Common entry for both JSON routes. Checks run from cheap to costly: the content type (415), the
// nesting depth before the parser sees the text, the syntax (400), then repeated keys (422).
Parsed<Json> parse_body(std::string_view content_type, std::string_view body) {
  if (!is_json_content_type(content_type))
    return std::unexpected(Refusal{415, "Expected request with `Content-Type: application/json`"});
  // Every request body is a flat object of texts and lists of texts.
  if (auto shallow = check_json_depth(body); !shallow)
    return std::unexpected(Refusal{400, "Failed to parse the request body as JSON: " + shallow.error()});
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(Refusal{400, "Failed to parse the request body as JSON: " + parsed.error()});
  // Two members with the same key are refused, so neither value silently wins over the other.
  if (!parsed->duplicates.empty())
    return std::unexpected(Refusal{422, "Failed to deserialize the JSON body into the target type: duplicate field `" +
                                            parsed->duplicates.front().key + "`"});
  return std::move(parsed->value);
}

Refusal unfit(std::string_view what) {
  return Refusal{422, "Failed to deserialize the JSON body into the target type: " + std::string(what)};
}

// A required or optional text member; null is refused unless `nullable`.
Parsed<std::optional<std::string>> text_member(const Json& object, const char* key, bool nullable) {
  // Two levels of result: the outer one carries a refusal, the inner optional is empty when the
  // member is absent. The caller decides whether absence is an error.
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string>{};
  if (it->is_null() && nullable) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(unfit(std::string(key) + ": invalid type, expected a string"));
  std::string s = it->get<std::string>();
  if (holds_nul(s)) return std::unexpected(unfit(std::string(key) + ": texte contenant un caractère nul"));
  return std::optional<std::string>(std::move(s));
}

// Same two levels as text_member. Null is refused like any other non-array, and one element that
// is not a text refuses the whole list. Elements are not checked for NUL here; the Romexis import
// skips such paths itself.
Parsed<std::optional<std::vector<std::string>>> text_list_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::vector<std::string>>{};
  if (!it->is_array()) return std::unexpected(unfit(std::string(key) + ": invalid type, expected a sequence"));
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(unfit(std::string(key) + ": invalid type, expected a string"));
    out.push_back(v.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

// Cuts the query at "&", decodes each pair and checks the known fields. system and patid are
// required; the others keep their defaults in MediaQuery when absent.
Parsed<MediaQuery> parse_media_query(std::string_view query) {
  MediaQuery q;
  std::optional<std::string> system, patid;
  std::set<std::string> seen;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop. Empty pairs, as in
    // "a=1&&b=2", are passed over.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Cut at the first "=", before decoding: "dir=a=b" gives the value "a=b", and an encoded %3D
    // or %26 never splits a pair. A key with no "=" has an empty value, which thumbs, maxw and
    // maxh then refuse.
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::unexpected(bad_query("invalid percent-encoding"));
    static const std::set<std::string, std::less<>> known{"system", "patid", "since", "thumbs", "maxw", "maxh", "dir"};
    // Unknown fields are ignored and may repeat, but their percent-encoding has already been
    // checked and can still refuse the query.
    if (!known.contains(*key)) continue;
    if (!seen.insert(*key).second) return std::unexpected(bad_query("duplicate field `" + *key + "`"));
    if (holds_nul(*value)) return std::unexpected(bad_query(*key + ": texte contenant un caractère nul"));
    if (*key == "system") {
      system = *value;
    } else if (*key == "patid") {
      patid = *value;
    } else if (*key == "since") {
      q.since = *value;
    } else if (*key == "thumbs") {
      if (*value == "true") q.thumbs = true;
      else if (*value == "false") q.thumbs = false;
      else return std::unexpected(bad_query("thumbs: provided string was not `true` or `false`"));
    } else if (*key == "maxw" || *key == "maxh") {
      auto n = parse_u32(*value);
      if (!n) return std::unexpected(bad_query(*key + ": invalid digit found in string or number too large"));
      (*key == "maxw" ? q.maxw : q.maxh) = *n;
    } else if (*key == "dir") {
      q.dir = *value;
    }
  }
  // Tested for presence, not content: "system=" counts as given, with an empty value.
  if (!system) return std::unexpected(bad_query("missing field `system`"));
  if (!patid) return std::unexpected(bad_query("missing field `patid`"));
  q.system = std::move(*system);
  q.patid = std::move(*patid);
  return q;
}

// mmoids and dir must be present, and pvs may be absent or null, both of which leave it empty. The
// first problem met, in that order, is the one reported.
Parsed<ExportRequest> parse_export_request(std::string_view content_type, std::string_view body) {
  auto json = parse_body(content_type, body);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(unfit("invalid type, expected struct ExportRequest"));
  ExportRequest r;
  auto mmoids = text_list_member(*json, "mmoids");
  if (!mmoids) return std::unexpected(mmoids.error());
  // Absence is an error here, while an empty list is accepted.
  if (!*mmoids) return std::unexpected(unfit("missing field `mmoids`"));
  r.mmoids = std::move(**mmoids);
  auto dir = text_member(*json, "dir", false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::unexpected(unfit("missing field `dir`"));
  r.dir = std::move(**dir);
  auto pvs = text_member(*json, "pvs", true);
  if (!pvs) return std::unexpected(pvs.error());
  r.pvs = std::move(*pvs);
  return r;
}

Parsed<ImportRequest> parse_import_request(std::string_view content_type, std::string_view body) {
  auto json = parse_body(content_type, body);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(unfit("invalid type, expected struct ImportRequest"));
  ImportRequest r;
  auto files = text_list_member(*json, "files");
  if (!files) return std::unexpected(files.error());
  if (!*files) return std::unexpected(unfit("missing field `files`"));
  r.files = std::move(**files);
  // Pairs each key with the member it fills. An absent key leaves the member at its default, and
  // null is refused because nullable is false.
  for (auto [key, out] : {std::pair{"ext_id", &r.ext_id}, {"romexis_id", &r.romexis_id}, {"birth", &r.birth}}) {
    auto v = text_member(*json, key, false);
    if (!v) return std::unexpected(v.error());
    if (*v) *out = std::move(**v);
  }
  return r;
}

bool token_matches(std::optional<std::string_view> header, std::string_view token) {
  if (!header) return false;
  // A header value must be printable ASCII or tab; any other byte is a refusal before the
  // comparison.
  for (unsigned char c : *header)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  if (header->size() != token.size()) return false;
  // Differences are gathered with OR over the full length, so the loop takes the same number of
  // steps wherever the first differing byte stands. Lengths were found equal above, which keeps
  // the header index in range.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>((*header)[i] ^ token[i]);
  return diff == 0;
}

// Writes the id as a fixed prefix and two upper-case hexadecimal digits per byte, so any id
// becomes letters and digits: "a1" gives "OSTREL6131". mmoid_decode reverses it.
std::string mmoid_encode(std::string_view photo_id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "OSTREL";
  out.reserve(6 + photo_id.size() * 2);
  for (unsigned char c : photo_id) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> mmoid_decode(std::string_view mmoid) {
  // The prefix has 6 characters and each byte takes 2, so a whole id always has an even length.
  // This also keeps the i + 1 read below in range.
  if (mmoid.size() < 6 || !mmoid.starts_with("OSTREL") || mmoid.size() % 2 != 0) return std::nullopt;
  std::string id;
  id.reserve((mmoid.size() - 6) / 2);
  for (std::size_t i = 6; i < mmoid.size(); i += 2) {
    // Lower-case digits are accepted too, although mmoid_encode writes upper case.
    int hi = hex_value(mmoid[i]), lo = hex_value(mmoid[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The decoded bytes come from the request and may be anything, so they must form valid UTF-8
  // before they are used as a text id.
  if (!is_valid_utf8(id)) return std::nullopt;
  return id;
}

}  // namespace ostrel::bridge
