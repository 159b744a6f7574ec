#pragma once
// Deep links of the scheme ostrel:// reach the back end on the command line
// of the first launch, on the command line of a later launch (handed over by
// the single-instance guard) and from the desktop. All of them become one
// stream of "deep-link://new-url" events for the page, one event per link,
// with repeats within half a second dropped, plus a stored copy of the
// latest link that the page fetches at start (get_startup_deeplink).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kEnvoiOpenedEvent = "envoi:fichier-ouvert";

// A byte-exact, case-sensitive "ostrel://" prefix; 8 bytes or fewer is never a link.
bool is_deep_link(std::string_view arg);

// The list in debug form: ["a", "b"] with quotes and backslashes escaped.
std::string debug_list(const std::vector<std::string>& items);

// Start-up scan: the first argument (program path included) that is a deep
// link, with the log lines; `store` receives it when there is one.
std::optional<std::string> scan_startup_args(const std::vector<std::string>& args,
                                             const std::function<void(const std::string&)>& store);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The handler subscribed to "deep-link://new-url". `store` replaces the
// stored link; `emit` sends the forwarded event to the page (only: the
// handler must not hear its own events again).
class DeepLinkHandler {
 public:
  using Store = std::function<void(const std::string& link)>;
  using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  DeepLinkHandler(Store store, Emit emit, Clock clock = {});

  // One delivery of the event, with its payload as JSON text.
  void on_event(std::string_view payload_json);

 private:
  Store store_;
  Emit emit_;
  Clock clock_;
  std::mutex mutex_;
  std::string last_link_;
  std::chrono::steady_clock::time_point last_time_;
};

// What the first instance does with a later launch's arguments (program path
// first): a case-package file found by `find_envoi` is announced with
// "envoi:fichier-ouvert"; every deep link is delivered to the deep-link
// handler (`deliver_link`, one link per delivery, in order); then the main
// window is brought forward (`focus_main`).
struct SecondLaunchHooks {
  std::function<std::optional<std::string>(const std::vector<std::string>&)> find_envoi;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<void(const std::string& payload_json)> deliver_link;
  std::function<void()> focus_main;
};
void on_second_launch(const std::vector<std::string>& args, const SecondLaunchHooks& hooks);

}  // namespace ostrel::shell
