#pragma once
// Text helpers of the session, specialty, clinical-case and scenario
// commands: trimming of Unicode white space, cutting to a number of code
// points, the name rule of scenarios and steps, and the ids of new rows.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog::session_text {

// What a blank scenario or step name answers.
inline constexpr std::string_view kBlankName = "Le nom ne peut pas être vide";
// Names of scenarios and steps keep at most this many code points.
inline constexpr std::size_t kMaxNameChars = 120;

// True for the code points Unicode classes as white space.
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space. Bytes that are
// not valid UTF-8 count as ordinary characters.
std::string trim(std::string_view text);

// The first `count` code points of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// A scenario or step name: trimmed, refused when blank, cut to 120 code points.
Result<std::string> normalize_name(std::string_view raw);

// A new random version-4 UUID as 32 lower-case hexadecimal digits (no hyphens).
std::string uuid_simple();

// A safe single path component: not empty, not "." or "..", no "/" or "\"
// and no NUL.
bool is_safe_path_component(std::string_view name);

// The quoted, escaped form of a path text as the error texts show it:
// "\"/a/b\"" with \" \\ \n \r \t and \u{..} escapes.
std::string quoted_path(std::string_view path);

}  // namespace ostrel::catalog::session_text
