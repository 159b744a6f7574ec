#pragma once
#include <string>

namespace ostrel {

// A random (version 4) UUID in its lower-case 36-character text form.
std::string uuid_v4();

// True for a UUID text of the 8-4-4-4-12 hexadecimal form (any version, any case).
bool is_uuid_text(std::string_view text);

}  // namespace ostrel
