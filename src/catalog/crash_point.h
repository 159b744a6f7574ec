#pragma once
// Named points where a test can stop the program dead, as a power cut or a
// SIGKILL would: when the environment variable OSTREL_CRASH_AT names the
// point, the process kills itself with SIGKILL on reaching it ("name#3": on
// reaching it the third time, earlier passes going through). Without the
// variable a point costs one comparison. Used by the crash tests
// (tests/crash) to check what a kill leaves behind and what the next
// opening of the catalog makes of it.
#include <string_view>

namespace ostrel::catalog {

void crash_point(std::string_view name);

}  // namespace ostrel::catalog
