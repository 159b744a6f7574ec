#pragma once
// The connections a server holds, bounded in all and per peer address. A
// connection starts "waiting": it has not shown who it is yet (no login, no
// token, no phone accepted from its address: what counts is the server's).
// Waiting connections have a smaller share of their own, in all and per
// address, and never keep another connection out: when a bound is reached,
// the waiting connection that has waited longest, of the address holding
// the most of them, is closed to make room. A connection that has shown who
// it is ("kept") is never closed to make room; only a new connection is
// refused, when kept connections fill its address's share or the whole
// table.
//
// Used by the servers of port 2121 (FTP), 9001 (phones and tablets) and the
// loopback bridge. Thread-safe; closers are called outside the table's lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct ConnectionLimits {
  std::size_t total = 64;               // every connection
  std::size_t per_address = 8;          // from one peer address
  std::size_t waiting_total = 32;       // not shown who they are yet, in all
  std::size_t waiting_per_address = 4;  // the same, from one address
};

class ConnectionTable {
 public:
  using Id = std::uint64_t;
  // Ends the connection: called from any thread, at most once, possibly
  // after the connection has ended on its own (it must then do nothing).
  using Closer = std::function<void()>;

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // A new connection from `address`, waiting. Nothing when it is refused:
  // the table is shut, or kept connections fill its address's share or the
  // table. Waiting connections closed to make room are out of the table at
  // once; their closers have been called when this returns.
  std::optional<Id> admit(const std::string& address, Closer closer);
  // The connection has shown who it is: its place is kept.
  void keep(Id id);
  // It waits again (for its next request): it may make room from now on.
  void wait_again(Id id);
  // Replaces what ends the connection (a connection that changed hands).
  // False when the table no longer holds it (it was closed to make room,
  // with the closer it had then): the caller ends it itself.
  bool set_closer(Id id, Closer closer);
  // The connection ended. Nothing for one already closed to make room.
  void release(Id id);
  // Refuses every new connection from now on; answers the closers of the
  // connections still held (the caller calls them).
  std::vector<Closer> shut();
  // Waits until no connection is held, at most `limit`; false on time-out.
  bool wait_empty(std::chrono::milliseconds limit);

  std::size_t size() const;
  std::size_t waiting() const;
  // Connections closed to make room so far.
  std::uint64_t made_room() const;

 private:
  struct Entry {
    std::string address;
    bool waiting = true;
    std::uint64_t since = 0;  // order in which it started waiting
    Closer closer;
  };
  struct Counts {
    std::size_t all = 0;
    std::size_t waiting = 0;
  };
  // Under the lock: takes the entry out and hands its closer back.
  Closer evict(std::map<Id, Entry>::iterator it);
  // The waiting connection that waited longest: of `address`, or (empty)
  // of the address holding the most waiting connections.
  std::map<Id, Entry>::iterator longest_waiting(const std::string* address);
  void erase(std::map<Id, Entry>::iterator it);

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::map<Id, Entry> entries_;
  std::map<std::string, Counts> per_address_;
  std::size_t waiting_ = 0;
  Id next_id_ = 0;
  std::uint64_t next_since_ = 0;
  std::uint64_t made_room_ = 0;
  bool shut_ = false;
};

}  // namespace ostrel
