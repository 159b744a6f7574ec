/*
 * Implements the shared pieces around the event loop: progress as JSON, the finished flag of a
 * loop thread, the handle that signals a loop to stop, and the list of threads to join. A loop's
 * end is announced through mark_finished, which wakes waiters and lets join_finished collect the
 * thread.
 */
#include "nikon/state.h"

#include <nlohmann/json.hpp>

namespace ostrel::nikon {

OrderedJson BufferProgress::to_json() const {
  OrderedJson j;
  j["received"] = received;
  j["expected"] = expected ? OrderedJson(*expected) : OrderedJson(nullptr);
  j["currentFilename"] = current_filename;
  j["currentPct"] = current_pct;
  return j;
}

void LoopTask::mark_finished() {
  std::lock_guard lk(mutex_);
  finished_ = true;
  cv_.notify_all();
}

bool LoopTask::finished() const {
  std::lock_guard lk(mutex_);
  return finished_;
}

bool LoopTask::wait_finished(std::chrono::milliseconds d) {
  std::unique_lock lk(mutex_);
  // The predicate is tested before waiting, so an already finished task returns at once, and
  // spurious wake-ups do not count.
  return cv_.wait_for(lk, d, [this] { return finished_; });
}

EventLoop::EventLoop(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<LoopTask> t, std::shared_ptr<StopSignal> s)
    : stop_flag(std::move(flag)), task(std::move(t)), shutdown(std::move(s)) {}

EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
  if (this != &other) {
    // The loop being replaced must get its stop signal before its handle is overwritten; the
    // self-assignment test keeps a loop from stopping itself.
    if (shutdown) shutdown->fire();
    stop_flag = std::move(other.stop_flag);
    task = std::move(other.task);
    shutdown = std::move(other.shutdown);
  }
  return *this;
}

EventLoop::~EventLoop() {
  // A moved-from handle has a null shutdown and therefore signals nothing.
  if (shutdown) shutdown->fire();
}

void NikonState::remember(std::shared_ptr<LoopTask> task) {
  // Must come before the lock, since join_finished takes the same non-recursive mutex.
  join_finished();
  std::lock_guard lk(tasks_mutex_);
  tasks_.push_back(std::move(task));
}

void NikonState::join_finished() {
  std::vector<std::shared_ptr<LoopTask>> done;
  {
    std::lock_guard lk(tasks_mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining happens outside the lock, so other threads can still register tasks meanwhile.
  for (auto& t : done)
    if (t->thread.joinable()) t->thread.join();
}

void NikonState::join_all() {
  std::vector<std::shared_ptr<LoopTask>> all;
  {
    std::lock_guard lk(tasks_mutex_);
    all.swap(tasks_);
  }
  // Waits without limit and sends no signal, so the loops must have been told to stop beforehand.
  for (auto& t : all)
    if (t->thread.joinable()) t->thread.join();
}

}  // namespace ostrel::nikon
