#pragma once
// Work other areas have done after each opening of a catalog, once the
// opening's clean-up of what an interrupted run left has finished: taking
// in what an earlier run received and acknowledged but could not file
// (phone uploads). Managed state of the application; the opening's
// background task runs the tasks in the order they were added.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::catalog {

class OpenedTasks {
 public:
  // Adding a name twice keeps the first task.
  void add(std::string name, std::function<void()> task) {
    std::lock_guard lk(mutex_);
    for (const auto& t : tasks_)
      if (t.first == name) return;
    tasks_.emplace_back(std::move(name), std::move(task));
  }
  // On the caller's thread, one after the other.
  void run() const {
    std::vector<std::pair<std::string, std::function<void()>>> tasks;
    {
      std::lock_guard lk(mutex_);
      tasks = tasks_;
    }
    for (const auto& t : tasks) t.second();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::function<void()>>> tasks_;
};

}  // namespace ostrel::catalog
