#pragma once
// One running instance per user: a lock file and a Unix socket in the user's
// runtime folder ($XDG_RUNTIME_DIR). The first process holds the lock and
// listens on the socket; a later launch finds the lock taken, sends its
// arguments and working folder through the socket and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::platform {

// The runtime folder: $XDG_RUNTIME_DIR when it is an absolute path, else a
// private folder "ostrel-<uid>" in the temporary folder (created 0700).
std::filesystem::path runtime_folder();

class SingleInstance {
 public:
  // Receives a later launch's arguments (its program path first) and working
  // folder; called on the listener thread.
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Outcome { Primary, Forwarded };

  // Takes the guard for `name` in `folder`. Primary: this process holds the
  // lock and listens. Forwarded: another process holds it and has received
  // `args` and `cwd`. Fails when neither can be done.
  static Result<Outcome> acquire(const std::filesystem::path& folder, const std::string& name,
                                 const std::vector<std::string>& args, const std::string& cwd,
                                 std::unique_ptr<SingleInstance>& out, Callback callback);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening, removes the socket and drops the lock, so that another
  // process can become the primary instance. Idempotent.
  void release();
  // Takes the lock and listens again after release(). Fails when another
  // process took the guard meanwhile.
  Status reacquire();
  bool held() const;

  std::filesystem::path socket_path() const;

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Encodes / decodes the message a later launch sends (JSON text
// {"args": [...], "cwd": "..."}).
std::string encode_launch_message(const std::vector<std::string>& args, const std::string& cwd);
Result<std::pair<std::vector<std::string>, std::string>> decode_launch_message(std::string_view text);

}  // namespace ostrel::platform
