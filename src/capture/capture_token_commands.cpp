// The front-end commands of the capture token.
#include <nlohmann/json.hpp>

#include "capture/capture_token.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"

namespace ostrel {

// The handlers hold no state of their own: the token's functions take its lock themselves, so none
// is taken here.
void register_capture_token_commands(Dispatcher& d) {
  namespace t = capture::token;
  // Registered at start-up, before any command runs.
  auto state_of = [](CommandContext& c) {
    // Looked up at each call, since binding a command says nothing of whether the state exists
    // yet.
    auto s = c.app().state().try_get<t::CaptureTokenState>();
    if (!s) c.app().state().get<t::CaptureTokenState>();  // stops the program: a start-up fault
    return s;
  };
  d.bind("capture_token_configure", [state_of](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto scope, c.arg<std::string>("scopeHash"));
    t::capture_token_configure(state_of(c), scope);
    return OrderedJson(nullptr);
  });
  d.bind("capture_token_set_device_name", [state_of](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto name, c.arg<std::string>("name"));
    // The name's rules are checked in the token's function, which trims it first; its error text
    // becomes the command's error.
    OSTREL_CHECK(t::capture_token_set_device_name(state_of(c), name));
    return OrderedJson(nullptr);
  });
  d.bind("capture_token_get_device_name", [state_of](CommandContext& c) -> Result<OrderedJson> {
    return t::to_json(t::capture_token_get_device_name(state_of(c)));
  });
  d.bind("capture_token_status", [state_of](CommandContext& c) -> Result<OrderedJson> {
    return t::to_json(t::capture_token_status(state_of(c)));
  });
  d.bind("capture_token_acquire", [state_of](CommandContext& c) -> Result<OrderedJson> {
    // Can keep the calling thread for the 700 ms in which other stations may answer the claim.
    return t::to_json(t::capture_token_acquire(state_of(c)));
  });
  d.bind("capture_token_takeover", [state_of](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto force, c.arg<bool>("force"));
    // Without `force` the call waits for the other station to give way, for a little over 30
    // seconds at the longest.
    return t::to_json(t::capture_token_takeover(state_of(c), force));
  });
  d.bind("capture_token_release", [state_of](CommandContext& c) -> Result<OrderedJson> {
    t::capture_token_release(state_of(c));
    return OrderedJson(nullptr);
  });
  d.bind("capture_token_take_conflict_report", [state_of](CommandContext& c) -> Result<OrderedJson> {
    // Reading leaves the count as it is; it goes down through
    // capture_token_confirm_conflict_report.
    return OrderedJson(t::capture_token_take_conflict_report(state_of(c)));
  });
  d.bind("capture_token_confirm_conflict_report", [state_of](CommandContext& c) -> Result<OrderedJson> {
    // `count` is the number the front end has reported, which is subtracted, so conflicts counted
    // since then are kept.
    OSTREL_TRY(auto count, c.arg<std::uint32_t>("count"));
    t::capture_token_confirm_conflict_report(state_of(c), count);
    return OrderedJson(nullptr);
  });
}

}  // namespace ostrel
