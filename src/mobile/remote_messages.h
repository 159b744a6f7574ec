#pragma once
// The messages a viewing device sends on "/remote/ws": the hello that opens
// the connection, then logs, outbox acknowledgements and commands for the
// front end. Pure parsing, no state.
//
// Include only from .cpp files: it pulls in nlohmann/json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ostrel::remote_viewer {

inline constexpr std::uint32_t kProtocolVersion = 1;

struct HelloPayload {
  std::uint32_t v = 0;
  std::string device_id;
  std::string device_name;
  std::string model;
  std::string os;
  std::string app_version;
  std::string role;
  std::vector<std::string> features;
};

// The first frame's text read as {"type": "hello", "payload": HelloPayload};
// none when it is not JSON, another type, or a payload that does not read
// (missing, null, a key of the wrong type, a key given twice).
std::optional<HelloPayload> parse_hello(std::string_view text);

// "Tablette" when the device name is blank.
std::string display_name(const HelloPayload& hello);
// "inbox" for exactly "inbox", else "viewer".
std::string role_of(const HelloPayload& hello);

// {"payload": {"code": "version", "message": …}, "type": "error"} for a hello
// of another protocol version.
Json version_error(std::uint32_t v);

enum class DeviceMessageKind {
  NotJson,    // debug log, connection stays
  NoType,     // no text "type": dropped
  Log,        // "log": logged, first 300 characters of "msg"
  OutboxAck,  // "outbox:saved" / "outbox:failed"
  Command,    // anything else: `remote:command`
};

struct DeviceMessage {
  DeviceMessageKind kind = DeviceMessageKind::NotJson;
  Json value;        // the whole message (when JSON)
  std::string type;  // its "type"
  std::string log_text;  // Log: the first 300 characters of "msg"
};

DeviceMessage parse_device_message(std::string_view text);

}  // namespace ostrel::remote_viewer
