#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "lib/app.h"
#include "lib/event_hub.h"

namespace ostrel {
namespace {

using Sink = std::function<void(std::string_view, const std::string&)>;

// Replacing a sink must wait for an event still inside the old one: what
// the old sink reaches (the desktop) goes right after.
TEST(EventSinks, ReplacingASinkWaitsForAnEventInsideIt) {
  struct Way {
    const char* name;
    std::function<void(Sink)> connect;
    std::function<void()> send;
  };
  EventHub hub;
  App app{platform::AppFolders{}};
  const std::vector<Way> ways = {
      {"EventHub::set_page_sink", [&](Sink s) { hub.set_page_sink(std::move(s)); },
       [&] { hub.deliver("progress", "{}"); }},
      {"App::set_event_sink", [&](Sink s) { app.set_event_sink(std::move(s)); },
       [&] { app.emit("progress", OrderedJson::object()); }},
  };
  for (const auto& way : ways) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    way.connect([&](std::string_view, const std::string&) {
      inside = true;
      entered.set_value();
      released.wait();
      inside = false;
    });
    std::thread sender(way.send);
    entered.get_future().wait();
    std::atomic<bool> inside_when_returned{false};
    std::thread replacing([&] {
      way.connect({});
      inside_when_returned = inside.load();
    });
    // Room for a replacement that does not wait to return while the event is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
    replacing.join();
    sender.join();
    EXPECT_FALSE(inside_when_returned) << way.name << " returned while the old sink was running";
    way.send();  // reaches no sink now
  }
}

// Events sent from many threads at once reach the sink side by side, and a
// listener of the back end hears each of them once.
TEST(EventSinks, ConcurrentEventsAllArrive) {
  EventHub hub;
  std::atomic<int> at_page{0};
  std::promise<void> all_heard;
  std::atomic<int> heard{0};
  constexpr int kThreads = 8, kEach = 200;
  hub.set_page_sink([&](std::string_view, const std::string&) { ++at_page; });
  hub.subscribe("progress", [&](const std::string&) {
    if (++heard == kThreads * kEach) all_heard.set_value();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) hub.deliver("progress", "1");
    });
  for (auto& s : senders) s.join();
  all_heard.get_future().wait();
  hub.stop();
  EXPECT_EQ(at_page.load(), kThreads * kEach);
  EXPECT_EQ(heard.load(), kThreads * kEach);
}

}  // namespace
}  // namespace ostrel
