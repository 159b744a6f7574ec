/*
 * Keeps answer texts in a map under random tokens until they are fetched once, dropped with their
 * page or found too old, and numbers the pages that own them. One mutex guards the answers, while
 * the page map has no lock and must stay on one thread.
 */
#include "shell/parked_answers.h"

#include <limits>

#include "core/random.h"

namespace ostrel::shell {

// Takes no lock itself: the caller must hold mutex_ while it runs.
template <class Pred>
std::size_t ParkedAnswers::drop_if(Pred pred) {
  std::size_t freed = 0;
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (pred(it->second)) {
      freed += it->second.text.size();
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
  return freed;
}

std::string ParkedAnswers::park(std::string_view label, std::uint64_t page, std::string text, Clock::time_point now) {
  std::string token = random_hex(16);
  std::lock_guard lock(mutex_);
  // Age is checked only here, so an old answer stays until the next one is parked.
  drop_if([&](const Parked& p) { return now - p.at > kKeepFor; });
  parked_.emplace(token, Parked{std::string(label), page, std::move(text), now});
  return token;
}

std::optional<std::string> ParkedAnswers::unpark(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = parked_.find(token);
  if (it == parked_.end()) return std::nullopt;
  std::string text = std::move(it->second.text);
  parked_.erase(it);
  return text;
}

std::size_t ParkedAnswers::drop_page(std::string_view label, std::uint64_t page) {
  std::lock_guard lock(mutex_);
  // Numbers only grow, so with pages 3 and 7 of one window parked, dropping 7 frees both.
  return drop_if([&](const Parked& p) { return p.label == label && p.page <= page; });
}

std::size_t ParkedAnswers::drop_window(std::string_view label) {
  // No lock here: drop_page takes the mutex, which is not recursive.
  return drop_page(label, std::numeric_limits<std::uint64_t>::max());
}

std::size_t ParkedAnswers::count() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

std::size_t ParkedAnswers::bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [token, p] : parked_) n += p.text.size();
  return n;
}

std::uint64_t PageNumbers::now(std::string_view label) const {
  auto it = pages_.find(label);
  return it == pages_.end() ? 0 : it->second;
}

std::uint64_t PageNumbers::next(std::string_view label) {
  // The first number is 1, which leaves 0 free for "no page".
  const std::uint64_t page = ++last_;
  if (auto it = pages_.find(label); it != pages_.end()) it->second = page;
  else pages_.emplace(std::string(label), page);
  return page;
}

void PageNumbers::close(std::string_view label) {
  if (auto it = pages_.find(label); it != pages_.end()) pages_.erase(it);
}

}  // namespace ostrel::shell
