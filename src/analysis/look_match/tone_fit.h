#pragma once
// The tone fit of look matching: the cost of a candidate (ln kelvin, tint,
// exposure, contrast) over the colour samples, computed with the develop
// pipeline's own white-balance and CPU tone operations, and a
// four-dimensional Nelder-Mead minimiser.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/look_match/colour.h"

namespace ostrel::look_match {

using Point = std::array<double, 4>;  // ln kelvin, tint, exposure, contrast

inline constexpr Point kLowerBounds{6.684611727667927, -50.0, -3.0, -50.0};  // ln 800
inline constexpr Point kUpperBounds{9.546812608597396, 50.0, 3.0, 50.0};     // ln 14000

// What one fit works on; only read during a fit.
struct FitData {
  std::vector<Rgb> samples;  // target colours in linear light
  std::vector<Rgb> targets;  // the L*a*b* colour each sample should reach
  std::vector<float> weights;
  double shot_kelvin = 5000;
  float brightness = 0;  // the two tone values the fit leaves as they are
  float saturation = 0;
};

// Number of workers of a cost evaluation: the processors available to the
// process, at most 8, 1 when unknown.
std::size_t cost_workers();

// Consecutive pieces [begin, end) of n samples for `workers` workers:
// ceil(n / chunk) pieces of chunk = max(ceil(n / workers), 1) samples.
struct Piece {
  std::size_t begin = 0, end = 0;
};
std::vector<Piece> split_pieces(std::size_t n, std::size_t workers);

// A fixed set of threads that evaluates the pieces of one cost at a time:
// the caller takes pieces too and returns once every piece is done. The
// threads are made once per fit instead of once per evaluation; the result
// does not depend on which thread ran which piece.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t workers() const { return workers_; }
  // Runs task(0) … task(count - 1), each once, and waits for all of them.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  void loop();
  // Takes pieces until none is left; `lock` is held on entry and on return.
  void take_pieces(std::unique_lock<std::mutex>& lock);

  std::size_t workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0, next_ = 0, remaining_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Robust weighted L*a*b* error of the samples under the setting, plus
// 1000 x the squared distance of the setting outside its ranges.
double cost(const Point& x, const FitData& data, WorkerPool& pool);

struct Minimum {
  Point point{};
  double value = 0;
};

// Nelder-Mead (reflection 1, expansion 2, contraction 0.5, shrink 0.5).
Minimum nelder_mead(const std::function<double(const Point&)>& objective, const Point& start, const Point& steps,
                    int max_iterations);

}  // namespace ostrel::look_match
