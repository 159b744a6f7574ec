/*
 * Locates the shipped files from an environment override or the executable's position, and keeps
 * the model folder in a mutex-guarded global that can be set once.
 */
#include "platform/resources.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {
std::mutex g_models_mutex;
std::optional<fs::path> g_models_dir;
}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Chemin de l'exécutable introuvable: {}", ec.message()));
  return p;
}

Result<fs::path> resource_dir() {
  if (const char* v = std::getenv("OSTREL_RESOURCE_DIR"); v && *v) return fs::path(v);
  OSTREL_TRY(auto exe, current_executable());
  fs::path bin = exe.parent_path();
  // For a program in /usr/bin this tries /usr/share/ostrel. The error_code overload does not
  // throw, so a missing or unreadable folder falls through to the executable's own.
  if (bin.filename() == "bin") {
    fs::path shared = bin.parent_path() / "share" / "ostrel";
    std::error_code ec;
    if (fs::is_directory(shared, ec)) return shared;
  }
  return bin;
}

Result<fs::path> resolve_resource(const fs::path& relative) {
  OSTREL_TRY(auto base, resource_dir());
  // An absolute argument would replace the base entirely, as path's operator/ does.
  return base / relative;
}

bool set_models_dir_once(const fs::path& folder) {
  std::lock_guard lk(g_models_mutex);
  if (g_models_dir) return false;
  g_models_dir = folder;
  return true;
}

std::optional<fs::path> models_dir() {
  std::lock_guard lk(g_models_mutex);
  // Returns a copy made under the lock; empty until a folder has been stored.
  return g_models_dir;
}

}  // namespace ostrel::platform
