#pragma once
// Binding of the PDF area's front-end commands.
namespace ostrel {
class Dispatcher;
void register_pdf_commands(Dispatcher& dispatcher);
}  // namespace ostrel
