/*
 * Checks reading JSON into types that have their own static read function, then variant names,
 * plain values and the parser itself. Crop and Strict follow the same path: open a RecordReader
 * with the field names, ask for the fields, call finish, and return the object if that succeeds.
 * The parsed document supplies both the value and the context, and the context carries what the
 * value alone cannot show, such as repeated keys. Error messages are mostly compared in full, so a
 * change of wording in the reader shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"

namespace ostrel {
namespace {

struct Crop {
  double x = 0;
  double y = 0;
  std::int32_t angle = 0;
  std::optional<std::string> label;
  bool flipped = false;

  static Result<Crop> read(const Json& v, const ReadContext& ctx) {
    // The order of the names gives the positions in the array form: [1, 2, 3, null] sets x, y and
    // angle and leaves label empty. If opening fails, for instance on a string, the macro returns
    // that error at once.
    OSTREL_TRY(auto r, RecordReader::open(v, "Crop", {"x", "y", "angle", "label", "flipped"}, ctx));
    Crop c;
    r.field("x", c.x);
    r.field("y", c.y);
    r.field("angle", c.angle);
    r.field("label", c.label);
    // The default stands in for an absent field, not for null: `"flipped": null` fails with
    // "expected a boolean".
    r.field_or("flipped", c.flipped, false);
    // The field calls above report nothing themselves; their errors wait in the reader until this
    // call. Returning `c` without it would hand out a partly filled Crop as a success. Waiting
    // also lets {"y": "bad"} report the bad `y` rather than the missing `x`, although `x` is asked
    // for first.
    OSTREL_CHECK(r.finish());
    return c;
  }
};

struct Strict {
  std::string name;
  static Result<Strict> read(const Json& v, const ReadContext& ctx) {
    // ObjectOnly refuses the array form, so `["a"]` is an error even though it has the right
    // length and type.
    OSTREL_TRY(auto r, RecordReader::open(v, "Strict", {"name"}, ctx, RecordReader::Shape::ObjectOnly));
    // Has to come before finish, which gives the verdict on the whole object. Without this call an
    // extra key would be ignored, as it is for Crop.
    r.deny_unknown_fields();
    Strict s;
    r.field("name", s.name);
    OSTREL_CHECK(r.finish());
    return s;
  }
};

template <class T>
std::string read_error(std::string_view text) {
  auto doc = parse_json(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto r = read_json<T>(doc->value, context_of(*doc));
  EXPECT_FALSE(r.has_value()) << text;
  // A read that wrongly succeeds yields "<ok>", so the caller's comparison fails with a readable
  // text and error() is not asked of a success.
  return r ? std::string("<ok>") : r.error();
}

TEST(RecordReader, ReadsObjectAndArrayForms) {
  auto doc = parse_json(R"({"x": 1, "y": 2.5, "angle": -3, "label": "a"})");
  ASSERT_TRUE(doc);
  auto c = read_json<Crop>(doc->value, context_of(*doc));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->x, 1.0);
  EXPECT_EQ(c->y, 2.5);
  EXPECT_EQ(c->angle, -3);
  EXPECT_EQ(c->label, "a");
  EXPECT_FALSE(c->flipped);

  // Four elements are enough for five names because `flipped`, the last, has a default. With two,
  // the required `angle` has no element and the length is reported.
  auto arr = parse_json(R"([1, 2, 3, null])");
  auto c2 = read_json<Crop>(arr->value, context_of(*arr));
  ASSERT_TRUE(c2) << c2.error();
  EXPECT_EQ(c2->angle, 3);
  EXPECT_FALSE(c2->label.has_value());
}

TEST(RecordReader, OptionalAcceptsAbsentAndNull) {
  for (const char* text : {R"({"x":0,"y":0,"angle":0})", R"({"x":0,"y":0,"angle":0,"label":null})"}) {
    auto doc = parse_json(text);
    auto c = read_json<Crop>(doc->value, context_of(*doc));
    ASSERT_TRUE(c) << text;
    EXPECT_FALSE(c->label.has_value());
  }
}

// Two kinds of number error are kept apart. 1.0 is a wrong type for an i32 although it is whole,
// whereas 3000000000 is an integer beyond 2147483647 and so a wrong value. The array cases cover
// both a missing required element and a sixth element for five names.
TEST(RecordReader, ErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"y": 1, "angle": 0})", "missing field `x`"},
      {R"({"x": "1", "y": 1, "angle": 0})", "invalid type: string \"1\", expected f64"},
      {R"({"x": 1, "y": 1, "angle": 1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"x": 1, "y": 1, "angle": 1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"x": 1, "y": 1, "angle": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"x": 1, "y": 1, "angle": 0, "label": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"x": 1, "y": 1, "angle": 0, "flipped": null})", "invalid type: null, expected a boolean"},
      {R"({"x": 1, "y": 1, "angle": 0, "label": {}})", "invalid type: map, expected a string"},
      {R"("crop")", "invalid type: string \"crop\", expected struct Crop"},
      {R"([1, 2])", "invalid length 2, expected struct Crop with 5 elements"},
      {R"([1, 2, 3, null, true, 6])", "invalid length 6, expected fewer elements in array"},
      {R"({"x": 1, "x": 2, "y": 1, "angle": 0})", "duplicate field `x`"},
      // A field's own error comes before a missing field, whatever the order of reading.
      {R"({"y": "bad"})", "invalid type: string \"bad\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Crop>(c.json), c.error) << c.json;
}

TEST(RecordReader, UnknownKeysIgnoredUnlessDenied) {
  auto doc = parse_json(R"({"x":0,"y":0,"angle":0,"extra":1,"extra":2})");
  EXPECT_TRUE((read_json<Crop>(doc->value, context_of(*doc))));  // repeated unknown keys are fine
  EXPECT_EQ(read_error<Strict>(R"({"name":"a","other":1})"), "unknown field `other`, expected `name`");
  EXPECT_EQ(read_error<Strict>(R"([ "a" ])"), "invalid type: sequence, expected struct Strict");
}

TEST(RecordReader, NestedDuplicatesAreFoundInTheirOwnObject) {
  // `angle` occurs twice inside `outer` and once beside it. The outer one belongs to another
  // object and is no repeat.
  auto doc = parse_json(R"({"outer": {"x":1,"y":1,"angle":0,"angle":1}, "angle": 1})");
  ASSERT_TRUE(doc);
  // child("outer") moves the context along with the value. Repeats are recorded by the path of
  // their object, so value and context must point to the same place for the right ones to be
  // found.
  auto inner = read_json<Crop>(doc->value["outer"], context_of(*doc).child("outer"));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "duplicate field `angle`");
}

// A match gives the index in the list and is case-sensitive: "Force" is 1, "force" is unknown. The
// message joins two names with "or" and lists three after "one of".
TEST(RecordReader, Variants) {
  constexpr std::string_view names[] = {"Auto", "Force", "RotateFromExif"};
  EXPECT_EQ(read_variant_name(Json("Force"), names).value(), 1u);
  EXPECT_EQ(read_variant_name(Json("force"), names).error(),
            "unknown variant `force`, expected one of `Auto`, `Force`, `RotateFromExif`");
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(read_variant_name(Json("c"), two).error(), "unknown variant `c`, expected `a` or `b`");
  EXPECT_EQ(read_variant_name(Json(3), two).error(), "invalid type: integer `3`, expected variant identifier");
}

TEST(RecordReader, PlainValues) {
  EXPECT_EQ(read_json<std::uint32_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
  // 256 is one past the largest u8, so the range check has to happen before the value is narrowed;
  // a plain cast would give 0.
  EXPECT_EQ(read_json<std::uint8_t>(Json(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_json<float>(Json(3)).value(), 3.0f);
  EXPECT_EQ(read_json<std::vector<int>>(Json("x")).error(), "invalid type: string \"x\", expected a sequence");
  // The element's own error comes through unchanged, with no index added.
  EXPECT_EQ(read_json<std::vector<std::int32_t>>(Json::parse("[1, \"2\"]")).error(),
            "invalid type: string \"2\", expected i32");
  EXPECT_EQ(read_json<std::string>(Json(true)).error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_json<std::string>(Json("a\"b")).value(), "a\"b");
}

TEST(JsonParse, SyntaxErrorsAndDuplicates) {
  auto bad = parse_json("{\n  \"a\": ,\n}");
  ASSERT_FALSE(bad);
  // Lines and columns count from 1. The second line is two spaces, "a" in quotes, a colon, a space
  // and then the comma, which is character 8.
  EXPECT_EQ(bad.error(), "expected value at line 2 column 8");
  auto eof = parse_json("{\"a\": 1");
  ASSERT_FALSE(eof);
  EXPECT_NE(eof.error().find("EOF while parsing"), std::string::npos) << eof.error();
  EXPECT_FALSE(parse_json(""));
  // This variant fails on a repeat at any depth tried here, while parse_json accepts the text and
  // records the repeat for the reader to judge.
  auto dup = parse_json_no_duplicates(R"({"a":1,"b":{"c":1,"c":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `c`");
  auto ok = parse_json(R"({"a":[1,{"b":2,"b":3}]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->duplicates.size(), 1u);
  // The path names the object that holds the repeat, not the key: member `a`, then array index 1.
  EXPECT_EQ(ok->duplicates[0].object_path, "/a/1");
  EXPECT_EQ(ok->value["a"][1]["b"], 3);  // the last occurrence stands
}

TEST(JsonParse, DescribesValuesLikeTheReader) {
  // A float is spelled out without an exponent and keeps its ".0", so a message can't make it look
  // like an integer.
  EXPECT_EQ(describe_json_value(Json::parse("1e20")), "floating point `100000000000000000000.0`");
  EXPECT_EQ(describe_json_value(Json::parse("0.1")), "floating point `0.1`");
  // Quote, backslash and newline are escaped in the message, which therefore stays on one line.
  EXPECT_EQ(describe_json_value(Json("a\"\\\n")), "string \"a\\\"\\\\\\n\"");
  EXPECT_EQ(describe_json_value(Json::parse("-7")), "integer `-7`");
}

}  // namespace
}  // namespace ostrel
