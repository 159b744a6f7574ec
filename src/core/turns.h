#pragma once
// Permits served in the order they are asked for, at most `limit` held at
// once: a semaphore whose waiters are never overtaken.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace ostrel {

class Turns {
 public:
  explicit Turns(unsigned limit = 1) : limit_(limit == 0 ? 1 : limit) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  class Permit {
   public:
    Permit(Permit&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (turns_) turns_->release();
    }

   private:
    friend class Turns;
    explicit Permit(Turns* turns) : turns_(turns) {}
    Turns* turns_;
  };

  // Waits for the caller's turn and a free permit.
  Permit acquire();
  // Permits held and waited for.
  std::uint64_t queued();

 private:
  void release();

  const unsigned limit_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t admitted_ = 0;
  std::uint64_t released_ = 0;
};

}  // namespace ostrel
