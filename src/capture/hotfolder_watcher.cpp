// The hot folder's watcher: the inotify watch of the whole tree, the relay
// of its events to the run's queue (2 s debounce), the initial scan, the
// de-duplication tables and the main loop that hands each accepted file to
// its processing task.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/ftp_transfers.h"
#include "capture/hotfolder.h"
#include "core/log.h"
#include "core/text.h"
#include "lib/app.h"

namespace ostrel::capture::hotfolder {

using namespace std::chrono_literals;

// ---- paths ----------------------------------------------------------------------

std::optional<std::string> lower_extension(const fs::path& path) {
  auto name = path.filename().native();
  // The last dot counts, wherever it is: "a.b.JPG" gives "jpg", "photo." gives an empty extension
  // and "photo" gives nothing. The standard extension() would find none in a file named just
  // ".jpg".
  auto dot = name.rfind('.');
  // A hidden file (".IMG_0001.JPG") is judged by its extension like any other.
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (utf8_lossy(ext) != ext) return std::nullopt;
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// This list decides which files enter the queue at all. A kind added to the raw list of
// StabilityProfile::for_path must be here too, or its profile is never used by the watcher.
bool is_supported_image(const fs::path& path) {
  static constexpr std::array<std::string_view, 21> kinds{
      "jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif", "hif",
      "cr2", "cr3",  "nef", "arw", "raf", "dng", "orf",  "rw2",  "pef",  "srw"};
  auto ext = lower_extension(path);
  return ext && std::find(kinds.begin(), kinds.end(), *ext) != kinds.end();
}

fs::path normalize_path_key(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // canonical fails for a path that does not exist, and the path then comes back as given. The key
  // of a deleted file can therefore differ from the one it had before, when links were resolved.
  return ec ? path : canonical;
}

std::optional<std::string> filename_key(const fs::path& path) {
  auto name = display_name(path);
  if (name.empty()) return std::nullopt;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return name;
}

// ---- tasks, state and queue ---------------------------------------------------------------

void TaskCounter::add() {
  std::lock_guard lk(mutex_);
  ++count_;
}

void TaskCounter::done() {
  {
    std::lock_guard lk(mutex_);
    --count_;
  }
  cv_.notify_all();
}

std::size_t TaskCounter::count() const {
  std::lock_guard lk(mutex_);
  return count_;
}

// Returns true as soon as no task is left, false if some still run at the limit. The tasks are not
// stopped by this.
bool TaskCounter::wait_idle(milliseconds limit) {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, limit, [&] { return count_ == 0; });
}

// Linux file systems commonly stamp files from this coarse clock, which can be some milliseconds
// behind the precise one. With a precise start of 10.007 s, a file written just after could bear
// 10.004 s and seem older than the run.
WallTime file_clock_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

HotFolderState::HotFolderState(App& app) : app_handle(app) {}

Probe HotFolderState::probe() const { return probe_override ? *probe_override : real_probe(stop); }

void emit_event(const HotFolderState& state, std::string_view event, const OrderedJson& payload) {
  try {
    state.app_handle.emit(event, payload);
  } catch (...) {  // a listener's failure is not the hot folder's
  }
}

bool spawn_counted(const std::shared_ptr<TaskCounter>& tasks, std::string_view tag, std::function<void()> job) {
  // Counted before the thread starts: wait_idle could otherwise see 0 while a task is about to
  // begin. If the thread cannot be created, the catch below takes the count back.
  tasks->add();
  try {
    std::thread([tasks, tag = std::string(tag), job = std::move(job)] {
      // An exception that left the thread function would end the whole program. Catching it here
      // also makes sure that done() is reached. The thread is detached, so the counter is the only
      // way to wait for it.
      try {
        job();
      } catch (const std::exception& e) {
        log::error(kLog, "{} tâche interrompue: {}", tag, e.what());
      } catch (...) {
        log::error(kLog, "{} tâche interrompue", tag);
      }
      tasks->done();
    }).detach();
    return true;
  } catch (...) {
    tasks->done();
    return false;
  }
}

void spawn_task(const StateHandle& state, std::function<void()> job) {
  if (!spawn_counted(state->tasks, "Hot Folder:", std::move(job))) throw std::runtime_error("Hot Folder: thread impossible");
}

// False means that the queue is closed and the event was dropped; a task that puts a file back
// learns from it that the run is over.
bool EventQueue::push(QueueEvent e) {
  {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

EventQueue::Pop EventQueue::pop_for(QueueEvent& out, milliseconds limit) {
  std::unique_lock lk(mutex_);
  if (!cv_.wait_for(lk, limit, [&] { return closed_ || !items_.empty(); })) return Pop::Timeout;
  // Closed is tested before the items, so a reader stops at once after close(). A limit of 0 makes
  // the call a mere look at the queue.
  if (closed_) return Pop::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Pop::Item;
}

void EventQueue::close() {
  {
    std::lock_guard lk(mutex_);
    closed_ = true;
    // Events not yet taken are thrown away. All waiting readers are woken, since each must see the
    // end.
    items_.clear();
  }
  cv_.notify_all();
}

// Device and inode are part of the key, so a new file under the same name differs from the one
// being handled. When stat fails the path alone makes the key.
FileKey FileKey::of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKey{path};
  return FileKey{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// ---- recent tables ----------------------------------------------------------------------------

void mark_as_ingested(const fs::path& normalized, RunTables& tables, std::optional<FileSnapshot> snapshot,
                      Monotonic now) {
  std::unique_lock lk(tables.recent_lock);
  tables.recently_ingested_by_path[normalized] = RecentEntry{now, snapshot};
}

bool recently_ingested(const fs::path& normalized, RunTables& tables, Monotonic now) {
  // The entry is copied out so that the file is read without holding the lock.
  std::optional<RecentEntry> entry;
  {
    std::shared_lock lk(tables.recent_lock);
    auto it = tables.recently_ingested_by_path.find(normalized);
    if (it != tables.recently_ingested_by_path.end()) entry = it->second;
  }
  // An entry past its lifetime counts as absent even while it is still in the table; the main loop
  // removes it only when idle.
  if (!entry || now - entry->at >= kRecentLifetime) return false;
  // A new file written under the same name since (another card, a camera
  // that restarted its numbering) is a new photo.
  auto current = read_file_snapshot(normalized);
  // If the file cannot be read now, or no snapshot was kept at the import, the path alone decides
  // and the file counts as ingested.
  return !current || !entry->snapshot || *current == *entry->snapshot;
}

// ---- the inotify watch ---------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kFileMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB;
// IN_ONLYDIR makes the call fail if the path is no longer a folder by the time it is watched.
constexpr std::uint32_t kDirMask = kFileMask | IN_ONLYDIR;

bool is_dir_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The photos taken up wait there, each in a folder of its own: not the
// folder's files.
bool is_hold_folder(const fs::path& p) { return p.filename() == kHeldByHotFolder; }

bool is_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Owns both descriptors. The watcher loop, the relay and the import targets share it, and the
// descriptors close when the last of them lets go, so the relay cannot poll a number that was
// closed and given out again.
class WatcherRun {
 public:
  WatcherRun(int inotify_fd, int wake_fd) : fd(inotify_fd), wake(wake_fd) {}
  ~WatcherRun() {
    ::close(fd);
    ::close(wake);
  }
  WatcherRun(const WatcherRun&) = delete;
  WatcherRun& operator=(const WatcherRun&) = delete;

  std::atomic<bool> scanned{false};  // the files already there are listed

  // Watches `folder` and every folder below it; the folders newly watched
  // are appended to `added`. Only the watched folder itself must succeed.
  Status watch_tree(const fs::path& folder, std::vector<fs::path>* added) {
    std::vector<fs::path> stack{folder};
    bool first = true;
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      // The watch is set before the folder is listed. A subfolder created in between is then in
      // the listing, in the events or in both; the other order could lose it.
      int wd = ::inotify_add_watch(fd, dir.c_str(), kDirMask);
      if (wd < 0) {
        if (first) return fail(std::strerror(errno));
        log::warn(kLog, "Hot Folder: impossible de surveiller {}: {}", quoted(dir), std::strerror(errno));
        continue;
      }
      first = false;
      {
        std::lock_guard lk(dirs_mutex);
        // inotify returns the same number for a folder it already watches, so a second call
        // replaces the path. After a rename inside the tree, later events thus get the new path.
        auto [it, inserted] = dirs.insert_or_assign(wd, dir);
        (void)it;
        (void)inserted;
      }
      if (added) added->push_back(dir);
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_dir_at(it->path()) && !is_hold_folder(it->path())) stack.push_back(it->path());
      }
    }
    return {};
  }

  std::optional<fs::path> dir_of(int wd) {
    std::lock_guard lk(dirs_mutex);
    auto it = dirs.find(wd);
    if (it == dirs.end()) return std::nullopt;
    return it->second;
  }
  void forget(int wd) {
    std::lock_guard lk(dirs_mutex);
    dirs.erase(wd);
  }

  const int fd;
  // An eventfd polled together with `fd`. The relay waits without a time limit, and writing here
  // is how cancel_run wakes it.
  const int wake;
  // Shared on its own, so that a processing task can still push to it after the run has ended, and
  // be refused.
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  std::atomic<bool> cancelled{false};

 private:
  std::mutex dirs_mutex;
  std::map<int, fs::path> dirs;
};

Result<std::shared_ptr<WatcherRun>> create_watcher(const fs::path& folder) {
  // Non-blocking, so that a read with nothing to give returns EAGAIN and the relay goes back to
  // poll, where the wake descriptor can end it.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    std::string e = std::strerror(errno);
    log::error(kLog, "Hot Folder: impossible de créer le watcher: {}", e);
    return fail("Impossible de créer le file watcher: " + e);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    log::error(kLog, "Hot Folder: impossible de créer le watcher: {}", e);
    return fail("Impossible de créer le file watcher: " + e);
  }
  // From here the object owns both descriptors, and the failure below closes them through its
  // destructor. Before this line each error path has to close them itself.
  auto run = std::make_shared<WatcherRun>(fd, wake);
  if (auto watched = run->watch_tree(folder, nullptr); !watched) {
    log::error(kLog, "Hot Folder: impossible de surveiller le dossier {}: {}", quoted(folder), watched.error());
    return fail("Impossible de surveiller le dossier: " + watched.error());
  }
  return run;
}

// The flag is set before the wake-up is written, so the relay sees it when it wakes. A second call
// does no harm: the queue is already closed, and the eventfd is never read, so it stays signalled.
void cancel_run(WatcherRun& run) {
  run.cancelled = true;
  run.queue->close();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(run.wake, &one, sizeof one);
}

// ---- the relay -------------------------------------------------------------------------------------

namespace {

// Runs as one task and keeps last_relayed_ to itself, so that map needs no lock. It turns inotify
// events into queue entries and sets watches on new folders.
class Relay {
 public:
  Relay(std::shared_ptr<WatcherRun> run) : run_(std::move(run)) {}

  void operator()() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      std::array<pollfd, 2> pfd{pollfd{run_->fd, POLLIN, 0}, pollfd{run_->wake, POLLIN, 0}};
      int n = ::poll(pfd.data(), pfd.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error(kLog, "Hot Folder: erreur watcher: {}", std::strerror(errno));
        break;
      }
      if (pfd[1].revents != 0 || run_->cancelled) break;
      ssize_t len = ::read(run_->fd, buf.data(), buf.size());
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        log::error(kLog, "Hot Folder: erreur watcher: {}", std::strerror(errno));
        continue;
      }
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        // The name follows the fixed part and `len` includes its padding. With a 16-byte header
        // and a length of 32, the next event begins 48 bytes further on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
    log::info(kLog, "Hot Folder: canal watcher fermé, arrêt du relais");
  }

 private:
  void handle(const inotify_event& ev) {
    // Events were lost and cannot be named, so the tree is watched and listed again from the root.
    // Files relayed less than 2 s ago are held back by the debounce.
    if (ev.mask & IN_Q_OVERFLOW) {
      log::warn(kLog, "Hot Folder: file d'événements du watcher saturée, nouveau parcours du dossier");
      if (auto root = run_->dir_of(root_wd_)) rescan(*root);
      return;
    }
    // The kernel has dropped this watch, for instance because the folder was deleted. Its number
    // must leave the map, or it would keep naming a folder that is gone.
    if (ev.mask & IN_IGNORED) {
      run_->forget(ev.wd);
      return;
    }
    if (ev.len == 0) return;  // about the watched folder itself
    auto dir = run_->dir_of(ev.wd);
    if (!dir) return;
    fs::path path = *dir / std::string(ev.name);
    if (is_hold_folder(path) || is_hold_folder(*dir)) return;
    if ((ev.mask & IN_ISDIR) != 0) {
      // A new folder: watched at once, and its files (written before the
      // watch was set) relayed now.
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) rescan(path);
      return;
    }
    relay(path, kind_of(ev.mask));
  }

  // The text goes only into the log line of relay. Whatever the kind, the file is treated the same
  // way.
  static std::string_view kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return "Create(File)";
    if (mask & IN_MOVED_TO) return "Modify(Name(To))";
    if (mask & IN_CLOSE_WRITE) return "Access(Close(Write))";
    if (mask & IN_ATTRIB) return "Modify(Metadata(Any))";
    return "Modify(Data(Any))";
  }

  void rescan(const fs::path& folder) {
    std::vector<fs::path> dirs;
    // All the folders are watched before any file is listed. A file that arrives meanwhile may
    // come twice, once from the list and once as an event, and the debounce in relay drops the
    // second.
    if (auto watched = run_->watch_tree(folder, &dirs); !watched) {
      log::error(kLog, "Hot Folder: erreur watcher: {}", watched.error());
      return;
    }
    for (const auto& dir : dirs) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        relay(it->path(), "Create(File)");
    }
  }

  // The file under a path, as the debounce tells files apart: a file being
  // written is the same one (its events come 2 s apart at most), a namesake
  // written within 2 s of the last one relayed is another (its own inode,
  // or a number given again but a birth time of its own).
  struct Relayed {
    Monotonic at;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::optional<std::pair<std::int64_t, std::uint32_t>> born;
    bool same_file(const Relayed& o) const { return dev == o.dev && ino == o.ino && born == o.born; }
  };

  void relay(const fs::path& path, std::string_view kind) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISREG(st.stx_mode) ||
        !is_supported_image(path))
      return;
    Relayed now{std::chrono::steady_clock::now(), (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor,
                st.stx_ino, std::nullopt};
    // Not every file system gives a birth time. Without one on either side the field is empty and
    // equal, and device and inode decide.
    if (st.stx_mask & STATX_BTIME) now.born = std::pair{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
    // Events held back do not renew the time, so a long copy is relayed again every 2 s or so.
    // Events at 0, 0.5, 1.9 and 2.1 s relay the first and the last. Those dropped lose nothing
    // that the readiness wait does not look at itself.
    if (auto it = last_relayed_.find(path);
        it != last_relayed_.end() && now.at - it->second.at < 2s && it->second.same_file(now))
      return;
    log::info(kLog, "Hot Folder: event {} pour {}", kind, quoted(path));
    last_relayed_[path] = now;
    run_->queue->push(QueueEvent{path, 0});
    // The clean-up waits for more than 50 entries, so it does not run at each event. Entries 60 s
    // old are far past the 2 s that matter.
    if (last_relayed_.size() > 50)
      std::erase_if(last_relayed_, [&](const auto& e) { return now.at - e.second.at >= 60s; });
  }

  std::shared_ptr<WatcherRun> run_;
  std::map<fs::path, Relayed> last_relayed_;
  static constexpr int root_wd_ = 1;  // the first watch of a fresh inotify instance
};

}  // namespace

// ---- initial scan and main loop -----------------------------------------------------------------------------

void scan_existing_files(const fs::path& folder, const StateHandle& state, EventQueue& queue) {
  // Copied under the lock so that the walk, which can be long, does not hold it. Without a session
  // time every supported file is a candidate.
  std::optional<WallTime> since;
  {
    std::shared_lock lk(state->lock);
    since = state->session_timestamp;
  }
  std::vector<fs::path> stack{folder};
  std::size_t count = 0;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      log::warn(kLog, "Hot Folder: impossible de scanner {}: {}", quoted(dir), ec.message());
      continue;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (is_dir_at(p)) {
        if (!is_hold_folder(p)) stack.push_back(p);
      } else if (is_file_at(p) && is_supported_image(p) && (!since || is_file_modified_after_or_equal(p, *since))) {
        log::info(kLog, "Hot Folder: scan initial, fichier candidat: {}", quoted(p));
        queue.push(QueueEvent{p, 0});
        ++count;
      }
    }
  }
  if (count > 0) log::info(kLog, "Hot Folder: scan initial terminé, {} fichier(s) en queue", count);
}

bool initial_scan_done(const StateHandle& state) {
  std::shared_lock lk(state->lock);
  return state->watcher_task && state->watcher_task->scanned;
}

void run_hotfolder_watcher(std::shared_ptr<WatcherRun> run, const fs::path& folder, StateHandle state) {
  log::info(kLog, "Hot Folder: surveillance RÉCURSIVE active sur {} (maxConcurrent={}, profils: fast={}ms/raw={}ms)",
            quoted(folder), kMaxConcurrent, 3000, 8000);
  // The relay starts before the scan, so a file that lands during the scan is not missed. One
  // found by both is queued twice, and accept_item refuses the second while the first is in hand
  // or recently ingested.
  spawn_task(state, Relay(run));
  scan_existing_files(folder, state, *run->queue);
  run->scanned = true;
  // The recent and refused tables start empty with each run, while `flight` comes from the state:
  // files still being handled by tasks of an earlier run stay known.
  auto tables = std::make_shared<RunTables>(state->flight);

  QueueEvent item;
  for (;;) {
    auto got = run->queue->pop_for(item, kIdleWait);
    if (got == EventQueue::Pop::Closed) {
      log::info(kLog, "Hot Folder: canal fermé, arrêt de la boucle");
      break;
    }
    if (got == EventQueue::Pop::Timeout) {
      auto now = std::chrono::steady_clock::now();
      {
        std::unique_lock lk(tables->recent_lock);
        std::erase_if(tables->recently_ingested_by_path, [&](const auto& e) { return now - e.second.at >= kRecentLifetime; });
      }
      std::shared_lock lk(state->lock);
      // A second way out besides the closed queue: the hot folder was stopped, or another watcher
      // has taken this one's place.
      if (!state->is_running || state->watcher_task != run) break;
      continue;
    }
    std::optional<ImportTarget> target;
    {
      // Session, patient and run are read together under one lock, when the file is taken from the
      // queue. A change of session afterwards does not move a file already accepted.
      std::shared_lock lk(state->lock);
      if (state->session_id && state->patient_id) {
        target = ImportTarget{*state->session_id, *state->patient_id, state->session_timestamp, run};
        if (state->current_run) {
          target->run_id = state->current_run->id;
          target->catalog_root = state->current_run->catalog_root;
        }
      }
    }
    accept_item(item, state, run->queue, tables, std::move(target), nullptr);
  }
  cancel_run(*run);  // ends the relay; puts back from processing tasks now fail
  log::info(kLog, "Hot Folder: surveillance arrêtée");
}

// Returns true only when a task was started. The tests go from the tables of this run to those
// shared by all runs, and the file is entered as in progress last, so a refusal leaves nothing to
// undo.
bool accept_item(const QueueEvent& item, const StateHandle& state, const std::shared_ptr<EventQueue>& queue,
                 const std::shared_ptr<RunTables>& tables, std::optional<ImportTarget> target,
                 std::shared_ptr<PassReport> report) {
  fs::path normalized = normalize_path_key(item.path);
  auto name_key = filename_key(normalized);
  if (recently_ingested(normalized, *tables, std::chrono::steady_clock::now())) {
    log::info(kLog, "Hot Folder: ignoré (déjà ingéré récemment par chemin): {}", quoted(normalized));
    return false;
  }
  {
    std::shared_lock lk(tables->recent_lock);
    if (auto it = tables->refused.find(normalized);
        it != tables->refused.end() && it->second == read_file_snapshot(normalized)) {
      // A refusal holds only for the same size and time; a file rewritten since is tried again.
      log::info(kLog, "Hot Folder: ignoré (refusé par l'import, inchangé depuis): {}", quoted(normalized));
      return false;
    }
  }
  // One task per file: a namesake written under the path while an earlier
  // file is handled gets its own (the earlier one is held apart).
  FileKey key = FileKey::of(normalized);
  {
    std::lock_guard lk(tables->flight->in_progress_lock);
    auto& back = tables->flight->put_back;
    if (auto it = back.find(normalized); it != back.end()) {
      // Putting a photo back raises inotify events like a new file would. Within kPutBackEvents
      // and with the same snapshot it is taken for that return and ignored; later, or once
      // changed, the note is erased and the file goes on.
      const bool own_return = std::chrono::steady_clock::now() - it->second.second < kPutBackEvents &&
                              it->second.first == read_file_snapshot(normalized);
      if (own_return) {
        log::info(kLog, "Hot Folder: ignoré (remis dans le dossier après un import impossible): {}", quoted(normalized));
        return false;
      }
      back.erase(it);
    }
    // Test and entry are one step under the lock, so two threads cannot both accept the same file.
    // The key is handed to process_file with the input.
    if (!tables->flight->in_progress.insert(key).second) {
      log::info(kLog, "Hot Folder: ignoré (déjà en cours de traitement): {}", quoted(normalized));
      return false;
    }
  }
  {
    std::shared_lock lk(state->lock);
    OrderedJson payload;
    payload["filename"] = display_name(normalized);
    payload["stage"] = "stability_check";
    emit_event(*state, "hotfolder:file_waiting", payload);
  }
  // Counted before the task starts, or the recovery loop could see 0 and finish with this file
  // still to come.
  if (report) ++report->outstanding;
  ProcessInput in{normalized, std::move(key), name_key, item.retry_count, std::move(target), state, queue, tables, report};
  spawn_task(state, [in = std::move(in)]() mutable {
    // Taken before `in` is moved into process_file. The destructor of Done lowers the count even
    // when an exception leaves the task.
    auto pass = in.report;
    struct Done {
      std::shared_ptr<PassReport> pass;
      ~Done() {
        if (pass) --pass->outstanding;
      }
    } done{std::move(pass)};
    process_file(std::move(in));
  });
  return true;
}

}  // namespace ostrel::capture::hotfolder
