// The shell's commands: closing the splash, restarting, the start-up deep
// link and external patient links.
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/managed_states.h"
#include "settings/ui_settings.h"
#include "shell/desktop.h"
#include "shell/external_patients.h"
#include "shell/services.h"

namespace ostrel {

void register_desktop_commands(Dispatcher& d) {
  d.bind("close_splashscreen", [](CommandContext& c) -> Result<Json> {
    auto services = c.app().state().try_get<shell::ShellServices>();
    // Without registered services or a desktop there is no window to act on, and the command
    // answers null just as it does on success.
    shell::Desktop* desktop = services ? services->desktop.load() : nullptr;
    if (!desktop) return Json(nullptr);
    // A second call finds no splash and skips this step, yet still sizes and shows the main
    // window.
    if (desktop->has_window("splashscreen")) desktop->close_window("splashscreen");
    bool foreground = settings::load_ui_settings(c.app().folders().config).splash_foreground;
    if (desktop->has_window("main")) {
      // Sized before it is shown, so that the window does not come up at its former size first.
      desktop->fill_screen("main");
      desktop->show_window("main", foreground);
    }
    return Json(nullptr);
  });

  d.bind("restart_app", [](CommandContext& c) -> Result<Json> {
    auto services = c.app().state().try_get<shell::ShellServices>();
    // Empty services for the case where none are registered, so restart_program gets an object
    // either way.
    shell::ShellServices none;
    OSTREL_CHECK(shell::restart_program(services ? *services : none));
    return Json(nullptr);
  });

  d.bind("get_startup_deeplink", [](CommandContext& c) -> Result<Json> {
    auto& state = c.app().state().get<StartupDeepLinkState>();
    std::optional<std::string> link;
    {
      std::lock_guard lk(state.mutex);
      // The swap empties the stored link: the first caller gets it and later calls answer null
      // until another is stored. The lock covers reading and emptying as one step.
      link.swap(state.link);
    }
    return link ? Json(*link) : Json(nullptr);
  });

  d.bind("handle_external_patient_launch", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto url, c.arg<std::string>("urlString"));
    OSTREL_TRY(auto text, shell::handle_external_patient_launch(url));
    return Json(text);
  });
}

}  // namespace ostrel
