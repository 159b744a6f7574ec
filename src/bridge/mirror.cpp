// The scenario mirror: a folder named in the practice-software settings
// always holds the scenario view of the watched session, one numbered JPEG
// per step and grey stand-ins for missing views. One thread, passes at most
// a second apart, woken at once when the watched session changes.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <fmt/core.h>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/text.h"
#include "export/text_util.h"
#include "export/job.h"
#include "export/naming.h"
#include "export/recipe.h"
#include "lib/app.h"
#include "sessions/capture_guide.h"
#include "settings/vdds_settings.h"

namespace ostrel {
// Ties the JSON names to the struct members. The same table serves the status event emitted by
// publish, so a renamed key changes what its listeners receive.
template <>
struct RecordSpec<bridge::MirrorStatus> {
  using S = bridge::MirrorStatus;
  static constexpr std::string_view name = "MirrorStatus";
  static constexpr auto fields =
      std::make_tuple(field("state", &S::state), field("sessionId", &S::session_id), field("done", &S::done),
                      field("total", &S::total), field("current", &S::current), field("dir", &S::dir),
                      field("error", &S::error));
};
// The mirror's record of what it wrote (scenario_mirror.json).
template <>
struct RecordSpec<bridge::Written> {
  using W = bridge::Written;
  static constexpr std::string_view name = "Written";
  static constexpr auto fields = std::make_tuple(field("dir", &W::dir), field("sessionId", &W::session_id),
                                                 field("files", &W::files).or_default());
};
}  // namespace ostrel

namespace ostrel::bridge {

using exporting::trim_space;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::scenario_mirror";
constexpr std::string_view kStateFile = "scenario_mirror.json";

// The mirror's running parts live in the App (ScenarioMirrorState).
ScenarioMirrorState& mirror_state(App& app) { return app.state().get<ScenarioMirrorState>(); }

// False once the program is ending.
bool sleep_until_woken(ScenarioMirrorState& m, std::chrono::milliseconds timeout) {
  // The flag and the stop mark are read under the mutex that wake and stop_scenario_mirror take. A
  // wake that arrives during a pass leaves woken set, so the wait is skipped and the next pass
  // starts at once.
  std::unique_lock lk(m.wake_mutex);
  if (!m.woken) m.wake_cv.wait_for(lk, timeout, [&] { return m.woken || m.stopping; });
  // Cleared before the pass, not after it: a wake sent while the pass runs must survive to trigger
  // another one.
  m.woken = false;
  return !m.stopping;
}

void wake(ScenarioMirrorState& m) {
  std::lock_guard lk(m.wake_mutex);
  m.woken = true;
  m.wake_cv.notify_one();
}

// Turns an id into a plain ASCII file name for the cached render: "a-1" becomes "a_1", and a
// two-byte UTF-8 letter becomes two underscores.
std::string safe_name(std::string_view id) {
  std::string out;
  for (unsigned char c : id) out.push_back(std::isalnum(c) && c < 128 ? static_cast<char>(c) : '_');
  return out;
}

// Takes the photo id out of a stamp: "photo:ab12:3|1|0" gives "ab12". A stamp of another kind,
// such as "vide:...", gives an empty string, so callers test the prefix first.
std::string photo_stamp_id(std::string_view stamp) {
  if (!stamp.starts_with("photo:")) return {};
  auto rest = stamp.substr(6);
  return std::string(rest.substr(0, rest.find(':')));
}

// Form used for comparing folders, not for opening them: "C:\Img\" and "C:/Img" both become
// "C:/Img". Letter case is left alone, so two spellings that differ in case count as different
// folders.
std::string normalise_dir(std::string_view d) {
  std::string s(trim_space(d));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Without a configuration folder there is no state file: load_written starts empty, save_written
// does nothing, and the record lives in memory for the run.
std::optional<fs::path> state_path(App& app) {
  if (app.folders().config.empty()) return std::nullopt;
  return app.folders().config / std::string(kStateFile);
}

// Fingerprint of what a photo looks like now: sequence, proxy generation and newest adjustment id,
// as in "4|1|17". A new history row moves the last number and so marks the mirrored file as
// outdated. A photo with no sequence, no generation and no adjustments gives "-1|1|0".
std::string mirror_photo_stamp(catalog::Database& db, std::string_view photo_id) {
  auto v = db.query_value<std::string>(
      "SELECT COALESCE(current_sequence, -1) || '|' || COALESCE(proxy_generation, 1) || '|' || "
      "COALESCE((SELECT MAX(id) FROM photo_adjustments_history h WHERE h.photo_id = photos.id), 0) "
      "FROM photos WHERE id = ?1",
      photo_id);
  return v ? *v : std::string();
}

}  // namespace

OrderedJson mirror_status_json(const MirrorStatus& s) { return write_json(s); }

bool same_dir(std::string_view a, std::string_view b) { return normalise_dir(a) == normalise_dir(b); }

// Makes the readable part of a file name. After sanitizing, "Face_haute." becomes "Face haute":
// underscores turn into spaces, and trailing dots go because the caller appends ".jpg". A blank
// step name falls back to "Vue".
std::string mirror_display_name(std::string_view step_name) {
  if (trim_space(step_name).empty()) return "Vue";
  std::string s = exporting::sanitize_filename_component(step_name);
  for (auto& c : s)
    if (c == '_') c = ' ';
  std::string t(trim_space(s));
  while (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Builds the list of files the folder should hold, without touching the disk. An empty optional
// means there is nothing to mirror (session missing or deleted, or no scenario) and makes tick
// switch off; an error means the catalog could not be read.
Result<std::optional<std::vector<Wanted>>> wanted_files(catalog::CatalogManager& catalog, std::string_view session_id) {
  auto& db = catalog.db();
  OSTREL_TRY(auto patient, db.query_optional<std::string>(
                               "SELECT patient_id FROM sessions WHERE id = ?1 AND deleted_at IS NULL", session_id));
  if (!patient) return std::optional<std::vector<Wanted>>{};
  OSTREL_TRY(auto scenario, capture_guide::session_scenario(db, session_id));
  if (!scenario) return std::optional<std::vector<Wanted>>{};
  OSTREL_TRY(auto steps, capture_guide::scenario_steps(db, *scenario));
  OSTREL_TRY(auto rows, list_photos(catalog, *patient, std::string(session_id)));
  std::vector<const PhotoRow*> chosen(steps.size(), nullptr);
  std::vector<bool> filled(steps.size(), false);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (const auto& row : rows) {
      if (!row.step_id || *row.step_id != steps[i].id) continue;
      // The newest photo of a step wins. With equal creation times, >= lets the later row of the
      // list replace the earlier one.
      if (!chosen[i] || row.created_at >= chosen[i]->created_at) chosen[i] = &row;
    }
    filled[i] = chosen[i] != nullptr;
  }
  auto placeholders = capture_guide::placeholder_needed(filled);
  // At least two digits, more when the step count needs them: 8 steps give "01", 120 steps give
  // "001", so names sort in step order.
  const std::size_t width = std::max<std::size_t>(2, std::to_string(steps.size()).size());
  std::vector<Wanted> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Wanted w;
    if (chosen[i]) {
      w.is_photo = true;
      w.id = chosen[i]->id;
      w.proxy_path = chosen[i]->proxy_path;
      w.raw_path = chosen[i]->raw_path;
      w.stamp = "photo:" + w.id + ":" + mirror_photo_stamp(db, w.id);
    } else if (i < placeholders.size() && placeholders[i]) {
      w.id = steps[i].id;
      w.step_name = steps[i].name;
      w.stamp = "vide:" + steps[i].id + ":" + steps[i].name;
    } else {
      // The step gets no file but keeps its number: if step 2 is skipped, step 3 is still "03".
      continue;
    }
    w.file_name = fmt::format("{:0{}} - {}.jpg", i + 1, width, mirror_display_name(steps[i].name));
    out.push_back(std::move(w));
  }
  return std::optional<std::vector<Wanted>>(std::move(out));
}

// A missing, unreadable or malformed state file gives an empty record. The next pass then sees a
// changed folder and session, and writes the wanted files again.
Written load_written(App& app) {
  auto path = state_path(app);
  if (!path) return {};
  auto text = read_file(*path);
  if (!text) return {};
  auto parsed = parse_json(*text);
  if (!parsed) return {};
  auto w = read_json<Written>(parsed->value, context_of(*parsed));
  return w ? std::move(*w) : Written{};
}

void save_written(App& app, const Written& written) {
  auto path = state_path(app);
  if (!path) return;
  const OrderedJson out = write_json(written);
  std::string text;
  // Serializing may throw; the failure is logged and the pass goes on with the record in memory.
  try {
    text = out.dump(2);
  } catch (const std::exception& e) {
    log::warn(kTarget, "[Miroir scénario] état non enregistré : {}", e.what());
    return;
  }
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write just below fails
  // and is logged.
  fs::create_directories(path->parent_path(), ec);
  if (auto st = write_file_atomic(*path, text); !st)
    log::warn(kTarget, "[Miroir scénario] {} : {}", utf8_lossy(path->string()), st.error());
}

// Stores the status and emits it when it differs from the last one, so idle passes every second
// stay silent. The event goes out after the lock is released, so a listener may call
// scenario_mirror_status without blocking on status_mutex.
void publish(App& app, const MirrorStatus& status) {
  auto& m = mirror_state(app);
  bool changed;
  {
    std::lock_guard lk(m.status_mutex);
    changed = !m.status || !(*m.status == status);
    m.status = status;
  }
  if (changed) app.emit("scenario_mirror:status", mirror_status_json(status));
}

// Before the first pass has published anything, this is a default status.
MirrorStatus scenario_mirror_status(App& app) {
  auto& m = mirror_state(app);
  std::lock_guard lk(m.status_mutex);
  return m.status.value_or(MirrorStatus{});
}

// Sets the session to follow; an empty id means none. It only records the choice and wakes the
// thread, so it returns without waiting for files, and their outcome is seen through the status.
Status scenario_mirror_watch(App& app, std::optional<std::string> session_id) {
  if (session_id && session_id->empty()) session_id.reset();
  auto& m = mirror_state(app);
  {
    std::lock_guard lk(m.watch_mutex);
    if (session_id && session_id != m.watched)
      log::info(kTarget, "[Miroir scénario] séance suivie : {}", *session_id);
    else if (!session_id && m.watched)
      log::info(kTarget, "[Miroir scénario] séance suivie : aucune");
    m.watched = session_id;
  }
  // Called outside the watch_mutex block, so the two mutexes are never held together here.
  wake(m);
  return {};
}

// One pass: read settings and watched session, list the wanted files, delete what no longer
// belongs, then write what is missing or outdated. Both written and settling belong to the mirror
// thread and need no lock. settling maps a file name to the stamp seen for it on the previous
// pass.
Status tick(App& app, Written& written, std::map<std::string, std::string>& settling) {
  // Switching off publishes an idle status and leaves the files and their record as they are, so a
  // later pass can pick up from them.
  auto off = [&]() -> Status {
    publish(app, MirrorStatus{});
    return {};
  };
  // Settings are loaded again on each pass, so a change takes effect without restarting the
  // thread.
  const auto settings = settings::load_vdds_settings(app.folders().config);
  if (!settings.scenario_mirror_enabled || !settings.scenario_mirror_dir ||
      trim_space(*settings.scenario_mirror_dir).empty())
    return off();
  // The pass works on its own copy; a session chosen meanwhile is taken up by the next pass, which
  // the wake brings forward.
  std::optional<std::string> watched;
  {
    auto& m = mirror_state(app);
    std::lock_guard lk(m.watch_mutex);
    watched = m.watched;
  }
  if (!watched) return off();
  const std::string S = *watched;
  const std::string D(trim_space(*settings.scenario_mirror_dir));
  const fs::path dir(D);
  MirrorStatus base;
  base.state = "syncing";
  base.session_id = S;
  base.dir = D;
  std::error_code ec;
  // The folder is never created here: a missing one is reported as an error and tried again on the
  // next pass. A name with an embedded NUL is refused first, because a system call would read it
  // as cut short at that byte.
  if (D.find('\0') != std::string::npos || !fs::is_directory(dir, ec)) {
    std::string message = fmt::format("dossier {} introuvable", D);
    MirrorStatus s = base;
    s.state = "error";
    s.error = message;
    publish(app, s);
    return fail(message);
  }
  // The record describes one folder. When the setting points elsewhere, it restarts empty, and the
  // files already in the former folder stay there.
  if (!same_dir(written.dir, D)) {
    written = Written{D, std::nullopt, {}};
    settling.clear();
  }
  std::vector<Wanted> wanted;
  {
    auto state = app.state().try_get<CatalogState>();
    if (!state) return off();
    // The catalog is held just long enough to list the files; rendering and copying below run
    // after the release.
    auto guard = state->catalog.lock();
    if (!guard) return fail(guard.error());
    if (!(**guard).has_value()) {
      guard->release();
      return off();
    }
    auto r = wanted_files(***guard, S);
    guard->release();
    if (!r) return fail(r.error());
    if (!*r) return off();
    wanted = std::move(**r);
  }
  bool changed = false;
  std::vector<std::string> errors;
  const bool session_changed = written.session_id != S;
  // Names are gathered first and erased afterwards, because erasing from the map while looping
  // over it would invalidate the iterator.
  std::vector<std::string> stale;
  for (const auto& [name, _] : written.files) {
    bool wanted_name = false;
    for (const auto& w : wanted) wanted_name = wanted_name || w.file_name == name;
    // After a session change all recorded files go, even when the name is wanted again: "01 -
    // Face.jpg" may exist in both sessions but show different patients.
    if (session_changed || !wanted_name) stale.push_back(name);
  }
  for (const auto& name : stale) {
    std::error_code rm;
    const fs::path target = dir / name;
    if (fs::remove(target, rm)) {
      log::info(kTarget, "[Miroir scénario] retiré : {}", name);
      written.files.erase(name);
      changed = true;
    } else if (!rm) {
      // remove returned false without an error: the file was already gone, so it is simply
      // forgotten.
      written.files.erase(name);
      changed = true;
    } else {
      // The name stays in the record, so the next pass tries the deletion again.
      errors.push_back(fmt::format("suppression de {} impossible : {}", name, rm.message()));
    }
  }
  if (session_changed) {
    // While a file of the previous session cannot be deleted, nothing of the new one is written,
    // so the folder never mixes the two under one record. The deletions that did succeed are
    // saved, and session_id keeps its old value so the next pass resumes here.
    if (!written.files.empty()) {
      save_written(app, written);
      MirrorStatus s = base;
      s.state = "error";
      s.total = wanted.size();
      s.error = errors.empty() ? std::nullopt : std::optional<std::string>(errors.front());
      publish(app, s);
      std::string joined;
      for (const auto& e : errors) joined += (joined.empty() ? "" : " ; ") + e;
      return fail(joined);
    }
    written.session_id = S;
    settling.clear();
    // Makes the new session id reach the state file even if no image gets written.
    changed = true;
  }
  std::vector<const Wanted*> to_write;
  std::size_t settling_count = 0;
  for (const auto& w : wanted) {
    const fs::path target = dir / w.file_name;
    auto old_it = written.files.find(w.file_name);
    std::error_code e2;
    const bool exists = fs::is_regular_file(target, e2);
    // The record is up to date; the image is written again only if it has vanished from the
    // folder. Otherwise any pending stamp is dropped, as the photo is back to what was mirrored.
    if (old_it != written.files.end() && old_it->second == w.stamp) {
      if (exists) settling.erase(w.file_name);
      else to_write.push_back(&w);
    } else if (old_it != written.files.end() && exists && old_it->second.starts_with("photo:") &&
               w.stamp.starts_with("photo:") && photo_stamp_id(old_it->second) == photo_stamp_id(w.stamp)) {
      // The same photo was edited: wait until its stamp is equal on two passes before rendering,
      // so a run of edits is not rendered one by one. If the stamp ends in 9 on one pass and 10 on
      // the next, the wait starts over; if it is 10 again on the third, the file is written.
      auto s = settling.find(w.file_name);
      if (s != settling.end() && s->second == w.stamp) {
        to_write.push_back(&w);
      } else {
        settling[w.file_name] = w.stamp;
        ++settling_count;
      }
    } else {
      to_write.push_back(&w);
    }
  }
  const std::size_t total = wanted.size();
  // Files already right count as done: 6 wanted, 2 to write and 1 settling start at 3.
  std::size_t done = total - to_write.size() - settling_count;
  if (!to_write.empty())
    log::info(kTarget, "[Miroir scénario] {} fichier(s) à écrire dans {}", to_write.size(), D);
  for (const Wanted* w : to_write) {
    MirrorStatus s = base;
    s.done = done;
    s.total = total;
    s.current = w->file_name;
    publish(app, s);
    const fs::path target = dir / w->file_name;
    // Set for rendered photos only, so the file returned by placeholder_file is not deleted after
    // the copy.
    std::optional<fs::path> temporary;
    // A lambda so that an OSTREL_TRY failure ends this one file and not the whole pass.
    auto made = [&]() -> Result<fs::path> {
      if (!w->is_photo) return placeholder_file(app, w->id, w->step_name, 1600, 1067);
      OSTREL_TRY(auto in, gather_render_inputs(app, w->id, w->proxy_path, w->raw_path));
      // Renders wait in the per-user cache, not in the shared temporary folder,
      // so that no other account can put an image in their place before the copy.
      const fs::path folder = app.folders().cache / "scenario-mirror";
      std::error_code mk;
      fs::create_directories(folder, mk);
      if (mk)
        return fail(write_failure_text(mk, folder, {},
                                       fmt::format("dossier {} : {}", utf8_lossy(folder.string()), mk.message())));
      auto recipe = exporting::ExportRecipe::make("Miroir scénario");
      recipe.format = exporting::ExportFormat::Jpeg;
      recipe.quality = 85;
      recipe.scale_mode = exporting::ScaleMode::LongEdge;
      recipe.scale_value = 2048;
      recipe.include_metadata = true;
      recipe.strip_gps = true;
      exporting::ExportJob job;
      job.source = in.source;
      job.output = folder / (safe_name(w->id) + ".jpg");
      job.recipe = recipe;
      // The job points into in, which must outlive the call to process_photo_with_texts.
      job.adjustments = &in.adjustments;
      job.transforms = &in.transforms;
      OSTREL_TRY(auto file, exporting::process_photo_with_texts(job));
      temporary = fs::path(file.path);
      return fs::path(file.path);
    }();
    Status st;
    if (!made) {
      st = fail(made.error());
    } else {
      // Whole, through a temporary file noted until it is renamed in place:
      // a copy cut short (a full disk, a kill) leaves nothing of ours in the
      // user's folder; a full disk is told for that folder.
      auto bytes = read_file(*made);
      st = bytes ? write_user_file(target, *bytes) : Status(fail(bytes.error()));
    }
    if (st) {
      if (temporary) {
        std::error_code ignored;
        fs::remove(*temporary, ignored);
      }
      log::info(kTarget, "[Miroir scénario] écrit : {}", w->file_name);
      // This is the stamp read before rendering. If the photo was edited meanwhile, the next pass
      // sees a different stamp and handles the file again.
      written.files[w->file_name] = w->stamp;
      settling.erase(w->file_name);
      ++done;
      changed = true;
    } else {
      log::warn(kTarget, "[Miroir scénario] {} : {}", w->file_name, st.error());
      // One failed file does not stop the others; it is not recorded, so the next pass tries it
      // again.
      errors.push_back(fmt::format("{} : {}", w->file_name, st.error()));
    }
  }
  if (changed) save_written(app, written);
  MirrorStatus closing = base;
  // An error outranks the rest; edits still settling keep the state at "syncing", and "done" means
  // neither remains.
  closing.state = !errors.empty() ? "error" : settling_count > 0 ? "syncing" : "done";
  closing.done = done;
  closing.total = total;
  closing.error = errors.empty() ? std::nullopt : std::optional<std::string>(errors.front());
  publish(app, closing);
  // File errors were logged one by one and the first is in the status, so the pass itself returns
  // success and the thread does not log them twice.
  return {};
}

// A second call finds the thread joinable and returns. The record is loaded inside the thread, and
// the first pass comes after a wake or one second.
void start_scenario_mirror(App& app) {
  auto& m = mirror_state(app);
  try {
    std::lock_guard lk(m.wake_mutex);
    if (m.thread.joinable()) return;
    m.stopping = false;
    m.thread = std::thread([&app, &m] {
      pthread_setname_np(pthread_self(), "scenario-mirror");
      Written written = load_written(app);
      std::map<std::string, std::string> settling;
      while (sleep_until_woken(m, std::chrono::seconds(1))) {
        if (auto st = tick(app, written, settling); !st) log::warn(kTarget, "[Miroir scénario] {}", st.error());
      }
    });
  } catch (const std::system_error& e) {
    log::error(kTarget, "[Miroir scénario] fil non démarré : {}", e.what());
  }
}

// The handle is moved out under the lock but joined after it: the thread needs wake_mutex to
// notice stopping, so joining while holding it would deadlock. A pass in progress runs to its end
// first.
void stop_scenario_mirror(App& app) {
  auto& m = mirror_state(app);
  std::thread thread;
  {
    std::lock_guard lk(m.wake_mutex);
    m.stopping = true;
    thread = std::move(m.thread);
  }
  m.wake_cv.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace ostrel::bridge
