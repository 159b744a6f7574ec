#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One code point read from the start of a UTF-8 text and the number of
// bytes it takes.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t size = 0;
};

// The code point that starts `text`, or nothing when the text is empty or
// starts with an ill-formed sequence (a stray continuation byte, a sequence
// cut short, an overlong form, a surrogate, a value past U+10FFFF, or the
// bytes F5–FF).
std::optional<Utf8Char> decode_utf8_char(std::string_view text);

// The UTF-8 form of a code point appended to `out`; a surrogate or a value
// past U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every byte sequence that is not valid UTF-8 (overlong forms
// and surrogates included) replaced by U+FFFD, one per offending byte.
std::string utf8_lossy(std::string_view bytes);

// The first `count` code points of a text (all of it when shorter); a byte
// that starts no well-formed sequence counts as one.
std::string_view first_code_points(std::string_view text, std::size_t count);

// The Unicode White_Space property: U+0009–000D, 0020, 0085, 00A0, 1680,
// 2000–200A, 2028, 2029, 202F, 205F and 3000.
bool is_white_space(char32_t c);

// The text without the white space at either end. An ill-formed byte
// sequence is not white space: the trimming on its side stops there.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of white space, without empty pieces.
// Bytes that are not UTF-8 belong to words.
std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace ostrel
