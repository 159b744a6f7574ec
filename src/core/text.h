#pragma once
#include <string>
#include <string_view>

namespace ostrel {

// The text with every byte sequence that is not valid UTF-8 (overlong forms
// and surrogates included) replaced by U+FFFD, one per offending byte.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel
