/*
 * Keeps the connections by id, along with waiting and per-address counts that must change in step
 * with them under the one mutex. A connection enters as waiting, may switch between waiting and
 * kept, and leaves when its owner releases it or when admit evicts it. Since an eviction can come
 * before its owner's next call, calls with an id that is gone change nothing. To close down, call
 * shut first, run the closers it answers, then wait_empty: waiting alone does not stop new
 * arrivals.
 */
#include "core/connection_table.h"

namespace ostrel {

std::optional<ConnectionTable::Id> ConnectionTable::admit(const std::string& address, Closer closer) {
  // Run only after the lock is dropped: a closer that calls release would otherwise lock the same
  // mutex twice in one thread.
  std::vector<Closer> closed;
  std::optional<Id> admitted;
  {
    std::lock_guard lk(mutex_);
    if (shut_) return std::nullopt;
    for (;;) {
      // Read again on each pass, since an eviction changes the counts. It is a copy because erase
      // may remove the map's own entry, and find leaves no empty entry behind for a refused
      // address.
      const Counts mine = [&] {
        auto it = per_address_.find(address);
        return it == per_address_.end() ? Counts{} : it->second;
      }();
      // Each pass closes one waiting connection, or refuses, or admits.
      std::map<Id, Entry>::iterator room = entries_.end();
      // An address at its own bound gives up one of its own connections, even when the table has
      // room. With the default limits, a fifth waiting connection from one address closes the
      // oldest of its four.
      if (mine.all >= limits_.per_address || mine.waiting >= limits_.waiting_per_address) {
        if (mine.waiting == 0) break;  // its own kept connections fill its share
        room = longest_waiting(&address);
      } else if (waiting_ >= limits_.waiting_total || entries_.size() >= limits_.total) {
        if (waiting_ == 0) break;  // kept connections fill the table
        room = longest_waiting(nullptr);
      } else {
        admitted = ++next_id_;
        entries_.emplace(*admitted, Entry{address, true, ++next_since_, std::move(closer)});
        Counts& c = per_address_[address];
        ++c.all;
        ++c.waiting;
        ++waiting_;
        break;
      }
      if (room == entries_.end()) break;
      closed.push_back(evict(room));
    }
  }
  for (auto& c : closed)
    if (c) c();
  return admitted;
}

void ConnectionTable::keep(Id id) {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(id);
  // Without the test on waiting, a second call would take the counts down twice, and they are
  // unsigned.
  if (it == entries_.end() || !it->second.waiting) return;
  it->second.waiting = false;
  --per_address_[it->second.address].waiting;
  --waiting_;
}

void ConnectionTable::wait_again(Id id) {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.waiting) return;
  it->second.waiting = true;
  // Goes to the back of the queue, as if it had just arrived.
  it->second.since = ++next_since_;
  ++per_address_[it->second.address].waiting;
  ++waiting_;
}

bool ConnectionTable::set_closer(Id id, Closer closer) {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.closer = std::move(closer);
  return true;
}

void ConnectionTable::release(Id id) {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  erase(it);
}

std::vector<ConnectionTable::Closer> ConnectionTable::shut() {
  std::lock_guard lk(mutex_);
  shut_ = true;
  std::vector<Closer> out;
  // The closers are copied and the entries stay: wait_empty counts on their owners to release
  // them. With shut_ set, admit no longer evicts any of them.
  for (const auto& [id, e] : entries_)
    if (e.closer) out.push_back(e.closer);
  return out;
}

bool ConnectionTable::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock lk(mutex_);
  return empty_.wait_for(lk, limit, [this] { return entries_.empty(); });
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::waiting() const {
  std::lock_guard lk(mutex_);
  return waiting_;
}

std::uint64_t ConnectionTable::made_room() const {
  std::lock_guard lk(mutex_);
  return made_room_;
}

ConnectionTable::Closer ConnectionTable::evict(std::map<Id, Entry>::iterator it) {
  Closer c = std::move(it->second.closer);
  erase(it);
  ++made_room_;
  return c;
}

// With an address given, every count is 0 and the age alone decides. Without one, an address with
// 3 waiting loses its oldest before an address with 1, even if that one is older; equal counts
// fall back to age. Answers end() when none qualifies.
std::map<ConnectionTable::Id, ConnectionTable::Entry>::iterator ConnectionTable::longest_waiting(
    const std::string* address) {
  auto best = entries_.end();
  std::size_t best_count = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    if (!e.waiting || (address && e.address != *address)) continue;
    const std::size_t count = address ? 0 : per_address_[e.address].waiting;
    if (best == entries_.end() || count > best_count || (count == best_count && e.since < best->second.since)) {
      best = it;
      best_count = count;
    }
  }
  return best;
}

// The one way out of the table, so that the counts follow every removal. An address is dropped
// with its last connection, which keeps per_address_ from growing with each peer ever seen.
void ConnectionTable::erase(std::map<Id, Entry>::iterator it) {
  auto counts = per_address_.find(it->second.address);
  --counts->second.all;
  if (it->second.waiting) {
    --counts->second.waiting;
    --waiting_;
  }
  if (counts->second.all == 0) per_address_.erase(counts);
  entries_.erase(it);
  if (entries_.empty()) empty_.notify_all();
}

}  // namespace ostrel
