#include "core/turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Six waiters ask one after the other while every permit is held; answers
// the order in which they got theirs and the most held at once.
struct Run {
  std::vector<int> order;
  int most = 0;
};

Run six_waiters(unsigned limit) {
  Turns turns(limit);
  std::vector<Turns::Permit> held;
  for (unsigned i = 0; i < limit; ++i) held.push_back(turns.acquire());
  std::mutex record;
  Run run;
  int inside = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = turns.acquire();
      {
        std::lock_guard lk(record);
        run.order.push_back(i);
        run.most = std::max(run.most, ++inside);
      }
      std::this_thread::sleep_for(2ms);
      std::lock_guard lk(record);
      --inside;
    });
    // Each waiter has its ticket before the next one asks.
    while (turns.queued() < limit + i + 1) std::this_thread::sleep_for(1ms);
  }
  held.clear();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(turns.queued(), 0u);
  return run;
}

TEST(Turns, OnePermitGoesInTheOrderAsked) {
  EXPECT_EQ(six_waiters(1).order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Turns, NeverMoreHeldThanTheLimit) {
  for (unsigned limit : {2u, 3u}) {
    auto run = six_waiters(limit);
    EXPECT_EQ(run.order.size(), 6u);
    EXPECT_LE(run.most, static_cast<int>(limit));
  }
}

}  // namespace
}  // namespace ostrel
