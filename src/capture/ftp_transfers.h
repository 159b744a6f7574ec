#pragma once
// What the FTP server tracks of its clients' work: uploads in progress (with
// the time their last bytes arrived), photos handed to the ingest queue, the
// ingest channel between the two, and TrackedFs, the storage back end of one
// client connection that announces uploads and queues finished photos.
#include "core/json_fwd.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ftp_fs.h"
#include "core/held_file.h"
#include "core/result.h"

namespace ostrel::capture {

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t system_now_ms();

// The last component of a path as UTF-8 (invalid sequences replaced by
// U+FFFD); empty when the path has none (empty, a root, or ending in "..").
std::string display_name(const std::filesystem::path& path);

// True for the names uploads carry while they are written: the extensions
// tmp, part, partial and crdownload, in any letter case, and hidden names
// (a last component starting with ".", as lftp's ".in.IMG_0001.JPG.").
bool is_temp_name(const std::filesystem::path& path);

// A path in double quotes, with quotes, backslashes, control characters and
// invalid UTF-8 bytes escaped (as the log lines print paths).
std::string quoted(const std::filesystem::path& path);

// Receives (event name, payload): App::emit in the program, a recorder in tests.
using Emitter = std::function<void(std::string_view event, const OrderedJson& payload)>;

// The snapshot of pending work.
struct FtpPendingTransfers {
  std::uint64_t receiving = 0;  // uploads whose last bytes arrived less than 30 s ago
  std::uint64_t stalled = 0;    // uploads silent for 30 s or more
  std::uint64_t ingesting = 0;  // paths queued and not yet handled
  std::string debug() const;
};
OrderedJson to_json(const FtpPendingTransfers& p);

inline constexpr std::uint64_t kStalledAfterMs = 30'000;
inline constexpr std::uint64_t kProgressEveryMs = 250;
// While a photo arrives, every this many bytes are sent on to the disk
// without waiting, so that the flush before the 226 has little left to do:
// the disk keeps up with a camera (or loopback), and at the end about this
// much is left, not most of the photo.
inline constexpr std::uint64_t kWritebackEvery = 1u << 20;

// A file's identity on its file system.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  static FileId of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }
  bool is(const struct stat& st) const { return dev == st.st_dev && ino == st.st_ino; }
};

// Why a resume (REST, APPE) onto the name of a photo answered 226 is refused.
inline constexpr std::string_view kResumeOfAReceivedPhoto =
    "reprise refusée : une photo de ce nom est déjà reçue, envoyez le fichier depuis le début";

// Names answered 226 that the server remembers at most (the oldest goes).
inline constexpr std::size_t kMaxAnsweredNames = 4096;

class FtpTransfers : public std::enable_shared_from_this<FtpTransfers> {
 public:
  using Clock = std::function<std::uint64_t()>;

  // Use make(): guards keep the tracker alive through a shared reference.
  static std::shared_ptr<FtpTransfers> make(Clock clock = system_now_ms);

  // One upload in progress; dropping it removes the upload.
  class ReceivingGuard {
   public:
    ReceivingGuard(ReceivingGuard&& o) noexcept = default;
    ReceivingGuard& operator=(ReceivingGuard&&) = delete;
    ~ReceivingGuard();
    std::uint64_t id() const { return id_; }
    // The upload's time stamp, stored into on every read that brought bytes.
    std::atomic<std::uint64_t>& last_activity() const { return *last_activity_; }

   private:
    friend class FtpTransfers;
    ReceivingGuard(std::shared_ptr<FtpTransfers> t, std::shared_ptr<std::atomic<std::uint64_t>> stamp,
                   std::uint64_t id)
        : transfers_(std::move(t)), last_activity_(std::move(stamp)), id_(id) {}
    std::shared_ptr<FtpTransfers> transfers_;
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity_;
    std::uint64_t id_;
  };

  ReceivingGuard begin();
  FtpPendingTransfers pending() const;
  std::uint64_t now() const { return clock_(); }

  void add_ingesting() { ingesting_.fetch_add(1); }
  void sub_ingesting() { ingesting_.fetch_sub(1); }

  // The paths in a queue (several times when a name was sent again), so a
  // noted photo is not queued a second time while a queue holds it.
  void queued(const std::filesystem::path& path);
  void handled(const std::filesystem::path& path);
  bool in_queue(const std::filesystem::path& path) const;

  // The names answered 226 while the program runs, each with the file it
  // held at the answer. While the photo waits the name still holds it (the
  // client's view of what it sent); a resume onto such a name (REST, APPE)
  // never continues that photo, filed or not. A new file under the name (a
  // store from the start, a rename onto it) ends that.
  void answered(const std::filesystem::path& name, FileId held);
  void rewritten(const std::filesystem::path& name);
  std::optional<FileId> answered_as(const std::filesystem::path& name) const;

 private:
  explicit FtpTransfers(Clock clock) : clock_(std::move(clock)) {}
  void end(std::uint64_t id);

  Clock clock_;
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<std::uint64_t>>> receiving_;
  std::atomic<std::uint64_t> ingesting_{0};
  mutable std::mutex queued_mutex_;
  std::map<std::filesystem::path, unsigned> queued_;
  mutable std::mutex answered_mutex_;
  std::map<std::filesystem::path, std::pair<FileId, std::uint64_t>> answered_;  // the file, the answer's order
  std::map<std::uint64_t, std::filesystem::path> answered_order_;
  std::uint64_t answers_ = 0;
};


// The session and patient that queued photos go to. A start that names
// another session while the server runs changes it: the paths queued from
// then on carry the new pair.
class RunTarget {
 public:
  struct Pair {
    std::string session_id;
    std::string patient_id;
  };
  RunTarget(std::string session_id, std::string patient_id) : pair_{std::move(session_id), std::move(patient_id)} {}
  Pair get() const {
    std::lock_guard lk(mutex_);
    return pair_;
  }
  void set(Pair p) {
    std::lock_guard lk(mutex_);
    pair_ = std::move(p);
  }

 private:
  mutable std::mutex mutex_;
  Pair pair_;
};

// ---- notes of received photos -----------------------------------------------------
// A photo answered 226 gets a name of its own before the answer, in the
// folder ".pending" of the upload folder (out of the camera's reach): its
// file "<id>/<name>" there, a hard link to the file the camera sent (a copy
// of it on a file system without links), and its note "<id>.json" with the
// patient and session it was sent for. The camera still sees its file
// under the name it gave (SIZE, MDTM, LIST) and may store that name again:
// a store never writes into a file another name holds (it takes a new
// one), so a namesake never replaces a photo waiting for its import, and
// no resume continues a name answered 226. The ingest queue imports the
// photo's own file, then removes it, its note and the camera's file (while
// that is still the same photo) once it is filed; one the import refuses is
// handed to the user (kKeptByFtp). Notes an earlier run left (it was
// stopped in between) are taken in again at the next opening of the
// catalog and at the next start of the server; the cleaning of the upload
// folder never removes a noted photo.
inline constexpr std::string_view kReceivedNotesFolder = kHeldByFtp;

// Photos answered 226 that the import refused (or that can never be filed),
// handed to the user: in this folder of the upload folder, under their
// names (beside a namesake, under a free one), where no client of the
// server reaches and no cleaning goes.
inline constexpr std::string_view kKeptByFtp = ".photos-non-importees";

struct ReceivedNote {
  std::filesystem::path path;  // the photo as the camera named it, in the upload folder
  std::string patient_id;
  std::string session_id;
  std::string received_at;  // RFC 3339, UTC
  // The photo's own name in the notes folder. Empty in the notes of earlier
  // builds, whose photo is the camera's file itself.
  std::string id = {};
};

// The file of the photo: "<root>/.pending/<id>/<name>", or the camera's
// file for a note of an earlier build.
std::filesystem::path received_photo(const std::filesystem::path& root, const ReceivedNote& note);

// Serialises what changes the names of the upload folder's files: a store
// taking a name, a rename with the link it gives a photo, the queue's
// removal of a camera's file once its photo is filed.
std::mutex& upload_names_mutex();

// Gives the photo of `note` its own file, in a folder of its own whose name
// becomes the note's id: a hard link to
// the camera's file when that still is the upload `open` (none: the file
// just renamed); otherwise, or where the file system has no links, a copy
// of `open`, flushed. Call with upload_names_mutex() held.
Status hold_received(const std::filesystem::path& root, ReceivedNote& note, const FsFile* open);
// Writes the note whole, through a temporary file whose write-back is
// started; on the disk once flush_received_note has run (after the
// photo's own flush, so that one journal commit carries both).
Status write_received_note(const std::filesystem::path& root, const ReceivedNote& note);
// Carries to the disk the folders that name `full`, from its own up to
// `root` (a camera's subfolder has its entry in the folder above).
Status flush_folders(const std::filesystem::path& root, const std::filesystem::path& full);
// Carries to the disk the note, the photo's own folder, their names in the
// notes folder and the notes folder's name in the upload folder (flushed
// once per notes folder the process meets); for a note of an earlier build,
// the folders naming the camera's file, which is the photo (flush_folders).
Status flush_received_note(const std::filesystem::path& root, const ReceivedNote& note);
// Removes the note, then the photo's own file and folder (the camera's
// file is left as it is).
void drop_received_note(const std::filesystem::path& root, const ReceivedNote& note);
// Once the photo is filed: removes the client's name of it while that
// still is this photo (its own file, or `client_file`, the file the name
// held at the 226); a later store of the same name made another one.
void remove_camera_file(const std::filesystem::path& root, const ReceivedNote& note,
                        std::optional<FileId> client_file = std::nullopt);
// A photo the import did not take is handed to the user: moved into the
// folder kKeptByFtp of the upload folder under its name (beside a
// namesake, under a free one, "IMG_0001-2.JPG"), its client's name in the
// upload folder removed. Answers where it is; an error when it could not
// be moved (a full disk, too many names): its own file and note then stay
// for a later pass.
Result<std::filesystem::path> keep_for_user(const std::filesystem::path& root, const ReceivedNote& note,
                                            std::optional<FileId> client_file = std::nullopt);
// Gives each photo an earlier build noted (the camera's file itself) its
// own file and a note of today's form, and frees the camera's name of it,
// so that no namesake can remove it. Before a run serves clients.
void adopt_earlier_notes(const std::filesystem::path& root);
// Whether a note of an earlier build names the file at `full` (that file
// is then the photo itself).
bool has_received_note(const std::filesystem::path& root, const std::filesystem::path& full);
// The notes in `root`, oldest first; unreadable ones are logged and skipped.
std::vector<ReceivedNote> read_received_notes(const std::filesystem::path& root);
// Removes from the notes folder what no note names (what a stop left
// between a photo's link and its note, or after its note went): photos'
// folders and temporary files of notes. Only while nothing is on its way.
void tidy_received_notes(const std::filesystem::path& root);

// One photo for the ingest queue.
struct IngestItem {
  ReceivedNote note;
  std::filesystem::path root;  // the upload folder holding its note
  // Received by an earlier run: its session is checked again before the
  // import (it may be gone).
  bool recovered = false;
  // The file the client's name held at the 226 (the photo, or the upload a
  // copy was made of), removed with the photo.
  std::optional<FileId> client_file = {};
};

// The unbounded first-in-first-out channel of one run. It closes once every
// sender is gone; what it holds is still delivered.
class IngestChannel {
 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<IngestChannel> ch);
    Sender(const Sender& o);
    Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    // False when the receiving side is gone (the queue of the run ended).
    bool send(IngestItem item) const;

   private:
    std::shared_ptr<IngestChannel> ch_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<IngestChannel> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();
    // The next item; nothing once the channel is closed and empty.
    std::optional<IngestItem> recv() const;

   private:
    std::shared_ptr<IngestChannel> ch_;
  };

  // A new channel: its first sender and its receiver.
  static std::pair<Sender, Receiver> make();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<IngestItem> items_;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

// The storage back end of one client connection over the plain back end.
class TrackedFs {
 public:
  TrackedFs(ConfinedFs inner, std::filesystem::path root, std::shared_ptr<FtpTransfers> transfers,
            IngestChannel::Sender ingest_tx, std::shared_ptr<RunTarget> target, Emitter emit);

  const ConfinedFs& inner() const { return inner_; }
  // The upload folder joined with the path.
  std::filesystem::path full_path(const ftp::VirtualPath& path) const;

  // One store in progress. The server feeds it the bytes of the data
  // connection, then ends it with finish() or fail(); one dropped without
  // either was abandoned (connection or server gone) and says nothing.
  class Upload {
   public:
    Upload(Upload&&) noexcept = default;
    Upload& operator=(Upload&&) = delete;
    // Bookkeeping of each read that brought n > 0 bytes: the time stamp,
    // the byte total and, at most every 250 ms, "ftp:upload-progress". No lock.
    void received(std::size_t n);
    // Writes bytes into the file (and starts their write-back every few MiB).
    FsStatus write(const char* data, std::size_t size);
    // The store succeeded: the photo's bytes and its folder entry reach the
    // disk; under a final name it gets its own file and note (flushed too)
    // and is queued; then answers the bytes written. An error when any of this failed: the
    // camera is then not told the photo is received.
    Result<std::uint64_t> finish();
    // The store failed: "ftp:upload-failed" and the Warn line.
    void fail(std::string_view error);
    std::uint64_t bytes_total() const { return bytes_total_; }

   private:
    friend class TrackedFs;
    // A write error of the photo, a full disk told in the one text.
    FsError told(FsError e) const;
    Upload(TrackedFs& owner, std::filesystem::path full, std::string name, FtpTransfers::ReceivingGuard guard,
           FsFile file, std::uint64_t offset);
    TrackedFs* owner_;
    std::filesystem::path full_;
    std::string name_;
    std::optional<FtpTransfers::ReceivingGuard> guard_;
    FsFile file_;
    std::uint64_t offset_;
    std::uint64_t bytes_total_;
    std::uint64_t written_ = 0;
    std::uint64_t unsent_ = 0;  // written bytes whose write-back is not started yet
    std::uint64_t last_progress_ms_;
  };

  // Starts a store (STOR at `offset`, or APPE): registers the upload and
  // sends "ftp:upload-start". When the file cannot be opened the store has
  // failed already ("ftp:upload-failed" sent).
  FsResult<Upload> begin_store(const ftp::VirtualPath& path, std::uint64_t offset, bool append = false);
  // RNFR/RNTO: a temporary name renamed to a final one is queued.
  FsStatus rename(const ftp::VirtualPath& from, const ftp::VirtualPath& to);
  // Gives the finished photo at `full` its own file and note, and hands it
  // to the ingest queue of the run: its own file, its note, its bytes
  // (`bytes_on_disk`, a store's flush of `open`) and their names reach the
  // disk first. An error when any of them failed (the photo is then not
  // received, nothing of it noted).
  Status enqueue(const std::filesystem::path& full, const FsFile* open = nullptr,
                 const std::function<Status()>& bytes_on_disk = {});

 private:
  void emit(std::string_view event, const OrderedJson& payload) const;
  // The note of the photo at `full`, with its own file (hold_received);
  // upload_names_mutex() held.
  Result<ReceivedNote> take(const std::filesystem::path& full, const FsFile* open);
  // A photo taken: when whole, writes and flushes its note, frees the
  // client's name of it and queues it; when cut short, leaves it to the
  // client (unfinished).
  Status enqueue_taken(ReceivedNote note, const FsFile* open, const std::function<Status()>& bytes_on_disk);
  // A file cut short: its bytes stay under the client's name (flushed, so
  // that a resume continues them), "ftp:incomplete" and the Warn line.
  Status unfinished(const ReceivedNote& note, const std::string& reason, const std::function<Status()>& bytes_on_disk);
  // The error of a photo that could not be noted (logged).
  Status refuse(const std::filesystem::path& full, const std::string& error) const;

  ConfinedFs inner_;
  std::filesystem::path root_;
  std::shared_ptr<FtpTransfers> transfers_;
  IngestChannel::Sender ingest_tx_;
  std::shared_ptr<RunTarget> target_;
  Emitter emit_;
};

OrderedJson upload_payload(std::string_view filename, std::uint64_t bytes);

// Puts the photos noted in `root` that no queue holds into `tx` (counted as
// ingesting), oldest first; answers how many.
std::size_t requeue_received(const std::filesystem::path& root, FtpTransfers& transfers,
                             const IngestChannel::Sender& tx);

}  // namespace ostrel::capture
