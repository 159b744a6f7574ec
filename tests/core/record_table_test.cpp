/*
 * Checks JSON reading and writing driven by tables: a specialisation of RecordSpec or EnumSpec
 * describes a type, and read_json and write_json work from that description. The sample types come
 * first, their specs next and the tests last, because a specialisation must be declared before the
 * first use that would instantiate it. Reading goes through read_text, which parses and then
 * reads; writing goes through a JSON tree or straight into text. Whole texts are compared, so
 * field order and error wording are part of what is checked. The tests share no mutable state.
 */
#include "core/record_table.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

enum class Mode { Auto, Manual, Off };
enum class Level { Low, High };

struct Inner {
  int depth = 3;
  std::string label;
};

struct Sample {
  std::string id;
  // The initialiser doubles as the default in JSON: the field is marked or_default, so a text
  // without `port` leaves 587 here.
  std::uint16_t port = 587;
  std::optional<std::string> note;
  Mode mode = Mode::Auto;
  Level level = Level::Low;
  std::vector<std::string> tags;
  // The braces zero both elements. Without them a plain `Sample s;` would hold indeterminate
  // numbers, which the writing tests would then put into text.
  std::array<std::uint32_t, 2> size{};
  Inner inner;
  double angle = 0.0;
  // Taken from the input but left out on writing, since its field is marked read_only.
  std::optional<int> hidden;
};

struct Strict {
  bool on = false;
  std::optional<int> count;
};

// Upper-cases on write, lower-cases on read: shows a custom form.
struct ShoutCodec {
  static ostrel::Result<std::string> read(const ostrel::Json& j, const ostrel::ReadContext&) {
    // The phrase handed to invalid_type becomes the end of the message: the number 1 gives
    // "invalid type: integer `1`, expected a shout".
    if (!j.is_string()) return ostrel::fail(ostrel::invalid_type(j, "a shout"));
    std::string s = j.get<std::string>();
    // The cast to unsigned char matters where char is signed: std::tolower is undefined for
    // negative values other than EOF, and bytes above 0x7F would be negative.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static ostrel::OrderedJson write(const std::string& v) {
    std::string s = v;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ostrel::OrderedJson(s);
  }
};

struct Coded {
  std::string word;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because a template can be specialised
// only in a namespace that encloses it. They can still name Mode and the other types, which are
// visible in the rest of this source file.
template <>
struct ostrel::EnumSpec<Mode> {
  // Names go by enumerator position: Mode::Manual is 1 and pairs with names[1], "manual". Reorder
  // the enum and this list together. With no fallback given, an unknown name such as "sideways" is
  // an error.
  static constexpr std::array<std::string_view, 3> names{"auto", "manual", "off"};
};
template <>
struct ostrel::EnumSpec<Level> {
  static constexpr std::array<std::string_view, 2> names{"low", "high"};
  // With a fallback, an unknown name is no error: "unheard-of" reads as Level::Low.
  static constexpr Level fallback = Level::Low;
};
template <>
struct ostrel::RecordSpec<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(ostrel::field("depth", &Inner::depth).or_default(),
                                                 ostrel::field("label", &Inner::label).or_default());
};
template <>
struct ostrel::RecordSpec<Sample> {
  static constexpr std::string_view name = "Sample";
  // The tuple order is the order of the written keys and of the positions in the array form, so
  // moving an entry changes both. The flattened `inner` puts its own `depth` and `label` at this
  // level, between `size` and `rotationAngle`, instead of nesting an object. The alias is accepted
  // on reading, while writing uses `rotationAngle`.
  static constexpr auto fields = std::make_tuple(
      ostrel::field("id", &Sample::id), ostrel::field("port", &Sample::port).or_default(),
      ostrel::field("note", &Sample::note).skip_if_empty(), ostrel::field("mode", &Sample::mode).or_default(),
      ostrel::field("level", &Sample::level).or_default(), ostrel::field("tags", &Sample::tags).or_default(),
      ostrel::field("size", &Sample::size).or_default(), ostrel::field("inner", &Sample::inner).flatten(),
      ostrel::field("rotationAngle", &Sample::angle).or_default().alias("rotation_angle"),
      ostrel::field("hidden", &Sample::hidden).read_only());
};
template <>
struct ostrel::RecordSpec<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("on", &Strict::on), ostrel::field("count", &Strict::count));
  // Turns both lenient habits off: a key outside the table is an error, and `[true]` is refused as
  // a sequence instead of being read by position.
  static constexpr ostrel::RecordOptions options{.deny_unknown_fields = true, .array_form = false};
};
template <>
struct ostrel::RecordSpec<Coded> {
  static constexpr std::string_view name = "Coded";
  static constexpr auto fields = std::make_tuple(ostrel::field("word", &Coded::word).with<ShoutCodec>());
};

namespace {

using ostrel::Json;

// Expects well-formed JSON; the errors under test come from the reading step. The context comes
// from the same parsed document, which is how a repeated key can still be reported although the
// parsed value keeps just its last occurrence.
template <class T>
ostrel::Result<T> read_text(std::string_view text) {
  auto parsed = ostrel::parse_json(text);
  EXPECT_TRUE(parsed.has_value());
  return ostrel::read_json<T>(parsed->value, ostrel::context_of(*parsed));
}

// Leaves out `port`, `note`, `tags` and `label` to show their defaults, and puts `depth` at the
// top level, from where flattening carries it into inner.depth.
TEST(RecordTable, ReadsDefaultsFlattenedFieldsAndAliases) {
  auto r = read_text<Sample>(
      R"({"id":"a","level":"unheard-of","depth":9,"rotation_angle":2.5,"hidden":4,"size":[3,4],"mode":"manual"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->port, 587);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->mode, Mode::Manual);
  EXPECT_EQ(r->level, Level::Low);  // fallback
  EXPECT_EQ(r->inner.depth, 9);
  EXPECT_EQ(r->inner.label, "");
  EXPECT_DOUBLE_EQ(r->angle, 2.5);
  EXPECT_EQ(r->hidden, 4);
  EXPECT_EQ(r->size[1], 4u);
}

// `hidden` is set to 7 and `note` is empty, and neither appears in the text. The empty `tags` does
// appear, as [], because skipping is asked for per field and not for empty values in general.
TEST(RecordTable, WritesDeclaredOrderSkippingReadOnlyAndEmpty) {
  Sample s;
  s.id = "x";
  s.mode = Mode::Off;
  s.hidden = 7;
  s.size = {1, 2};
  EXPECT_EQ(ostrel::to_json_text(ostrel::write_json(s)),
            R"({"id":"x","port":587,"mode":"off","level":"low","tags":[],"size":[1,2],"depth":3,"label":"","rotationAngle":0.0})");
  s.note = "n";
  // The first entry must be `id`, which holds because the ordered tree keeps keys as they were
  // inserted rather than sorting them.
  EXPECT_EQ(ostrel::write_json(s).begin().value(), "x");
  EXPECT_EQ(ostrel::write_json(s)["note"], "n");
}

TEST(RecordTable, RoundTripsThroughArrayForm) {
  Sample s;
  s.id = "y";
  s.tags = {"p", "q"};
  auto text = ostrel::to_json_text(ostrel::write_json(s));
  auto back = read_text<Sample>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Sample has no equality operator, so the second writing is compared with the first. `hidden` is
  // unset here; a value in it would be lost without this check noticing.
  EXPECT_EQ(ostrel::to_json_text(ostrel::write_json(*back)), text);
  // Positional: id, port, note, mode.
  auto positional = read_text<Sample>(R"(["z", 25, null, "auto"])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->port, 25);
}

TEST(RecordTable, ErrorTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each text breaks one rule. The empty array fails because `id` has no default, while a shorter
  // array that does hold `id` can pass, as the positional case above shows.
  const Case cases[] = {
      {R"({"port":1})", "missing field `id`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","mode":"sideways"})", "unknown variant `sideways`, expected one of `auto`, `manual`, `off`"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","size":[1]})", "invalid length 1, expected an array of length 2"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample"},
      {R"([])", "invalid length 0, expected struct Sample with 10 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Sample>(c.text);
    // Stops before error() is asked of a successful result, and prints the text that was wrongly
    // accepted.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto unknown = read_text<Strict>(R"({"on":true,"other":1})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown field `other`, expected `on` or `count`");
  auto array = read_text<Strict>(R"([true])");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error(), "invalid type: sequence, expected struct Strict");
  EXPECT_TRUE(read_text<Sample>(R"({"id":"a","unknown":1})").has_value());
}

TEST(RecordTable, CustomCodecAndFieldNames) {
  auto r = read_text<Coded>(R"({"word":"HeLLo"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->word, "hello");
  EXPECT_EQ(ostrel::to_json_text(ostrel::write_json(*r)), R"({"word":"HELLO"})");
  auto bad = read_text<Coded>(R"({"word":1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected a shout");
  const auto& names = ostrel::record_field_names<Sample>();
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(names[7], "depth");
}

// Writing straight into text gives the text of the tree writer, byte for byte.
TEST(RecordTable, TextWriterMatchesTheTreeWriter) {
  // A generic lambda, so that one check serves records, vectors, maps and optionals alike.
  auto same = [](const auto& v) {
    EXPECT_EQ(ostrel::write_json_text(v), ostrel::to_json_text(ostrel::write_json(v)));
  };
  Sample plain;
  same(plain);
  Sample full;
  // Mixes characters that JSON must escape (quote, backslash, tab, newline, bell) with two-byte
  // and four-byte UTF-8. The space after \x07 also ends the hex escape, which would otherwise take
  // in any hex digits that followed.
  full.id = "quote\" \\ tab\t nl\n bell\x07 é 😀";
  full.port = 65535;
  // \xC3 needs a continuation byte but meets \x28, and \xFF never occurs in UTF-8. Both writers
  // must treat such bytes alike.
  full.note = std::string("not utf-8: \xC3\x28 \xFF end");
  full.mode = Mode::Manual;
  full.level = Level::High;
  full.tags = {"", "a", "\x01\x1f"};
  full.size = {0, 4294967295u};
  full.inner = {-12, "inner \"label\""};
  full.angle = 0.1;
  full.hidden = 3;
  same(full);
  full.angle = -1e300;
  same(full);
  same(std::vector<Sample>{plain, full, plain});
  same(std::vector<Sample>{});
  same(Strict{true, std::nullopt});
  same(Strict{false, -7});
  same(Coded{"mixed Case"});
  // The last key is a three-byte sequence cut after two bytes, so keys as well as values are tried
  // with ill-formed text. The empty optional covers a null inside a map.
  same(std::map<std::string, std::optional<std::int64_t>>{{"b", 1}, {"a", std::nullopt}, {"\xE2\x82", 9}});
  same(std::optional<Strict>{});
  same(std::vector<std::optional<double>>{0.5, std::nullopt, 3.0});
}

}  // namespace
