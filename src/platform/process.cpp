/*
 * Launches programs through posix_spawnp without blocking the caller, leaving a detached thread to
 * collect each child.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace ostrel::platform {

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The array borrows the strings' buffers, which outlive the spawn call, and must end with a null
  // pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(std::system_category().message(rc));
  // Without this waitpid an ended child would stay a zombie. Its exit status is discarded: success
  // means started, not finished well.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status open_with_default_handler(const std::string& target) { return spawn_detached("xdg-open", {target}); }

}  // namespace ostrel::platform
