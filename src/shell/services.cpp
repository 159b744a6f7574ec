/*
 * Runs registered release callbacks and swaps this process for a fresh one. Callbacks gather in a
 * process-wide list guarded by a mutex. A restart runs them, gives up the instance guard and
 * starts the new process; it then either takes the guard back and answers the error, or ends this
 * process.
 */
#include "shell/services.h"

#include <cstdlib>

#include <fmt/core.h>

#include "core/log.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "shell/desktop.h"

namespace ostrel::shell {

namespace {
std::mutex g_mutex;
std::vector<std::function<void()>> g_releases;
constexpr std::string_view kTarget = "ostrel_lib";
}  // namespace

void add_restart_release(std::function<void()> release) {
  std::lock_guard lk(g_mutex);
  g_releases.push_back(std::move(release));
}

void run_restart_releases() {
  std::vector<std::function<void()>> releases;
  {
    std::lock_guard lk(g_mutex);
    // The callbacks run from a copy once the lock is dropped, so one may register another without
    // deadlock. The list is kept, so a second attempt runs them again.
    releases = g_releases;
  }
  for (auto& r : releases) r();
}

Status restart_program(ShellServices& services) {
  run_restart_releases();
  if (services.single_instance) services.single_instance->release();
  auto started = [&]() -> Status {
    if (services.start_new_process) return services.start_new_process();
    OSTREL_TRY(auto exe, platform::current_executable());
    return platform::spawn_detached(exe.string(), {});
  }();
  if (!started) {
    if (services.single_instance) {
      if (auto r = services.single_instance->reacquire(); !r)
        log::error(kTarget, "[Restart] verrou d'instance non repris: {}", r.error());
      else
        log::info(kTarget, "[Restart] échec du redémarrage, verrou d'instance repris");
    }
    return started;
  }
  log::info(kTarget, "[Restart] nouvelle instance démarrée, fin de celle-ci");
  // Without a desktop, exit ends the process here and the return below is not reached.
  if (auto* desktop = services.desktop.load()) desktop->quit(0);
  else std::exit(0);
  return {};
}

}  // namespace ostrel::shell
