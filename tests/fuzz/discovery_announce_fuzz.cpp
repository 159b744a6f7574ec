// libFuzzer target of the office-server discovery reader: any datagram a
// host of the practice network can send back to the workstation's probe on
// UDP 9003. Built and run by tests/fuzz/fuzz_discovery_announce.sh; not part
// of the test run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/discovery.h"

using namespace ostrel::receiver::discovery;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the scan reads: at most one receive buffer.
  if (size > kDatagramBytes) size = kDatagramBytes;
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto message = parse_discovery_msg(datagram);
  auto found = from_announce(datagram, 0xC6120002);  // 198.18.0.2
  if (found) {
    check(message.has_value());
    check(message->proto == kProto && message->type == "announce" && message->port.has_value());
    check(found->address == "198.18.0.2:" + std::to_string(*message->port));
    check(found->label == message->label.value_or(std::string(kDefaultLabel)));
  }
  if (message && message->type == "announce" && message->proto == kProto && message->port) check(found.has_value());
  return 0;
}
