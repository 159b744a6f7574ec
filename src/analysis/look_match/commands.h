#pragma once
// Binds look_match_compute (its progress event: "look-match:progress").
namespace ostrel {
class Dispatcher;
void register_look_match_commands(Dispatcher& dispatcher);
}  // namespace ostrel
