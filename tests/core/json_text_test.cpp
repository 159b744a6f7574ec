// The compact writer gives exactly nlohmann's dump(-1, ' ', false, replace).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/json.h"

namespace ostrel {
namespace {

// Compact, with UTF-8 left unescaped; `replace` puts U+FFFD in place of invalid bytes where the
// default handler would throw. One overload per type, since the two keep object keys in different
// orders.
std::string reference(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string reference(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

TEST(JsonText, SameTextAsTheLibraryForEveryKindOfValue) {
  const std::string strings[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f\x7f end"),
      std::string("nul \0 inside", 12),
      "accents éÉèçà ß Zoé, CJK 日本語, emoji 😀 U+10FFFF \xF4\x8F\xBF\xBF",
      "bad lone continuation \x80 here",
      "bad truncated \xC3",
      "bad overlong \xC0\xAF and \xE0\x80\xAF",
      "bad surrogate \xED\xA0\x80",
      "bad above range \xF4\x90\x80\x80",
      "bad lead \xFF\xFE",
      "{\"iso\":100,\"make\":\"Nikon\"}",
  };
  for (const auto& s : strings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(to_json_text(Json(s)), reference(Json(s)));
    EXPECT_EQ(to_json_text(OrderedJson(s)), reference(OrderedJson(s)));
    // As an object key too.
    Json keyed = Json::object();
    // Keys are escaped and repaired like values, so the bad UTF-8 has to pass here as well.
    keyed[s] = 1;
    EXPECT_EQ(to_json_text(keyed), reference(keyed));
  }
  // The library writes NaN and the infinities as null and keeps the sign of -0.0. The integer
  // limits would lose digits if they went through a double.
  const Json numbers = Json::array({0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 0.1, 1.0, 1e20, 1e-5,
                                    1.5e300, 123456.789, std::nan(""), INFINITY, -INFINITY, true, false, nullptr});
  EXPECT_EQ(to_json_text(numbers), reference(numbers));
  // The library dumps binary as an object holding the bytes as numbers and the subtype, here 7.
  const Json binary = Json::binary({1, 2, 3}, 7);
  EXPECT_EQ(to_json_text(binary), reference(binary));

  OrderedJson nested = OrderedJson::object();
  nested["z"] = OrderedJson::array({OrderedJson::object(), OrderedJson::array(), "x\xFFy", 2.5});
  // In the bad key 0xC3 announces a continuation byte but "(" follows: the first is replaced and
  // the "(" must survive.
  nested["a"] = {{"inner", {1, 2, {{"k", nullptr}}}}, {"\xC3\x28", "bad key"}};
  EXPECT_EQ(to_json_text(nested), reference(nested));
  // The reference text has its bad bytes already replaced, so it parses. Json sorts its keys, so
  // "a" now comes before "z".
  Json sorted = Json::parse(reference(nested));
  EXPECT_EQ(to_json_text(sorted), reference(sorted));
}

TEST(JsonText, RandomBytesAndValuesMatchTheLibrary) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    // Short texts of the bytes that matter, and longer ones where they sit
    // among runs of plain ASCII (read eight bytes at a time) at any offset.
    const bool long_text = round % 2 == 1;
    // Up to 11 bytes in even rounds and 47 in odd ones; the empty string occurs too.
    std::string s(rng() % (long_text ? 48 : 12), '\0');
    for (auto& c : s) {
      // Mostly the bytes that matter: ASCII, controls, UTF-8 leads and continuations.
      static constexpr unsigned char kBytes[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xc3,
                                                 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f, 0x8f,
                                                 0x20, 0x21, 0x5b, 0x5d, 0x7e};
      // In long texts about seven bytes in eight come from '0' to 'W' (48 + 0..39), none of which
      // needs escaping, so the special bytes fall at varying offsets in plain runs.
      c = long_text && rng() % 8 != 0 ? static_cast<char>('0' + rng() % 40)
                                      : static_cast<char>(kBytes[rng() % sizeof kBytes]);
    }
    // The same string serves as value and as key, next to a double with up to three decimals.
    OrderedJson v = OrderedJson::array({s, {{s, static_cast<double>(rng()) / 1000.0}}});
    ASSERT_EQ(to_json_text(v), reference(v)) << round;
  }
}

}  // namespace
}  // namespace ostrel
