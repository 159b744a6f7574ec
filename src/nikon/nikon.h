#pragma once
// Nikon Wi-Fi capture (PTP/IP): pairing by PIN, trusted reconnection, one
// event loop per connected camera downloading each new photo into the
// active session or into the catalog's photo buffer, mDNS discovery, and
// the profile and buffer commands.
#include "nikon/state.h"

namespace ostrel {
class App;
class Dispatcher;

// The fourteen nikon_* commands.
void register_nikon_commands(Dispatcher& dispatcher);
}  // namespace ostrel

namespace ostrel::nikon {

// End of the program: stops a running loop and waits for every loop thread.
void shut_down(App& app);

}  // namespace ostrel::nikon
