// What a hot-folder run left behind when the program stopped without a
// stop of the hot folder: the runs noted in "hotfolder_runs.json", and the
// recovery pass that takes the files of such a run through the usual
// readiness checks and imports them into its session.
#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>

#include "capture/capture_import.h"
#include "capture/filing_retry.h"
#include "capture/ftp_transfers.h"
#include "capture/hotfolder.h"
#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/time.h"
#include "ingest/ingest.h"
#include "lib/app.h"

// These keys are the format of the runs file on disk: renaming one makes the runs already noted
// unreadable. `until` is left out while it is empty, that is, while the run has not been ended or
// replaced.
template <>
struct ostrel::RecordSpec<ostrel::capture::hotfolder::RunRecord> {
  using R = capture::hotfolder::RunRecord;
  static constexpr std::string_view name = "HotFolderRun";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("watchPath", &R::watch_path), field("catalogRoot", &R::catalog_root),
      field("sessionId", &R::session_id), field("patientId", &R::patient_id), field("startedAt", &R::started_at),
      field("until", &R::until).skip_if_empty());
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

namespace ostrel::capture::hotfolder {

namespace {

// Every change of the file is a whole read, change and write.
std::mutex& runs_file_mutex() {
  static std::mutex m;
  return m;
}

// note_run_started keeps at most this number of runs, the latest added.
constexpr std::size_t kMaxRuns = 16;

std::vector<RunRecord> read_runs(const fs::path& config) {
  std::error_code ec;
  const fs::path file = config / std::string(kRunsFile);
  if (!fs::exists(file, ec)) return {};
  auto text = read_file(file);
  // An error in reading the text or parsing it is carried down to the single test below. A file
  // that fails at any step counts as no runs, like a missing one.
  auto parsed = text ? parse_json(*text) : Result<ParsedJson>(fail(text.error()));
  auto runs = parsed ? read_json<std::vector<RunRecord>>(parsed->value, context_of(*parsed))
                     : Result<std::vector<RunRecord>>(fail(parsed.error()));
  if (!runs) {
    log::warn(kLog, "Hot Folder: {} illisible, ignoré: {}", kRunsFile, runs.error());
    return {};
  }
  return std::move(*runs);
}

void write_runs(const fs::path& config, const std::vector<RunRecord>& runs) {
  const fs::path file = config / std::string(kRunsFile);
  Status written;
  // An empty list removes the file, and read_runs takes its absence as no runs. The error of the
  // removal is ignored; a failed write is only logged, so callers go on.
  if (runs.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
  } else {
    written = write_file_atomic(file, to_json_pretty(write_json(runs)));
  }
  if (!written) log::warn(kLog, "Hot Folder: {} non écrit: {}", kRunsFile, written.error());
}

// Nothing is returned for a missing text and also for one that does not parse. written_by takes
// nothing as "belongs to no run" for the start, but as "still open" for the end.
std::optional<WallTime> wall_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<WallTime::duration>(*t);
}

// Whether the run wrote `p`: a supported file of its folder modified while
// it ran.
bool written_by(const RunRecord& run, const fs::path& p) {
  const auto since = wall_of(run.started_at);
  const auto until = wall_of(run.until);
  return since && is_supported_image(p) && is_file_modified_after_or_equal(p, *since) &&
         (!until || !is_file_modified_after_or_equal(p, *until));
}

// The supported files of the run's folder (every level) written while it ran.
std::vector<fs::path> files_left_by(const RunRecord& run) {
  std::vector<fs::path> out;
  if (!wall_of(run.started_at)) return out;
  std::vector<fs::path> stack{fs::path(run.watch_path)};
  auto candidate = [&](const fs::path& p) { return written_by(run, p); };
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    // An error while listing ends this folder only; the walk goes on with those left on the stack.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code sec;
      if (fs::is_directory(p, sec) && p.filename() == kHeldByHotFolder) {
        // Photos the stop left taken up, whose names other files took.
        for (auto& held : photos_left_in_hold(p))
          if (candidate(held)) out.push_back(std::move(held));
      } else if (fs::is_directory(p, sec)) {
        stack.push_back(p);
      } else if (fs::is_regular_file(p, sec) && candidate(p)) {
        out.push_back(p);
      }
    }
  }
  return out;
}

// Where the run's files go in the open catalog, or nothing (another catalog
// is open, or the patient is not in it).
std::optional<ImportTarget> target_of(const StateHandle& state, RunRecord& run) {
  auto catalog = state->app_handle.state().try_get<CatalogState>();
  if (!catalog) return std::nullopt;
  auto open = lock_open_catalog(*catalog);
  if (!open) return std::nullopt;
  // A run started while no catalog was open goes to the first one that
  // holds its patient.
  const std::string root = (*open)->config().root_path.string();
  if (!run.catalog_root.empty() && !same_folder(root, run.catalog_root)) return std::nullopt;
  auto target = ingest::recovery_target(open->db(), run.patient_id, run.session_id, kRecoveredSessionTitle);
  // Two cases meet here: the lookup failed, or it worked and found no patient. Both leave the run
  // noted for a later opening; only the first has an error text to add.
  if (!target || !*target) {
    log::warn(kLog, "Hot Folder: fichiers laissés dans {} en attente : le patient {} n'est pas dans ce catalogue{}",
              quoted(fs::path(run.watch_path)), run.patient_id, target ? "" : " (" + target.error() + ")");
    return std::nullopt;
  }
  if ((*target)->new_session) {
    log::warn(kLog,
              "Hot Folder: la séance {} n'existe plus, les fichiers laissés dans {} sont rangés dans la séance « {} » "
              "({}) du patient {}",
              run.session_id, quoted(fs::path(run.watch_path)), kRecoveredSessionTitle, (*target)->session_id, run.patient_id);
    run.session_id = (*target)->session_id;
    update_run(state->app_handle.folders().config, run);  // a next pass goes there too
  }
  if (run.catalog_root.empty()) {
    run.catalog_root = root;
    update_run(state->app_handle.folders().config, run);
  }
  ImportTarget t{(*target)->session_id, run.patient_id, wall_of(run.started_at), {}};
  t.recovered = true;
  t.check_patient_content = (*target)->new_session;
  t.run_id = run.id;
  t.catalog_root = run.catalog_root;
  return t;
}

// The run comes by value because target_of may change it. The pass finds the files, settles where
// they go, then feeds them through accept_item until none is queued or in hand.
void run_recovery_pass(const StateHandle& state, RunRecord run) {
  auto files = files_left_by(run);
  const fs::path config = state->app_handle.folders().config;
  auto is_current = [&] {
    std::shared_lock lk(state->lock);
    return state->current_run && state->current_run->id == run.id;
  };
  // Done with once no photo of its folder is in hand any more (a task of a
  // run it replaced still files them): a stop before they are in leaves
  // them for a later pass.
  auto done_with = [&] { return !is_current() && !photos_held_in(run.watch_path); };
  if (files.empty()) {
    if (done_with()) forget_run(config, run.id);
    return;
  }
  auto target = target_of(state, run);
  if (!target) return;  // the run stays noted for a later opening
  log::info(kLog, "Hot Folder: reprise de {} fichier(s) laissé(s) dans {} par un arrêt (séance {})", files.size(),
            quoted(fs::path(run.watch_path)), target->session_id);

  auto queue = std::make_shared<EventQueue>();
  // The queue and the recent tables are the pass's own, but `flight` is shared with the watcher. A
  // file that one of them is processing is therefore refused by accept_item for the other.
  auto tables = std::make_shared<RunTables>(state->flight);
  auto report = std::make_shared<PassReport>();
  for (auto& f : files) queue->push(QueueEvent{std::move(f), 0});
  QueueEvent item;
  for (;;) {
    if (state->stop->raised()) break;
    auto got = queue->pop_for(item, std::chrono::milliseconds(500));
    if (got == EventQueue::Pop::Closed) break;
    if (got == EventQueue::Pop::Timeout) {
      // The order of these two tests matters. A task lowers the count only after process_file has
      // returned, so at 0 whatever it put back is already in the queue and the look below finds
      // it. Looking at the queue first could miss it.
      if (report->outstanding > 0) continue;
      // Nothing is being processed: done, unless a file was put back.
      if (queue->pop_for(item, milliseconds(0)) != EventQueue::Pop::Item) break;
    }
    accept_item(item, state, queue, tables, target, report);
  }
  queue->close();
  log::info(kLog, "Hot Folder: reprise de {} terminée : {} fichier(s) importé(s), {} refusé(s), {} en attente",
            quoted(fs::path(run.watch_path)), report->imported.load(), report->refused.load(), report->waiting.load());
  // The run is forgotten only when nothing waits, no stop cut the pass short and no photo is held.
  // Otherwise it stays in the file for a later pass.
  if (report->waiting == 0 && !state->stop->raised() && done_with()) forget_run(config, run.id);
}

}  // namespace

std::vector<RunRecord> load_run_records(const fs::path& config_dir) {
  std::lock_guard lk(runs_file_mutex());
  return read_runs(config_dir);
}

Status note_run_started(const fs::path& config_dir, const RunRecord& run, const std::optional<std::string>& replaced) {
  std::lock_guard lk(runs_file_mutex());
  auto runs = read_runs(config_dir);
  // The replaced run ends exactly where the new one starts. An end already noted is kept, as it is
  // the earlier one.
  for (auto& r : runs)
    if (replaced && r.id == *replaced && !r.until) r.until = run.started_at;
  runs.push_back(run);
  // New runs are added at the back, so the oldest are at the front: with 17 runs and a limit of
  // 16, the first one goes.
  if (runs.size() > kMaxRuns) runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(kMaxRuns));
  write_runs(config_dir, runs);
  return {};
}

void forget_run(const fs::path& config_dir, const std::string& id) {
  std::lock_guard lk(runs_file_mutex());
  auto runs = read_runs(config_dir);
  auto n = std::erase_if(runs, [&](const RunRecord& r) { return r.id == id; });
  if (n > 0) write_runs(config_dir, runs);
}

void update_run(const fs::path& config_dir, const RunRecord& run) {
  std::lock_guard lk(runs_file_mutex());
  auto runs = read_runs(config_dir);
  for (auto& r : runs)
    if (r.id == run.id) r = run;
  write_runs(config_dir, runs);
}

std::string run_time_text(WallTime t) {
  // Nanoseconds are written because these texts are read back and compared with file times to the
  // nanosecond; rounding would move files across the limit of a run.
  return format_rfc3339(std::chrono::time_point_cast<Instant::duration>(t), SecondsFormat::Nanos, true);
}

// This reads and resets current_run without locking, while the other functions reach it under the
// state's lock. The caller must hold that lock for writing.
void end_current_run(HotFolderState& s) {
  if (!s.current_run) return;
  const fs::path config = s.app_handle.folders().config;
  RunRecord run = std::move(*s.current_run);
  s.current_run.reset();
  // With no photo in hand the run is over and its note goes. Otherwise it gets an end time and is
  // listed in stopped_runs, where settle_stopped_run finds it once the last photo is done.
  if (!photos_held_in(run.watch_path)) {
    forget_run(config, run.id);
    return;
  }
  // Files written from now on are none of its.
  run.until = run_time_text(file_clock_now());
  update_run(config, run);
  log::info(kLog, "Hot Folder: des photos de {} attendent leur import, le dossier reste noté jusque-là",
            quoted(fs::path(run.watch_path)));
  std::lock_guard lk(s.flight->in_progress_lock);
  s.flight->stopped_runs[run.id] = run.watch_path;
}

// Meant to be called again and again as photos finish: it does nothing for an empty id, a run that
// was not stopped, or a folder that still has photos in hand.
void settle_stopped_run(const StateHandle& state, const std::string& run_id) {
  if (run_id.empty()) return;
  fs::path folder;
  {
    std::lock_guard lk(state->flight->in_progress_lock);
    auto it = state->flight->stopped_runs.find(run_id);
    if (it == state->flight->stopped_runs.end()) return;
    folder = it->second;
  }
  if (photos_held_in(folder)) return;
  {
    std::lock_guard lk(state->flight->in_progress_lock);
    // The lock was released during the folder check, so two tasks can both get this far. Only the
    // one whose erase removes the entry goes on to forget the run.
    if (state->flight->stopped_runs.erase(run_id) == 0) return;
  }
  forget_run(state->app_handle.folders().config, run_id);
}

void bind_run_to_catalog(const StateHandle& state, const std::string& run_id, const std::string& root) {
  if (run_id.empty() || root.empty()) return;
  const fs::path config = state->app_handle.folders().config;
  {
    // The record in memory and the one in the file change under one lock. update_run takes the
    // file mutex inside it, so code holding the file mutex must not ask for the state's lock.
    std::unique_lock lk(state->lock);
    if (state->current_run && state->current_run->id == run_id) {
      if (state->current_run->catalog_root.empty()) {
        state->current_run->catalog_root = root;
        update_run(config, *state->current_run);
      }
      return;
    }
  }
  // The run is no longer the current one and exists in the file only. A run already bound keeps
  // its catalog, as in the branch above.
  for (auto& run : load_run_records(config)) {
    if (run.id != run_id || !run.catalog_root.empty()) continue;
    run.catalog_root = root;
    update_run(config, run);
  }
}

void start_recovery_pass(const StateHandle& state, RunRecord run) {
  spawn_task(state, [state, run = std::move(run)]() mutable { run_recovery_pass(state, std::move(run)); });
}

void start_putting_back(const StateHandle& state, const fs::path& folder) {
  spawn_task(state, [state, folder] {
    const auto runs = load_run_records(state->app_handle.folders().config);
    auto claimed = [&](const fs::path& photo) {
      const fs::path key = normalize_path_key(photo);
      for (const auto& run : runs) {
        // A photo outside the run's folder gives a relative path that starts with "..":
        // "/in/a/x.jpg" seen from "/in" is "a/x.jpg", but from "/other" it is "../in/a/x.jpg".
        // Both sides are normalized first, so that links do not hide a match.
        auto rel = key.lexically_relative(normalize_path_key(run.watch_path));
        if (!rel.empty() && *rel.begin() != ".." && written_by(run, photo)) return true;
      }
      return false;
    };
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // Linked folders are skipped, so the walk stays inside the tree and cannot go round in a
        // loop.
        if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
        if (it->path().filename() == kHeldByHotFolder) put_back_left_in_hold(it->path(), claimed);
        else stack.push_back(it->path());
      }
    }
  });
}

void recover_left_runs(const StateHandle& state) {
  // The id is copied so that the lock is free again before the file is read and tasks are started.
  // With no current run, every noted run differs from the empty value and each gets a pass.
  std::optional<std::string> current;
  {
    std::shared_lock lk(state->lock);
    if (state->current_run) current = state->current_run->id;
  }
  for (auto& run : load_run_records(state->app_handle.folders().config))
    if (run.id != current) start_recovery_pass(state, std::move(run));
}

}  // namespace ostrel::capture::hotfolder
