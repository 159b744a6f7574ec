#pragma once
// The connected camera: one event loop per camera on a thread of its own,
// the download drain it runs, the live import and the photo buffer passes,
// and the folders they work in. Used by the commands and by the tests.
#include "core/json_fwd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "nikon/buffer.h"
#include "nikon/client_id.h"
#include "nikon/state.h"
#include "nikon/transfer.h"

namespace ostrel {
class App;
}

namespace ostrel::nikon {

// ---- folders ----------------------------------------------------------------------

// The open catalog's "nikon_buffer", created if missing.
Result<std::filesystem::path> buffer_dir(App& app);
// The open catalog's upload folder, created if missing.
Result<std::filesystem::path> upload_dir(App& app);
Result<std::filesystem::path> profiles_path(App& app);
Result<std::filesystem::path> client_id_path(App& app);

// What the folder of a live download notes beside its photo (".note.json"):
// which object of which camera it is, the session it was sent for, and
// whether its bytes are all there, on the disk. A download a stop cut is
// fetched again from the camera at its next connection; a whole one a stop
// left before the camera was told is filed (core/held_file.h).
struct DownloadNote {
  std::uint32_t handle = 0;
  std::string camera;        // the transport's camera name
  std::string name;          // the local file name (sanitised)
  std::string filename;      // the ObjectInfo's
  std::string capture_date;  // the ObjectInfo's
  std::uint64_t size = 0;    // the ObjectInfo's compressed size
  std::string session_id;
  std::string patient_id;
  bool whole = false;  // every byte received, the photo flushed
};
inline constexpr std::string_view kDownloadNoteName = ".note.json";

// One photo of the camera's on its way into the catalog, under a name of its
// own in the upload folder (core/held_file.h, ".nikon/<uuid>/<name>"): it is
// written and imported under the camera's file name without ever meeting
// another photo of that name (a photo the FTP server answered keeps the
// camera's name in the upload folder, under a file its import shares). Its
// folder goes with the object; a photo whose import failed is kept (its
// folder marked ".kept") until it is in the photo buffer. The folders in
// the hands of a task of this program are known: what else is there was
// left by a stop.
class OwnPhotoFolder {
 public:
  static Result<OwnPhotoFolder> make(const std::filesystem::path& upload, const std::filesystem::path& name);
  // A folder a stop left (`folder`, its photo called `name`), unless a task
  // has it in hand.
  static std::optional<OwnPhotoFolder> claim(const std::filesystem::path& folder, const std::filesystem::path& name);
  OwnPhotoFolder(OwnPhotoFolder&& other) noexcept;
  OwnPhotoFolder& operator=(OwnPhotoFolder&&) = delete;
  ~OwnPhotoFolder() { remove(); }
  const std::filesystem::path& file() const { return file_; }
  // Writes the note beside the photo (to survive a kill).
  Status note(const DownloadNote& note) const;
  // Removes the folder and what it holds now.
  void remove();
  // Keeps the photo for the photo buffer: its folder is marked, and the
  // next start of the loop moves it there.
  void keep();
  // Leaves the folder with its note for a later pass (`later` says which:
  // a download fetched again at the camera's next connection by default).
  void leave(std::string_view later = "à reprendre de la caméra à sa prochaine connexion");

 private:
  explicit OwnPhotoFolder(std::filesystem::path file) : file_(std::move(file)) {}
  void let_go();
  std::filesystem::path file_;
};
// The note of a download's folder; none when it has none or it cannot be read.
std::optional<DownloadNote> read_download_note(const std::filesystem::path& folder);
// Moves a photo whose import failed into the photo buffer of the open
// catalog, where the user sees it and imports it by hand (`entry` describes
// it). Errors: the buffer's, or the system's text; the photo then stays.
Status keep_in_buffer(App& app, const std::filesystem::path& photo, const buffer::BufferEntry& entry);
// Files a whole download into the session it was sent for, only in the
// catalog whose upload folder holds it. While that catalog is busy or
// closed, the photo waits in its folder with its note and is tried again on
// its own (the pauses of the FTP and hot-folder photos that wait), as long
// as the loop `cx` runs; without a loop (at the opening of its catalog) it
// waits while the catalog is busy, until the end of the program. Once the
// loop stops, the catalog closed with no loop, and while another catalog
// is open, it is left noted for the next opening of its catalog or
// connection of its camera. Refused by the import, it is kept in
// the photo buffer, or its folder marked kept when the buffer cannot take
// it now. Answers whether it is in the session.
struct LoopContext;
bool file_download(App& app, OwnPhotoFolder& own, const DownloadNote& note, const LoopContext* cx);
// What an earlier run of the program left in the upload folder's ".nikon":
// photos kept after a failed import go to the photo buffer (they stay
// while it cannot take them); folders without a note (nothing of a photo
// in them) are removed. Downloads with a note are left to
// recover_downloads, and this run's own downloads alone.
void clean_own_photo_folders(App& app, const std::filesystem::path& upload);
// At each opening of a catalog: the whole downloads a stop left in its
// upload folder are filed.
void file_whole_downloads(App& app);

// ---- timings (tests shorten them) ------------------------------------------------

struct LoopTimings {
  std::vector<std::chrono::milliseconds> cut_pauses{std::chrono::milliseconds(3000), std::chrono::milliseconds(6000),
                                                    std::chrono::milliseconds(10000), std::chrono::milliseconds(15000)};
  std::vector<std::chrono::milliseconds> attempt_waits{std::chrono::milliseconds(0), std::chrono::milliseconds(3000),
                                                       std::chrono::milliseconds(5000)};
  std::chrono::milliseconds reconnect_window{60000};
  std::chrono::milliseconds teardown_wait{2000};
  std::chrono::milliseconds close_limit{500};
  std::chrono::milliseconds buffer_idle{6000};
};
LoopTimings& loop_timings();

// ---- the event loop ---------------------------------------------------------------

// Given after a pairing confirmation: where and as whom to reconnect after
// an early cut.
struct ReconnectContext {
  SocketAddr address;
  ClientIdentity identity;
  std::chrono::steady_clock::time_point confirmed_at;
};

// What the loop, the drain and the imports share.
struct LoopContext {
  App& app;
  std::shared_ptr<NikonState> state;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::filesystem::path upload;
  std::shared_ptr<LoopTask> task;  // none in tests that drive a drain directly
  // Objects of the card filed at the start of the loop from what a stop
  // left (their downloads): handed over again, they are not kept twice.
  std::set<std::uint32_t> recovered{};

  bool aborted() const { return task && task->abort->aborted(); }
  // Sends an event unless the loop was aborted.
  void emit(std::string_view event, const OrderedJson& payload) const;
};

// Starts the loop task on the connected transport. Errors: the upload
// folder's text (the transport is then released).
Status spawn_event_loop(PtpipTransport transport, App& app, std::optional<ReconnectContext> context,
                        std::shared_ptr<NikonState> state);
// Stops a loop taken out of the state: stop flag, signal, up to 2 s wait,
// then abort. True when it had to be aborted.
bool teardown_event_loop(EventLoop loop);
// One run on one transport: snapshot, estimate, first drain, events.
// Nothing when stopped on request, else the error text.
std::expected<void, std::string> run_event_loop(LoopContext& cx, PtpipTransport& link, StopSignal& shutdown);

OrderedJson nikon_status(NikonState& state);
void nikon_disconnect(App& app, NikonState& state);

// CloseSession with parameter 1; never fails. With a limit, a late answer
// is abandoned silently.
void graceful_close(PtpipTransport& link, std::uint32_t txn, std::optional<std::chrono::milliseconds> limit);

// At the start of a loop on `link`, what a stop left of the live downloads:
// a whole one is filed; one cut short, of this camera and still on its card
// (`snapshot`), is fetched again and filed; one no longer on the card is
// removed; another camera's waits for it.
void recover_downloads(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn,
                       const std::set<std::uint32_t>& snapshot);

// ---- the drain ------------------------------------------------------------------------

void drain_advanced_transfer(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn,
                             const std::set<std::uint32_t>& snapshot);
void buffer_begin(LoopContext& cx);
void buffer_finish(NikonState& state, const std::function<void(std::string_view, const OrderedJson&)>& emit);
// Keeps one snapshot object in the buffer; answers the acknowledgement.
std::uint16_t buffer_item(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn, std::uint32_t handle,
                          const std::string& name, const transfer::ObjectInfo& info);
// Downloads one live photo into the upload folder and imports it into the
// session; the error text ("download: …") is acknowledged with 0x2002.
Status handle_object_added(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn, std::uint32_t handle);

}  // namespace ostrel::nikon
