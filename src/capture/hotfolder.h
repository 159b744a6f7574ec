#pragma once
// The hot folder: a folder the user picks, watched (inotify, the whole
// tree) while it runs; each new photo, once whole and free of writers, is
// imported into the session chosen at the start ("hotfolder"), then deleted
// from the folder. Commands: hotfolder_start, hotfolder_stop,
// hotfolder_get_status, hotfolder_refresh_session_timestamp.
#include "core/json_fwd.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/held_file.h"
#include "core/result.h"

namespace ostrel {
class App;
class Dispatcher;
}  // namespace ostrel

namespace ostrel::capture::hotfolder {

namespace fs = std::filesystem;
using Monotonic = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;

inline constexpr std::string_view kLog = "ostrel_lib::network::hotfolder";
inline constexpr int kMaxConcurrent = 3;
inline constexpr std::uint8_t kMaxRetries = 3;
inline constexpr auto kRecentLifetime = std::chrono::seconds(30);
inline constexpr auto kIdleWait = std::chrono::seconds(10);
// How long the events of a photo's own return to the folder (after an
// import that could not run) keep coming.
inline constexpr auto kPutBackEvents = std::chrono::seconds(5);

// ---- paths -------------------------------------------------------------------

// The 21 image extensions, compared ignoring case.
bool is_supported_image(const fs::path& path);
// The canonical absolute form (links, "." and ".." resolved), or the path
// unchanged when it cannot be resolved.
fs::path normalize_path_key(const fs::path& path);
// The last component, lossy UTF-8, lower case; none without one.
std::optional<std::string> filename_key(const fs::path& path);
// The extension, lower case, when it is valid UTF-8.
std::optional<std::string> lower_extension(const fs::path& path);

// ---- time and waiting --------------------------------------------------------

// Raised at the end of the program: every wait of the hot folder returns.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  // Sleeps `d`; false when the signal was raised (before or during).
  bool sleep_for(milliseconds d);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Size and modification time, compared from one check to the next.
struct FileSnapshot {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // since 1970, 0 before
  bool operator==(const FileSnapshot&) const = default;
};

// What the readiness tests read of the world; the tests give scripted ones.
struct Probe {
  std::function<Monotonic()> monotonic;
  std::function<WallTime()> wall;
  std::function<bool(milliseconds)> sleep;  // false: give up (end of program)
  std::function<bool(const fs::path&)> exists;
  std::function<std::optional<FileSnapshot>(const fs::path&)> snapshot;
  std::function<bool(const fs::path&)> ready;                      // no writer
  std::function<std::optional<bool>(const fs::path&)> complete;   // quick test
};

// ---- stability and readiness ---------------------------------------------------

struct StabilityProfile {
  milliseconds window;
  milliseconds min_mtime_age;
  std::uint16_t required_matches = 2;
  std::uint16_t max_checks = 60;
  static StabilityProfile for_path(const fs::path& path);
  std::string_view label() const { return window > std::chrono::seconds(3) ? "raw" : "fast"; }
};

std::optional<FileSnapshot> read_file_snapshot(const fs::path& path);
// True when no process holds the file open for writing (`lsof -F a`); a
// failing or missing lsof answers true.
bool is_file_ready(const fs::path& path);
// JPEG: starts FF D8 and ends FF D9; NEF: first directory inside the file;
// none for other types.
std::optional<bool> is_file_content_complete(const fs::path& path);
bool is_nef_complete(const fs::path& path);
bool is_file_modified_after_or_equal(const fs::path& path, WallTime time);

// The probe of the real file system and clocks; sleeps end at `stop`.
Probe real_probe(std::shared_ptr<StopSignal> stop);

bool wait_for_file_stable_and_ready(const fs::path& path, const Probe& probe);
bool wait_for_file_fast(const fs::path& path, const Probe& probe);

// ---- a photo taken up -------------------------------------------------------------
// Once a file is ready and will be imported, the hot folder moves it into a
// folder of its own beside it, ".ostrel-en-cours/<id>" (core/held_file.h,
// out of the watch), where it waits for its import. Whatever is written to
// its name meanwhile (a namesake from a second camera with the same
// numbering or a counter reset, or a copy that rewrites that name in place)
// is another file, offered in its turn. Once filed it is removed, while it is
// still what was imported; not filed, it goes back to its name (beside a
// namesake that took it, under a free name), or stays in its folder for a
// later pass when it cannot. Where no folder of its own can be made, the file
// is imported from its place and removed only while it is the same file.
// The size and modification time of a held photo, to the nanosecond.
struct HeldStamp {
  std::uint64_t size = 0;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const HeldStamp&) const = default;
};

class TakenUp {
 public:
  // Takes up the ready file at `source`.
  static TakenUp take(const fs::path& source);
  TakenUp(TakenUp&& o) noexcept;
  TakenUp& operator=(TakenUp&&) = delete;
  ~TakenUp();  // released when still held

  // Nothing was there to take up (another task has it, or it was removed).
  bool gone() const { return gone_; }
  // The file to import (in its own folder, or the source itself).
  const fs::path& file() const { return held_ ? held_file_ : source_; }
  // The size and time of the file taken up, read as it was taken.
  const std::optional<FileSnapshot>& snapshot() const { return snapshot_; }
  // Whether the folder's file is still the photo taken up (without a
  // folder of its own).
  bool still_there() const;
  // Whether the folder now holds another file under the name.
  bool replaced() const;
  // Imported: removes the photo while it is what was imported, the bytes
  // whose BLAKE3 the import computed (`imported`; without it, its size and
  // time to the nanosecond). Changed by a writer meanwhile (rewritten in
  // place, at the same size and time on a file system that keeps times
  // coarse), it is put back instead, to be offered again: answers false
  // then. Logs as the deletion of a source does.
  bool remove_source(const std::string& name, const std::function<void()>& pause, std::string_view imported = {});
  // Not imported: the photo goes back to the folder (under a free name
  // beside a namesake that took its name), or stays held when it cannot.
  void release();
  // Not filed yet, and to stay where it is (the program ends while it
  // waits for its catalog): a later pass takes it in from its own folder.
  void leave_held();

 private:
  TakenUp() = default;
  void drop_own();
  void forget();
  fs::path source_;
  fs::path held_file_;
  bool held_ = false;
  bool adopted_ = false;  // left taken up by a stop
  bool gone_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  HeldStamp stamp_;
  std::optional<FileSnapshot> snapshot_;  // what the file was (without a folder of its own, how it is told apart)
};

// What a stop (or a photo that could not be put back) left in a hold
// folder: the photos held there are answered, to be imported from their own
// folders under their own names; those in the hands of a task of this
// program are left to it. (An earlier build held a photo under a link,
// its name staying in the folder: such a link goes, the name is listed as
// any other file.)
std::vector<fs::path> photos_left_in_hold(const fs::path& hold);
// Puts back under its name (beside a namesake, under a free one) each photo
// left in `hold` that no noted run takes in (`claimed` answers false), so
// that none stays hidden for good; it is then one of the folder's files.
void put_back_left_in_hold(const fs::path& hold, const std::function<bool(const fs::path&)>& claimed);
// Whether a task of this program holds a photo of `folder` (at any level).
bool photos_held_in(const fs::path& folder);

// ---- the state -------------------------------------------------------------------

// The threads the hot folder started, so the end of the program can wait
// for them.
class TaskCounter {
 public:
  void add();
  void done();
  std::size_t count() const;
  bool wait_idle(milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// Runs `job` on a detached thread counted in `tasks`; an exception out of
// the job is logged under `tag`. False when no thread could be started.
bool spawn_counted(const std::shared_ptr<TaskCounter>& tasks, std::string_view tag, std::function<void()> job);

// A file under its path: a namesake written there meanwhile is another.
struct FileKey {
  fs::path path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  static FileKey of(const fs::path& path);
  bool operator<(const FileKey& o) const {
    return path != o.path ? path < o.path : dev != o.dev ? dev < o.dev : ino < o.ino;
  }
};

// The files whose processing task is running, and the import permits:
// kept across runs, so a restart never starts a second task (or a fourth
// import) for a file a task of the previous run still handles.
struct InFlight {
  std::mutex in_progress_lock;
  std::set<FileKey> in_progress;
  // Photos put back in their folder after an import that could not run (no
  // catalog open, a locked one), as they were and when: the events of their
  // own return are not a new event for them (under in_progress_lock).
  std::map<fs::path, std::pair<std::optional<FileSnapshot>, Monotonic>> put_back;
  std::counting_semaphore<kMaxConcurrent> ingest_permits{kMaxConcurrent};
  // Runs stopped while photos they took up were not filed yet (by id, with
  // their folder): noted until those are (under in_progress_lock).
  std::map<std::string, fs::path> stopped_runs;
};

class WatcherRun;

// ---- runs that may have left photos behind ------------------------------------------
// Each start of the hot folder is noted in "hotfolder_runs.json" (the
// configuration folder) with its folder, catalog, session, patient and
// session time; a stop forgets it. A run the program left without a stop
// (killed, or closed while files waited) may have left photos in its folder:
// at the next opening of its catalog, and at each start of the hot folder,
// the files of that folder written while it ran go through the same
// readiness checks and are imported into its session (or, when that session
// is gone, into a new session of its patient titled "Photos du dossier
// surveillé récupérées").
struct RunRecord {
  std::string id;
  std::string watch_path;
  std::string catalog_root;
  std::string session_id;
  std::string patient_id;
  std::string started_at;            // RFC 3339 to the nanosecond: the run's session time
  std::optional<std::string> until;  // the session time of the run that replaced it
};

inline constexpr std::string_view kRunsFile = "hotfolder_runs.json";
inline constexpr std::string_view kRecoveredSessionTitle = "Photos du dossier surveillé récupérées";

std::vector<RunRecord> load_run_records(const fs::path& config_dir);
// Notes a new run; the run it replaces (a restart) keeps its files up to now.
Status note_run_started(const fs::path& config_dir, const RunRecord& run, const std::optional<std::string>& replaced);
void forget_run(const fs::path& config_dir, const std::string& id);
// Writes `run` over the record of the same id (its session or time changed).
void update_run(const fs::path& config_dir, const RunRecord& run);

struct HotFolderState {
  explicit HotFolderState(App& app);

  mutable std::shared_mutex lock;
  App& app_handle;
  std::optional<fs::path> watch_path;
  std::optional<std::string> session_id;
  std::optional<std::string> patient_id;
  std::optional<WallTime> session_timestamp;
  std::shared_ptr<WatcherRun> watcher_task;
  bool is_running = false;
  std::optional<RunRecord> current_run;  // the record of the running run

  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::shared_ptr<TaskCounter> tasks = std::make_shared<TaskCounter>();
  std::shared_ptr<InFlight> flight = std::make_shared<InFlight>();
  std::optional<Probe> probe_override;  // tests: scripted readiness
  Probe probe() const;
};

using StateHandle = std::shared_ptr<HotFolderState>;

// An item of the run's queue.
struct QueueEvent {
  fs::path path;
  std::uint8_t retry_count = 0;
};

// Unbounded, many producers, one consumer; closed at the end of a run.
class EventQueue {
 public:
  bool push(QueueEvent e);  // false once closed
  enum class Pop { Item, Timeout, Closed };
  Pop pop_for(QueueEvent& out, milliseconds limit);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<QueueEvent> items_;
  bool closed_ = false;
};

// What the run remembers of the files it handled. A file counts as handled
// again only when it is the same one: same path, size and modification time.
struct RecentEntry {
  Monotonic at;
  std::optional<FileSnapshot> snapshot;
};

struct RunTables {
  explicit RunTables(std::shared_ptr<InFlight> f) : flight(std::move(f)) {}
  std::shared_mutex recent_lock;
  std::map<fs::path, RecentEntry> recently_ingested_by_path;
  // Files the import refused, as they were: refused once, taken again only
  // once they change.
  std::map<fs::path, std::optional<FileSnapshot>> refused;
  std::shared_ptr<InFlight> flight;
};

// Session, patient and session time of a file, taken when the watcher
// accepted it, with the run that accepted it.
struct ImportTarget {
  std::string session_id;
  std::string patient_id;
  std::optional<WallTime> session_timestamp;
  // The run that accepted the file. Held weakly: a run that ended may be
  // followed by a new one at the same address, which must not pass for it.
  std::weak_ptr<const WatcherRun> run;
  // Left by an earlier run: imported whether or not the hot folder runs,
  // judged by that run's session time.
  bool recovered = false;
  // Into a session made for the recovery: a photo the patient already has
  // (filed before the stop) is not filed again.
  bool check_patient_content = false;
  // The noted run (its id) and the catalog it was started on (empty: none
  // was open): a photo waits for that catalog, or for the first one opened
  // that holds its patient.
  std::string run_id{};
  std::string catalog_root{};
};

// What became of the files of one recovery pass.
struct PassReport {
  std::atomic<std::size_t> outstanding{0};  // processing tasks not ended
  std::atomic<std::size_t> imported{0};     // filed (or found filed)
  std::atomic<std::size_t> refused{0};      // the import refused them
  std::atomic<std::size_t> waiting{0};      // not taken in: the next pass tries again
};

// The wall clock as the kernel stamps files (the coarse clock): a file
// written after this instant never carries an earlier modification time.
WallTime file_clock_now();

void mark_as_ingested(const fs::path& normalized, RunTables& tables, std::optional<FileSnapshot> snapshot,
                      Monotonic now);
// True when the path is marked, younger than 30 s, and still the same file
// (or gone).
bool recently_ingested(const fs::path& normalized, RunTables& tables, Monotonic now);

struct ProcessInput {
  fs::path path;  // normalised
  FileKey key;    // the file accepted under it (its entry of in_progress)
  std::optional<std::string> name_key;
  std::uint8_t retry_count = 0;
  std::optional<ImportTarget> target;
  StateHandle state;
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<RunTables> tables;
  std::shared_ptr<PassReport> report;  // a recovery pass's
};
void process_file(ProcessInput in);

// A queue item taken by a run or a recovery pass: dropped when its file was
// handled recently, was refused as it is, or is being processed; otherwise
// "hotfolder:file_waiting" and its processing task. False when dropped.
bool accept_item(const QueueEvent& item, const StateHandle& state, const std::shared_ptr<EventQueue>& queue,
                 const std::shared_ptr<RunTables>& tables, std::optional<ImportTarget> target,
                 std::shared_ptr<PassReport> report);

// Takes in what an earlier run left in its folder (a task of its own).
void start_recovery_pass(const StateHandle& state, RunRecord run);
// At a start on `folder`: the photos a stop left taken up there that no
// noted run wrote go back to their names (a task of its own).
void start_putting_back(const StateHandle& state, const fs::path& folder);
// At each opening of a catalog: a pass for each noted run of that catalog
// but the running one.
void recover_left_runs(const StateHandle& state);
// A run's session time as noted (RFC 3339 to the nanosecond).
std::string run_time_text(WallTime t);
// The stop of the running run (the state's write lock held): forgotten,
// unless photos it took up are not filed yet; it then stays noted (until
// now) until they are, or a later pass takes them in.
void end_current_run(HotFolderState& state);
// Once a photo of the run `run_id` is done with: a stopped run whose
// photos are all filed is forgotten.
void settle_stopped_run(const StateHandle& state, const std::string& run_id);
// A run started while no catalog was open is that of the catalog its
// first photo is filed into.
void bind_run_to_catalog(const StateHandle& state, const std::string& run_id, const std::string& root);

// Sends an event; call with the state's lock held (read or write).
void emit_event(const HotFolderState& state, std::string_view event, const OrderedJson& payload);
// Starts `job` on a thread of its own, counted in the state's tasks.
void spawn_task(const StateHandle& state, std::function<void()> job);

// ---- the watcher ------------------------------------------------------------------

// The inotify watch of one run: created and set on the whole tree by
// hotfolder_start, so a folder that cannot be watched is refused there.
Result<std::shared_ptr<WatcherRun>> create_watcher(const fs::path& folder);
// Cancels a run: its loop and relay end; processing tasks go on.
void cancel_run(WatcherRun& run);
// The run's loop (on its own thread until cancelled or idle and stopped).
void run_hotfolder_watcher(std::shared_ptr<WatcherRun> run, const fs::path& folder, StateHandle state);
void scan_existing_files(const fs::path& folder, const StateHandle& state, EventQueue& queue);

// ---- commands ------------------------------------------------------------------------

struct HotFolderStatus {
  bool is_running = false;
  std::optional<std::string> watch_path;
  std::optional<std::string> saved_watch_path;
};
OrderedJson to_json(const HotFolderStatus& s);

Result<std::string> hotfolder_start(const StateHandle& state, const std::string& watch_path,
                                    const std::string& session_id, const std::string& patient_id);
void hotfolder_stop(const StateHandle& state);
HotFolderStatus hotfolder_get_status(const StateHandle& state);
// Whether the running watch has listed the files that were there before it
// started (it does so on its own thread, after the start has answered).
bool initial_scan_done(const StateHandle& state);
void hotfolder_refresh_session_timestamp(const StateHandle& state);

// Start-up and end of the program.
void register_hotfolder_state(App& app);
// Stops the watcher and waits (bounded) for the processing tasks.
void shut_down_hotfolder(App& app);
void shut_down_hotfolder_state(const StateHandle& state);

}  // namespace ostrel::capture::hotfolder

namespace ostrel {
void register_hotfolder_commands(Dispatcher& dispatcher);
}
