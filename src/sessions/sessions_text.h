#pragma once
// Text helpers of the session, specialty, clinical-case and scenario
// commands: cutting to a number of code points, the name rule of scenarios
// and steps, and the ids of new rows.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog::session_text {

// What a blank scenario or step name answers.
inline constexpr std::string_view kBlankName = "Le nom ne peut pas être vide";
// Names of scenarios and steps keep at most this many code points.
inline constexpr std::size_t kMaxNameChars = 120;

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
