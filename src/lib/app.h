#pragma once
// The application handle: what every command, task and handler reaches the
// rest of the program through (managed state, runtime, events, folders).
#include "core/json_fwd.h"

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/runtime.h"
#include "lib/state.h"
#include "platform/folders.h"

namespace ostrel {

class App {
 public:
  // Receives (event name, payload as JSON text); the shell delivers it to the page.
  using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;

  explicit App(platform::AppFolders folders);

  StateRegistry& state() { return state_; }
  Runtime& runtime() { return runtime_; }
  const platform::AppFolders& folders() const { return folders_; }

  // Sends a named event with a JSON payload to the front end. Events sent
  // before a sink is connected are dropped.
  void emit(std::string_view event, const OrderedJson& payload);
  // Returns once no event is still inside the old sink, so whatever it
  // reaches may go right after.
  void set_event_sink(EventSink sink);

 private:
  StateRegistry state_;
  Runtime runtime_;
  platform::AppFolders folders_;
  std::shared_mutex sink_mutex_;  // shared by emitters, whole to replace the sink
  EventSink sink_;
};

}  // namespace ostrel
