#pragma once
// GPU memory of the preview's resident sources: the budget read from
// OSTREL_VRAM_BUDGET_MB, the size counted for a source, and which sources to
// evict (least recently used first, never one a pane shows).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::preview {

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kSoftCeilingBytes = 402653184;  // 384 MiB of sources not in use
inline constexpr std::size_t kSoftCeilingCount = 4;

// The budget in bytes from the variable's text (none: unset or not Unicode):
// an unsigned decimal integer (optional "+") clamped to 512..3072 MiB;
// anything else 1024 MiB.
std::uint64_t budget_from_text(std::optional<std::string_view> text);
// The same, read from the environment.
std::uint64_t budget_from_environment();

// RGBA8 with its mip chain: floor(w x h x 16 / 3) bytes.
std::uint64_t source_bytes(std::uint32_t width, std::uint32_t height);

struct ResidentEntry {
  std::string key;
  std::uint64_t size = 0;
  std::chrono::steady_clock::time_point last_used;
  bool in_use = false;
};

struct Eviction {
  std::string key;
  std::uint64_t size = 0;
  bool soft = false;  // evicted by the ceiling on sources not in use
};

struct EvictionPlan {
  std::vector<Eviction> evicted;  // in order
  // Set when the sources in use alone exceed the budget (total bytes then).
  std::optional<std::uint64_t> pinned_over_budget;
};

// Phase 1: while more than 4 sources not in use, or more than 384 MiB of them,
// the least recently used goes. Phase 2: while the total exceeds the budget,
// the least recently used source not in use goes.
EvictionPlan plan_eviction(std::vector<ResidentEntry> entries, std::uint64_t budget);

}  // namespace ostrel::preview
