// The record options for arrays that hold every field and for texts that
// repeat a key, and codecs that write their own text.
#include "core/record_table.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

// The optional fields show the difference between the forms: an object may leave `a` and `b` out,
// an array must still give a place to each.
struct Full {
  std::string name;
  std::optional<int> a, b;
};

struct Nested {
  int n = 0;
};

// Has the same fields as Careful, so a difference in outcome comes from the record options alone.
struct Lenient {
  int n = 0;
  Nested inner;
};

struct Careful {
  int n = 0;
  Nested inner;
};

// Writes a number as "#<value>" in text form, a plain number in a tree.
struct Tagged {
  static ostrel::Result<int> read(const ostrel::Json& j, const ostrel::ReadContext& c) {
    return ostrel::JsonReader<int>::read(j, c);
  }
  static ostrel::OrderedJson write(int v) { return ostrel::OrderedJson(v); }
  // Appends straight to the output, so it must supply complete JSON, quotes included: 7 becomes
  // "#7" in quotes.
  static void append_text(std::string& out, int v) { out += "\"#" + std::to_string(v) + "\""; }
};

// `v` goes through Tagged and `w` through the default codec, so the two can be compared in one
// record.
struct Texted {
  int v = 0;
  int w = 0;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because they belong to a template of
// ostrel, and before the tests because they must be declared before read_json or write_json first
// uses them.
template <>
struct ostrel::RecordSpec<Full> {
  static constexpr std::string_view name = "Full";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("name", &Full::name), ostrel::field("a", &Full::a), ostrel::field("b", &Full::b));
  static constexpr ostrel::RecordOptions options{.full_array = true};
};
template <>
struct ostrel::RecordSpec<Nested> {
  static constexpr std::string_view name = "Nested";
  // Nested sets no option, so what happens to a key repeated inside it follows the record around
  // it: Lenient takes the last value, Careful refuses.
  static constexpr auto fields = std::make_tuple(ostrel::field("n", &Nested::n));
};
template <>
struct ostrel::RecordSpec<Lenient> {
  static constexpr std::string_view name = "Lenient";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("n", &Lenient::n), ostrel::field("inner", &Lenient::inner).or_default());
  static constexpr ostrel::RecordOptions options{.keep_last_duplicate = true};
};
template <>
struct ostrel::RecordSpec<Careful> {
  static constexpr std::string_view name = "Careful";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("n", &Careful::n), ostrel::field("inner", &Careful::inner).or_default());
};
template <>
struct ostrel::RecordSpec<Texted> {
  static constexpr std::string_view name = "Texted";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("v", &Texted::v).with<Tagged>(), ostrel::field("w", &Texted::w));
};

namespace {

// Reduces a read to "ok" or its error text, so that successes and failures fit one table.
template <class T>
std::string outcome(std::string_view text) {
  auto parsed = ostrel::parse_json(text);
  // EXPECT rather than ASSERT, which can only be used in a function returning void.
  EXPECT_TRUE(parsed.has_value()) << text;
  // A Json object holds one value per key, so the tree alone cannot show a repeat; the context of
  // the parse is passed with it.
  auto r = ostrel::read_json<T>(parsed->value, ostrel::context_of(*parsed));
  return r ? std::string("ok") : r.error();
}

TEST(RecordOptions, FullArrayAndRepeatedKeys) {
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      // Every field by position, or none of them.
      {outcome<Full>(R"(["x",1,null])"), "ok"},
      {outcome<Full>(R"(["x",1])"), "invalid length 2, expected struct Full with 3 elements"},
      {outcome<Full>(R"(["x",1,2,3])"), "invalid length 4, expected struct Full with 3 elements"},
      {outcome<Full>(R"({"name":"x"})"), "ok"},
      {outcome<Full>("5"), "invalid type: integer `5`, expected struct Full"},
      // A repeated key keeps its last value, in nested records too ...
      {outcome<Lenient>(R"({"n":1,"n":2,"inner":{"n":3,"n":4}})"), "ok"},
      // ... where the default refuses it.
      {outcome<Careful>(R"({"n":1,"n":2})"), "duplicate field `n`"},
      {outcome<Careful>(R"({"n":1,"inner":{"n":3,"n":4}})"), "duplicate field `n`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // "ok" does not tell which value was kept, so the fields are read here: 2 outside and 4 inside,
  // the last of each pair.
  auto parsed = ostrel::parse_json(R"({"n":1,"n":2,"inner":{"n":3,"n":4}})");
  auto lenient = ostrel::read_json<Lenient>(parsed->value, ostrel::context_of(*parsed));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->n, 2);
  EXPECT_EQ(lenient->inner.n, 4);
}

TEST(RecordOptions, CodecWithItsOwnText) {
  // One record, two routes: the direct text uses append_text and gives "#7", while the tree uses
  // write and gives the number 7. `w` is the same in both.
  Texted t{7, 8};
  EXPECT_EQ(ostrel::write_json_text(t), R"({"v":"#7","w":8})");
  EXPECT_EQ(ostrel::to_json_text(ostrel::write_json(t)), R"({"v":7,"w":8})");
}

}  // namespace
