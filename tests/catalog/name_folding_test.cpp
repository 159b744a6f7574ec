// Folded names and birth-date keys: the comparison keys shared by the whole
// back end.
#include <gtest/gtest.h>

#include "catalog/name_folding.h"
#include "core/text.h"

namespace ostrel::catalog {
namespace {

struct FoldCase {
  const char* input;
  const char* folded;
};

TEST(FoldName, Table) {
  const FoldCase cases[] = {
      {"  Müller-Lenz ", "muller lenz"},
      {"O'Brien", "o brien"},
      {"d\u2019Ortelle", "d ortelle"},
      {"A.-M.", "a m"},
      {"Jos\u00e9  Mar\u00eda", "jose maria"},
      {"Le B\u0153uf", "le boeuf"},
      {"STRA\u1e9eE", "strasse"},
      {"\u0141ukasz", "\u0142ukasz"},
      {"\u0130lkay", "ilkay"},
      {"Dupont, Jean", "dupont, jean"},
      {"\ufb01nn", "\ufb01nn"},  // compatibility forms are not folded
      // case, accents and compositions
      {"M\u00fcller", "muller"},
      {"MULLER", "muller"},
      {"  muller  ", "muller"},
      {"Mu\u0308ller", "muller"},      // decomposed ü
      {"\u00c9LODIE", "elodie"},       // precomposed capital É
      {"E\u0301lodie", "elodie"},      // E + combining acute
      {"\u00c6sa", "aesa"},
      {"\u0152dipe", "oedipe"},
      {"\u00dfa", "ssa"},
      {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},  // capital sigma never final ς
      {"\ud55c", "\u1112\u1161\u11ab"},                                       // Hangul syllable split into jamo
      {"\uff21", "\uff41"},                                                  // full-width A lower-cased only
      // separators
      {"Jean-Pierre", "jean pierre"},
      {"Jean Pierre", "jean pierre"},
      {"jean  pierre", "jean pierre"},
      {"Jean\u2013Pierre", "jean pierre"},  // en dash
      {"Jean\u2014Pierre", "jean pierre"},  // em dash
      {"Jean\u2011Pierre", "jean pierre"},  // non-breaking hyphen
      {"Jean\u00a0Pierre", "jean pierre"},  // no-break space
      {"Jean\u3000Pierre", "jean pierre"},  // ideographic space
      {"D`Arc", "d arc"},
      {"D\u00b4Arc", "d arc"},
      {"D\u02bcArc", "d arc"},
      {"D\u2018Arc", "d arc"},
      {" - ' ", ""},
      {"\u0301\u0308", ""},  // marks alone
      {"", ""},
      // kept punctuation
      {"a_b/c(d)", "a_b/c(d)"},
      {"\u00f8ster", "\u00f8ster"},
      {"\u0111or\u0111e", "\u0111or\u0111e"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_name(c.input), c.folded) << "input: " << c.input;
}

TEST(FoldName, InvalidBytesBecomeReplacementCharacter) {
  EXPECT_EQ(fold_name(std::string("A\xff" "B")), "a\xef\xbf\xbd" "b");
}

TEST(BirthDateKey, Table) {
  struct Case {
    std::optional<std::string_view> input;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1980-05-12", "1980-05-12"},
      {" 1980-05-12", "1980-05-12"},
      {"1980-05-12T08:30:00", "1980-05-12"},
      {"1980-13-45", "1980-13-45"},
      {"12/05/1980", std::nullopt},
      {"1980-5-12", std::nullopt},
      {"   ", std::nullopt},
      {"1980-05-1", std::nullopt},
      {"\u00a01980-05-12\u2003", "1980-05-12"},
      {"\u0661\u0669\u0668\u0660-05-12", std::nullopt},  // non-ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(birth_date_key(c.input), c.key) << (c.input ? *c.input : "<none>");
}

TEST(TextHelpers, TrimLowerAndCount) {
  EXPECT_EQ(trim_white_space("\u2003 ab c\u00a0\n"), "ab c");
  EXPECT_EQ(unicode_lower(" DentiSoft "), " dentisoft ");
  EXPECT_EQ(unicode_lower("\u00c9COLE"), "\u00e9cole");
  EXPECT_EQ(utf8_char_count("\u00e9\u00e9a"), 3u);
}

}  // namespace
}  // namespace ostrel::catalog
