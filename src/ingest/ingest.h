#pragma once
// Photo import: the one import entry every capture path ends in.
//
// An import collects its sources (files, folders, camera URLs downloaded
// with retries), checks the target session under the catalog lock, runs the
// per-file pipeline (proxy, thumbnail, copy of the original, hashes) on
// several worker threads, then inserts the rows, gives each photo its
// capture-guide step and reports through the "ingest:" events, in the order
// the files were given.
#include "core/json_fwd.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "settings/capture_settings.h"

namespace ostrel {
class App;
struct CatalogState;
struct CaptureGuideState;
}  // namespace ostrel

namespace ostrel::catalog {
class Database;
}

namespace ostrel::ingest {

// ---- sources -----------------------------------------------------------------

// The extensions an import accepts (lower case).
inline constexpr std::array<std::string_view, 21> kImportExtensions{
    "jpg", "jpeg", "png", "gif", "webp", "bmp", "tiff", "tif", "cr2", "cr3", "nef",
    "arw", "raf", "dng", "orf", "rw2", "pef", "srw", "heic", "heif", "hif"};

// True when the path's extension, lower-cased, is one of kImportExtensions.
bool has_import_extension(const std::filesystem::path& path);

// A source that was passed over: its file name and ".ext" (lower case) or
// "(sans extension)".
struct SkippedFile {
  std::string name;
  std::string label;
};

// What the collection of the sources gives, each list in discovery order.
struct Collection {
  std::vector<std::filesystem::path> files;      // to import
  std::vector<std::filesystem::path> downloads;  // fetched files among them
  std::vector<SkippedFile> skipped;
};

// Why a camera URL gave no file.
struct DownloadError {
  enum class Kind { Busy, NotFound, HttpStatus, Network };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // HttpStatus
  std::string message;       // HttpStatus, Network
  std::string text() const;
};

// How long and how often a camera URL is asked again.
struct RetryPolicy {
  int busy_retries = 10;                         // after HTTP 503
  int absent_retries = 3;                        // after HTTP 404
  std::chrono::milliseconds busy_delay{500};     // doubled after each 503…
  std::chrono::milliseconds busy_delay_max{5000};  // …up to this
  std::chrono::milliseconds absent_delay{1000};
};

// One attempt: GET the URL into a new random sub-folder of `working`. The
// sub-folder is removed again when the attempt fails.
std::expected<std::filesystem::path, DownloadError> download_file_from_url(const std::string& url,
                                                                           const std::filesystem::path& working);
// Attempts under the retry policy; answers the last attempt's outcome.
std::expected<std::filesystem::path, DownloadError> download_file_from_url_with_retry(
    const std::string& url, const std::filesystem::path& working, const RetryPolicy& policy = {});

// ---- events ------------------------------------------------------------------

// Receives (event name, payload); the command hands App::emit.
using EventEmitter = std::function<void(std::string_view, const OrderedJson&)>;

struct ProgressPayload {
  std::string task_id;
  std::string filename;
  std::string stage = "processing";
  std::uint8_t progress = 0;
};

struct ErrorPayload {
  std::string task_id;
  std::string filename;
  std::string error;
};

struct PhotoDonePayload {
  std::string id;
  std::string session_id;
  std::string filename;
  std::string proxy_path;
  std::string thumb_path;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<std::string> exif_json;  // written as the parsed object, or null
  std::optional<std::string> scenario_step_id;
  std::optional<std::string> scenario_step_name;
  std::optional<std::int64_t> scenario_step_position;
};

OrderedJson to_json(const ProgressPayload& p);
OrderedJson to_json(const ErrorPayload& p);
OrderedJson to_json(const PhotoDonePayload& p);

// ---- per-file pipeline ---------------------------------------------------------

// Sizes and qualities of the derived files.
struct IngestConfig {
  std::uint32_t proxy_max_size = 2560;
  std::uint32_t thumbnail_size = 512;
  std::uint8_t proxy_quality = 80;
  std::uint8_t thumbnail_quality = 70;
};

// The configuration from the proxy settings file in `config_dir`, or the
// fixed fallback (2560 px at 80, thumbnails at 70) when it cannot be read.
IngestConfig config_from_settings(const std::filesystem::path& config_dir);

struct IngestError {
  // DiskFull: a file of the photo found no room; its message is the
  // disk-full text of core/disk_full.h.
  enum class Kind { Io, Image, InvalidFormat, DiskFull };
  Kind kind = Kind::Io;
  std::string message;
  // "Erreur I/O: …", "Erreur image: …", "Format invalide: …", the disk-full text
  std::string text() const;
};

template <class T>
using IngestOutcome = std::expected<T, IngestError>;

// One imported file. Paths are absolute.
struct IngestResult {
  std::string id;
  std::string session_id;
  std::string raw_path;
  std::string proxy_path;
  std::string thumb_path;
  std::string sha256_proxy;
  std::string raw_content_hash;
  std::string original_filename;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> original_width;
  std::optional<std::uint32_t> original_height;
  std::int32_t orientation = 1;
  std::optional<std::string> captured_at_exif;  // RFC 3339, UTC
  std::optional<std::string> exif_json;
  bool is_duplicate = false;
  std::optional<std::string> duplicate_of;
  // The files as process_file leaves them, in the session's staging folder:
  // (where the file lies, the path above it moves to). Emptied once
  // place_result_files has moved them.
  std::vector<std::pair<std::string, std::string>> staged;
};

// Removes the files of a result (a duplicate, a row that could not be
// inserted): the staged ones while they are staged, else the proxy,
// thumbnail and copy. Missing files are not an error.
void remove_result_files(IngestResult& result);

// Moves the staged files to their places in the session folders; called
// inside the transaction that inserts the photo's row. On failure nothing
// of the result is left on disk.
Status place_result_files(IngestResult& result);

// The MIME type of an extension (lower case), or none when it is not an
// image kind the pipeline handles.
std::optional<std::string_view> mime_type_for(std::string_view lowered_extension);

// Whether a file is a photo the import can take, read from a few bytes:
// its extension is one it handles, its first bytes are those of the format
// the extension names (camera RAW files are left to the RAW decoder), and
// its header announces an image within the pixel limit. The reason
// otherwise ("Format invalide: …", "Erreur image: Image trop grande : …").
// The pipeline checks every file so before decoding it; a route that
// stores an upload asks it before answering success.
Status check_importable_file(const std::filesystem::path& path);

class IngestPipeline {
 public:
  // Creates the working folder (a failure is ignored).
  IngestPipeline(IngestConfig config, std::filesystem::path working_folder);

  IngestPipeline& with_capture_settings(settings::CaptureSettings settings);

  const IngestConfig& config() const { return config_; }
  const std::filesystem::path& working_folder() const { return working_folder_; }

  std::optional<settings::CaptureSettings> capture_settings;
  std::optional<std::string> acquisition_method;

  // Writes the proxy, thumbnail and copy of one source into the session's
  // staging folder and hashes them; the result's paths are where they go
  // with the row (place_result_files). On failure nothing it wrote is left
  // behind. With `spare_cores` the file's JPEG source is decoded in bands
  // side by side and its independent steps (proxy file, thumbnail, copy and
  // hash of the original) run side by side.
  // Safe to call from several threads at once.
  IngestOutcome<IngestResult> process_file(const std::filesystem::path& source, std::string_view session_id,
                                           const std::filesystem::path& session_folder,
                                           const std::vector<std::string>& existing_hashes,
                                           bool spare_cores = false) const;

 private:
  IngestConfig config_;
  std::filesystem::path working_folder_;
};

// Streaming file hashes (64 lower-case hex digits).
IngestOutcome<std::string> calculate_blake3(const std::filesystem::path& path);
IngestOutcome<std::string> calculate_sha256(const std::filesystem::path& path);

// ---- photos received before a stop ---------------------------------------------

// Where a photo that a capture path acknowledged before the program stopped
// is filed now (the caller holds the catalog lock):
// - its own session while that session is the patient's and not in the trash;
// - a session the catalog never held: that one, the import makes it as it
//   would have;
// - otherwise (in the trash, erased, another patient's) a new session of the
//   patient, titled `recovered_title`, made here, so the user can find it;
// - nothing while the patient is not in the catalog (the photo waits).
struct RecoveryTarget {
  std::string patient_id;
  std::string session_id;
  bool new_session = false;
};
Result<std::optional<RecoveryTarget>> recovery_target(catalog::Database& db, const std::string& patient_id,
                                                      const std::string& session_id,
                                                      std::string_view recovered_title);
// Whether a session of the patient (in the trash or not) holds a photo of
// this content (BLAKE3 of the original).
Result<bool> patient_holds_content(catalog::Database& db, const std::string& patient_id,
                                   const std::string& raw_content_hash);

// ---- the import ------------------------------------------------------------

struct ImportRequest {
  std::vector<std::string> paths;
  std::string patient_id;
  std::string session_id;
  bool recursive = false;
  std::optional<std::string> acquisition_method;
};

// What an import works with. Direct callers (FTP queue, hot folder, Nikon,
// bridge) use import_context(app, catalog).
struct ImportContext {
  CatalogState* catalog = nullptr;
  CaptureGuideState* guide = nullptr;  // none: no capture-guide steps
  EventEmitter emit;
  std::filesystem::path config_dir;      // proxy and capture settings
  std::filesystem::path working_folder;  // "ostrel_import" in the temporary folder
  RetryPolicy retry;
  unsigned workers = 0;  // files processed at once; 0: chosen from the cores
};

// "ostrel_import" in the system temporary folder.
std::filesystem::path default_working_folder();
// Makes the working folder (0700) and answers the folder to use: `wanted`,
// or "<wanted>-<uid>" when `wanted` belongs to another user or is a link.
Result<std::filesystem::path> prepare_working_folder(const std::filesystem::path& wanted);
ImportContext import_context(App& app, CatalogState& catalog);

// True for an id that can be used as one folder name.
bool is_safe_id(std::string_view id);

// Files handled at once for `files` files: `wanted`, or with 0 half the
// cores (1 to 4); never more than the files.
unsigned worker_count(unsigned wanted, std::size_t files);

// Collects the sources (downloads included) into the lists; reports failed
// URLs through the events.
Collection collect_sources(const std::vector<std::string>& paths, bool recursive,
                           const std::filesystem::path& working, const RetryPolicy& policy, const EventEmitter& emit);

// The whole import; answers the inserted photos in import order.
Result<std::vector<PhotoDonePayload>> import_files(const ImportRequest& request, const ImportContext& context);

}  // namespace ostrel::ingest
