// libFuzzer target: what a viewing device sends on "/remote/ws" (the hello,
// then logs, acknowledgements and commands), on arbitrary bytes. Checks
// what must always hold: an accepted hello has a display name and one of
// the two roles, a log text is a prefix of at most 300 characters, and
// every parsed message can be written again. Built and run by
// fuzz_viewer_message.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "mobile/remote_messages.h"

namespace {

using namespace ostrel::remote_viewer;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto hello = parse_hello(text)) {
    auto name = display_name(*hello);
    check(!name.empty(), "display name never empty");
    auto role = role_of(*hello);
    check(role == "inbox" || role == "viewer", "two roles");
    if (hello->v != kProtocolVersion) check(!ostrel::to_json_text(version_error(hello->v)).empty(), "version error");
  }
  DeviceMessage m = parse_device_message(text);
  if (m.kind != DeviceMessageKind::NotJson) {
    std::string again = ostrel::to_json_text(m.value);
    check(!again.empty(), "written again");
  }
  if (m.kind == DeviceMessageKind::Log) check(code_points(m.log_text) <= 300, "log text cut at 300 characters");
  auto cut = ostrel::first_code_points(text, 300);
  check(text.substr(0, cut.size()) == cut, "cut is a prefix");
  return 0;
}
