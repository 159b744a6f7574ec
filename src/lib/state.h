#pragma once
// The managed-state registry: one value per type, registered once and looked
// up by type from any command, task or handler that holds the application.
#include <any>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace ostrel {

class StateRegistry {
 public:
  // Registers the value of type T. A second value of the same type is a
  // programming error and stops the program.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    std::unique_lock lk(mutex_);
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value));
    if (!inserted) {
      std::fprintf(stderr, "state for type %s is already managed\n", typeid(T).name());
      std::abort();
    }
    return *value;
  }

  template <class T, class... A>
  T& manage_new(A&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<A>(args)...));
  }

  // The registered value, or nullptr.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lk(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered value; looking up a type never registered stops the program.
  template <class T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) {
      std::fprintf(stderr, "state for type %s is not managed\n", typeid(T).name());
      std::abort();
    }
    return *p;  // values live until the process ends
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace ostrel
