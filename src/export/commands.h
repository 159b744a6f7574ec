#pragma once
// Binding of the export area's front-end commands.
namespace ostrel {
class Dispatcher;
void register_export_commands(Dispatcher& dispatcher);
}  // namespace ostrel
