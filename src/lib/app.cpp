#include "lib/app.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ostrel {

App::App(platform::AppFolders folders) : folders_(std::move(folders)) {}

void App::emit(std::string_view event, const OrderedJson& payload) {
  EventSink sink;
  {
    std::lock_guard lk(sink_mutex_);
    sink = sink_;
  }
  if (sink) sink(event, to_json_text(payload));
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard lk(sink_mutex_);
  sink_ = std::move(sink);
}

}  // namespace ostrel
