#pragma once
// What the shell's own commands reach at run time: the desktop (absent in
// the headless mode), the single-instance guard (window mode only), and the
// releases that must happen before the program restarts itself.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/result.h"

namespace ostrel::platform {
class SingleInstance;
}

namespace ostrel::shell {

class Desktop;

struct ShellServices {
  std::atomic<Desktop*> desktop{nullptr};
  platform::SingleInstance* single_instance = nullptr;
  // Starts the new process; empty: the running executable, without arguments.
  std::function<Status()> start_new_process;
};

// Releases run by restart_app before the new process starts (the GPU area
// registers the release of its processor here).
void add_restart_release(std::function<void()> release);
void run_restart_releases();

// Starts the program again and ends this one. Before starting the new
// process the releases run and the single-instance guard is dropped; when
// the new process cannot be started the guard is taken again and the error
// answered, so this instance stays the primary one.
Status restart_program(ShellServices& services);

}  // namespace ostrel::shell
