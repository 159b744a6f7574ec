// The media phase of a cycle: originals the server lacks go up in 4 MiB
// pieces, originals known from pulled rows come down (newest sessions
// first, 1 GiB kept free), each placed in its session and given its proxy
// and thumbnail.
#include <fmt/core.h>

#include <atomic>
#include <set>
#include <system_error>

#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/log.h"
#include "lib/app.h"
#include "receiver/https_client.h"
#include "ingest/ingest.h"
#include "sync/cycle.h"
#include "sync/transfer.h"
#include "system_info/system_info.h"

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;
// Works from two lists read from the catalog, first sending files, then fetching them, and handles
// profile pictures last. sync_media drives it all: list_uploads feeds the sends, mark_uploaded
// records each one, and list_downloads feeds download_one. The helpers here take the catalog lock
// for short scopes, so neither upload_one nor fetch_to_staging runs with it held. A failed
// transfer is counted and handed to the shared backoff, which decides when that hash is due again,
// while a catalog error in the listings or marks ends the phase. g_full outlives the calls, so a
// nearly full disk is announced once.
constexpr std::string_view kTarget = "ostrel_lib::receiver::media_sync";

std::atomic<bool> g_full{false};

bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The catalog-root path of a stored file, only when it lies inside the root
// (links followed): the row may come from another workstation.
std::optional<fs::path> inside_root(const catalog::CatalogConfig& config, std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(config.root_path, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::weakly_canonical(config.resolve(stored), ec);
  if (ec) return std::nullopt;
  auto rel = full.lexically_relative(root);
  // With root /cat, /cat/media/a.nef gives media/a.nef and passes; /other/a.nef gives
  // ../other/a.nef and is refused. The root itself gives ".", and a path on another drive gives an
  // empty result.
  if (rel.empty() || rel == "." || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  return full;
}

std::string_view first(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

void note_disk_state(const std::optional<DiskFull>& full) {
  if (full) {
    // exchange answers the previous value, so only the change from false to true logs; later
    // cycles with a full disk stay silent.
    if (!g_full.exchange(true))
      log::warn(kTarget,
                "[Media] réception suspendue : disque de ce poste presque plein ({} Mo libres, {} Mo nécessaires)",
                full->free / 1048576, full->needed / 1048576);
  } else if (g_full.exchange(false)) {
    log::info(kTarget, "[Media] réception reprise : place disponible sur le disque");
  }
}

// A probe given in env takes the place of the system's. No value means the free space is unknown,
// and sync_media then skips its space check.
std::optional<std::uint64_t> free_of(const MediaEnv& env, const std::vector<fs::path>& paths) {
  if (env.free_space) return env.free_space(paths);
  return system_info::free_space(paths);
}

}  // namespace

Result<std::vector<UploadItem>> list_uploads(CatalogState& state) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  const auto& config = open->config();
  // Made before the queries, because both name the table in a subquery and would fail without it.
  OSTREL_CHECK(db.execute("CREATE TABLE IF NOT EXISTS media_upload_state (blake3 TEXT PRIMARY KEY, "
                          "uploaded_at TEXT NOT NULL DEFAULT (datetime('now')))"));
  std::vector<UploadItem> out;
  std::set<std::pair<std::string, std::string>> seen;
  auto keep = [&](std::string hash, const std::string& stored) {
    // The pair is the key: two rows sharing hash and path give one item, while the same hash under
    // two paths gives two.
    if (!seen.insert({hash, stored}).second) return;
    auto path = inside_root(config, stored);
    // A file that is absent or outside the root is passed over without being marked, so the next
    // listing looks at it again.
    if (!path || !exists_file(*path)) return;
    out.push_back({std::move(hash), std::move(*path)});
  };
  OSTREL_CHECK(db.query_each(
      "SELECT raw_content_hash, raw_path FROM photos WHERE COALESCE(raw_path, '') <> '' "
      "AND COALESCE(raw_content_hash, '') <> '' "
      "AND raw_content_hash NOT IN (SELECT blake3 FROM media_upload_state)",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(auto hash, row.get<std::string>(0));
        OSTREL_TRY(auto path, row.get<std::string>(1));
        keep(std::move(hash), path);
        return {};
      }));
  OSTREL_CHECK(db.query_each(
      "SELECT profil_picture_hash, id, profil_picture FROM patients WHERE COALESCE(profil_picture_hash, '') <> '' "
      "AND COALESCE(profil_picture, '') <> '' "
      "AND profil_picture_hash NOT IN (SELECT blake3 FROM media_upload_state)",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(auto hash, row.get<std::string>(0));
        OSTREL_TRY(auto id, row.get<std::string>(1));
        OSTREL_TRY(auto name, row.get<std::string>(2));
        // Both values become path components; a refused one skips its row, and answering success
        // lets the query go on.
        if (!ingest::is_safe_id(id) || !ingest::is_safe_id(name)) return {};
        keep(std::move(hash), fmt::format("media/patients/{}/profil/{}", id, name));
        return {};
      }));
  return out;
}

// A hash recorded twice keeps its first row and date. The table is not created here, so
// list_uploads has to have run on this catalog.
Status mark_uploaded(CatalogState& state, std::string_view hash) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  OSTREL_CHECK(open.db().execute("INSERT OR IGNORE INTO media_upload_state (blake3) VALUES (?1)", hash));
  return {};
}

// A photo qualifies while it has a hash but neither an original nor a proxy path. The join leaves
// out photos whose session row is absent, and the id settles the order among equal capture dates.
Result<std::vector<DownloadItem>> list_downloads(CatalogState& state) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  std::vector<DownloadItem> out;
  OSTREL_CHECK(open.db().query_each(
      "SELECT p.id, p.raw_content_hash, s.patient_id, p.session_id, p.original_filename, "
      "COALESCE(p.orientation, 1), p.byte_size FROM photos p JOIN sessions s ON s.id = p.session_id "
      "WHERE COALESCE(p.raw_path, '') = '' AND COALESCE(p.proxy_path, '') = '' "
      "AND COALESCE(p.raw_content_hash, '') <> '' ORDER BY s.captured_at DESC, p.id ASC",
      [&](const catalog::Row& row) -> Status {
        DownloadItem d;
        OSTREL_TRY(d.photo_id, row.get<std::string>(0));
        OSTREL_TRY(d.hash, row.get<std::string>(1));
        OSTREL_TRY(d.patient_id, row.get<std::string>(2));
        OSTREL_TRY(d.session_id, row.get<std::string>(3));
        OSTREL_TRY(d.original_filename, row.get<std::optional<std::string>>(4));
        OSTREL_TRY(auto orientation, row.get<std::int64_t>(5));
        d.orientation = static_cast<std::int32_t>(orientation);
        OSTREL_TRY(d.byte_size, row.get<std::optional<std::int64_t>>(6));
        out.push_back(std::move(d));
        return {};
      }));
  return out;
}

// Answers the bytes received, 0 when a local copy served. patient_id and session_id go straight
// into the folder path, so the caller checks them with is_safe_id first, as sync_media does.
Result<std::uint64_t> download_one(CatalogState& state, const MediaPeer& peer, const MediaEnv& env,
                                   const DownloadItem& item) {
  fs::path folder;
  {
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    folder = open->config().session_media_path(item.patient_id, item.session_id);
  }
  const fs::path raw = folder / "raw", proxy = folder / "proxy", thumbs = folder / "thumbs";
  std::string name;
  if (item.original_filename) {
    std::string_view t = *item.original_filename;
    const auto b = t.find_first_not_of(" \t\r\n");
    if (b != std::string_view::npos) {
      // Only the last component of the name names the file.
      std::string n(*item.original_filename);
      // Backslashes become slashes so that a Windows path is split on every platform:
      // C:\scans\a.nef yields a.nef.
      for (auto& c : n)
        if (c == '\\') c = '/';
      name = fs::path(n).filename().string();
      if (!ingest::is_safe_id(name)) name.clear();
    }
  }
  if (name.empty()) name = fmt::format("{}.bin", first(item.hash, 16));
  fs::path final_path = raw / name;
  std::error_code taken;
  // symlink_status does not follow links, so even a dangling link counts as taken. A second a.nef
  // in the session whose hash starts 1a2b3c4d is stored as 1a2b3c4d-a.nef.
  if (fs::exists(fs::symlink_status(final_path, taken)))
    final_path = raw / fmt::format("{}-{}", first(item.hash, 8), name);
  for (const auto& dir : {raw, proxy, thumbs}) OSTREL_CHECK(create_folders(dir));
  std::optional<fs::path> shared;
  {
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    auto other = open.db().query_optional<std::string>(
        "SELECT raw_path FROM photos WHERE raw_content_hash = ?1 AND id <> ?2 AND COALESCE(raw_path, '') <> '' "
        "LIMIT 1",
        item.hash, item.photo_id);
    if (other && *other) {
      auto path = inside_root(open->config(), **other);
      if (path && exists_file(*path)) shared = *path;
    }
  }
  std::uint64_t received = 0;
  fs::path original;
  if (shared) {
    log::info(kTarget, "[Media] RAW déjà présent localement pour {} (partagé) — pas de téléchargement",
              item.photo_id);
    original = *shared;
  } else {
    OSTREL_TRY(auto staged, fetch_to_staging(peer, item.hash, env.staging));
    // The final name comes into play only after the whole fetch succeeded, so an interrupted fetch
    // leaves nothing partial in raw.
    OSTREL_CHECK(place_verified(staged.file, final_path));
    original = final_path;
    received = staged.bytes_received;
  }
  DerivesRequest d;
  d.photo_id = item.photo_id;
  d.original = original;
  d.proxy_dir = proxy;
  d.thumbs_dir = thumbs;
  d.fallback_name = std::string(first(item.hash, 16));
  d.orientation = item.orientation;
  d.proxy_long_edge = env.proxy_long_edge;
  d.proxy_quality = env.proxy_quality;
  OSTREL_CHECK(fabriquer_derives_et_enregistrer(state, d));
  return received;
}

Result<MediaReport> sync_media(CatalogState& state, const MediaPeer& peer, const MediaEnv& env) {
  MediaReport report;
  auto progress = [&](std::string_view stage, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    if (env.app) emit_media_progress(*env.app, stage, done, total, bytes);
  };
  auto& backoff = media_backoff();
  // Runs before the listing because list_uploads picks profile pictures by their stored hash.
  OSTREL_CHECK(refresh_avatar_hashes(state));

  // Upload pass.
  OSTREL_TRY(auto uploads, list_uploads(state));
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const auto& item = uploads[i];
    progress("media-push", i, uploads.size(), sent);
    if (!backoff.due(Direction::Upload, item.hash)) continue;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(item.path, ec);
    auto done = upload_one(peer, item.hash, item.path);
    if (!done) {
      ++report.failed;
      backoff.note_failure(Direction::Upload, item.hash, done.error(), "");
      continue;
    }
    if (done->already_held) {
      ++report.already_on_server;
    } else {
      ++report.uploaded;
      sent += ec ? 0 : size;
    }
    // Marked in both cases, since the server holds the file either way; from then on list_uploads
    // leaves the hash out.
    OSTREL_CHECK(mark_uploaded(state, item.hash));
    backoff.note_success(Direction::Upload, item.hash);
  }
  if (!uploads.empty()) progress("media-push", uploads.size(), uploads.size(), sent);

  // Download pass.
  OSTREL_TRY(auto downloads, list_downloads(state));
  std::vector<fs::path> disks;
  if (!env.staging.empty()) disks.push_back(env.staging);
  if (auto open = lock_open_catalog(state, kNoCatalogOpen)) disks.push_back((*open)->config().root_path);
  std::optional<std::uint64_t> free;
  if (!downloads.empty()) free = free_of(env, disks);
  std::uint64_t got = 0;
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    const auto& item = downloads[i];
    progress("media-pull", i, downloads.size(), got);
    if (!backoff.due(Direction::Download, item.hash)) continue;
    if (!ingest::is_safe_id(item.patient_id) || !ingest::is_safe_id(item.session_id)) continue;
    // An unknown, zero or negative size counts as 0, so such a photo still needs the margin free.
    const std::uint64_t need = item.byte_size && *item.byte_size > 0 ? static_cast<std::uint64_t>(*item.byte_size) : 0;
    // With a 1 GiB margin, a 50 MiB original needs 1074 MiB free. The pass stops here instead of
    // looking for a smaller photo, which keeps the newest-first order.
    if (free && *free < need + kDiskMargin) {
      report.disk_full = DiskFull{*free, need + kDiskMargin};
      break;
    }
    auto done = download_one(state, peer, env, item);
    if (done) {
      ++report.downloaded;
      got += *done;
      // Clamped at 0, because unsigned subtraction would wrap to a huge value and hide a full
      // disk.
      if (free) *free = *free > *done ? *free - *done : 0;
      backoff.note_success(Direction::Download, item.hash);
      continue;
    }
    // A full disk says nothing about the photo itself: it enters neither report.failed nor the
    // backoff, so the photo is not delayed by it. The space is measured anew for the report.
    if (is_disk_full_text(done.error())) {
      const std::uint64_t needed = need > UINT64_MAX - kDiskMargin ? UINT64_MAX : need + kDiskMargin;
      report.disk_full = DiskFull{free_of(env, disks).value_or(0), needed};
      break;
    }
    ++report.failed;
    backoff.note_failure(Direction::Download, item.hash, done.error(),
                         fmt::format("photo {}, séance {}, fichier {}", item.photo_id, item.session_id,
                                     item.original_filename.value_or("?")));
  }
  if (!downloads.empty()) progress("media-pull", downloads.size(), downloads.size(), got);
  note_disk_state(report.disk_full);

  // Profile pictures removed elsewhere, then those to fetch.
  if (auto removed = clear_removed_avatars(state); !removed) {
    // Failures around profile pictures are logged only; the report on the originals is still
    // returned.
    log::warn(kTarget, "[Media] retrait d'avatars : {}", removed.error());
  } else if (*removed > 0) {
    report.avatars += *removed;
    log::info(kTarget, "[Media] {} photo(s) de profil retirée(s)", *removed);
  }
  if (auto fetched = download_avatars(state, peer); !fetched) {
    log::warn(kTarget, "[Media] avatars : {}", fetched.error());
  } else if (*fetched > 0) {
    // Fetched pictures count in both totals; the removed ones above count in avatars alone.
    report.downloaded += *fetched;
    report.avatars += *fetched;
    log::info(kTarget, "[Media] {} photo(s) de profil reçue(s)", *fetched);
  }
  return report;
}

}  // namespace ostrel::sync
