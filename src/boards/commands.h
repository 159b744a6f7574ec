#pragma once
// Binding of the boards area's front-end commands.
namespace ostrel {
class Dispatcher;
void register_boards_commands(Dispatcher& dispatcher);
}  // namespace ostrel
