// The readers of what cameras send during discovery: SSDP answers, the
// Sony device and imaging descriptions, the Canon device description, and
// the URLs inside them. Pure text work (libcurl's URL API for URLs), also
// built alone by the fuzz target.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/core.h>

#include "capture/camera_discovery.h"
#include "core/text.h"

namespace ostrel::capture {

namespace {

// The code point starting at s[i] and its length (invalid bytes: one byte, U+FFFD).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto c = decode_utf8_char(s.substr(i));
  if (!c) return {0xFFFD, 1};
  return {c->code_point, c->size};
}

// ASCII is settled without the locale; other letters go through a C.UTF-8 locale made on first use
// and kept for the life of the process, so the answer does not depend on the program's own locale.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without the locale every other letter counts: a longer tag name is
  // never taken for the one searched.
  if (!utf8) return true;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Lines split at LF, a CR before the LF dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. There is always at least one
  // line: empty text gives one empty line, and "a\r\nb\n" gives "a", "b" and "".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Owns one libcurl URL handle, which can be null when memory runs out, so users test h first.
// Copying is deleted because two owners would free the same handle.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(h, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// Lets libcurl parse URLs whose scheme it cannot transfer itself; parser_fiche then decides by
// scheme.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME;

// A decimal unsigned 32-bit number, with an optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A second sign is refused here; from_chars and the end test do the rest: "+3" gives 3, while
  // "++3", "3x" and "4294967296" give nothing.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text in double quotes, quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

std::optional<std::string> ipv4_text(std::string_view host) {
  std::string h(host);
  in_addr a{};
  // inet_pton accepts only a full dotted address and does no name lookup, so a host name gives
  // nothing.
  if (::inet_pton(AF_INET, h.c_str(), &a) != 1) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET, &a, buf, sizeof buf));
}

std::optional<std::string> ipv6_text(std::string_view host) {
  // libcurl keeps the brackets around an IPv6 host, and inet_pton refuses them; "[::1]" becomes
  // "::1".
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  std::string h(host.substr(1, host.size() - 2));
  in6_addr a{};
  if (::inet_pton(AF_INET6, h.c_str(), &a) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET6, &a, buf, sizeof buf));
}

}  // namespace

bool est_interface_virtuelle(std::string_view interface_name) {
  static constexpr std::string_view markers[] = {
      "virtualbox", "vmware",    "vmnet",     "hyper-v",   "vethernet", "docker",    "tap-",  "tap0",
      "openvpn",    "wireguard", "zerotier",  "tailscale", "bluetooth", "loopback",  "wsl"};
  std::string name = lower(interface_name);
  // The name is lowered first because the markers are lower case, and a marker counts anywhere in
  // it: "vEthernet (WSL)" matches.
  return std::any_of(std::begin(markers), std::end(markers),
                     [&](std::string_view m) { return name.find(m) != std::string::npos; });
}

Result<UrlParts> parse_url(const std::string& url) {
  CurlUrl u;
  if (!u.h) return fail("out of memory");
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), kUrlFlags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  UrlParts parts;
  parts.scheme = u.get(CURLUPART_SCHEME).value_or("");
  parts.host = u.get(CURLUPART_HOST).value_or("");
  // The port stays unset both when the URL names none and when it names the default of a scheme
  // libcurl knows, as port 80 with http; parser_fiche fills it in from the scheme.
  if (auto port = u.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), v);
    if (ec == std::errc() && p == port->data() + port->size() && v <= 65535) parts.port = static_cast<std::uint16_t>(v);
  }
  return parts;
}

Result<std::string> join_url(const std::string& base, const std::string& reference) {
  CurlUrl u;
  if (!u.h) return fail("out of memory");
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), kUrlFlags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  // Setting a second URL on a handle that already holds one resolves it against the first, so the
  // base must go in before: base path /a/dd.xml with reference b.xml gives /a/b.xml, and an
  // absolute reference replaces the base.
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, reference.c_str(), kUrlFlags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  auto joined = u.get(CURLUPART_URL);
  if (!joined) return fail("Malformed input to a URL function");
  return *joined;
}

}  // namespace ostrel::capture

namespace ostrel::capture::sony {

std::optional<SsdpAnnouncement> parse_ssdp(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::nullopt;
  auto lines = split_lines(text);
  std::string_view first = trim_white_space(lines.front());
  if (!first.starts_with("HTTP/1.1 200") && !first.starts_with("HTTP/1.0 200") && !first.starts_with("NOTIFY"))
    return std::nullopt;
  std::optional<std::string> location, usn;
  SsdpAnnouncement a;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Split at the first colon, so the colons inside a URL or a USN stay in the value. When a
    // header is repeated, the last one wins.
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_white_space(lines[i].substr(0, colon));
    std::string value(trim_white_space(lines[i].substr(colon + 1)));
    if (iequals(name, "LOCATION")) location = std::move(value);
    else if (iequals(name, "USN")) usn = std::move(value);
    else if (iequals(name, "SERVER")) a.server = std::move(value);
    else if (iequals(name, "ST") || iequals(name, "NT")) a.search_target = std::move(value);
  }
  if (!location || !usn) return std::nullopt;
  a.location = std::move(*location);
  a.usn = std::move(*usn);
  return a;
}

bool SsdpAnnouncement::is_sony_imaging() const {
  // One sign is enough. The USN is searched for the target as a substring because it normally
  // carries the device identifier in front of it.
  return (search_target && *search_target == kSearchTarget) || usn.find(kSearchTarget) != std::string::npos ||
         (server && server->find(kServerMarker) != std::string::npos);
}

std::string SsdpAnnouncement::udn() const {
  // "uuid:1::urn:x" gives "uuid:1"; without "::" the whole USN serves. scan_once tells cameras
  // apart by this value.
  std::size_t sep = usn.find("::");
  return sep == std::string::npos ? usn : usn.substr(0, sep);
}

std::optional<std::string> SsdpAnnouncement::host_ip() const {
  auto url = parse_url(location);
  if (!url || url->host.empty()) return std::nullopt;
  if (auto v4 = ipv4_text(url->host)) return v4;
  return ipv6_text(url->host);
}

std::optional<DiscoveredCamera> DiscoveredCamera::from_announcement(const SsdpAnnouncement& a) {
  auto ip = a.host_ip();
  if (!ip) return std::nullopt;
  return DiscoveredCamera{a.location, a.udn(), a.server.value_or(""), std::move(*ip)};
}

std::chrono::milliseconds scan_window(std::uint64_t window_ms) {
  // Clamped while still unsigned, so a huge value cannot turn negative in the conversion: 100
  // becomes 500 and 60000 becomes 10000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(window_ms, 500, 10'000));
}

unsigned search_mx(std::chrono::milliseconds window) {
  // Whole seconds, rounded down and held between 1 and 5: 500 ms gives 1, 2500 ms gives 2, 10000
  // ms gives 5.
  auto seconds = static_cast<unsigned>(std::min<std::int64_t>(window.count() / 1000, 5));
  return seconds == 0 ? 1 : seconds;
}

std::string search_datagram(unsigned mx) {
  return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\nST: {}\r\n\r\n",
                     mx, kSearchTarget);
}

std::string_view name_of(PairingNecessity v) {
  switch (v) {
    case PairingNecessity::Necessary: return "Necessary";
    case PairingNecessity::Unnecessary: return "Unnecessary";
    case PairingNecessity::Unknown: break;
  }
  return "Unknown";
}
std::string_view name_of(Generation v) { return v == Generation::PtpV2 ? "PtpV2" : "PtpV3"; }
std::string_view name_of(Access v) {
  switch (v) {
    case Access::Direct: return "direct";
    case Access::Pairing: return "pairing";
    case Access::Ssh: break;
  }
  return "ssh";
}

// Works on plain text, not on a parsed tree: an occurrence of the name is kept only if it opens an
// element, and the text up to the closing tag is returned trimmed but otherwise as it stands,
// child elements and entities included.
std::optional<std::string> tag_text(std::string_view doc, std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = doc.find(tag, from);
    if (at == std::string_view::npos) return std::nullopt;
    // A rejected occurrence resumes the search one byte further on, so an overlapping one is not
    // skipped.
    from = at + 1;
    std::size_t end = at + tag.size();
    if (end >= doc.size()) continue;  // at the very end of the document
    std::size_t b = at;
    while (b > 0 && (doc[b - 1] == ' ' || doc[b - 1] == '\t')) --b;
    // Only spaces and tabs may separate the name from the opening bracket. A closing tag fails on
    // its slash and a prefixed name on its colon, unlike in balise, which ignores prefixes.
    if (b == 0 || doc[b - 1] != '<') continue;
    auto [next, len] = decode_at(doc, end);
    (void)len;
    // The name must end here, or a search for X_ModelName would stop at X_ModelNameExtra.
    if (next == '-' || next == '_' || is_alphanumeric(next)) continue;
    std::size_t gt = doc.find('>', end);
    // A self-closing or unfinished element ends the whole search; later elements of the same name
    // are not tried.
    if (gt == std::string_view::npos || doc[gt - 1] == '/') return std::nullopt;
    std::string closing = "</" + std::string(tag);
    std::size_t close = doc.find(closing, gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(trim_white_space(doc.substr(gt + 1, close - gt - 1)));
  }
}

namespace {

Result<std::string> required_tag(std::string_view doc, std::string_view tag) {
  auto v = tag_text(doc, tag);
  if (!v) return fail(fmt::format("balise <{}> absente", tag));
  return std::move(*v);
}

bool enabled(const std::optional<std::string>& v) { return v && iequals(*v, "enable"); }

std::optional<std::uint32_t> major_of(std::string_view text) {
  text = trim_white_space(text);
  std::size_t dot = text.find('.');
  // Without a dot, npos makes substr take the whole text, so "3" and "3.00" both give 3.
  return read_u32(trim_white_space(text.substr(0, dot)));
}

}  // namespace

Result<DeviceDescription> parse_dd_xml(std::string_view doc) {
  DeviceDescription d;
  OSTREL_TRY(d.friendly_name, required_tag(doc, "friendlyName"));
  OSTREL_TRY(d.udn, required_tag(doc, "UDN"));
  OSTREL_TRY(d.scpd_url, required_tag(doc, "SCPDURL"));
  return d;
}

Result<std::uint32_t> parse_version(std::string_view text) {
  auto major = major_of(text);
  // The camera's text is escaped, so line breaks or control characters in it cannot split the
  // message.
  if (!major) return fail(fmt::format("valeur de <X_ServerVersion> illisible: {}", debug_quoted(text)));
  return *major;
}

std::optional<Generation> generation_from_ptp_versions(std::string_view text) {
  auto major = major_of(text);
  // Nothing for an unreadable version or a major below 2, which lets describe_result turn to its
  // next source; 2.x is PtpV2, 3 and above PtpV3.
  if (!major || *major < 2) return std::nullopt;
  return *major == 2 ? Generation::PtpV2 : Generation::PtpV3;
}

Result<ImagingDescription> parse_imaging_desc_xml(std::string_view doc) {
  ImagingDescription d;
  if (auto p = tag_text(doc, "X_PTP_PairingNecessity")) {
    if (iequals(*p, "unnecessary")) d.pairing_necessity = PairingNecessity::Unnecessary;
    else if (iequals(*p, "necessary")) d.pairing_necessity = PairingNecessity::Necessary;
  }
  // Assigned only when the tag exists, so absence keeps the field's default; enabled() turns
  // absence into false.
  if (auto c = tag_text(doc, "X_PTP_ContentsTransferSupport")) d.contents_transfer_support = iequals(*c, "enable");
  OSTREL_TRY(d.server_version, required_tag(doc, "X_ServerVersion"));
  // Only checks that the major number can be read; the field keeps the full text, and plan and
  // describe_result extract the number again.
  OSTREL_CHECK(parse_version(d.server_version));
  OSTREL_TRY(d.model_name, required_tag(doc, "X_ModelName"));
  d.firmware_version = tag_text(doc, "X_FirmwareVersion");
  d.ptp_versions = tag_text(doc, "X_PTP_Versions");
  d.remote_control_support = enabled(tag_text(doc, "X_PTP_RemoteControlSupport"));
  d.ssh_support = enabled(tag_text(doc, "X_SSH_Support"));
  return d;
}

Result<std::string> resolve_scpd_url(const std::string& location, const std::string& scpd_url) {
  auto joined = join_url(location, scpd_url);
  if (!joined) return fail("description URL: " + joined.error());
  return joined;
}

Result<Access> plan(const ImagingDescription& imaging, const std::string& ip) {
  (void)ip;
  auto major = major_of(imaging.server_version);
  if (!major || *major <= 2)
    return fail(fmt::format("le boîtier annonce X_ServerVersion {} : PTP-IP exige 3.00 ou plus", imaging.server_version));
  // SSH is tested first, so a body that asks for it gets Ssh even when pairing is unnecessary.
  // Past these two tests, Necessary and Unknown both lead to Pairing.
  if (imaging.ssh_support) return Access::Ssh;
  if (imaging.pairing_necessity == PairingNecessity::Unnecessary) return Access::Direct;
  return Access::Pairing;
}

// Has no failure result: an unreadable address or a refusal from plan goes into blocker, and the
// remaining fields are still filled in.
SonyDescribeResult describe_result(const std::string& location, const DeviceDescription& device,
                                   const ImagingDescription& imaging) {
  SonyDescribeResult r;
  r.friendly_name = device.friendly_name;
  r.udn = device.udn;
  r.model_name = imaging.model_name;
  r.firmware_version = imaging.firmware_version;
  r.server_version = imaging.server_version;
  r.ptp_versions = imaging.ptp_versions;
  r.ssh_required = imaging.ssh_support;
  r.pairing_necessity = imaging.pairing_necessity;
  r.remote_control_support = imaging.remote_control_support;
  r.contents_transfer_support = imaging.contents_transfer_support;

  std::optional<std::string> ip;
  if (auto url = parse_url(location); url && !url->host.empty()) ip = ipv4_text(url->host);
  if (!ip) {
    r.blocker = "adresse du boîtier illisible dans LOCATION";
  } else if (auto mode = plan(imaging, *ip)) {
    r.access = *mode;
  } else {
    r.blocker = mode.error();
  }
  auto major = major_of(imaging.server_version);
  r.supports_ptp_ip = major && *major >= 3;
  std::optional<Generation> g;
  // The announced PTP versions come first, then the server version, then PtpV3: PTP versions 1.0
  // with server 3.00 give PtpV3 through the second source.
  if (imaging.ptp_versions) g = generation_from_ptp_versions(*imaging.ptp_versions);
  if (!g) g = generation_from_ptp_versions(imaging.server_version);
  r.generation = g.value_or(Generation::PtpV3);
  return r;
}

}  // namespace ostrel::capture::sony

namespace ostrel::capture::ccapi {

std::chrono::milliseconds discovery_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(2500);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 500, 10'000));
}

std::string search_datagram(std::string_view search_target) {
  return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: {}\r\n\r\n",
                     search_target);
}

std::optional<std::string> entete(std::string_view message, std::string_view name) {
  // The first match wins here, whereas parse_ssdp keeps the last, and a message without any LF is
  // still read.
  for (std::string_view line : split_lines(message)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim_white_space(line.substr(0, colon)), name)) return std::string(trim_white_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> balise(std::string_view xml, std::string_view element) {
  std::size_t from = 0;
  for (;;) {
    std::size_t lt = xml.find('<', from);
    if (lt == std::string_view::npos) return std::nullopt;
    std::size_t gt = xml.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view content = xml.substr(lt + 1, gt - lt - 1);
    // The element name: the first run of non-white-space characters.
    std::size_t i = 0;
    while (i < content.size()) {
      auto [cp, len] = decode_at(content, i);
      if (!is_white_space(cp)) break;
      i += len;
    }
    std::size_t j = i;
    while (j < content.size()) {
      auto [cp, len] = decode_at(content, j);
      if (is_white_space(cp)) break;
      j += len;
    }
    std::string_view name = content.substr(i, j - i);
    // A namespace prefix is dropped, so ns:UDN matches UDN.
    std::size_t colon = name.rfind(':');
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (local == element && (content.empty() || content.back() != '/')) {
      // The text stops at the next opening bracket, so an element that holds only children gives
      // nothing. The first match settles the answer: an empty one ends the search.
      std::size_t next = xml.find('<', gt + 1);
      if (next == std::string_view::npos) return std::nullopt;
      std::string_view text = trim_white_space(xml.substr(gt + 1, next - gt - 1));
      if (text.empty()) return std::nullopt;
      return std::string(text);
    }
    // Resumes right after this opening bracket, not after the closing one, so a stray bracket in
    // front of a real element does not hide it: the first pass reads through to the element's
    // closing bracket, the second starts at the element itself.
    from = lt + 1;
  }
}

std::optional<CcapiCamera> parser_fiche(std::string_view description, const std::string& interface) {
  auto access = balise(description, "X_accessURL");
  if (!access) return std::nullopt;
  auto url = parse_url(*access);
  if (!url || url->host.empty()) return std::nullopt;
  auto ip = ipv4_text(url->host);
  if (!ip) return std::nullopt;
  std::uint16_t port = 0;
  // A port from parse_url is taken whatever the scheme; otherwise the scheme must be one listed
  // here. Port 8080 stays 8080, http without a port gives 80, and an unlisted scheme without one
  // refuses the camera.
  if (url->port) {
    port = *url->port;
  } else if (url->scheme == "http" || url->scheme == "ws") {
    port = 80;
  } else if (url->scheme == "https" || url->scheme == "wss") {
    port = 443;
  } else if (url->scheme == "ftp") {
    port = 21;
  } else {
    return std::nullopt;
  }
  CcapiCamera c;
  c.ip = *ip;
  c.port = port;
  c.access_url = *access;
  while (!c.access_url.empty() && c.access_url.back() == '/') c.access_url.pop_back();
  // From here on a missing element leaves its field empty; only X_accessURL can refuse the camera.
  c.serial = balise(description, "serialNumber");
  c.udn = balise(description, "UDN");
  c.model = balise(description, "modelName");
  c.nickname = balise(description, "X_deviceNickname");
  c.interface = interface;
  return c;
}

std::optional<std::string> description_url_of(std::string_view answer) {
  // The space keeps a match from running across the two headers; an absent header counts as empty,
  // so either one can carry the marker.
  std::string marker = lower(entete(answer, "ST").value_or("") + " " + entete(answer, "USN").value_or(""));
  if (marker.find("icpo-cameracontrolapiservice") == std::string::npos) return std::nullopt;
  auto location = entete(answer, "LOCATION");
  if (!location || !location->starts_with("http://")) return std::nullopt;
  return location;
}

}  // namespace ostrel::capture::ccapi
