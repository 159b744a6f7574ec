#pragma once
// Comparison keys for people's names and birth dates.
//
// fold_name gives the key under which two spellings of a family or given
// name count as the same: case, accents and the punctuation between name
// parts (blanks, apostrophes, dots, hyphens and dashes) are ignored.
// birth_date_key gives the year-month-day key of a stored or typed birth
// date. Both are pure functions, safe on any thread.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::catalog {

// The folded form of a name: canonical decomposition (NFD), combining marks
// dropped, every run of separators between two kept characters turned into
// one blank (none at either end), each character lower-cased, and ß, æ, œ
// spelled ss, ae, oe. "  Müller-Lenz " gives "muller lenz", "O'Brien" gives
// "o brien". Bytes that are not UTF-8 count as U+FFFD.
std::string fold_name(std::string_view name);

// The birth-date key: the text trimmed of white space, whose first ten
// characters must read YYYY-MM-DD with ASCII digits; those ten characters
// are the key (a time of day after them is ignored). No key otherwise.
std::optional<std::string> birth_date_key(std::optional<std::string_view> date);

// The text lower-cased whole by the Unicode lowercase mapping.
std::string unicode_lower(std::string_view text);

// The number of Unicode characters of a UTF-8 text (stray bytes count one each).
std::size_t utf8_char_count(std::string_view text);

}  // namespace ostrel::catalog
