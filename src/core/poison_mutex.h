#pragma once
// A mutex around a value that becomes unusable ("poisoned") when a holder
// fails while holding it, so that later callers do not work on a value left
// half-changed. Every later lock answers kPoisonedLock.
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace ostrel {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Unlocks early (the guard is then empty).
    void release() {
      if (!owner_) return;
      // Leaving the scope by an exception thrown while the lock was held
      // poisons the value.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  // Waits for the lock. A poisoned value answers kPoisonedLock.
  Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return fail(std::string(kPoisonedLock));
    }
    return Guard(this);
  }

  bool is_poisoned() const {
    std::lock_guard lk(mutex_);
    return poisoned_;
  }

  // Marks the value unusable (a holder that failed without an exception).
  void poison() {
    std::lock_guard lk(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace ostrel
