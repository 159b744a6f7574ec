#include "lib/app.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ostrel {

App::App(platform::AppFolders folders) : folders_(std::move(folders)) {}

void App::emit(std::string_view event, const OrderedJson& payload) {
  std::shared_lock lk(sink_mutex_);
  if (sink_) sink_(event, to_json_text(payload));
}

void App::set_event_sink(EventSink sink) {
  std::unique_lock lk(sink_mutex_);
  sink_.swap(sink);
  lk.unlock();  // the old sink goes outside the lock
}

}  // namespace ostrel
