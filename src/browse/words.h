#pragma once
// Splitting of names at Unicode white space, shared by the hashtag and the
// class name rules.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::browse {

// The pieces of `text` between runs of white space (the Unicode White_Space
// property), without empty pieces. Bytes that are not UTF-8 belong to words.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace ostrel::browse
