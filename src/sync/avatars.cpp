// Patients' profile pictures: the replicated hash follows the local file,
// pictures removed elsewhere are let go, and missing or stale ones are
// fetched from the office server by their hash.
#include <fmt/core.h>

#include <system_error>

#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/log.h"
#include "receiver/https_client.h"
#include "ingest/ingest.h"
#include "sync/cycle.h"

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "ostrel_lib::receiver::media_sync";

// The picture file of a patient: its stored name by its last component,
// "profile.jpg" without one.
fs::path avatar_file(const catalog::CatalogConfig& config, std::string_view patient_id,
                     const std::optional<std::string>& name) {
  // A stored name may carry Windows separators. With backslashes turned into slashes, filename()
  // finds the last component on any platform: "C:\pics\a.png" gives "a.png".
  std::string n = name.value_or("");
  for (auto& c : n)
    if (c == '\\') c = '/';
  std::string last = fs::path(n).filename().string();
  // The name becomes part of a path, so one that is_safe_id refuses is replaced, not joined.
  if (!ingest::is_safe_id(last)) last = "profile.jpg";
  return config.profil_path(patient_id) / last;
}

// None stands for a missing file and for one that cannot be read. refresh_avatar_hashes then skips
// the patient, while list_avatar_downloads counts it as a picture to fetch.
std::optional<std::string> file_hash(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto h = hash_file(p);
  if (!h) return std::nullopt;
  return *h;
}

// Called before each use of the table, in the refresh and in the download, so neither depends on
// the other having run first.
Status ensure_state_table(catalog::Database& db) {
  OSTREL_CHECK(db.execute(
      "CREATE TABLE IF NOT EXISTS avatar_local_state (patient_id TEXT PRIMARY KEY, file_hash TEXT NOT NULL)"));
  return {};
}

}  // namespace

// The hash last seen here tells a picture changed on this workstation from a hash that came from
// elsewhere. With file A, last seen A and replicated B, nothing is written and B stays for
// list_avatar_downloads to fetch. With file C and last seen A, the replicated hash becomes C.
Status refresh_avatar_hashes(CatalogState& state) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  const auto& config = open->config();
  OSTREL_CHECK(ensure_state_table(db));
  struct Seen {
    std::string id;
    std::optional<std::string> name, replicated, local;
  };
  std::vector<Seen> patients;
  // The rows are gathered first and updated after the query has ended, so patients is not modified
  // while it is being read.
  OSTREL_CHECK(db.query_each(
      "SELECT p.id, p.profil_picture, p.profil_picture_hash, a.file_hash FROM patients p "
      "LEFT JOIN avatar_local_state a ON a.patient_id = p.id WHERE COALESCE(p.profil_picture, '') <> ''",
      [&](const catalog::Row& row) -> Status {
        Seen s;
        OSTREL_TRY(s.id, row.get<std::string>(0));
        OSTREL_TRY(s.name, row.get<std::optional<std::string>>(1));
        OSTREL_TRY(s.replicated, row.get<std::optional<std::string>>(2));
        OSTREL_TRY(s.local, row.get<std::optional<std::string>>(3));
        if (ingest::is_safe_id(s.id)) patients.push_back(std::move(s));
        return {};
      }));
  for (const auto& p : patients) {
    auto h = file_hash(avatar_file(config, p.id, p.name));
    // A missing picture is not a removal: the replicated hash stays, and the file can be fetched
    // again by it.
    if (!h) continue;
    if (!p.local) {
      OSTREL_CHECK(db.execute("INSERT OR REPLACE INTO avatar_local_state (patient_id, file_hash) VALUES (?1, ?2)",
                              p.id, *h));
      // On first sight nothing tells which side is newer, so a replicated hash already present is
      // kept. If it differs from the file, the picture is listed for download.
      if (p.replicated.value_or("").empty())
        OSTREL_CHECK(db.execute("UPDATE patients SET profil_picture_hash = ?1 WHERE id = ?2", *h, p.id));
    } else if (*p.local != *h) {
      // The replicated hash goes first. Should the second update fail, the last seen hash still
      // differs from the file and the next refresh starts over; in the reverse order the change
      // would go unnoticed.
      OSTREL_CHECK(db.execute("UPDATE patients SET profil_picture_hash = ?1 WHERE id = ?2", *h, p.id));
      OSTREL_CHECK(db.execute("UPDATE avatar_local_state SET file_hash = ?1 WHERE patient_id = ?2", *h, p.id));
    }
  }
  return {};
}

// An empty hash marks a removal, while NULL means no hash is known yet. The comparison with ''
// does not match NULL, so a picture not hashed yet keeps its name. The file on disk is left in
// place.
Result<std::uint64_t> clear_removed_avatars(CatalogState& state) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  // The file name is this workstation's own: the stamp trigger leaves the
  // patient's date as it is.
  OSTREL_TRY(auto cleared, db.execute("UPDATE patients SET profil_picture = NULL WHERE profil_picture_hash = '' AND "
                                      "profil_picture IS NOT NULL"));
  return static_cast<std::uint64_t>(cleared);
}

Result<std::vector<AvatarDownload>> list_avatar_downloads(CatalogState& state) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  const auto& config = open->config();
  std::vector<AvatarDownload> out;
  OSTREL_CHECK(open.db().query_each(
      "SELECT id, profil_picture, profil_picture_hash FROM patients WHERE COALESCE(profil_picture_hash, '') <> ''",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto name, row.get<std::optional<std::string>>(1));
        OSTREL_TRY(auto hash, row.get<std::string>(2));
        if (!ingest::is_safe_id(id)) return {};
        fs::path dest = avatar_file(config, id, name);
        // A missing file gives none, which never equals a hash, so it is listed like a stale one.
        if (file_hash(dest) == hash) return {};
        out.push_back({std::move(id), std::move(hash), std::move(dest)});
        return {};
      }));
  return out;
}

// A failed request, body, write or catalog access ends the run, and the pictures already recorded
// stay. The catalog is opened again only once a picture is on disk, so it is not held during a
// request.
Result<std::uint64_t> download_avatars(CatalogState& state, const MediaPeer& peer) {
  OSTREL_TRY(auto items, list_avatar_downloads(state));
  std::uint64_t received = 0;
  for (const auto& item : items) {
    auto answer = peer.client.get(fmt::format("{}/media/{}", peer.base, item.hash), receiver::office_headers(peer.token));
    if (!answer) return fail(receiver::describe(answer.error()));
    // A refused picture is only skipped: its file still does not match, so the next listing offers
    // it again.
    if (answer->status < 200 || answer->status > 299) continue;
    if (answer->body_error) return fail(*answer->body_error);
    // Checked before the write, so a truncated or wrong body does not replace the picture in
    // place.
    if (blake3_hex(answer->body) != item.hash) {
      log::warn(kTarget, "[Media] avatar {} : intégrité invalide, ignoré", item.patient_id);
      continue;
    }
    std::error_code ec;
    fs::create_directories(item.destination.parent_path(), ec);
    if (ec) return fail(ec.message());
    OSTREL_CHECK(write_file_atomic(item.destination, answer->body));
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    auto& db = open.db();
    // Only the file name is stored, since avatar_file rebuilds the folder from the patient's id.
    OSTREL_CHECK(db.execute("UPDATE patients SET profil_picture = ?1 WHERE id = ?2",
                            item.destination.filename().string(), item.patient_id));
    OSTREL_CHECK(ensure_state_table(db));
    // The fetched hash is recorded as last seen, otherwise the next refresh would take the new
    // file for a change made here.
    OSTREL_CHECK(db.execute("INSERT OR REPLACE INTO avatar_local_state (patient_id, file_hash) VALUES (?1, ?2)",
                            item.patient_id, item.hash));
    ++received;
  }
  return received;
}

}  // namespace ostrel::sync
