// UTF-8 reading and white-space trimming (core/text.h), ill-formed bytes
// included.
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ostrel::decode_utf8_char;

// The decoder looks at the start of the text alone and reports how many bytes it used. For
// "\xC3\xA9t\xC3\xA9" that is U+00E9 and 2, whatever follows.
TEST(Utf8, DecodesOneCharacterOrRefusesTheSequence) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a NUL byte and needs its
    // length given explicitly.
    std::string bytes;
    bool ok;
    // Compared for accepted sequences; in the refused cases this and the size are just filler.
    char32_t code_point;
    std::size_t size;
  };
  // The good cases sit at the edges of each length: 0x7F and 0x80, 0x7FF and 0x800, then 0x10000
  // and 0x10FFFF. The refused ones lie just across them: E0 9F BF would give 0x7FF in three bytes
  // where two suffice, and F4 90 80 80 would give 0x110000. Literals such as "\xC3" "A" are split
  // because A is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"A", true, U'A', 1},
      {std::string("\0x", 2), true, 0, 1},
      {"\x7F", true, 0x7F, 1},
      {"\xC2\x80", true, 0x80, 2},
      {"\xC3\xA9t\xC3\xA9", true, 0xE9, 2},
      {"\xDF\xBF", true, 0x7FF, 2},
      {"\xE0\xA0\x80", true, 0x800, 3},
      {"\xE3\x80\x80", true, 0x3000, 3},
      {"\xED\x9F\xBF", true, 0xD7FF, 3},
      {"\xEE\x80\x80", true, 0xE000, 3},
      {"\xEF\xBF\xBD", true, 0xFFFD, 3},
      {"\xF0\x90\x80\x80", true, 0x10000, 4},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      // Ill-formed: empty, stray continuation, cut short, overlong,
      // surrogates, past U+10FFFF, bytes never used.
      {"", false, 0, 0},
      {"\x80", false, 0, 0},
      {"\xBF" "A", false, 0, 0},
      {"\xC3", false, 0, 0},
      {"\xC3" "A", false, 0, 0},
      {"\xE3\x80", false, 0, 0},
      {"\xE3\x80" "A", false, 0, 0},
      {"\xF0\x9F\x98", false, 0, 0},
      {"\xC0\xA0", false, 0, 0},
      {"\xC1\xBF", false, 0, 0},
      {"\xE0\x9F\xBF", false, 0, 0},
      {"\xF0\x8F\xBF\xBF", false, 0, 0},
      {"\xED\xA0\x80", false, 0, 0},
      {"\xED\xBF\xBF", false, 0, 0},
      {"\xF4\x90\x80\x80", false, 0, 0},
      {"\xF5\x80\x80\x80", false, 0, 0},
      {"\xF8\x88\x80\x80\x80", false, 0, 0},
      {"\xFF", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = decode_utf8_char(c.bytes);
    ASSERT_EQ(d.has_value(), c.ok) << testing::PrintToString(c.bytes);
    // A refused sequence has no result to look into, and the line above has already checked that
    // refusal was right.
    if (!d) continue;
    EXPECT_EQ(d->code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d->size, c.size) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, WritesCodePointsAndReadsThemBack) {
  // The first and last code points of the encoded lengths, plus 0xD7FF and 0xE000, the neighbours
  // of the surrogate range, which must not be replaced along with it.
  const char32_t points[] = {0, U'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t cp : points) {
    std::string out;
    ostrel::append_utf8(out, cp);
    auto d = decode_utf8_char(out);
    ASSERT_TRUE(d) << static_cast<unsigned>(cp);
    EXPECT_EQ(d->code_point, cp);
    // Equal sizes show that the decoder used up all that was appended, with no byte left over.
    EXPECT_EQ(d->size, out.size());
  }
  // What has no UTF-8 form is written as the replacement character.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    ostrel::append_utf8(out, cp);
    // These three bytes are U+FFFD. Surrogates and numbers past 0x10FFFF thus never reach the
    // output as ill-formed bytes.
    EXPECT_EQ(out, "\xEF\xBF\xBD") << static_cast<unsigned>(cp);
  }
}

TEST(Utf8, ValidityAndLossyCopy) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // In these cases each bad byte gets its own replacement, not each broken sequence: ED A0 80
  // gives three, and E3 80 before an A gives two. The A itself must survive, so a broken sequence
  // may not swallow the byte that ended it.
  const Case cases[] = {
      {"", true, ""},
      {"plain/path.jpg", true, "plain/path.jpg"},
      {"H\xC3\xA9l\xC3\xA8ne \xF0\x9F\x98\x80", true, "H\xC3\xA9l\xC3\xA8ne \xF0\x9F\x98\x80"},
      {"a\x80z", false, "a" + fffd + "z"},
      {"caf\xC3", false, "caf" + fffd},
      {"\xC0\xAF", false, fffd + fffd},
      {"\xED\xA0\x80x", false, fffd + fffd + fffd + "x"},
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"\xE3\x80" "A\xE3\x80\x80", false, fffd + fffd + "A\xE3\x80\x80"},
      {"\xFE\xFF", false, fffd + fffd},
  };
  // A bad byte, or a good sequence, at every offset of a long ASCII text.
  for (std::size_t at = 0; at < 20; ++at) {
    // The tested bytes are put after 0 to 19 plain characters, with 24 more behind them. A check
    // that handles ASCII several bytes at a time would meet them at varying positions within its
    // step.
    std::string text(24, 'x');
    EXPECT_TRUE(ostrel::is_valid_utf8(text.substr(0, at) + "\xC3\xA9" + text));
    EXPECT_FALSE(ostrel::is_valid_utf8(text.substr(0, at) + "\x80" + text)) << at;
    // Here the lone lead byte is the very last one, so the check must notice the missing
    // continuation without reading past the end.
    EXPECT_FALSE(ostrel::is_valid_utf8(text + text.substr(0, at) + "\xC3")) << at;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(ostrel::utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    // Whatever went in, the lossy copy must be valid itself, or callers could not pass it on as
    // UTF-8.
    EXPECT_TRUE(ostrel::is_valid_utf8(ostrel::utf8_lossy(c.bytes)));
  }
}

TEST(WhiteSpace, TheWholePropertyAndNothingElse) {
  // The run from 0x2000 to 0x200A is sampled at both ends and in the middle; the second list then
  // tests 0x1FFF and 0x200B just outside it.
  const char32_t space[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : space) EXPECT_TRUE(ostrel::is_white_space(c)) << static_cast<unsigned>(c);
  // Neighbours and look-alikes that are not white space: zero-width space and
  // joiners, the byte-order mark, the Mongolian vowel separator, controls.
  const char32_t other[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x180E,
                            0x1FFF, 0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060,
                            0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
  for (char32_t c : other) EXPECT_FALSE(ostrel::is_white_space(c)) << static_cast<unsigned>(c);
}

// Trimming works on whole characters from both ends, not on bytes. In "\xE3\x80\x80\x80" the first
// three bytes are U+3000 and go, and the stray fourth stays.
TEST(WhiteSpace, TrimsBothEndsAndStopsAtIllFormedBytes) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // At the back the trimmer must find where the last character begins: "x\x80\xE3\x80\x80" loses
  // the complete U+3000 and stops at the lone \x80. Spaces behind a bad byte stay too, as in "\x80
  // abc \xFF", where just the outer spaces are removed.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  \t\r\n abc \n", "abc"},
      {" a b ", "a b"},
      {"\xC2\xA0\xE3\x80\x80" "abc\xE2\x80\x83 ", "abc"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xC2\x85x\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80", "x"},
      {" \xC2\xA0 \xE3\x80\x80 ", ""},
      {"\xE2\x80\x8B" "abc\xE2\x80\x8B", "\xE2\x80\x8B" "abc\xE2\x80\x8B"},  // zero-width space is kept
      {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},                          // so is the byte-order mark
      {" H\xC3\xA9l\xC3\xA8ne ", "H\xC3\xA9l\xC3\xA8ne"},
      {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
      // Ill-formed bytes are kept as they are and end the trimming.
      {" \x80 abc \xFF ", "\x80 abc \xFF"},
      {" \xC2 ", "\xC2"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},    // an overlong space is no space
      {" \xE3\x80", "\xE3\x80"},                        // an ideographic space cut short
      {"\x80\x80\x80\x80\xE3\x80\x80", "\x80\x80\x80\x80"},
      {"x\x80\xE3\x80\x80", "x\x80"},
      {"\xE3\x80\x80\x80", "\x80"},                    // a stray continuation after a space stays
      {"\xED\xA0\x80 ", "\xED\xA0\x80"},
      {std::string("\0 ", 2), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    // Refers to the string held in `cases`, which outlives both views, so the pointer comparison
    // below deals with live memory.
    std::string_view in = c.text;
    std::string_view out = ostrel::trim_white_space(in);
    EXPECT_EQ(out, c.trimmed) << testing::PrintToString(c.text);
    // A view into the text itself.
    EXPECT_TRUE(out.empty() || (out.data() >= in.data() && out.data() + out.size() <= in.data() + in.size()));
  }
}

}  // namespace
