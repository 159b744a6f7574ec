#pragma once
// Temporary files the program writes in folders of the user's (a board
// export's output folder, for one): each is noted in a small registry in
// the application data folder before it is made, and forgotten once it is
// renamed in place or removed. What a kill leaves in the user's folder is
// then known at the next start, which removes exactly that: the files the
// registry lists, under a temporary name of ours, last written before that
// start; nothing else of the user's folder is looked at.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/result.h"

namespace ostrel {

class PendingOutputs {
 public:
  explicit PendingOutputs(std::filesystem::path registry);

  // Notes a temporary file before it is made (the registry rewritten whole
  // and flushed). Errors: the registry's write error.
  Status note(const std::filesystem::path& temporary);
  // The temporary file is gone (renamed in place, or removed).
  void forget(const std::filesystem::path& temporary);

  struct Cleaned {
    std::uint64_t files = 0;
    std::uintmax_t bytes = 0;
  };
  // At start, before anything is noted: removes what an earlier run listed
  // and left behind, and empties the registry.
  Cleaned clean(std::filesystem::file_time_type started);

  // Run once a noted temporary file is written, before its rename: the
  // program stops there in the crash tests.
  std::function<void()> written_hook;

 private:
  Status save_locked();
  std::filesystem::path registry_;
  std::mutex mutex_;
  std::set<std::string> listed_;
};

// A temporary name of `write_file_atomic`: ".<name>.<12 hex digits>.tmp".
bool is_atomic_temporary_name(std::string_view name);

// The program's registry, installed once at start; none until then (tests
// that install none write without noting).
void install_pending_outputs(std::shared_ptr<PendingOutputs> outputs);
PendingOutputs* pending_outputs();

}  // namespace ostrel
