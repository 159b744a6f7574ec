/*
 * Locks the open catalog for timed commands and offers small text, name and folder helpers that
 * report failure through their return value.
 */
#include "patients/patients_support.h"

#include "core/json.h"

#include <system_error>

namespace ostrel::catalog {

namespace fs = std::filesystem;

Result<ProbedCatalog> lock_open_catalog_probed(CatalogState& state, perf::Probe& probe) {
  OSTREL_TRY(auto guard, state.catalog.lock());
  probe.mark_locked();
  if (!guard->has_value()) return fail(std::string(kCatalogNotOpen));
  return ProbedCatalog(std::move(guard));
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string path_text_lossy(const fs::path& path) { return utf8_lossy(path.native()); }

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given because a literal read as a C string would end at the NUL and leave it
  // out of the set.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

Status remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

int remove_empty_dirs_up_to(const fs::path& folder, const fs::path& stop) {
  int removed = 0;
  fs::path current = folder.lexically_normal();
  const fs::path limit = stop.lexically_normal();
  while (!current.empty() && current != limit && current.has_relative_path()) {
    // Never climb outside `stop`.
    auto rel = current.lexically_relative(limit);
    // With `stop` /a/b, the folder /a/c gives ../c, and the loop ends before anything is removed.
    if (rel.empty() || *rel.begin() == "..") break;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder ends the climb.
    if (!fs::is_directory(fs::symlink_status(current, ec))) break;
    if (!fs::remove(current, ec) || ec) break;  // not empty, or cannot be removed
    ++removed;
    current = current.parent_path();
  }
  return removed;
}

Status run_inline(std::function<void()> job) {
  try {
    job();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace ostrel::catalog
