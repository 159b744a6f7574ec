#pragma once
// Timing probes of the most-called catalog commands: how long each call
// waited for the catalog's mutex and how long it worked once it held it.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace ostrel::perf {

class Probe {
 public:
  // `name` must outlive the probe (a command name from the table).
  explicit Probe(std::string_view name) noexcept : name_(name), started_(std::chrono::steady_clock::now()) {}
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Marks the moment the catalog mutex was acquired; a second mark keeps the first.
  void mark_locked() noexcept {
    if (!locked_) locked_ = std::chrono::steady_clock::now();
  }

 private:
  std::string_view name_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> locked_;
};

// Adds one finished call to the counters (what a probe does when it ends).
void record(std::string_view name, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds lock_wait);

// The snapshot of every counter, and empties the table:
// {"name": {"appels": n, "attente_verrou_ms": x, "max_ms": y, "travail_ms": z}}
nlohmann::json perf_take();

// Milliseconds with one decimal, halves away from zero (1.25 ms -> 1.3).
double round_ms(std::chrono::nanoseconds d);

// Marks the counters unusable, as after a failure while holding them (tests).
void poison_counters_for_tests();

}  // namespace ostrel::perf
