/*
 * Converts the two settings values whose JSON shape is not a plain record: a pair of integers held
 * in an array, and an orientation override held as a tagged value. The object and array shapes of
 * an override are both reduced to a mode value and an optional payload pointer, then passed to one
 * builder, so the same rules apply to both. Writing gives an override the object shape only.
 */
#include "settings/json_forms.h"

#include <array>

#include <fmt/core.h>

namespace ostrel::settings::forms {

namespace {

// A name's position is the numeric value of its Mode: casts turn index into mode on reading and
// mode into index on writing, so this order must follow the enumerators.
constexpr std::array<std::string_view, 3> kModeNames{"Auto", "Force", "RotateFromExif"};

// The payload of a Force or RotateFromExif override.
Result<std::int32_t> read_override_payload(OrientationOverride::Mode mode, const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(std::int32_t value, read_json<std::int32_t>(v, ctx));
  // A forced orientation outside 1..8 would be stored as an invalid EXIF
  // orientation: refuse it here, where settings enter the program.
  if (mode == OrientationOverride::Mode::Force && (value < 1 || value > 8))
    return fail(invalid_value(v, "an EXIF orientation from 1 to 8"));
  return value;
}

Result<OrientationOverride> build_override(const Json& mode_value, const Json* payload, const ReadContext& ctx) {
  OSTREL_TRY(std::size_t index, read_variant_name(mode_value, kModeNames));
  OrientationOverride out;
  out.mode = static_cast<OrientationOverride::Mode>(index);
  if (out.mode == OrientationOverride::Mode::Auto) {
    // An explicit null counts as no payload, so {"mode": "Auto", "value": null} passes while a
    // "value" of 0 is refused.
    if (payload && !payload->is_null()) return fail(invalid_type(*payload, "unit variant"));
    return out;
  }
  if (!payload) return fail(missing_field("value"));
  OSTREL_TRY(out.value, read_override_payload(out.mode, *payload, ctx));
  return out;
}

}  // namespace

Json to_answer(const OrderedJson& v) { return Json(v); }

Result<std::array<std::uint32_t, 2>> U32PairForm::read(const Json& v, const ReadContext& ctx) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!v.is_array()) return fail(invalid_type(v, expected));
  if (v.size() != 2) return fail(invalid_length(v.size(), expected));
  std::array<std::uint32_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    OSTREL_TRY(out[i], read_json<std::uint32_t>(v[i], ctx.element(i)));
  }
  return out;
}

OrderedJson U32PairForm::write(const std::array<std::uint32_t, 2>& v) { return OrderedJson::array({v[0], v[1]}); }

Result<OrientationOverride> OrientationOverrideForm::read(const Json& v, const ReadContext& ctx) {
  if (v.is_object()) {
    // {"mode": name, "value": payload}, keys in any order, others ignored.
    for (std::string_view key : {"mode", "value"})
      if (v.contains(key) && ctx.is_duplicate(key)) return fail(duplicate_field(key));
    auto mode = v.find("mode");
    if (mode == v.end()) return fail(missing_field("mode"));
    auto value = v.find("value");
    // A missing key becomes a null pointer, which differs from a JSON null: Force without "value"
    // reports a missing field, while Force with null goes on to the integer reader.
    return build_override(*mode, value == v.end() ? nullptr : &value.value(), ctx.child("value"));
  }
  if (v.is_array()) {
    // [name, payload]
    if (v.size() != 2) return fail(invalid_length(v.size(), "tuple of 2 elements"));
    // The payload pointer is set in this shape even for Auto, which therefore has to be given as
    // ["Auto", null].
    return build_override(v[0], &v[1], ctx.element(1));
  }
  return fail(invalid_type(v, "adjacently tagged enum OrientationOverride"));
}

OrderedJson OrientationOverrideForm::write(const OrientationOverride& o) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = std::string(kModeNames[static_cast<std::size_t>(o.mode)]);
  if (o.mode != OrientationOverride::Mode::Auto) j["value"] = o.value;
  return j;
}

}  // namespace ostrel::settings::forms
