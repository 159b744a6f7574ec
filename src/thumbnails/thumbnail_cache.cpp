/*
 * Keeps thumbnail files in one folder below the app's cache path, under two kinds of name.
 * Generated keys are hashes of the photo and its settings, so a changed input leads to another
 * file and the old one is simply no longer looked up. Edited thumbnails carry the photo id and a
 * time instead; saving one writes the file, removes that photo's earlier ones and records the bare
 * name in the catalog. The folder is created on demand, and an empty cache path is refused
 * wherever the folder is needed.
 */
#include "thumbnails/thumbnail_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "patients/trash.h"

namespace ostrel::thumbnails {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrel_lib::catalog::thumbnail_cache";

// Feeds the lowest byte first whatever the machine's own byte order, so equal values hash alike
// everywhere: a 32-bit 0x0102 goes in as 02 01 00 00. T should be unsigned, as the shifts assume.
template <class T>
void feed_le(Blake3Hasher& hasher, T value) {
  std::byte bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
  hasher.update(std::span<const std::byte>(bytes, sizeof(T)));
}

}  // namespace

CacheResult<fs::path> get_thumbnail_cache_dir(const fs::path& app_cache) {
  if (app_cache.empty()) return std::unexpected(CacheError{"Impossible d'obtenir le cache dir", {}});
  fs::path dir = app_cache / std::string(kCacheFolderName);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    std::error_code made;
    fs::create_directories(dir, made);
    if (made) return std::unexpected(CacheError{"Impossible de créer le répertoire de cache", made.message()});
  }
  return dir;
}

// The order and width of the fields are part of the key; changing either makes the existing
// entries unreachable.
std::string get_thumbnail_cache_key(std::string_view photo_id, const std::optional<fs::path>& source,
                                    std::string_view adjustments_json, std::optional<std::string_view> extra) {
  Blake3Hasher hasher;
  hasher.update(photo_id);
  struct stat st {};
  // Without a source, or when stat fails or the time lies before 1970, the file's state is left
  // out and the key rests on the other inputs alone.
  if (source && ::stat(source->c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    feed_le<std::uint64_t>(hasher, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    feed_le<std::uint32_t>(hasher, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    feed_le<std::uint64_t>(hasher, static_cast<std::uint64_t>(st.st_size));
  }
  hasher.update(adjustments_json);
  if (extra) hasher.update(*extra);
  return hasher.finish_hex() + ".jpg";
}

std::optional<std::string> get_cached_thumbnail(const fs::path& cache_dir, std::string_view key) {
  fs::path file = cache_dir / std::string(key);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto bytes = read_file(file);
  // A file that exists but can't be read counts as a miss, so the caller sees the same nullopt as
  // for an absent one.
  if (!bytes) {
    log::warn(kLog, "[Thumbnail Cache] Erreur lecture {}: {}", key, bytes.error());
    return std::nullopt;
  }
  log::debug(kLog, "[Thumbnail Cache] HIT: {}", key);
  return std::move(*bytes);
}

CacheResult<void> save_thumbnail_to_cache(const fs::path& cache_dir, std::string_view key, std::string_view bytes) {
  fs::path file = cache_dir / std::string(key);
  if (auto w = write_file_atomic(file, bytes); !w)
    return std::unexpected(CacheError{fmt::format("Impossible d'écrire le cache: {:?}", file.string()), w.error()});
  log::debug(kLog, "[Thumbnail Cache] Saved: {} ({} bytes)", key, bytes.size());
  return {};
}

// An empty app_cache is passed on as an empty folder path; the catalog's function decides whether
// `recorded` can be resolved. The catalog:: prefix is needed to keep this from looking up its own
// name.
CacheResult<fs::path> resolve_cached_thumb(const fs::path& app_cache, std::string_view recorded) {
  fs::path folder = app_cache.empty() ? fs::path() : app_cache / std::string(kCacheFolderName);
  auto resolved = catalog::resolve_cached_thumb(folder, recorded);
  if (!resolved) return std::unexpected(CacheError{"Impossible d'obtenir le cache dir", {}});
  return std::move(*resolved);
}

Status clear_thumbnail_cache(const fs::path& app_cache) {
  if (app_cache.empty()) return fail("Impossible d'obtenir le cache dir");
  fs::path dir = app_cache / std::string(kCacheFolderName);
  std::error_code ec;
  // symlink_status looks at the entry itself, not at a link's target. A folder that doesn't exist
  // is a success and isn't created.
  auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(dir, ec);
  if (ec) return fail(fmt::format("Erreur suppression cache: {}", ec.message()));
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Erreur recréation cache: {}", ec.message()));
  log::info(kLog, "[Thumbnail Cache] Cache nettoyé");
  return {};
}

// Creates the folder if it is missing, and then reports zeros.
Result<CacheStats> thumbnail_cache_stats(const fs::path& app_cache) {
  auto dir = get_thumbnail_cache_dir(app_cache);
  if (!dir) return fail(dir.error().message);
  CacheStats stats;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return stats;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Links and subfolders are left out, and a file that vanishes during the walk is skipped.
    // 3145728 bytes are reported as 3.0 MB.
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    ++stats.total_files;
    stats.total_size_bytes += size;
  }
  stats.total_size_mb = static_cast<double>(stats.total_size_bytes) / 1048576.0;
  return stats;
}

// The id becomes the start of a file name: a slash would lead into another folder and a NUL would
// cut the path short.
bool is_safe_photo_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char ch : id)
    if (ch == '/' || ch == '\\' || ch == '\0') return false;
  return true;
}

std::string unsafe_photo_id_error(std::string_view photo_id) {
  return fmt::format("Identifiant de photo invalide: {:?}", std::string(photo_id));
}

// "p7" at 1700000000000 gives "p7_cached_1700000000000.jpg". The "_cached" part must match the
// prefix built in remove_older_stored_thumbnails.
std::string stored_thumbnail_name(std::string_view photo_id, std::int64_t unix_ms) {
  return fmt::format("{}_cached_{}.jpg", photo_id, unix_ms);
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `keep` is the file just written, which matches the pattern too and must be spared. Hash-named
// entries have no underscore and never match. A failed removal is ignored, leaving the file for
// the next save.
void remove_older_stored_thumbnails(const fs::path& cache_dir, std::string_view photo_id, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return;
  const std::string prefix = std::string(photo_id) + "_cached";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (!name.starts_with(prefix) || !name.ends_with(".jpg") || name == keep) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

Result<std::string> save_edited_thumbnail(CatalogState& catalog, const fs::path& app_cache,
                                          std::string_view photo_id, std::string_view bytes) {
  const auto start = std::chrono::steady_clock::now();
  log::info(kLog, "[Thumbnail Cache] Sauvegarde thumbnail édité - photo: {}", photo_id);
  if (!is_safe_photo_id(photo_id)) return fail(unsafe_photo_id_error(photo_id));
  auto dir = get_thumbnail_cache_dir(app_cache);
  if (!dir) return fail(fmt::format("Erreur cache dir: {}", dir.error().message));
  const std::string name = stored_thumbnail_name(photo_id, unix_ms_now());
  const fs::path file = *dir / name;
  // Written before the older files are removed, so a failed write leaves the previous thumbnail in
  // place.
  if (auto w = write_file_atomic(file, bytes); !w) return fail(fmt::format("Erreur écriture fichier: {}", w.error()));
  remove_older_stored_thumbnails(*dir, photo_id, name);
  log::info(kLog, "[Thumbnail Cache] Fichier sauvegardé: {:?} ({} bytes)", file.string(), bytes.size());
  std::string full = file.string();
  if (!is_valid_utf8(full)) return fail("Impossible de convertir le chemin en string");
  // The catalog is locked only now, so the file work above doesn't hold it up.
  OSTREL_TRY(auto open, lock_open_catalog(catalog));
  auto updated = open.db().execute("UPDATE photos SET cached_thumbnail_path = ? WHERE id = ?", name, photo_id);
  if (!updated) return fail(fmt::format("Erreur UPDATE DB: {}", updated.error()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::info(kLog, "[Thumbnail Cache] DB mise à jour - photo: {} - basename: {} ({}ms)", photo_id, name, ms.count());
  // The caller gets the full path, while the catalog row holds just the file name, which stays
  // valid if the cache folder moves.
  return full;
}

}  // namespace ostrel::thumbnails
