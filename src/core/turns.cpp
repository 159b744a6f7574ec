#include "core/turns.h"

namespace ostrel {

Turns::Permit Turns::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return ticket == admitted_ && admitted_ - released_ < limit_; });
  ++admitted_;
  // The next ticket may enter too when a permit is still free.
  turn_.notify_all();
  return Permit(this);
}

std::uint64_t Turns::queued() {
  std::lock_guard lock(mutex_);
  return next_ticket_ - released_;
}

void Turns::release() {
  {
    std::lock_guard lock(mutex_);
    ++released_;
  }
  turn_.notify_all();
}

}  // namespace ostrel
