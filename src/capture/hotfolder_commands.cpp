// The hot folder's commands: start (the watch is set up here, so a folder
// that cannot be watched is refused and nothing runs), stop, status and the
// refresh of the session time.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "capture/capture_import.h"
#include "capture/filing_retry.h"
#include "capture/ftp_state.h"
#include "capture/ftp_transfers.h"
#include "capture/hotfolder.h"
#include "catalog/catalog_state.h"
#include "catalog/opened_tasks.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "core/text.h"
#include "lib/command.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "settings/capture_settings.h"

namespace ostrel::capture::hotfolder {

namespace {

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + *v + ")" : "None"; }
std::string optional_path(const std::optional<fs::path>& v) {
  return v ? "Some(" + quoted(*v) + ")" : "None";
}

// Cancels the current run; call with the write lock held.
void cancel_current(HotFolderState& s) {
  s.is_running = false;
  if (auto run = std::move(s.watcher_task)) cancel_run(*run);
  s.watcher_task.reset();
}

// The root of the catalog open now; empty when none is.
std::string open_catalog_root(App& app) {
  auto catalog = app.state().try_get<CatalogState>();
  if (!catalog) return {};
  auto open = lock_open_catalog(*catalog);
  if (!open) return {};
  return (*open)->config().root_path.string();
}

}  // namespace

OrderedJson to_json(const HotFolderStatus& s) {
  OrderedJson j;
  j["isRunning"] = s.is_running;
  j["watchPath"] = s.watch_path ? OrderedJson(*s.watch_path) : OrderedJson(nullptr);
  j["savedWatchPath"] = s.saved_watch_path ? OrderedJson(*s.saved_watch_path) : OrderedJson(nullptr);
  return j;
}

Result<std::string> hotfolder_start(const StateHandle& state, const std::string& watch_path,
                                    const std::string& session_id, const std::string& patient_id) {
  log::info(kLog, "Hot Folder: commande start reçue (watchPath={}, sessionId={}, patientId={})", watch_path,
            session_id, patient_id);
  auto& s = *state;
  std::unique_lock lk(s.lock);
  if (s.is_running) {
    log::info(kLog, "Hot Folder: redémarrage (ancien dossier: {})", optional_path(s.watch_path));
    cancel_current(s);
    emit_event(s, "hotfolder:stopped", OrderedJson::object());
  }
  fs::path folder(watch_path);
  struct stat st {};
  if (watch_path.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Le dossier n'existe pas ou n'est pas un répertoire: " + watch_path);
  {
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) return fail("Impossible de lire le dossier: " + ec.message());
  }
  // The photos it takes up would wait where FTP clients read and write.
  if (inside_ftp_upload_folder(s.app_handle, folder))
    return fail("Ce dossier est le dossier de réception FTP ou se trouve dedans : choisissez-en un autre pour le "
                "dossier surveillé (" + watch_path + ")");
  // The watch is in place before the hot folder counts as running.
  OSTREL_TRY(auto run, create_watcher(folder));

  log::info(kLog, "Hot Folder: démarrage surveillance de {}", quoted(folder));
  s.session_id = session_id;
  s.patient_id = patient_id;
  s.watch_path = folder;
  s.is_running = true;
  s.session_timestamp = file_clock_now();

  const auto& config = s.app_handle.folders().config;
  if (auto settings = settings::load_capture_settings(config)) {
    settings->hotfolder_watch_path = watch_path;
    if (auto saved = settings::save_capture_settings(config, *settings); !saved)
      log::warn(kLog, "Hot Folder: dossier non mémorisé: {}", saved.error());
  }

  // Noted, so a stop of the program before the files are in loses none.
  std::optional<std::string> replaced;
  if (s.current_run) replaced = s.current_run->id;
  s.current_run = RunRecord{uuid_v4(), watch_path, open_catalog_root(s.app_handle), session_id, patient_id,
                            run_time_text(*s.session_timestamp), std::nullopt};
  if (auto noted = note_run_started(config, *s.current_run, replaced); !noted)
    log::warn(kLog, "Hot Folder: démarrage non noté: {}", noted.error());

  s.watcher_task = run;
  spawn_task(state, [run, folder, state] { run_hotfolder_watcher(run, folder, state); });
  // What earlier runs left (this one's folder or another) goes in too; what
  // no run noted left taken up goes back to its name.
  for (auto& left : load_run_records(config))
    if (left.id != s.current_run->id) start_recovery_pass(state, std::move(left));
  start_putting_back(state, folder);

  OrderedJson j;
  j["watchPath"] = watch_path;
  emit_event(s, "hotfolder:started", j);
  log::info(kLog, "Hot Folder: event hotfolder:started émis pour {}", quoted(folder));
  return watch_path;
}

void hotfolder_stop(const StateHandle& state) {
  log::info(kLog, "Hot Folder: commande stop reçue");
  auto& s = *state;
  std::unique_lock lk(s.lock);
  if (!s.is_running) return;
  s.is_running = false;
  if (auto run = std::move(s.watcher_task)) {
    cancel_run(*run);
    log::info(kLog, "Hot Folder: tâche de surveillance annulée");
  }
  s.watcher_task.reset();
  auto folder = std::move(s.watch_path);
  s.watch_path.reset();
  s.session_id.reset();
  s.patient_id.reset();
  end_current_run(s);  // noted while photos it took up wait for their import
  log::info(kLog, "Hot Folder arrêté (dossier: {})", optional_path(folder));
  emit_event(s, "hotfolder:stopped", OrderedJson::object());
  log::info(kLog, "Hot Folder: event hotfolder:stopped émis");
}

HotFolderStatus hotfolder_get_status(const StateHandle& state) {
  auto& s = *state;
  std::shared_lock lk(s.lock);
  HotFolderStatus status;
  if (auto settings = settings::load_capture_settings(s.app_handle.folders().config))
    status.saved_watch_path = settings->hotfolder_watch_path;
  status.is_running = s.is_running;
  if (s.watch_path) status.watch_path = utf8_lossy(s.watch_path->native());
  log::info(kLog, "Hot Folder: statut demandé (isRunning={}, watchPath={}, savedWatchPath={})", status.is_running,
            optional_text(status.watch_path), optional_text(status.saved_watch_path));
  return status;
}

void hotfolder_refresh_session_timestamp(const StateHandle& state) {
  std::unique_lock lk(state->lock);
  state->session_timestamp = file_clock_now();
  if (state->current_run) {
    state->current_run->started_at = run_time_text(*state->session_timestamp);
    update_run(state->app_handle.folders().config, *state->current_run);
  }
  log::info(kLog, "Hot Folder: timestamp session rafraîchi (capture)");
}

void register_hotfolder_state(App& app) {
  auto& state = app.state().manage_new<HotFolderState>(app);
  (void)state;
  // Its photos waiting for a catalog are woken at each opening.
  (void)filing_wake_of(app);
  opened_tasks_of(app).add("hotfolder", [&app] {
    if (auto s = app.state().try_get<HotFolderState>()) recover_left_runs(s);
  });
}

void shut_down_hotfolder_state(const StateHandle& state) {
  {
    std::unique_lock lk(state->lock);
    cancel_current(*state);
  }
  state->stop->raise();
  // The photos waiting for their catalog stay in their own folders, their
  // runs noted, for the next start.
  filing_wake_of(state->app_handle).stop();
  if (!state->tasks->wait_idle(std::chrono::seconds(60)))
    log::warn(kLog, "Hot Folder: {} tâche(s) encore en cours à l'arrêt", state->tasks->count());
}

void shut_down_hotfolder(App& app) {
  if (auto s = app.state().try_get<HotFolderState>()) shut_down_hotfolder_state(s);
}

}  // namespace ostrel::capture::hotfolder

namespace ostrel::capture {

void register_hotfolder_state(App& app) { hotfolder::register_hotfolder_state(app); }
void shut_down_hotfolder(App& app) { hotfolder::shut_down_hotfolder(app); }

}  // namespace ostrel::capture

namespace ostrel {

void register_hotfolder_commands(Dispatcher& d) {
  using capture::hotfolder::HotFolderState;
  // Registered at start-up, before any command runs.
  auto state_of = [](CommandContext& c) {
    auto s = c.app().state().try_get<HotFolderState>();
    if (!s) c.app().state().get<HotFolderState>();  // stops the program: a start-up fault
    return s;
  };
  d.bind("hotfolder_start", [state_of](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto watch_path, c.arg<std::string>("watchPath"));
    OSTREL_TRY(auto session_id, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto patient_id, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto path, capture::hotfolder::hotfolder_start(state_of(c), watch_path, session_id, patient_id));
    OrderedJson j;
    j["watchPath"] = path;
    return j;
  });
  d.bind("hotfolder_stop", [state_of](CommandContext& c) -> Result<OrderedJson> {
    capture::hotfolder::hotfolder_stop(state_of(c));
    return OrderedJson(nullptr);
  });
  d.bind("hotfolder_get_status", [state_of](CommandContext& c) -> Result<OrderedJson> {
    return capture::hotfolder::to_json(capture::hotfolder::hotfolder_get_status(state_of(c)));
  });
  d.bind("hotfolder_refresh_session_timestamp", [state_of](CommandContext& c) -> Result<OrderedJson> {
    capture::hotfolder::hotfolder_refresh_session_timestamp(state_of(c));
    return OrderedJson(nullptr);
  });
}

}  // namespace ostrel
