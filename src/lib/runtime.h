#pragma once
// The asynchronous runtime: a pool of worker threads for tasks (asynchronous
// commands, network servers) and a larger blocking pool for long or
// CPU-heavy work (hashing, copying, decoding, rendering, SQL-heavy jobs).
#include <functional>
#include <memory>

#include "core/result.h"

namespace boost::asio {
class thread_pool;
}

namespace ostrel {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> job);

  // Runs a job on the blocking pool and waits for its end; an exception it
  // throws becomes "Tâche de fond interrompue: …".
  Status run_blocking(std::function<void()> job);

  // The pools themselves, for code that runs Asio I/O on them.
  boost::asio::thread_pool& tasks();
  boost::asio::thread_pool& blocking();

  // Waits for queued work and stops the threads (process end, tests).
  void shutdown();

 private:
  std::unique_ptr<boost::asio::thread_pool> tasks_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

}  // namespace ostrel
