/*
 * Turns the raw text frames of a viewing device into typed values and builds the few texts that
 * answer them. The first frame goes through parse_hello, which is strict and gives nothing on a
 * mismatch; later ones go through parse_device_message, which always gives a message whose kind
 * tells how far the reading got. Both check the nesting depth before parsing. No state is kept
 * between calls.
 */
#include "mobile/remote_messages.h"

#include "core/record_table.h"
#include "core/text.h"

// Every key may be absent and then keeps its default, so a hello without "v" reads as version 0,
// the case version_error tells apart. Unknown keys are accepted, which lets a newer device add
// some.
template <>
struct ostrel::RecordSpec<ostrel::remote_viewer::HelloPayload> {
  using H = remote_viewer::HelloPayload;
  static constexpr std::string_view name = "HelloPayload";
  static constexpr auto fields = std::make_tuple(
      field("v", &H::v).or_default(), field("deviceId", &H::device_id).or_default(),
      field("deviceName", &H::device_name).or_default(), field("model", &H::model).or_default(),
      field("os", &H::os).or_default(), field("appVersion", &H::app_version).or_default(),
      field("role", &H::role).or_default(), field("features", &H::features).or_default());
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

namespace ostrel::remote_viewer {

namespace {

bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  return true;
}

}  // namespace

std::optional<HelloPayload> parse_hello(std::string_view text) {
  // Checked ahead of the parse, so that deeply nested text is turned away before a JSON tree is
  // built from it.
  if (!check_json_depth(text)) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const Json& v = parsed->value;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "hello") return std::nullopt;
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_object()) return std::nullopt;
  auto hello = read_json<HelloPayload>(*payload, context_of(*parsed).child("payload"));
  if (!hello) return std::nullopt;
  return std::move(*hello);
}

std::string display_name(const HelloPayload& hello) {
  return blank(hello.device_name) ? std::string("Tablette") : hello.device_name;
}

// Unknown or empty roles fall back to "viewer", so a hello without "role" still gets a usable one.
std::string role_of(const HelloPayload& hello) { return hello.role == "inbox" ? "inbox" : "viewer"; }

// Picks which side is told to update. A hello with no version gives 0 and the message asks for an
// update of the app on the device; any other value, such as 2, asks for an update on the PC.
Json version_error(std::uint32_t v) {
  std::string message = v == 0 ? "Mettez à jour l'appli Ostrel sur cet appareil." : "Mettez à jour Ostrel sur le PC.";
  return Json{{"payload", Json{{"code", "version"}, {"message", message}}}, {"type", "error"}};
}

DeviceMessage parse_device_message(std::string_view text) {
  DeviceMessage m;
  // Nested past any message a device sends: not read (as text that is not JSON).
  if (!check_json_depth(text)) return m;
  auto parsed = parse_json(text);
  if (!parsed) return m;
  m.value = std::move(parsed->value);
  const Json* type = nullptr;
  // The pointer is taken after the value has moved into m, so it refers to the tree that is
  // returned. An array, or {"type": 5}, leaves it null and ends as NoType.
  if (m.value.is_object())
    if (auto it = m.value.find("type"); it != m.value.end() && it->is_string()) type = &*it;
  if (!type) {
    m.kind = DeviceMessageKind::NoType;
    return m;
  }
  m.type = type->get<std::string>();
  if (m.type == "log") {
    m.kind = DeviceMessageKind::Log;
    auto msg = m.value.find("msg");
    // A log whose "msg" is missing or not a string stays a Log with empty text.
    if (msg != m.value.end() && msg->is_string()) m.log_text = first_code_points(msg->get_ref<const std::string&>(), 300);
  } else if (m.type == "outbox:saved" || m.type == "outbox:failed") {
    m.kind = DeviceMessageKind::OutboxAck;
  } else {
    m.kind = DeviceMessageKind::Command;
  }
  return m;
}

}  // namespace ostrel::remote_viewer
