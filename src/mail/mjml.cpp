/*
 * Builds an MJML document around plain text and has an outside service turn MJML into HTML. The
 * two halves are independent: the template builder works on strings alone, while the rendering
 * call makes one blocking HTTPS request with libcurl. That call settles its configuration, sends
 * the document as JSON, then judges the reply in stages: transfer, HTTP status, JSON, reported
 * errors, and last the HTML. Every stage that fails returns at once with its own French prefix.
 * The only state shared between calls is the constant table of status phrases.
 */
#include "mail/mjml.h"

#include <cstdlib>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/record_table.h"
#include "mail/curl_tls.h"

namespace ostrel::mail {

// One complaint of the service about the submitted document. The line and the tag are optional
// because a complaint may come without them; complaint_text then leaves that part out.
struct MjmlError {
  std::optional<std::int32_t> line;
  std::string message;
  std::optional<std::string> tag_name;
};

// Both members are optional so that an absent key can be told from an empty value: an empty error
// list does not block the HTML, and an empty HTML string still counts as HTML.
struct MjmlApiResponse {
  std::optional<std::string> html;
  std::optional<std::vector<MjmlError>> errors;
};

}  // namespace ostrel::mail

// A specialization of a template of ostrel cannot be declared inside ostrel::mail, which is why
// that namespace is closed above and opened again below. The short names mail::, field and
// RecordOptions still resolve, since lookup from here goes through ostrel.
template <>
struct ostrel::RecordSpec<ostrel::mail::MjmlError> {
  using E = mail::MjmlError;
  static constexpr std::string_view name = "MjmlError";
  static constexpr auto fields =
      std::make_tuple(field("line", &E::line), field("message", &E::message), field("tagName", &E::tag_name));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

// Has to stand before mjml_to_html, whose read_json call uses it: a specialization must be
// declared before the first use that would instantiate the template.
template <>
struct ostrel::RecordSpec<ostrel::mail::MjmlApiResponse> {
  using R = mail::MjmlApiResponse;
  static constexpr std::string_view name = "MjmlApiResponse";
  static constexpr auto fields = std::make_tuple(field("html", &R::html), field("errors", &R::errors));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

namespace ostrel::mail {

namespace {

// Each input character is looked at once and the entities go straight to out, so the ampersand of
// an entity just written is not escaped again: "A&B" becomes "A&amp;B". Bytes of multi-byte UTF-8
// characters match no case and pass through unchanged.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) {
          out += "&quot;";
          break;
        }
        // With quotes off, the double quote is an ordinary character and is copied by the default
        // branch.
        [[fallthrough]];
      default: out += c;
    }
  }
}

// Element text can keep its double quotes; a value placed between the quotes of an attribute must
// pass quotes = true, or a quote in it would end the attribute early.
std::string escaped(std::string_view text, bool quotes = false) {
  std::string out;
  append_escaped(out, text, quotes);
  return out;
}

// Walks the UTF-8 bytes and steps over one white-space character at a time by its full length; the
// first byte that starts none of them answers false. An empty line gives true, and so does the
// lone carriage return that a CRLF text leaves after the split at line feeds.
bool blank_line(std::string_view line) {
  // Unicode white space: ASCII blanks, NBSP and the other spaces of UTF-8.
  std::size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    // Reads relative to i without a bounds check, so each condition below compares i + 1 or i + 2
    // with the size before it calls at.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(line[i + k]); };
    // C2 85 is U+0085 (next line) and C2 A0 is U+00A0, the no-break space.
    if (c == 0xC2 && i + 1 < line.size() && (at(1) == 0x85 || at(1) == 0xA0)) {
      i += 2;
      continue;
    }
    if (c == 0xE1 && i + 2 < line.size() && at(1) == 0x9A && at(2) == 0x80) {
      i += 3;
      continue;
    }
    // On valid UTF-8 this covers U+2000 to U+200A, U+2028, U+2029, U+202F and U+205F. The
    // zero-width space U+200B (E2 80 8B) lies just past the range and makes the line count as
    // text.
    if (c == 0xE2 && i + 2 < line.size() &&
        ((at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) ||
         (at(1) == 0x81 && at(2) == 0x9F))) {
      i += 3;
      continue;
    }
    if (c == 0xE3 && i + 2 < line.size() && at(1) == 0x80 && at(2) == 0x80) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

// libcurl may call this many times for one response, each time with a piece that is not
// null-terminated, hence the explicit length. Returning anything other than the number of bytes
// received makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string complaint_text(const MjmlError& e) {
  std::string text = e.message;
  if (e.line) text = fmt::format("Ligne {}: {}", *e.line, text);
  if (e.tag_name) text += fmt::format(" (tag: {})", *e.tag_name);
  return text;
}

}  // namespace

std::optional<MjmlConfig> mjml_config_from_env() {
  const char* origin = std::getenv("OSTREL_MJML_ORIGIN");
  const char* id = std::getenv("OSTREL_MJML_APP_ID");
  const char* key = std::getenv("OSTREL_MJML_SECRET_KEY");
  // All or nothing: a variable that is set but empty counts as missing. The null tests must
  // precede the return below, because building a std::string from a null pointer is undefined.
  if (!origin || !*origin || !id || !*id || !key || !*key) return std::nullopt;
  return MjmlConfig{origin, id, key};
}

// Each line of the body becomes one mj-text element, in order, between an optional logo section
// and an optional footer. "Hello\n\nBye" gives three elements, the middle one a non-breaking
// space.
std::string wrap_in_mjml_template(std::string_view body_text, const std::optional<std::string>& cabinet_name,
                                  const std::optional<std::string>& logo_url) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (true) {
    std::size_t end = body_text.find('\n', start);
    // The last line has no line feed after it and runs to the end of the text. A text ending in a
    // line feed therefore yields one more, empty line: "A\n" gives two elements. An empty text
    // gives one.
    std::string_view line = body_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (blank_line(line))
      elements.push_back("<mj-text><p>&nbsp;</p></mj-text>");
    else
      elements.push_back("<mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\">" + escaped(line) +
                         "</mj-text>");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string body;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) body += "\n        ";
    body += elements[i];
  }

  std::string logo;
  // Without an address the whole section is dropped rather than left with an empty image. Both
  // values land in attributes, hence the escaping with quotes.
  if (logo_url && !logo_url->empty()) {
    const std::string alt = cabinet_name ? *cabinet_name : "Logo";
    logo = "\n      <mj-section padding=\"20px 0\">\n        <mj-column>\n          <mj-image src=\"" +
           escaped(*logo_url, true) + "\" alt=\"" + escaped(alt, true) +
           "\" width=\"150px\" align=\"left\" />\n        </mj-column>\n      </mj-section>";
  }
  std::string footer;
  if (cabinet_name && !cabinet_name->empty()) {
    footer = "\n      <mj-section padding=\"20px 0\" background-color=\"#f4f4f4\">\n        <mj-column>\n"
             "          <mj-text font-size=\"12px\" color=\"#666666\" align=\"center\">\n            " +
             escaped(*cabinet_name) + "\n          </mj-text>\n        </mj-column>\n      </mj-section>";
  }
  return "<mjml>\n"
         "  <mj-head>\n"
         "    <mj-attributes>\n"
         "      <mj-all font-family=\"Arial, sans-serif\" />\n"
         "      <mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\" />\n"
         "    </mj-attributes>\n"
         "  </mj-head>\n"
         "  <mj-body background-color=\"#ffffff\">\n"
         "    " + logo + "\n"
         "    <mj-section padding=\"20px\">\n"
         "      <mj-column>\n"
         "        " + body + "\n"
         "      </mj-column>\n"
         "    </mj-section>\n"
         "    " + footer + "\n"
         "  </mj-body>\n"
         "</mjml>";
}

// The table is built on the first call and then only read; its initialization as a local static is
// thread-safe. 404 gives "404 Not Found", while 599 matches no entry and takes the text after the
// loop.
std::string status_text(long code) {
  static const std::vector<std::pair<long, const char*>> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [c, reason] : kReasons)
    if (c == code) return fmt::format("{} {}", code, reason);
  return fmt::format("{} <unknown status code>", code);
}

Result<std::string> mjml_to_html(const std::string& mjml, const std::optional<MjmlConfig>& given) {
  // A given configuration replaces the environment as a whole; the two are not merged value by
  // value.
  std::optional<MjmlConfig> config = given ? given : mjml_config_from_env();
  if (!config)
    return fail("Erreur requête MJML API: service de rendu MJML non configuré (OSTREL_MJML_ORIGIN, "
                "OSTREL_MJML_APP_ID et OSTREL_MJML_SECRET_KEY)");
  // Checked before the credentials are put into a header, since Basic authentication only encodes
  // them and relies on TLS to hide them. The comparison is case-sensitive.
  if (!config->origin.starts_with("https://"))
    return fail("Erreur requête MJML API: l'origine du service de rendu MJML doit être une adresse https://");
  std::string origin = config->origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  const std::string url = origin + "/v1/render";
  const std::string auth = "Authorization: Basic " + base64_encode(config->app_id + ":" + config->secret_key);
  // dump does the JSON escaping of quotes and line breaks, so the document is passed in raw.
  const std::string body = OrderedJson{{"mjml", mjml}}.dump();

  ensure_curl_global();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("Erreur requête MJML API: curl_easy_init");
  // Starts zeroed so that an empty first byte later means libcurl left no detailed reason.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string response;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer and does not copy the data, so body must stay unchanged until the
  // transfer is over. Setting it also makes the request a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, config->timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  apply_tls_verification(curl);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Released before any result is examined, so none of the returns below has to free anything. The
  // status was read first because it belongs to the handle.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK)
    return fail("Erreur requête MJML API: " + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code))));
  // Redirects are not followed, which is libcurl's default, so a 302 also ends here, with the
  // response body in the text.
  if (status < 200 || status > 299) return fail(fmt::format("Erreur MJML API ({}): {}", status_text(status), response));

  auto parsed = parse_json(response);
  if (!parsed) return fail("Erreur parsing réponse MJML: " + parsed.error());
  auto answer = read_json<MjmlApiResponse>(parsed->value, context_of(*parsed));
  if (!answer) return fail("Erreur parsing réponse MJML: " + answer.error());
  // Errors win over HTML: a reply that carries both is a failure.
  if (answer->errors && !answer->errors->empty()) {
    std::string joined;
    for (const auto& e : *answer->errors) {
      if (!joined.empty()) joined += ", ";
      joined += complaint_text(e);
    }
    return fail("Erreurs MJML: " + joined);
  }
  if (answer->html) return *answer->html;
  return fail("Pas de HTML dans la réponse");
}

}  // namespace ostrel::mail
