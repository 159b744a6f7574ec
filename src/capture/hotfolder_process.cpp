// One accepted file of the hot folder: readiness (quick test for JPEG and
// NEF, the stability wait for the others), the session-time rule, the
// import under one of three permits, the deletion of the source, the marks
// of the recent table and the "hotfolder:" events of each stage.
#include <nlohmann/json.hpp>

#include "capture/capture_import.h"
#include "capture/filing_retry.h"
#include "capture/ftp_transfers.h"
#include "capture/hotfolder.h"
#include "catalog/catalog_state.h"
#include "catalog/crash_point.h"
#include "core/hash.h"
#include "ingest/ingest.h"
#include "core/log.h"
#include "lib/app.h"

namespace ostrel::capture::hotfolder {

using namespace std::chrono_literals;

namespace {

OrderedJson with_name(const std::string& name) {
  OrderedJson j;
  j["filename"] = name;
  return j;
}

void emit_locked(const StateHandle& state, std::string_view event, const OrderedJson& payload) {
  std::shared_lock lk(state->lock);
  emit_event(*state, event, payload);
}

void leave_in_progress(RunTables& tables, const FileKey& key) {
  std::lock_guard lk(tables.flight->in_progress_lock);
  tables.flight->in_progress.erase(key);
}

enum class Ingested {
  Done,         // in the session (imported, or there already); the source deleted
  Changed,      // in the session, but rewritten meanwhile: back in the folder, offered again
  Refused,      // the import refused the file; it stays
  Waiting,      // to be filed later, not now (its catalog busy, closed, or another open): held
  NotImported,  // the import could not run, or the hot folder stopped; it stays
};

// A session made for a recovery may meet a photo filed there before a stop.
std::optional<std::string> patient_has_it(const ProcessInput& in, const fs::path& file) {
  auto hash = blake3_file_hex(file);
  auto catalog = in.state->app_handle.state().try_get<CatalogState>();
  if (!hash || !catalog) return std::nullopt;
  auto open = lock_open_catalog(*catalog);
  if (!open) return std::nullopt;
  auto held = ingest::patient_holds_content(open->db(), in.target->patient_id, *hash);
  if (!held || !*held) return std::nullopt;
  return *hash;
}

// Imports the photo taken up (from its own folder) and, once it is in the
// session, removes it from the folder. `again`: it waits for its catalog
// since an earlier try (handed over while the hot folder ran, it is filed
// even once stopped).
Ingested ingest_and_delete(const ProcessInput& in, TakenUp& photo, const std::string& name, const Probe& probe,
                           bool again) {
  bool running = false;
  {
    std::shared_lock lk(in.state->lock);
    if (!again) emit_event(*in.state, "hotfolder:file_detected", with_name(name));
    running = in.state->is_running;
  }
  auto remove_source = [&](std::string_view imported) {
    return photo.remove_source(name, [&] { probe.sleep(1000ms); }, imported) ? Ingested::Done : Ingested::Changed;
  };
  auto report_error = [&](const std::string& text) {
    OrderedJson j;
    j["error"] = text;
    j["filename"] = name;
    emit_locked(in.state, "hotfolder:error", j);
  };
  // Session and patient are those of the moment the file was accepted: a
  // restart for another patient does not move it. A stopped hot folder
  // imports nothing more, but what an earlier run left is taken in anyway.
  if (!in.target || (!running && !in.target->recovered && !again)) {
    log::warn(kLog, "Hot Folder: session ou patient non configuré, fichier ignoré: {}", name);
    return Ingested::NotImported;
  }
  // Only into the catalog it was sent for; tried again, once its database
  // can be written.
  auto& app = in.state->app_handle;
  const auto where = catalog_now(app, {.root = in.target->catalog_root, .patient_id = in.target->patient_id}, again);
  if (where.now == CatalogNow::Other || (again && where.now != CatalogNow::Ready)) {
    if (!again) {
      log::warn(kLog, "Hot Folder: {} attend le catalogue de sa séance (un autre est ouvert)", quoted(in.path));
      report_error(std::string(kOtherCatalogText));
    }
    return Ingested::Waiting;
  }
  const bool bind = in.target->catalog_root.empty();
  if (in.target->check_patient_content) {
    if (auto hash = patient_has_it(in, photo.file())) {
      log::info(kLog, "Hot Folder: fichier laissé par un arrêt déjà dans le catalogue, suppression: {}", quoted(in.path));
      return remove_source(*hash);
    }
  }
  log::info(kLog, "Hot Folder: ingestion démarrée pour {}", quoted(in.path));
  catalog::crash_point("hotfolder.before_import");
  auto outcome = import_one_file(app, photo.file(), in.target->patient_id, in.target->session_id, "hotfolder");
  if (!outcome) {
    if (!again) {
      log::error(kLog, "Hot Folder: erreur ingestion {}: {}", name, outcome.error());
      report_error(outcome.error());
    }
    if (could_not_file_now(outcome.error())) return Ingested::Waiting;
    if (again) report_error(outcome.error());
    return Ingested::NotImported;
  }
  log::info(kLog, "Hot Folder: ingestion terminée pour {} avec {} résultat(s)", name, outcome->photos);
  switch (outcome->kind) {
    case ImportOutcome::Kind::Imported:
      log::info(kLog, "Hot Folder: fichier ingéré avec succès: {}", name);
      break;
    case ImportOutcome::Kind::Duplicate:
      log::info(kLog, "Hot Folder: résultat vide (doublon ou erreur pipeline), suppression: {}", name);
      emit_locked(in.state, "hotfolder:duplicate", with_name(name));
      break;
    case ImportOutcome::Kind::Failed:
      // Its row could not be written now (the catalog held meanwhile): it
      // waits. Otherwise the photo is not in the session: the source stays
      // for the user.
      if (could_not_file_now(outcome->error)) {
        if (!again) report_error(outcome->error);
        return Ingested::Waiting;
      }
      log::error(kLog, "Hot Folder: erreur ingestion {}: {}", name, outcome->error);
      report_error(outcome->error);
      return Ingested::Refused;
  }
  if (bind) bind_run_to_catalog(in.state, in.target->run_id, where.root);
  return remove_source(outcome->content_hash);
}

}  // namespace

void process_file(ProcessInput in) {
  const std::string name = display_name(in.path);
  const Probe probe = in.state->probe();
  const auto qp = quoted(in.path);
  auto finish = [&] { leave_in_progress(*in.tables, in.key); };

  auto ext = lower_extension(in.path);
  bool fast = ext && (*ext == "jpg" || *ext == "jpeg" || *ext == "nef");
  bool ready = fast ? wait_for_file_fast(in.path, probe) : wait_for_file_stable_and_ready(in.path, probe);
  if (in.state->stop->raised()) {  // end of the program: leave the file as it is
    if (in.report) ++in.report->waiting;
    finish();
    return;
  }
  const bool recovered = in.target && in.target->recovered;
  if (!ready && recovered && !probe.exists(in.path)) {
    // Taken in by its own run meanwhile.
    finish();
    return;
  }
  if (!ready) {
    if (in.retry_count >= kMaxRetries) {
      if (in.report) ++in.report->waiting;
      log::error(kLog, "Hot Folder: abandon définitif après {} retries: {}", kMaxRetries, qp);
      OrderedJson j;
      j["error"] = fmt::format("Fichier instable après {} tentatives, abandon", kMaxRetries);
      j["filename"] = name.empty() ? OrderedJson(nullptr) : OrderedJson(name);
      emit_locked(in.state, "hotfolder:error", j);
      finish();
      return;
    }
    auto next = static_cast<std::uint8_t>(in.retry_count + 1);
    log::warn(kLog, "Hot Folder: fichier non stable, retry {}/{}: {}", next, kMaxRetries, qp);
    finish();
    // The run that accepted the file has ended (a stop or a restart on
    // another folder): the file stays where it is.
    if (!in.queue->push(QueueEvent{in.path, next}))
      log::info(kLog, "Hot Folder: surveillance terminée, fichier laissé dans le dossier: {}", qp);
    return;
  }

  // The session time of the run that accepted the file (refreshed meanwhile
  // or not); a file accepted before a restart keeps that of its own run.
  std::optional<WallTime> since;
  {
    std::shared_lock lk(in.state->lock);
    auto accepted_by = in.target ? in.target->run.lock() : nullptr;
    bool same_run = accepted_by && accepted_by == in.state->watcher_task;
    since = (same_run || !in.target) && !recovered ? in.state->session_timestamp : in.target->session_timestamp;
  }
  if (since && !is_file_modified_after_or_equal(in.path, *since)) {
    log::info(kLog, "Hot Folder: ignoré (fichier antérieur au timestamp session): {}", qp);
    mark_as_ingested(in.path, *in.tables, read_file_snapshot(in.path), probe.monotonic());
    finish();
    OrderedJson j;
    j["filename"] = name;
    j["reason"] = "before_session";
    emit_locked(in.state, "hotfolder:file_ignored", j);
    return;
  }

  {
    OrderedJson j;
    j["filename"] = name;
    j["stage"] = "ingesting";
    emit_locked(in.state, "hotfolder:file_ingesting", j);
  }
  // Taken up: from now on nothing written to its name touches it (it waits
  // for a permit in a folder of its own).
  TakenUp photo = TakenUp::take(in.path);
  if (photo.gone()) {
    // Taken up by the task of a namesake that took its name, or removed.
    log::info(kLog, "Hot Folder: fichier déjà pris en charge ou absent: {}", qp);
    finish();
    return;
  }
  // The snapshot of the file imported, taken before its deletion.
  const auto snapshot = photo.snapshot();
  // Tried again on its own while it waits for its catalog, one import
  // permit per try.
  auto& wake = filing_wake_of(in.state->app_handle);
  bool waited = false;
  Ingested result = Ingested::NotImported;
  for (unsigned tries = 1;; ++tries) {
    const auto seen = wake.generation();
    in.tables->flight->ingest_permits.acquire();
    try {
      result = ingest_and_delete(in, photo, name, probe, waited);
    } catch (...) {
      in.tables->flight->ingest_permits.release();
      finish();
      throw;
    }
    in.tables->flight->ingest_permits.release();
    if (result != Ingested::Waiting) break;
    if (!waited)
      log::warn(kLog, "Hot Folder: {} gardé à part, rangé dès que son catalogue le permet", qp);
    waited = true;
    // The end of the program stops the wake (shut_down_hotfolder_state).
    if (!wake.wait(filing_pause(tries), seen)) break;
  }
  // The catalog took it: the others that wait try at once.
  if (waited && result != Ingested::Waiting) wake.notify();
  switch (result) {
    case Ingested::Done:
    case Ingested::Changed: {
      if (in.report) ++in.report->imported;
      // Changed: what the import read is filed; what the file holds now is
      // offered again below, unmarked.
      if (result == Ingested::Done) {
        mark_as_ingested(in.path, *in.tables, snapshot, probe.monotonic());
        log::info(kLog, "Hot Folder: marqué comme ingéré (TTL {}s): {}", 30, qp);
      }
      OrderedJson j;
      j["filename"] = name;
      j["stage"] = "complete";
      emit_locked(in.state, "hotfolder:file_complete", j);
      break;
    }
    case Ingested::Refused: {
      // Refused once: the same file is not taken again until it changes.
      if (in.report) ++in.report->refused;
      std::unique_lock lk(in.tables->recent_lock);
      in.tables->refused[in.path] = snapshot;
      log::warn(kLog, "Hot Folder: ingestion refusée, fichier laissé tant qu'il ne change pas: {}", qp);
      break;
    }
    case Ingested::Waiting:
      // The program ends: it stays in its own folder, its run noted, for
      // the next start.
      if (in.report) ++in.report->waiting;
      photo.leave_held();
      break;
    case Ingested::NotImported: {
      if (in.report) ++in.report->waiting;
      log::warn(kLog, "Hot Folder: ingestion échouée, non marqué dedup: {}", qp);
      // Not marked: a later event takes it again, but not the events of
      // its own return to the folder.
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lk(in.tables->flight->in_progress_lock);
      auto& back = in.tables->flight->put_back;
      std::erase_if(back, [&](const auto& e) { return now - e.second.second >= kPutBackEvents; });
      back[in.path] = {snapshot, now};
      break;
    }
  }
  // A namesake written while this one was handled, whose events were
  // dropped meanwhile, is offered again; so is the photo rewritten while
  // it was imported.
  const bool namesake = result == Ingested::Changed || photo.replaced();
  photo.release();
  finish();
  if (namesake && !in.queue->push(QueueEvent{in.path, 0}))
    log::info(kLog, "Hot Folder: surveillance terminée, fichier laissé dans le dossier: {}", qp);
  if (in.target) settle_stopped_run(in.state, in.target->run_id);
}

}  // namespace ostrel::capture::hotfolder
