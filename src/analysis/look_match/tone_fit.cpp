/*
 * Measures how far colour samples, graded with a candidate setting, lie from the colours they
 * should reach, and searches for the setting with the lowest such cost. Each cost evaluation cuts
 * the samples into consecutive pieces, has the pool compute one partial sum per piece, and adds
 * these in piece order. The minimiser knows only a function of four numbers and calls it from one
 * thread, one point at a time. The pool's job fields are guarded by a single mutex, which is
 * released while a piece is being computed.
 */
#include "analysis/look_match/tone_fit.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "develop/tone.h"
#include "develop/white_balance.h"

namespace ostrel::look_match {

std::size_t cost_workers() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask honours processor limits set on the process. The call can fail, for instance
  // when the system has more processors than cpu_set_t can hold; n then stays 0 and the standard
  // library is asked instead.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return std::min<std::size_t>(n, 8);
}

std::vector<Piece> split_pieces(std::size_t n, std::size_t workers) {
  std::vector<Piece> pieces;
  if (workers == 0) workers = 1;
  // Rounds up, so there are never more pieces than workers but there can be fewer: 9 samples for 4
  // workers give 3 pieces of 3. With n = 0 no piece is made.
  const std::size_t chunk = std::max<std::size_t>((n + workers - 1) / workers, 1);
  for (std::size_t begin = 0; begin < n; begin += chunk) pieces.push_back({begin, std::min(begin + chunk, n)});
  return pieces;
}

WorkerPool::WorkerPool(std::size_t workers) : workers_(std::max<std::size_t>(workers, 1)) {
  // The caller is one of the workers. A thread that cannot be started
  // leaves its pieces to the others.
  for (std::size_t i = 1; i < workers_; ++i) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      // workers_ keeps the requested number, so the piece boundaries, and with them the rounding
      // of the sums, do not depend on how many threads started.
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    start_.notify_all();
  }
  // Joining happens after the lock is released, since each thread needs the mutex to wake up and
  // see stop_.
  for (auto& t : threads_) t.join();
}

void WorkerPool::take_pieces(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    // The index is claimed under the lock, so no two threads run the same piece.
    const std::size_t i = next_++;
    const auto* task = task_;
    lock.unlock();
    (*task)(i);
    lock.lock();
    // Counts finished pieces, not claimed ones: when next_ reaches count_, other threads may still
    // be computing.
    if (--remaining_ == 0) done_.notify_all();
  }
}

void WorkerPool::loop() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing generations lets a thread ignore spurious wake-ups and join each job at most once.
    // One that wakes late finds no piece left and waits again.
    start_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    take_pieces(lock);
  }
}

// Handles one job at a time: a second concurrent call would overwrite the fields of the first.
void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  std::unique_lock lock(mutex_);
  task_ = &task;
  count_ = count;
  next_ = 0;
  remaining_ = count;
  ++generation_;
  if (!threads_.empty()) start_.notify_all();
  take_pieces(lock);
  done_.wait(lock, [&] { return remaining_ == 0; });
  // The task belongs to the caller and may vanish after the return. A zero count keeps a late
  // thread from touching it.
  task_ = nullptr;
  count_ = 0;
}

double cost(const Point& x, const FitData& d, WorkerPool& pool) {
  Point c;
  // The colours are computed at the nearest allowed setting, and only the penalty sees how far
  // outside the point lies.
  for (std::size_t i = 0; i < 4; ++i) c[i] = std::fmin(std::fmax(x[i], kLowerBounds[i]), kUpperBounds[i]);

  float gains[3] = {1.0f, 1.0f, 1.0f};
  // Without a matrix the gains stay at 1. Only its diagonal is used.
  if (auto m = white_balance::wb_matrix(std::exp(c[0]), c[1], d.shot_kelvin))
    for (int i = 0; i < 3; ++i) gains[i] = (*m)[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)];
  const ToneParams tone = tone::resolve_setting(
      tone::ToneSetting{static_cast<float>(c[2]), static_cast<float>(c[3]), d.brightness, d.saturation});

  double penalty = 0.0;
  for (std::size_t i = 0; i < 4; ++i) penalty += (x[i] - c[i]) * (x[i] - c[i]);
  // A tint of 52 is 2 past its bound and adds 4,000, which drives the search back into range.
  penalty *= 1000.0;

  const auto pieces = split_pieces(d.weights.size(), pool.workers());
  struct Sums {
    double error = 0, weight = 0;
  };
  // Each piece writes only its own slot, and the slots are added in index order, so thread timing
  // cannot change the result.
  std::vector<Sums> sums(pieces.size());
  pool.run(pieces.size(), [&](std::size_t p) {
    Sums s;
    for (std::size_t i = pieces[p].begin; i < pieces[p].end; ++i) {
      const Rgb& in = d.samples[i];
      const Rgb toned = tone::apply_cpu(tone, {in[0] * gains[0], in[1] * gains[1], in[2] * gains[2]});
      const Rgb lab = lab_linear(toned);
      const Rgb& want = d.targets[i];
      const float dl = lab[0] - want[0], da = lab[1] - want[1], db = lab[2] - want[2];
      const float dist = std::sqrt(dl * dl + da * da + db * db);
      // Quadratic up to a distance of 2 and linear beyond, so outliers pull less. Both branches
      // give 1 with slope 1 at 2, which leaves no jump.
      const float loss = dist <= 2.0f ? ((dist * 0.5f) * dist) * 0.5f : dist - 1.0f;
      s.error += static_cast<double>(loss * d.weights[i]);
      s.weight += static_cast<double>(d.weights[i]);
    }
    sums[p] = s;
  });
  double error = 0.0, weight = 0.0;
  for (const auto& s : sums) {
    error += s.error;
    weight += s.weight;
  }
  // The floor avoids 0 / 0 when there are no samples; the cost is then the penalty alone.
  return error / std::max(weight, 1e-9) + penalty;
}

namespace {

struct Vertex {
  Point p;
  double f;
};

void sort_vertices(std::array<Vertex, 5>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Vertex& l, const Vertex& r) { return total_order_key(l.f) < total_order_key(r.f); });
}

}  // namespace

Minimum nelder_mead(const std::function<double(const Point&)>& f, const Point& start, const Point& steps,
                    int max_iterations) {
  std::array<Vertex, 5> v;
  v[0] = {start, 0};
  // One extra vertex per axis. Each step must be non-zero, or the simplex is flat along that axis
  // and can never move in it.
  for (std::size_t k = 1; k < 5; ++k) {
    v[k].p = start;
    v[k].p[k - 1] += steps[k - 1];
  }
  for (auto& vertex : v) vertex.f = f(vertex.p);

  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    sort_vertices(v);
    const double f0 = v[0].f, f3 = v[3].f, f4 = v[4].f;
    // The added 1 keeps the tolerance above zero when the best value is zero.
    if (std::abs(f4 - f0) <= (std::abs(f0) + 1.0) * 1e-10) break;
    auto spread = [&](std::size_t j) {
      double lo = v[0].p[j], hi = v[0].p[j];
      for (const auto& vertex : v) {
        lo = std::min(lo, vertex.p[j]);
        hi = std::max(hi, vertex.p[j]);
      }
      return hi - lo;
    };
    // Stops early once the simplex is small in all four coordinates and the values nearly agree. A
    // spread of 0.004 in ln kelvin is about 0.4 %, or 20 K at 5000 K.
    if (spread(0) <= 0.004 && spread(1) <= 0.25 && spread(2) <= 0.012 &&
        std::abs(f4 - f0) <= (std::abs(f0) + 1.0) * 1e-4 && spread(3) <= 0.25)
      break;

    // Centroid of the four best vertices; the worst is left out because it is the one being moved.
    Point c{};
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) c[j] += 0.25 * v[i].p[j];
    const Point& worst = v[4].p;
    Point xr;
    for (std::size_t j = 0; j < 4; ++j) xr[j] = (c[j] - worst[j]) + c[j];
    const double fr = f(xr);
    if (fr < f0) {
      Point xe;
      // With the centroid at 1 and the worst vertex at 0, reflection gives 2 and this gives 3.
      for (std::size_t j = 0; j < 4; ++j) xe[j] = c[j] - ((worst[j] - c[j]) + (worst[j] - c[j]));
      const double fe = f(xe);
      v[4] = fe < fr ? Vertex{xe, fe} : Vertex{xr, fr};
    } else if (fr < f3) {
      v[4] = {xr, fr};
    } else {
      // In the same example, -0.5 gives 1.5, on the reflected side, and 0.5 gives 0.5, on the side
      // of the worst vertex.
      const double beta = fr < f4 ? -0.5 : 0.5;
      Point xc;
      for (std::size_t j = 0; j < 4; ++j) xc[j] = (worst[j] - c[j]) * beta + c[j];
      const double fc = f(xc);
      if (fc < std::fmin(fr, f4)) {
        v[4] = {xc, fc};
      } else {
        // Halves the distance of the other vertices to the best one, which keeps its place and its
        // value.
        for (std::size_t k = 1; k < 5; ++k) {
          for (std::size_t j = 0; j < 4; ++j) v[k].p[j] = (v[k].p[j] - v[0].p[j]) * 0.5 + v[0].p[j];
          v[k].f = f(v[k].p);
        }
      }
    }
  }
  // The loop may end right after a replacement, so the best vertex need not be first yet.
  sort_vertices(v);
  return {v[0].p, v[0].f};
}

}  // namespace ostrel::look_match
