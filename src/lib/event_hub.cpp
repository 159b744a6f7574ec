/*
 * Passes each event to the page sink on the emitter's own thread, and queues it for the back-end
 * listeners, whose jobs a single worker thread runs in order. mutex_ guards the listeners, the
 * queue and the stop flag, while page_mutex_ guards only the sink.
 */
#include "lib/event_hub.h"

#include <exception>

#include "core/log.h"

namespace ostrel {

// worker_ is declared last, so the locks, queue and flag exist before loop() touches them.
EventHub::EventHub() : worker_([this] { loop(); }) {}

EventHub::~EventHub() { stop(); }

void EventHub::stop() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void EventHub::set_page_sink(PageSink sink) {
  std::unique_lock lk(page_mutex_);
  page_.swap(sink);
  lk.unlock();  // the old sink goes outside the lock
}

void EventHub::subscribe(std::string event, Listener listener) {
  std::lock_guard lk(mutex_);
  listeners_[std::move(event)].push_back(std::move(listener));
}

bool EventHub::has_listener(std::string_view event) {
  std::lock_guard lk(mutex_);
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void EventHub::deliver(std::string_view event, const std::string& payload) {
  deliver_page(event, payload);
  deliver_backend(event, payload);
}

void EventHub::deliver_page(std::string_view event, const std::string& payload) {
  std::shared_lock lk(page_mutex_);
  if (page_) page_(event, payload);
}

void EventHub::deliver_backend(std::string_view event, const std::string& payload) {
  std::lock_guard lk(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  // Each job owns copies of listener and payload; two listeners make two jobs.
  for (const auto& l : it->second) queue_.emplace_back([l, payload] { l(payload); });
  cv_.notify_all();
}

void EventHub::loop() {
  std::unique_lock lk(mutex_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    // Empty here means stopping_ is set, so jobs still queued at stop() run first.
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked so that a listener can subscribe or emit without deadlock.
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::report_fatal("événement", e.what());
    }
    lk.lock();
  }
}

}  // namespace ostrel
