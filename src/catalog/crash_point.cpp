#include "catalog/crash_point.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace ostrel::catalog {

void crash_point(std::string_view name) {
  static const std::string wanted = [] {
    const char* v = std::getenv("OSTREL_CRASH_AT");
    return std::string(v ? v : "");
  }();
  if (wanted.empty() || wanted != name) return;
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

}  // namespace ostrel::catalog
