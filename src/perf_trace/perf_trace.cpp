/*
 * Collects per-command timings in one process-wide table guarded by a mutex. A Probe measures from
 * its construction to its destruction and hands the result to record, and perf_take empties the
 * table into JSON.
 */
#include "perf_trace/perf_trace.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "core/poison_mutex.h"

namespace ostrel::perf {

namespace {

struct Counter {
  std::uint64_t calls = 0;
  std::chrono::nanoseconds lock_wait{0};
  // Excludes the lock wait, whereas max below covers the whole call: 12 ms elapsed with 5 ms of
  // waiting adds 7 ms here and offers 12 ms to max.
  std::chrono::nanoseconds work{0};
  std::chrono::nanoseconds max{0};
};

using Table = std::map<std::string, Counter, std::less<>>;

PoisonMutex<Table>& counters() {
  static PoisonMutex<Table> table;
  return table;
}

}  // namespace

Probe::~Probe() {
  auto end = std::chrono::steady_clock::now();
  auto elapsed = end - started_;
  // Without a mark the wait counts as zero, so the whole duration goes to work.
  auto wait = locked_ ? *locked_ - started_ : std::chrono::steady_clock::duration::zero();
  record(name_, elapsed, wait);
}

void record(std::string_view name, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds lock_wait) {
  auto guard = counters().lock();
  // Without a guard the sample is dropped silently, since this also runs from a destructor.
  if (!guard) return;
  auto it = (*guard)->find(name);
  if (it == (*guard)->end()) it = (*guard)->emplace(std::string(name), Counter{}).first;
  Counter& c = it->second;
  c.calls += 1;
  c.lock_wait += lock_wait;
  if (elapsed > lock_wait) c.work += elapsed - lock_wait;
  if (elapsed > c.max) c.max = elapsed;
}

double round_ms(std::chrono::nanoseconds d) {
  // tenths of a millisecond = nanoseconds / 100,000, rounded half away from zero
  std::int64_t ns = d.count();
  // 1,249,999 ns gives 1,299,999 / 100,000 = 12, hence 1.2 ms; negatives are mirrored because
  // integer division truncates toward zero.
  std::int64_t tenths = ns >= 0 ? (ns + 50'000) / 100'000 : -((-ns + 50'000) / 100'000);
  return static_cast<double>(tenths) / 10.0;
}

nlohmann::json perf_take() {
  Table taken;
  {
    auto guard = counters().lock();
    // Swapping keeps the lock short: the JSON is built after it is released. Without a guard the
    // result is an empty object.
    if (guard) taken.swap(**guard);
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, c] : taken) {
    out[name] = {{"appels", c.calls},
                 {"attente_verrou_ms", round_ms(c.lock_wait)},
                 {"max_ms", round_ms(c.max)},
                 {"travail_ms", round_ms(c.work)}};
  }
  return out;
}

void poison_counters_for_tests() { counters().poison(); }

}  // namespace ostrel::perf
