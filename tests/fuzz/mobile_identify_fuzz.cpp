// libFuzzer target: the phone's WebSocket messages on "/ws"
// (src/mobile/phone_messages.cpp over core/json.cpp): any text either reads
// as "mobile:identify" with its four texts or "mobile:status", or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "mobile/phone_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = ostrel::mobile::parse_incoming(text);
  // Nothing nested past the cap is ever read.
  if (msg && !ostrel::check_json_depth(text, ostrel::mobile::kPhoneJsonDepth)) std::abort();
  if (!msg) {
    if (msg.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  using Type = ostrel::mobile::IncomingWsMessage::Type;
  if (msg->type == Type::Identify && !msg->identify) std::abort();
  if (msg->type == Type::Status && msg->identify) std::abort();
  return 0;
}
