#include "lib/commands.h"

#include "lib/dispatch.h"

namespace ostrel {

void register_all_commands(Dispatcher& dispatcher) {
  register_shell_commands(dispatcher);
}

}  // namespace ostrel
