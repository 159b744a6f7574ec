/*
 * Tests each argument's extension first, and looks on disk only for those that match.
 */
#include "lib/managed_states.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace ostrel {

std::optional<std::filesystem::path> envoi_dans_arguments(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::filesystem::path p(a);
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext != ".ostrel") continue;
    // With ec, a path that cannot be examined gives false instead of throwing, and the scan goes
    // on.
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace ostrel
