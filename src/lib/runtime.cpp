/*
 * Runs work on two thread pools made in the constructor and joined by shutdown(). Both spawn calls
 * post through run_guarded, and run_blocking adds a promise to spawn_blocking to bring the outcome
 * back to its caller.
 */
#include "lib/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

#include "core/log.h"

namespace ostrel {

namespace {
// An exception leaving a pool thread would end the process, so it is reported here instead.
void run_guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::report_fatal("runtime", e.what());
  } catch (...) {
    log::report_fatal("runtime", "exception of unknown type");
  }
}
}  // namespace

Runtime::Runtime() {
  // hardware_concurrency() may answer 0, which gives 2 task threads and 16 blocking ones; 8 cores
  // give 8 and 32.
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  tasks_ = std::make_unique<boost::asio::thread_pool>(cores);
  blocking_ = std::make_unique<boost::asio::thread_pool>(std::max(16u, cores * 4));
}

Runtime::~Runtime() { shutdown(); }

Status Runtime::run_blocking(std::function<void()> job) {
  // Shared because std::function needs a copyable closure and a promise can only be moved.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto finished = outcome->get_future();
  spawn_blocking([job = std::move(job), outcome] {
    try {
      job();
      outcome->set_value({});
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    } catch (...) {
      outcome->set_value("exception inconnue");
    }
  });
  std::string error = finished.get();
  if (!error.empty()) return fail("Tâche de fond interrompue: " + error);
  return {};
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(*tasks_, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::spawn_blocking(std::function<void()> job) {
  boost::asio::post(*blocking_, [j = std::move(job)] { run_guarded(j); });
}

boost::asio::thread_pool& Runtime::tasks() { return *tasks_; }
boost::asio::thread_pool& Runtime::blocking() { return *blocking_; }

void Runtime::shutdown() {
  // Tasks are joined first, since one still running may post blocking work, which the second join
  // then waits for.
  if (tasks_) tasks_->join();
  if (blocking_) blocking_->join();
}

}  // namespace ostrel
