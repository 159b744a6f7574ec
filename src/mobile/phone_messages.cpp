/*
 * Turns one text frame from a phone into a typed message, or into an error text naming the first
 * problem found. parse_incoming checks depth and syntax, picks the variant by "type", and for an
 * identification passes the payload to read_identify, which gets its required strings through
 * text_field. No state is kept between calls.
 */
#include "mobile/phone_messages.h"

#include <fmt/format.h>

#include "core/json.h"

namespace ostrel::mobile {

namespace {

Result<std::string> text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type: expected a string for `{}`", key));
  return it->get<std::string>();
}

Result<MobileIdentifyPayload> read_identify(const Json& p) {
  if (!p.is_object()) return fail("invalid type: expected struct MobileIdentifyPayload");
  MobileIdentifyPayload out;
  OSTREL_TRY(auto id, text_field(p, "deviceId"));
  OSTREL_TRY(auto name, text_field(p, "deviceName"));
  OSTREL_TRY(auto model, text_field(p, "model"));
  OSTREL_TRY(auto os, text_field(p, "os"));
  out.device_id = std::move(id);
  out.device_name = std::move(name);
  out.model = std::move(model);
  out.os = std::move(os);
  // Optional: a missing key leaves the list empty. An explicit null is refused because it is not
  // an array, and a single entry that is not a string rejects the whole message.
  if (auto it = p.find("features"); it != p.end()) {
    if (!it->is_array()) return fail("invalid type: expected a sequence for `features`");
    for (const auto& f : *it) {
      if (!f.is_string()) return fail("invalid type: expected a string in `features`");
      out.features.push_back(f.get<std::string>());
    }
  }
  return out;
}

}  // namespace

Result<IncomingWsMessage> parse_incoming(std::string_view text) {
  // The deepest message ({"payload": {"features": [...]}}) has three levels.
  OSTREL_CHECK(check_json_depth(text, kPhoneJsonDepth));
  // Runs only after the depth check has passed, so the parser is not given text nested beyond the
  // limit.
  OSTREL_TRY(auto v, parse_json_no_duplicates(text));
  if (!v.is_object()) return fail("invalid type: expected an object with `type`");
  auto type = v.find("type");
  if (type == v.end()) return fail("missing field `type`");
  if (!type->is_string()) return fail("invalid type: expected a string for `type`");
  const auto& tag = type->get_ref<const std::string&>();
  auto payload = v.find("payload");
  IncomingWsMessage out;
  if (tag == "mobile:identify") {
    if (payload == v.end()) return fail("missing field `payload`");
    OSTREL_TRY(auto id, read_identify(*payload));
    out.type = IncomingWsMessage::Type::Identify;
    out.identify = std::move(id);
  } else if (tag == "mobile:status") {
    // A missing payload and a null one are equal here; even an empty object is refused.
    if (payload != v.end() && !payload->is_null()) return fail("invalid type: `mobile:status` takes no payload");
    out.type = IncomingWsMessage::Type::Status;
  } else {
    return fail(fmt::format("unknown variant `{}`, expected `mobile:identify` or `mobile:status`", tag));
  }
  return out;
}

}  // namespace ostrel::mobile
