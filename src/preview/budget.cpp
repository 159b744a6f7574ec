/*
 * Sets the preview memory budget and decides which resident entries to drop to respect it.
 * plan_eviction only computes a plan from its own copy of the entries; carrying it out is left to
 * the caller.
 */
#include "preview/budget.h"

#include <algorithm>
#include <cstdlib>

namespace ostrel::preview {

std::uint64_t budget_from_text(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 1024;
  std::uint64_t mb = kDefault;
  if (text) {
    std::string_view digits = *text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t v = 0;
    for (char c : digits) {
      // Tests for overflow before multiplying. Any bad character or overflow rejects the whole
      // text, so "2048x" gives the default 1024 while "+2048" is accepted.
      if (c < '0' || c > '9' || v > (UINT64_MAX - std::uint64_t(c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + std::uint64_t(c - '0');
    }
    if (ok) mb = v;
  }
  // Clamping before the multiplication bounds the product: "100" becomes 512 and "9999" becomes
  // 3072.
  return std::clamp<std::uint64_t>(mb, 512, 3072) * kMiB;
}

std::uint64_t budget_from_environment() {
  const char* v = std::getenv("OSTREL_VRAM_BUDGET_MB");
  return budget_from_text(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::uint64_t source_bytes(std::uint32_t width, std::uint32_t height) {
  // Multiplies before dividing to keep precision: 300 × 200 gives 960,000 / 3 = 320,000 bytes.
  return std::uint64_t(width) * std::uint64_t(height) * 16 / 3;
}

EvictionPlan plan_eviction(std::vector<ResidentEntry> entries, std::uint64_t budget) {
  EvictionPlan plan;
  // Entries in use are never chosen, and on equal last_used the earlier one wins. Returns end()
  // when nothing is idle.
  auto oldest_idle = [&entries]() {
    auto best = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (!it->in_use && (best == entries.end() || it->last_used < best->last_used)) best = it;
    return best;
  };
  // The first pass applies the soft ceilings to idle entries alone, whatever the budget. With none
  // idle both sums are zero and the loop ends, so oldest_idle always finds an entry below.
  for (;;) {
    std::size_t idle = 0;
    std::uint64_t idle_bytes = 0;
    for (const auto& e : entries)
      if (!e.in_use) ++idle, idle_bytes += e.size;
    if (idle <= kSoftCeilingCount && idle_bytes <= kSoftCeilingBytes) break;
    auto it = oldest_idle();
    plan.evicted.push_back({it->key, it->size, true});
    entries.erase(it);
  }
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  // The second pass counts entries in use as well but can evict only idle ones. If those run out
  // first, the total still resident is reported in pinned_over_budget.
  while (total > budget) {
    auto it = oldest_idle();
    if (it == entries.end()) {
      plan.pinned_over_budget = total;
      break;
    }
    plan.evicted.push_back({it->key, it->size, false});
    total -= it->size;
    entries.erase(it);
  }
  return plan;
}

}  // namespace ostrel::preview
