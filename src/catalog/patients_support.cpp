/*
 * Small helpers for catalog commands: taking the catalog lock with a timing probe, turning file
 * names into valid UTF-8, and removing files and emptied folders. Failures mostly come back as a
 * Status or a plain value instead of an exception, so callers can go on after a missing file or a
 * folder that stays.
 */
#include "catalog/patients_support.h"

#include <system_error>

namespace ostrel::catalog {

namespace fs = std::filesystem;

// The probe is marked as soon as the lock is held and before the open check, so a closed catalog
// is timed too. The guard moves into the result.
Result<ProbedCatalog> lock_open_catalog_probed(CatalogState& state, perf::Probe& probe) {
  OSTREL_TRY(auto guard, state.catalog.lock());
  probe.mark_locked();
  if (!guard->has_value()) return fail(std::string(kCatalogNotOpen));
  return ProbedCatalog(std::move(guard));
}

// Copies valid UTF-8 sequences unchanged and writes U+FFFD for each byte that starts none. C3 A9
// gives (3 << 6) | 0x29 = 0xE9 and is kept.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or an
    // impossible lead. A sequence cut off by the end of the text is refused before its bytes are
    // read.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. C0 80 decodes to 0 with length
    // 2, so it becomes two replacement characters.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a valid character right after a broken lead byte survives.
      ++i;
    }
  }
  return out;
}

std::string path_text_lossy(const fs::path& path) { return lossy_utf8(path.native()); }

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Follows symbolic links, so a dangling link counts as absent, as does a path whose status cannot
// be read.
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

// Climbs from `folder`, deleting empty folders, and returns how many went. With /a/b/c and stop
// /a, where b holds only c, it removes c, then b, and returns 2; `stop` itself stays.
int remove_empty_dirs_up_to(const fs::path& folder, const fs::path& stop) {
  int removed = 0;
  fs::path current = folder.lexically_normal();
  const fs::path limit = stop.lexically_normal();
  while (!current.empty() && current != limit && current.has_relative_path()) {
    // Never climb outside `stop`.
    auto rel = current.lexically_relative(limit);
    if (rel.empty() || *rel.begin() == "..") break;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder ends the climb instead of being
    // deleted.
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
