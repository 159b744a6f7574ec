#include "shell/deep_links.h"

#include "core/json.h"
#include "core/log.h"

namespace ostrel::shell {

namespace {
constexpr std::string_view kTarget = "ostrel_lib";
constexpr auto kRepeatWindow = std::chrono::milliseconds(500);
}  // namespace

bool is_deep_link(std::string_view arg) { return arg.size() > 8 && arg.starts_with("ostrel://"); }

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::optional<std::string> scan_startup_args(const std::vector<std::string>& args,
                                             const std::function<void(const std::string&)>& store) {
  std::optional<std::string> found;
  for (const auto& a : args)
    if (is_deep_link(a)) {
      found = a;
      break;
    }
  // The level is checked first to spare building the redacted list when nothing would be logged.
  if (log::enabled(log::Level::Info, kTarget))
    log::info(kTarget, "[DeepLink] Args CLI scannés: {}", debug_list(log::redact_args(args)));
  if (found) {
    log::info(kTarget, "[DeepLink] URL trouvée dans les args CLI: {}", log::redact_deeplink(*found));
    if (store) store(*found);
  } else {
    log::info(kTarget, "[DeepLink] Aucune URL ostrel:// dans les args CLI");
  }
  return found;
}

DeepLinkHandler::DeepLinkHandler(Store store, Emit emit, Clock clock)
    : store_(std::move(store)), emit_(std::move(emit)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Starts far outside the 500 ms window, so the first event is not taken for a repeat, even with
  // an empty link.
  last_time_ = clock_() - std::chrono::seconds(10);
}

void DeepLinkHandler::on_event(std::string_view payload_json) {
  auto parsed = parse_json(payload_json);
  if (!parsed || !parsed->value.is_array()) return;
  std::vector<std::string> links;
  for (const auto& v : parsed->value) {
    // One element that is not a string rejects the whole payload, before anything is logged or
    // stored.
    if (!v.is_string()) return;
    links.push_back(v.get<std::string>());
  }
  std::vector<std::string> redacted;
  for (const auto& l : links) redacted.push_back(log::redact_deeplink(l));
  log::info(kTarget, "[DeepLink] on_open_url fired: {}", debug_list(redacted));
  if (links.empty()) return;
  // Only the first link is acted on; the others are just logged. A sender with several links
  // therefore needs one event for each, as on_second_launch does.
  const std::string link = links.front();
  {
    // The lock covers only the repeat check and its state. The callbacks run after it is released,
    // so they can call on_event again without a deadlock.
    std::lock_guard lk(mutex_);
    auto now = clock_();
    // A dropped repeat does not restart the window: the same link at 0, 400 and 600 ms is
    // accepted, dropped, then accepted. A different link in between also lets the first one
    // through again.
    if (link == last_link_ && now - last_time_ < kRepeatWindow) {
      log::info(kTarget, "[DeepLink] URL dupliquée ignorée: {}", log::redact_deeplink(link));
      return;
    }
    last_link_ = link;
    last_time_ = now;
  }
  if (store_) store_(link);
  if (emit_) emit_(kDeepLinkEvent, Json::array({link}));
}

void on_second_launch(const std::vector<std::string>& args, const SecondLaunchHooks& hooks) {
  log::info(kTarget, "Single instance: received args {}", debug_list(log::redact_args(args)));
  if (hooks.find_envoi) {
    if (auto path = hooks.find_envoi(args)) {
      log::info(kTarget, "Single instance: envoi reçu ouvert");
      if (hooks.emit) hooks.emit(kEnvoiOpenedEvent, Json(*path));
    }
  }
  for (const auto& a : args) {
    if (!is_deep_link(a)) continue;
    log::info(kTarget, "Single instance: deeplink URL found: {}", log::redact_deeplink(a));
    if (hooks.deliver_link) hooks.deliver_link(to_json_text(Json::array({a})));
  }
  // Runs even when the arguments held neither a file nor a link, so a plain second launch still
  // calls for the main window.
  if (hooks.focus_main) hooks.focus_main();
}

}  // namespace ostrel::shell
