// The VRAM budget from its variable, the size of a source and eviction.
#include <gtest/gtest.h>

#include "preview/budget.h"

namespace ostrel::preview {
namespace {

// A whole number is clamped to 512..3072 MiB, while text that does not parse gives the default of
// 1024. So "-5" is not raised to 512. The largest 64-bit value still parses and is clamped to
// 3072, but a longer number overflows and falls back to 1024.
TEST(Budget, FromText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t mb;
  };
  for (Case c : {Case{std::nullopt, 1024}, Case{"", 1024}, Case{"abc", 1024}, Case{"-5", 1024}, Case{"+2048", 2048},
                 Case{"100", 512}, Case{"0", 512}, Case{"9000", 3072}, Case{"4096", 3072}, Case{"+", 1024},
                 Case{"1.5", 1024}, Case{" 600", 1024}, Case{"99999999999999999999", 1024},
                 Case{"18446744073709551615", 3072}, Case{"600", 600}})
    EXPECT_EQ(budget_from_text(c.text), c.mb << 20) << (c.text ? std::string(*c.text) : "unset");
}

TEST(Budget, SourceBytes) {
  // Four bytes per pixel plus a third for the mip chain: 12,000,000 * 16 / 3 = 64,000,000.
  EXPECT_EQ(source_bytes(4000, 3000), 64000000u);
  EXPECT_EQ(source_bytes(4000, 3000) >> 20, 61u);
  // 16 / 3 is cut to 5, not rounded up.
  EXPECT_EQ(source_bytes(1, 1), 5u);
  // The cast comes first so that the product is computed in 64 bits; times 16 it no longer fits in
  // 32.
  EXPECT_EQ(source_bytes(65535, 65535), std::uint64_t(65535) * 65535 * 16 / 3);
}

TEST(Eviction, Table) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  // A smaller number means used longer ago, hence evicted earlier.
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<ResidentEntry> entries;
    std::uint64_t budget;
    std::vector<std::string> evicted;
    // Total of the pinned bytes, expected only when they alone exceed the budget: 400 + 300 = 700
    // MiB against 512.
    std::optional<std::uint64_t> pinned;
  };
  // Three separate limits apply: at most four idle sources, at most 384 MiB of idle ones, and the
  // budget for everything. Eviction stops once all hold: 450 + 100 + 100 = 650 MiB over a budget
  // of 600 loses only "y", which leaves 550.
  const Case cases[] = {
      {"five idle of 50 MiB: the oldest goes",
       {{"a", 50 * MiB, at(3)}, {"b", 50 * MiB, at(1)}, {"c", 50 * MiB, at(2)}, {"d", 50 * MiB, at(4)}, {"e", 50 * MiB, at(5)}},
       1024 * MiB, {"b"}, std::nullopt},
      {"three idle of 150 MiB: above 384 MiB",
       {{"a", 150 * MiB, at(2)}, {"b", 150 * MiB, at(1)}, {"c", 150 * MiB, at(3)}}, 1024 * MiB, {"b"}, std::nullopt},
      {"pinned sources over budget: nothing to evict",
       {{"a", 400 * MiB, at(1), true}, {"b", 300 * MiB, at(2), true}}, 512 * MiB, {}, 700 * MiB},
      {"over budget: idle ones go, oldest first",
       {{"p", 450 * MiB, at(9), true}, {"x", 100 * MiB, at(2)}, {"y", 100 * MiB, at(1)}}, 600 * MiB, {"y"}, std::nullopt},
      {"the source in use stays even when it is the oldest",
       {{"p", 100 * MiB, at(0), true}, {"a", 10 * MiB, at(1)}, {"b", 10 * MiB, at(2)}, {"c", 10 * MiB, at(3)},
        {"d", 10 * MiB, at(4)}, {"e", 10 * MiB, at(5)}},
       1024 * MiB, {"a"}, std::nullopt},
      {"within limits", {{"a", 10 * MiB, at(1)}}, 512 * MiB, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = plan_eviction(c.entries, c.budget);
    std::vector<std::string> keys;
    for (auto& e : plan.evicted) keys.push_back(e.key);
    EXPECT_EQ(keys, c.evicted) << c.name;
    EXPECT_EQ(plan.pinned_over_budget, c.pinned) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::preview
