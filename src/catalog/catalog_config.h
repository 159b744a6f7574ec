#pragma once
// The catalog configuration record: where a catalog's database, media tree
// and upload folder are, who owns it, and how stored media paths (relative
// to the catalog root) turn into absolute paths and back. Also the default
// catalog location and the by-path look-ups of a catalog's record and owner,
// made through a short-lived connection of their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace ostrel::catalog {

inline constexpr std::string_view kDatabaseFileName = "catalog.db";
inline constexpr std::string_view kMediaFolderName = "media";
inline constexpr std::string_view kUploadFolderName = "upload";
// The folder of a session where an import writes a photo's files before
// they move into "raw", "proxy" and "thumbs" with the photo's row; whatever
// lies in it at an opening was left by an interrupted import.
inline constexpr std::string_view kStagingFolderName = ".staging";

struct CatalogConfig {
  std::filesystem::path root_path;
  std::filesystem::path db_path;
  std::filesystem::path media_path;
  std::filesystem::path upload_path;
  std::optional<std::string> practitioner_id;
  Instant created_at{};
  std::optional<Instant> last_sync_at;

  // The record of a new catalog at `root`: the three paths joined from the
  // root, no owner, created now, never synchronised. Creates nothing on disk.
  static CatalogConfig make(const std::filesystem::path& root);

  // The compact JSON form stored in catalog_meta under 'config' (keys in
  // field order). Fails when a path is not valid UTF-8.
  Result<std::string> to_json() const;
  // Reads the JSON form; unknown keys are ignored.
  static Result<CatalogConfig> from_json(std::string_view text);

  // Absolute path of a stored media path: "" stays empty; a text starting
  // with "/" or "\" or whose second character is ":" is used unchanged;
  // anything else is joined to the root.
  std::filesystem::path resolve(std::string_view stored) const;
  // The same path as text (what resolve gives, without building a path).
  std::string resolve_text(std::string_view stored) const;
  // The root-relative text ("/" separators) of a path under the root.
  std::optional<std::string> to_relative(const std::filesystem::path& path) const;
  // The text to store for a path given as text.
  std::string to_relative_str(std::string_view text) const;

  std::filesystem::path session_media_path(std::string_view patient_id, std::string_view session_id) const;
  std::filesystem::path raw_path(std::string_view patient_id, std::string_view session_id) const;
  std::filesystem::path proxy_path(std::string_view patient_id, std::string_view session_id) const;
  std::filesystem::path thumbs_path(std::string_view patient_id, std::string_view session_id) const;
  std::filesystem::path profil_path(std::string_view patient_id) const;
};

// "Ostrel" in the user's Pictures folder (else the home folder, else ".").
std::filesystem::path default_catalog_path();

// The components of a path, without empty ones (repeated or trailing
// separators) and without "." after the first.
std::vector<std::string> path_components(const std::filesystem::path& p);

// True when root/"catalog.db" exists.
bool catalog_exists_at(const std::filesystem::path& root);

// The record stored in the catalog at `root`; none on any failure.
std::optional<CatalogConfig> load_catalog_config(const std::filesystem::path& root);

// The owner recorded in the catalog at `root`, if any.
std::optional<std::string> catalog_owner_of(const std::filesystem::path& root);

// Binds the catalog at `root` to a practitioner, once. Errors:
// "catalogue illisible", "catalogue déjà rattaché au praticien {owner}", or
// the text of the JSON, open or SQL error.
Status set_catalog_owner(const std::filesystem::path& root, std::string_view practitioner_id);

// The busy time-out of every catalog connection, in milliseconds.
inline constexpr int kBusyTimeoutMs = 5000;

}  // namespace ostrel::catalog
