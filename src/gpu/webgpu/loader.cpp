/*
 * Turns a list of candidate paths into one process-wide table of function pointers. The first
 * library that opens is the one used, and the table is handed out only when every listed function
 * resolves in it. A failure is kept like a success, so later calls get the same answer without a
 * new search. missing_library() walks the same candidates, but asks the dynamic loader only after
 * no path with a slash exists.
 */
#include "gpu/webgpu/loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <fmt/core.h>
#include <mutex>
#include <vector>

namespace ostrel::webgpu {

namespace {

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back((exe.parent_path() / kLibraryName).string());
#ifdef OSTREL_WEBGPU_LIBRARY_PATH
  out.emplace_back(OSTREL_WEBGPU_LIBRARY_PATH);
#endif
  out.emplace_back(kLibraryName);
  return out;
}

Result<const Api*> load() {
  static Api table;
  std::string tried;
  void* handle = nullptr;
  for (const auto& path : candidates()) {
    // A bare file name has no slash and goes to dlopen unchecked, since the loader searches
    // directories of its own.
    if (path.find('/') != std::string::npos && !std::filesystem::exists(path)) continue;
    // RTLD_LOCAL: the library carries its own copies of many C++ helper
    // libraries; none of its symbols may stand in for the program's.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      table.path = path;
      break;
    }
    const char* why = dlerror();
    tried += fmt::format("{}{}: {}", tried.empty() ? "" : "; ", path, why ? why : "?");
  }
  if (!handle) return fail(fmt::format("bibliothèque WebGPU introuvable ({})", tried));
  std::string missing;
#define OSTREL_WEBGPU_RESOLVE(name, ret, ...)                                                 \
  table.name = reinterpret_cast<ret (*)(__VA_ARGS__)>(dlsym(handle, #name));                  \
  if (!table.name) missing += fmt::format("{}{}", missing.empty() ? "" : ", ", #name);
  // Tries the whole list before giving up, so the error names every missing function.
  OSTREL_WEBGPU_FUNCTIONS(OSTREL_WEBGPU_RESOLVE)
#undef OSTREL_WEBGPU_RESOLVE
  if (!missing.empty()) {
    dlclose(handle);
    return fail(fmt::format("bibliothèque WebGPU {} incomplète (manque {})", table.path, missing));
  }
  return &table;
}

}  // namespace

Result<const Api*> api() {
  // C++ initialises a function-local static once even when threads race, so one thread fills the
  // table in load() and the others wait.
  static const Result<const Api*> loaded = load();
  return loaded;
}

bool left_out_on_purpose() {
#ifdef OSTREL_WEBGPU_LEFT_OUT
  return true;
#else
  return false;
#endif
}

std::optional<std::string> missing_library() {
  if (left_out_on_purpose()) return std::nullopt;
  for (const auto& path : candidates()) {
    std::error_code ec;
    if (path.find('/') != std::string::npos && std::filesystem::exists(path, ec)) return std::nullopt;
  }
  // Only the dynamic loader's own search is left: try it.
  if (auto loaded = api(); !loaded) return loaded.error();
  return std::nullopt;
}

}  // namespace ostrel::webgpu
