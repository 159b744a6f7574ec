/*
 * Reads the wanted point from the environment once, on the first call, then counts matching passes
 * across all threads.
 */
#include "catalog/crash_point.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace ostrel::catalog {

namespace {

struct Wanted {
  std::string name;
  long nth = 1;  // "name#3": the third time the point is reached
};

Wanted read_wanted() {
  const char* v = std::getenv("OSTREL_CRASH_AT");
  Wanted w{v ? v : "", 1};
  if (auto hash = w.name.rfind('#'); hash != std::string::npos) {
    long n = 0;
    const char* first = w.name.data() + hash + 1;
    const char* last = w.name.data() + w.name.size();
    // Without a whole positive number after it, the '#' stays in the name: "save#0" matches only a
    // point called "save#0".
    if (auto [end, ec] = std::from_chars(first, last, n); ec == std::errc{} && end == last && n > 0) {
      w.nth = n;
      w.name.resize(hash);
    }
  }
  return w;
}

}  // namespace

void crash_point(std::string_view name) {
  static const Wanted wanted = read_wanted();
  static std::atomic<long> reached{0};
  if (wanted.name.empty() || wanted.name != name) return;
  // For "save#3" fetch_add gives 0, 1, 2: two passes return, the third goes on.
  if (reached.fetch_add(1) + 1 < wanted.nth) return;
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

}  // namespace ostrel::catalog
