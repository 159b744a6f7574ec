#pragma once
// The phone's messages on "/ws" (JSON text frames, {"type", "payload"}).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::mobile {

struct MobileIdentifyPayload {
  std::string device_id;
  std::string device_name;
  std::string model;
  std::string os;
  std::vector<std::string> features;  // empty when left out
};

struct IncomingWsMessage {
  enum class Type { Identify, Status } type = Type::Status;
  std::optional<MobileIdentifyPayload> identify;  // Identify only
};

// How deep a phone message may nest; deeper ones are refused unread.
inline constexpr std::size_t kPhoneJsonDepth = 8;

// Reads one frame's text. Errors describe what is wrong (the log line's
// text): syntax, a repeated key, a missing or unknown "type", a missing or
// malformed payload.
Result<IncomingWsMessage> parse_incoming(std::string_view text);

}  // namespace ostrel::mobile
