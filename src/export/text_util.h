#pragma once
// Small text helpers shared by the export code.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/text.h"

namespace ostrel::exporting {

// Without ASCII white space at both ends.
std::string_view trim_space(std::string_view text);
// Every occurrence of `token` replaced, left to right, without rescanning values.
void replace_all(std::string& text, std::string_view token, std::string_view value);
// One console line ("[ExportQueue] …"), flushed.
void console_line(const std::string& line, std::FILE* to = stdout);

}  // namespace ostrel::exporting
