#pragma once
// One synchronisation with the paired office server (receiver_sync_now):
// meta, per-server state, push in batches of 500, paged pull and merge, the
// media phase (originals both ways by content hash, their proxies and
// thumbnails), the pending erasures, and the report the front end reads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_state.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "receiver/route.h"
#include "receiver/store.h"
#include "receiver/wire.h"
#include "sync/media.h"
#include "sync/sync.h"

namespace ostrel {
class App;
class Dispatcher;
}  // namespace ostrel

namespace ostrel::sync {

// ---- derivatives of a placed original ---------------------------------------

struct DerivesRequest {
  std::string photo_id;
  std::filesystem::path original;    // absolute path of the placed original
  std::filesystem::path proxy_dir;   // the session's "proxy" folder
  std::filesystem::path thumbs_dir;  // the session's "thumbs" folder
  std::string fallback_name;  // the stem when the original has none usable
  std::int32_t orientation = 1;
  std::uint32_t proxy_long_edge = 0;
  std::uint8_t proxy_quality = 0;
};

inline constexpr std::uint32_t kSyncThumbnailEdge = 320;
inline constexpr std::uint8_t kSyncThumbnailQuality = 80;

// Makes the proxy ("<stem>.jpg", whole file through a temporary name) and
// from it the thumbnail, completes the photo's sizes and EXIF, and records
// the three paths (relative to the catalog root, as the catalog stores them) without moving
// `updated_at`. An image that cannot be made is logged, not an error.
Status fabriquer_derives_et_enregistrer(CatalogState& state, const DerivesRequest& request);

// ---- the media phase ----------------------------------------------------------

struct UploadItem {
  std::string hash;
  std::filesystem::path path;
};

struct DownloadItem {
  std::string photo_id;
  std::string hash;
  std::string patient_id;
  std::string session_id;
  std::optional<std::string> original_filename;
  std::int32_t orientation = 1;
  std::optional<std::int64_t> byte_size;
};

struct DiskFull {
  std::uint64_t free = 0;
  std::uint64_t needed = 0;
  bool operator==(const DiskFull&) const = default;
};

struct MediaReport {
  std::optional<DiskFull> disk_full;
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t already_on_server = 0;
  std::uint64_t failed = 0;
  std::uint64_t avatars = 0;
};

// The margin the download pass keeps free beyond the file it receives.
inline constexpr std::uint64_t kDiskMargin = 1073741824;

// Originals (and profile pictures) the server is not known to hold, whose
// file exists inside the catalog root.
Result<std::vector<UploadItem>> list_uploads(CatalogState& state);
Status mark_uploaded(CatalogState& state, std::string_view hash);
// Photos known from pulled rows with no local file, newest sessions first.
Result<std::vector<DownloadItem>> list_downloads(CatalogState& state);

// What the media phase needs besides the catalog and the server.
struct MediaEnv {
  App* app = nullptr;                  // progress events (none: not sent)
  std::filesystem::path staging;       // the staging folder
  std::uint32_t proxy_long_edge = 1920;
  std::uint8_t proxy_quality = 75;
  // The free byte count of the disks holding these paths (the system's when
  // not set; tests give their own).
  std::function<std::optional<std::uint64_t>(const std::vector<std::filesystem::path>&)> free_space;
};

// Receives one original (or shares a local copy of the same content), places
// it in the session's raw folder and makes its derivatives. Answers the bytes
// received by this request (0 for a shared file).
Result<std::uint64_t> download_one(CatalogState& state, const MediaPeer& peer, const MediaEnv& env,
                                   const DownloadItem& item);

Result<MediaReport> sync_media(CatalogState& state, const MediaPeer& peer, const MediaEnv& env);

// ---- profile pictures --------------------------------------------------------------

struct AvatarDownload {
  std::string patient_id;
  std::string hash;
  std::filesystem::path destination;
};

// A picture file changed on this disk gives its patient a new hash (a
// change to push); the first sighting only notes the file's hash.
Status refresh_avatar_hashes(CatalogState& state);
// Lets go of the pictures another workstation removed (empty hash).
Result<std::uint64_t> clear_removed_avatars(CatalogState& state);
// Patients whose picture file is missing or differs from their hash.
Result<std::vector<AvatarDownload>> list_avatar_downloads(CatalogState& state);
// Fetches those pictures; answers how many were received.
Result<std::uint64_t> download_avatars(CatalogState& state, const MediaPeer& peer);

// ---- the cycle --------------------------------------------------------------------

struct SyncReport {
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t rows_pending = 0;
  std::uint64_t duplicates = 0;
  bool disk_low = false;
  std::uint64_t media_pending = 0;
  std::uint64_t media_uploaded = 0;
  std::uint64_t media_downloaded = 0;
  std::uint64_t media_avatars = 0;
  std::optional<DiskFull> local_disk_full;
  std::vector<std::string> edited_photo_ids;
  std::optional<std::string> error;
  std::optional<std::string> via;  // "lan" / "relay"
};

// The report as the front end reads it (camelCase, every key present).
OrderedJson write_sync_report(const SyncReport& report);

inline constexpr std::size_t kPushBatch = 500;

// What a cycle needs of the program.
struct CycleEnv {
  App* app = nullptr;  // events, folders, thumbnail queue (none in some tests)
  std::filesystem::path config;   // the pairing store's folder
  std::filesystem::path staging;  // the staging folder of received originals
  std::filesystem::path app_data; // the SMTP password vault's folder
  // The display-proxy settings (size 0 when they cannot be read).
  std::uint32_t proxy_long_edge = 0;
  std::uint8_t proxy_quality = 75;
  ApplyOptions apply;
  std::function<std::optional<std::uint64_t>(const std::vector<std::filesystem::path>&)> free_space;
};

// The environment of the running program.
CycleEnv cycle_env(App& app);

// One run with the pairing the route gave (its address is the one to dial).
Result<SyncReport> cycle(const receiver::ReceiverPairing& pairing, CatalogState& state, const CycleEnv& env,
                         std::string_view practitioner_id);
// The command's body: pairing, route, cycle, and on failure the route forgotten.
Result<SyncReport> sync_once(const CycleEnv& env, const receiver::RouteEnv& route, CatalogState& state,
                             std::string_view practitioner_id, const std::optional<receiver::RemoteParams>& remote);

// True the first time (server version, table) is seen in this process.
bool first_refusal(std::string_view server_version, std::string_view table);

std::uint64_t count_pending_rows(CatalogState& state);
Result<std::uint64_t> count_media_pending(CatalogState& state);
Result<std::uint64_t> count_probable_duplicates(CatalogState& state);
// DELETE of every medium queued in pending_media_erasures; answers how many
// the server erased.
Result<std::uint64_t> erase_pending(CatalogState& state, const MediaPeer& peer);

void register_sync_commands(Dispatcher& dispatcher);

}  // namespace ostrel::sync
