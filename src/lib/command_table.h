#pragma once
// The fixed table of the front end's command names: 369 names, each with its
// execution mode and the subsystem that owns its handler.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel {

enum class CommandMode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
  int subsystem;
};

inline constexpr std::size_t kCommandCount = 369;

// The table, sorted by name (byte order).
std::span<const CommandInfo> command_table();

// Exact, case-sensitive lookup by binary search; allocates nothing. Names
// outside 8..40 characters are refused at once.
std::optional<std::size_t> find_command(std::string_view name);

}  // namespace ostrel
