// Small helpers shared by the imaging area's files.
#include <fmt/core.h>

#include "imaging/internal.h"

namespace ostrel::imaging {

// Picks the largest unit that gives at least 1, then drops trailing zeros: 1'500'000 ns prints as
// "1.500000", trimmed to "1.5ms". Below 1000 ns the count is printed whole.
std::string format_elapsed(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  auto trimmed = [](double v, const char* unit) {
    std::string s = fmt::format("{:.6f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // Whole values lose their point too: "2.000000" becomes "2." and then "2s".
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns >= 1'000'000'000) return trimmed(static_cast<double>(ns) / 1e9, "s");
  if (ns >= 1'000'000) return trimmed(static_cast<double>(ns) / 1e6, "ms");
  if (ns >= 1'000) return trimmed(static_cast<double>(ns) / 1e3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace ostrel::imaging
