#pragma once
// The thumbnail cache folder ("thumbnails" in the application cache folder):
// keyed renders named by a BLAKE3 content key, and one stored edited
// thumbnail per photo ("<id>_cached_<ms>.jpg") whose base name the photo row
// keeps in cached_thumbnail_path. The folder is flat and may be emptied at
// any time: a recorded name whose file is gone means "no edited thumbnail".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::thumbnails {

inline constexpr std::string_view kCacheFolderName = "thumbnails";

// An error of the cache operations: its own message and the cause below it
// (commands quote the message alone, logs the whole chain).
struct CacheError {
  std::string message;
  std::string cause;
  std::string full() const { return cause.empty() ? message : message + ": " + cause; }
};
template <class T>
using CacheResult = std::expected<T, CacheError>;

// The folder under `app_cache` (the application cache folder), created with
// its parents when absent. Errors: "Impossible d'obtenir le cache dir" (no
// application cache folder), "Impossible de créer le répertoire de cache".
CacheResult<std::filesystem::path> get_thumbnail_cache_dir(const std::filesystem::path& app_cache);

// The content key, "<64 hex>.jpg": BLAKE3 of the photo id; when the source's
// metadata can be read, its modification time (whole seconds since the
// epoch as u64 LE, then the nanoseconds within that second as u32 LE) and
// its size (u64 LE); then the adjustments JSON; then `extra` when given.
// The sub-second time and the size make a proxy rewritten within the same
// second give a new key. Never fails.
std::string get_thumbnail_cache_key(std::string_view photo_id, const std::optional<std::filesystem::path>& source,
                                    std::string_view adjustments_json, std::optional<std::string_view> extra);

// The bytes filed under `key`, or nothing (missing or unreadable file).
std::optional<std::string> get_cached_thumbnail(const std::filesystem::path& cache_dir, std::string_view key);

// Files the bytes under `key` (whole file, replacing any other).
// Error: "Impossible d'écrire le cache: \"<path>\"" caused by the file error.
CacheResult<void> save_thumbnail_to_cache(const std::filesystem::path& cache_dir, std::string_view key, std::string_view bytes);

// The file of a recorded cached_thumbnail_path value: empty text gives an
// empty path; an absolute value ("/…", "\…", "X:…") is used as it is;
// anything else lies in the cache folder (which is not created here).
CacheResult<std::filesystem::path> resolve_cached_thumb(const std::filesystem::path& app_cache, std::string_view recorded);

// thumbnail_cache_clear: removes the folder and makes it again (nothing
// when it does not exist).
Status clear_thumbnail_cache(const std::filesystem::path& app_cache);

struct CacheStats {
  std::uint64_t total_files = 0;
  std::uint64_t total_size_bytes = 0;
  double total_size_mb = 0;
};
// thumbnail_cache_stats: regular files at the top of the folder (links and
// sub-folders are not counted), their total size, that size in MiB.
Result<CacheStats> thumbnail_cache_stats(const std::filesystem::path& app_cache);

// Whether a photo id may name files: one path component, non-empty, not "."
// or "..", without "/", "\" or NUL.
bool is_safe_photo_id(std::string_view photo_id);
// "Identifiant de photo invalide: {}"
std::string unsafe_photo_id_error(std::string_view photo_id);

// "<id>_cached_<ms since the epoch>.jpg"
std::string stored_thumbnail_name(std::string_view photo_id, std::int64_t unix_ms);
std::int64_t unix_ms_now();

// Removes the photo's stored thumbnails other than `keep` (names beginning
// with "<id>_cached" and ending in ".jpg"); failures are ignored.
void remove_older_stored_thumbnails(const std::filesystem::path& cache_dir, std::string_view photo_id,
                                    std::string_view keep);

// save_edited_thumbnail: writes the front end's JPEG bytes as the photo's
// stored thumbnail, removes its older ones and records the base name in
// the photo row. Answers the full path.
Result<std::string> save_edited_thumbnail(CatalogState& catalog, const std::filesystem::path& app_cache,
                                          std::string_view photo_id, std::string_view bytes);

}  // namespace ostrel::thumbnails
