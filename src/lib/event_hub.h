#pragma once
// Where events go: the page (or standard output in the headless mode) and
// the back end's own listeners. Back-end listeners hear events one at a
// time, in order, on a thread of their own, after the emitter returned.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel {

class EventHub {
 public:
  using Listener = std::function<void(const std::string& payload_json)>;
  using PageSink = std::function<void(std::string_view event, const std::string& payload_json)>;

  EventHub();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Delivers what is queued, then ends the listeners' thread.
  void stop();

  // Replaces the page's sink. Returns once no event is still inside the old
  // one, so whatever it reaches may go right after.
  void set_page_sink(PageSink sink);
  void subscribe(std::string event, Listener listener);
  bool has_listener(std::string_view event);

  // To the page and to the back end's listeners.
  void deliver(std::string_view event, const std::string& payload);
  // To the page only.
  void deliver_page(std::string_view event, const std::string& payload);
  // To the back end's listeners only.
  void deliver_backend(std::string_view event, const std::string& payload);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Events reach the page sink side by side, under a shared hold of this
  // lock; replacing the sink takes it whole.
  std::shared_mutex page_mutex_;
  PageSink page_;
  std::thread worker_;
};

}  // namespace ostrel
