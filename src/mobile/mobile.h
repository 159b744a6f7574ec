#pragma once
// The area's entry points for the program: the port-9001 server's start-up
// task (setup) and its end, and the binding of the area's commands.
namespace ostrel {
class App;
class Dispatcher;
}  // namespace ostrel

namespace ostrel::mobile {

// Logs, makes "mobile_uploads", registers ServerState, then binds 0.0.0.0:9001
// and serves on threads of its own. Failures are logged ("[Setup] Erreur
// serveur WebSocket: …"); the program goes on.
void start_mobile_server(App& app);
// Closes every connection and stops the server (program end).
void shut_down_mobile_server(App& app);

}  // namespace ostrel::mobile

namespace ostrel {
void register_mobile_commands(Dispatcher& dispatcher);
}
