// libFuzzer target of the camera discovery readers: everything a device on
// the practice network can hand the workstation during a Sony or Canon
// search. The input is given whole to the SSDP answer readers and to the
// description readers; its first line is also joined as a base URL with
// the rest as a reference, and read as a location for the Sony result.
// Built and run by tests/fuzz/fuzz_ssdp.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/camera_discovery.h"
#include "core/text.h"

using namespace ostrel::capture;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void check_trimmed(const std::string& s) {
  if (s.empty()) return;
  check(!is_ascii_space(s.front()) && !is_ascii_space(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view trimmed = ostrel::trim_white_space(text);
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());

  // Sony: the answer, its camera, the descriptions.
  if (auto a = sony::parse_ssdp(text)) {
    check_trimmed(a->location);
    check_trimmed(a->usn);
    (void)a->is_sony_imaging();
    check(a->usn.starts_with(a->udn()));
    if (auto camera = sony::DiscoveredCamera::from_announcement(*a)) check(!camera->ip.empty());
  }
  for (std::string_view tag : {"friendlyName", "UDN", "SCPDURL", "X_ServerVersion", "X_PTP_Versions"})
    if (auto v = sony::tag_text(text, tag)) check_trimmed(*v);
  auto device = sony::parse_dd_xml(text);
  auto imaging = sony::parse_imaging_desc_xml(text);
  if (imaging) check(sony::parse_version(imaging->server_version).has_value());
  (void)sony::generation_from_ptp_versions(text);

  std::size_t nl = text.find('\n');
  std::string first(text.substr(0, nl));
  std::string rest(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  (void)sony::resolve_scpd_url(first, rest);
  if (device && imaging) {
    auto r = sony::describe_result(first, *device, *imaging);
    check(r.access.has_value() != r.blocker.has_value());
  }

  // Canon: the answer's headers, the description and its record.
  for (std::string_view name : {"ST", "USN", "LOCATION"})
    if (auto v = ccapi::entete(text, name)) check_trimmed(*v);
  if (auto url = ccapi::description_url_of(text)) check(url->starts_with("http://"));
  if (auto v = ccapi::balise(text, "X_accessURL")) check(!v->empty());
  if (auto camera = ccapi::parser_fiche(text, "eth0")) {
    check(camera->access_url.empty() || camera->access_url.back() != '/');
    check(!camera->ip.empty());
    check(!camera->serial || !camera->serial->empty());
  }
  return 0;
}
