/*
 * Builds, stores and reads the record that describes a catalog, and translates between stored
 * media paths and absolute ones. The record travels as one JSON value in the 'config' row of
 * catalog_meta: to_json writes it, from_json reads it back. The by-path functions at the end open
 * a short-lived connection, and load_catalog_config is the common read step behind both the owner
 * look-up and the owner binding. Path translation works on text and path components without
 * touching the disk.
 */
#include "catalog/catalog_config.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "catalog/database.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/record.h"
#include "platform/folders.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::catalog::database";

// Length in bytes of the UTF-8 sequence that starts with `c` (1 for a stray byte).
std::size_t utf8_length(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// First character "/" or "\", or second character ":".
bool looks_absolute(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/' || text[0] == '\\') return true;
  // The colon is looked for after the first character, not the first byte: in "C:\x" it is at
  // index 1, in "é:/x" at index 2 because é takes two bytes. The size test covers text that ends
  // inside or right after that character.
  std::size_t first = utf8_length(static_cast<unsigned char>(text[0]));
  return text.size() > first && text[first] == ':';
}



// Text counts as valid when the lossy conversion leaves it unchanged.
bool is_utf8(std::string_view s) { return utf8_lossy(s) == s; }

Result<std::string> path_text(const fs::path& p) {
  std::string s = p.string();
  if (!is_utf8(s)) return fail("path contains invalid UTF-8 characters");
  return s;
}

// A connection of its own to a catalog's database file, opened by path
// while the shared connection may be writing: it waits for the write lock
// as long as the shared connection would.
Result<Database> open_private_connection(const fs::path& db_path) {
  OSTREL_TRY(auto db, Database::open(db_path, kDefaultOpenFlags));
  OSTREL_CHECK(db.set_busy_timeout(kBusyTimeoutMs));
  return db;
}

}  // namespace

// The components of a path as Path::components would give them: repeated
// separators, a trailing separator and "." components after the first are
// not components.
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& c : p) {
    std::string s = c.string();
    // Iterating "/a//b/" ends with an empty component for the trailing separator, which is dropped
    // here, leaving "/", "a", "b". "./a/./b" keeps its leading "." and gives ".", "a", "b". A ".."
    // is kept as it is.
    if (s.empty() || (s == "." && !first)) {
      first = false;
      continue;
    }
    out.push_back(std::move(s));
    first = false;
  }
  return out;
}

CatalogConfig CatalogConfig::make(const fs::path& root) {
  CatalogConfig c;
  c.root_path = root;
  c.db_path = root / kDatabaseFileName;
  c.media_path = root / kMediaFolderName;
  c.upload_path = root / kUploadFolderName;
  c.created_at = now_utc();
  return c;
}

Result<std::string> CatalogConfig::to_json() const {
  nlohmann::ordered_json j;
  OSTREL_TRY(j["root_path"], path_text(root_path));
  OSTREL_TRY(j["db_path"], path_text(db_path));
  OSTREL_TRY(j["media_path"], path_text(media_path));
  OSTREL_TRY(j["upload_path"], path_text(upload_path));
  if (practitioner_id) {
    // Checked beforehand because dump() throws on invalid UTF-8 by default, while callers expect
    // failures as a Result.
    if (!is_utf8(*practitioner_id)) return fail("invalid UTF-8 in practitioner_id");
    j["practitioner_id"] = *practitioner_id;
  } else {
    // A missing owner is written as an explicit null, so the key is present either way;
    // last_sync_at follows the same rule.
    j["practitioner_id"] = nullptr;
  }
  j["created_at"] = format_rfc3339(created_at, SecondsFormat::Auto, true);
  if (last_sync_at) j["last_sync_at"] = format_rfc3339(*last_sync_at, SecondsFormat::Auto, true);
  else j["last_sync_at"] = nullptr;
  return j.dump();
}

Result<CatalogConfig> CatalogConfig::from_json(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  OSTREL_TRY(auto reader, RecordReader::open(parsed.value, "CatalogConfig",
                                             {"root_path", "db_path", "media_path", "upload_path", "practitioner_id",
                                              "created_at", "last_sync_at"},
                                             context_of(parsed), RecordReader::Shape::ObjectOnly));
  std::string root, db, media, upload, created;
  std::optional<std::string> owner, last_sync;
  reader.field("root_path", root);
  reader.field("db_path", db);
  reader.field("media_path", media);
  reader.field("upload_path", upload);
  reader.field("practitioner_id", owner);
  reader.field("created_at", created);
  reader.field("last_sync_at", last_sync);
  // The field calls above are not checked one by one; this is the single place where reading can
  // fail, so it has to come before the strings are used.
  OSTREL_CHECK(reader.finish());
  CatalogConfig c;
  // The four paths are taken as stored, not derived again from root_path.
  c.root_path = root;
  c.db_path = db;
  c.media_path = media;
  c.upload_path = upload;
  c.practitioner_id = std::move(owner);
  auto created_at = parse_rfc3339(created);
  // One unreadable date rejects the whole record. last_sync_at may be absent, but if present it
  // must parse as well.
  if (!created_at) return fail("invalid value: created_at is not an RFC 3339 date-time");
  c.created_at = *created_at;
  if (last_sync) {
    auto t = parse_rfc3339(*last_sync);
    if (!t) return fail("invalid value: last_sync_at is not an RFC 3339 date-time");
    c.last_sync_at = *t;
  }
  return c;
}

fs::path CatalogConfig::resolve(std::string_view stored) const {
  if (stored.empty()) return {};
  // looks_absolute decides rather than fs::path, which on POSIX would treat "C:\photos" as
  // relative and put it under the root.
  if (looks_absolute(stored)) return fs::path(std::string(stored));
  return root_path / std::string(stored);
}

std::string CatalogConfig::resolve_text(std::string_view stored) const {
  if (stored.empty()) return {};
  if (looks_absolute(stored)) return std::string(stored);
  // What path's operator/ does: one separator unless the root is empty or
  // already ends with one.
  const std::string& root = root_path.native();
  std::string out;
  // Room for the root, one separator and the stored text, so the appends need no second
  // allocation.
  out.reserve(root.size() + 1 + stored.size());
  out += root;
  if (!root.empty() && root.back() != '/') out += '/';
  out += stored;
  return out;
}

std::optional<std::string> CatalogConfig::to_relative(const fs::path& path) const {
  // Compares whole components rather than a text prefix, so with root "/cat" the path
  // "/cat2/a.jpg" is not under it, while "/cat/media/a.jpg" gives "media/a.jpg". The root itself
  // gives an empty text.
  auto root = path_components(root_path);
  auto all = path_components(path);
  if (all.size() < root.size()) return std::nullopt;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (all[i] != root[i]) return std::nullopt;
  std::string out;
  for (std::size_t i = root.size(); i < all.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += utf8_lossy(all[i]);
  }
  for (auto& ch : out)
    if (ch == '\\') ch = '/';
  return out;
}

std::string CatalogConfig::to_relative_str(std::string_view text) const {
  if (text.empty()) return {};
  if (looks_absolute(text)) {
    // An absolute path outside the root falls through and is kept unchanged, which resolve later
    // accepts as it stands. Relative text is returned as given.
    if (auto rel = to_relative(fs::path(std::string(text)))) return *rel;
  }
  return std::string(text);
}

fs::path CatalogConfig::session_media_path(std::string_view patient_id, std::string_view session_id) const {
  // For root "/cat", patient "p1" and session "s1" this gives
  // "/cat/media/patients/p1/sessions/s1". The ids must be plain folder names, since operator/
  // discards the left side when the right one is absolute.
  return media_path / "patients" / std::string(patient_id) / "sessions" / std::string(session_id);
}

fs::path CatalogConfig::raw_path(std::string_view patient_id, std::string_view session_id) const {
  return session_media_path(patient_id, session_id) / "raw";
}

fs::path CatalogConfig::proxy_path(std::string_view patient_id, std::string_view session_id) const {
  return session_media_path(patient_id, session_id) / "proxy";
}

fs::path CatalogConfig::thumbs_path(std::string_view patient_id, std::string_view session_id) const {
  return session_media_path(patient_id, session_id) / "thumbs";
}

fs::path CatalogConfig::profil_path(std::string_view patient_id) const {
  return media_path / "patients" / std::string(patient_id) / "profil";
}

fs::path default_catalog_path() {
  fs::path base = platform::pictures_folder();
  if (base.empty()) {
    // An empty HOME is treated like an unset one, so the "." fallback still applies.
    if (const char* home = std::getenv("HOME"); home && *home) base = home;
  }
  if (base.empty()) base = ".";
  return base / "Ostrel";
}

bool catalog_exists_at(const fs::path& root) {
  std::error_code ec;
  // The error_code overload does not throw; a folder that cannot be examined counts as holding no
  // catalog.
  return fs::exists(root / kDatabaseFileName, ec) && !ec;
}

std::optional<CatalogConfig> load_catalog_config(const fs::path& root) {
  // Tested before opening because the default open flags create a missing database file, which
  // CatalogManager::create relies on; a mere look-up must not leave one behind.
  if (!catalog_exists_at(root)) return std::nullopt;
  auto db = open_private_connection(root / kDatabaseFileName);
  if (!db) return std::nullopt;
  auto text = db->query_value<std::string>("SELECT value FROM catalog_meta WHERE key = 'config'");
  if (!text) return std::nullopt;
  auto config = CatalogConfig::from_json(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::optional<std::string> catalog_owner_of(const fs::path& root) {
  auto config = load_catalog_config(root);
  // None therefore means either an unreadable record or a catalog without owner. set_catalog_owner
  // calls load_catalog_config directly to tell the two apart.
  if (!config) return std::nullopt;
  return config->practitioner_id;
}

Status set_catalog_owner(const fs::path& root, std::string_view practitioner_id) {
  auto config = load_catalog_config(root);
  if (!config) return fail("catalogue illisible");
  if (config->practitioner_id) {
    // Binding again to the same practitioner succeeds without writing, so the call can be
    // repeated; a different one is refused.
    if (*config->practitioner_id == practitioner_id) return {};
    return fail("catalogue déjà rattaché au praticien " + *config->practitioner_id);
  }
  config->practitioner_id = std::string(practitioner_id);
  // The owner is part of the single JSON value, so the whole record is written again. Serialising
  // before the connection is opened means a failure here leaves the database untouched.
  OSTREL_TRY(auto json, config->to_json());
  OSTREL_TRY(auto db, open_private_connection(root / kDatabaseFileName));
  OSTREL_CHECK(db.execute("INSERT OR REPLACE INTO catalog_meta (key, value) VALUES ('config', ?)", json));
  log::info(kTarget, "[Catalog] catalogue rattaché au praticien {}", practitioner_id);
  return {};
}

}  // namespace ostrel::catalog
