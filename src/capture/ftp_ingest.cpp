// The ingest queue of one run of the FTP server (or of the photos an earlier
// run received): every photo in the order it was queued, checked for
// completeness, imported into its session with the acquisition method
// "ftp", then removed from the upload folder with its note.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "capture/capture_import.h"
#include "capture/filing_retry.h"
#include "capture/ftp_integrity.h"
#include "capture/ftp_internal.h"
#include "capture/ftp_state.h"
#include "catalog/catalog_state.h"
#include "catalog/crash_point.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/time.h"
#include "ingest/ingest.h"
#include "lib/app.h"

namespace ostrel::capture {

namespace fs = std::filesystem;

namespace {

void emit(App& app, std::string_view event, const OrderedJson& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

constexpr std::string_view kRecoveredSessionTitle = "Photos FTP récupérées";

// Where a photo an earlier run received is filed now.
struct Recovered {
  std::optional<std::string> session_id;  // nothing: it waits, or was filed already
  bool busy = false;                      // the catalog was busy: tried again soon
};

// A photo an earlier run received: where it is filed now (its session,
// else a new one of its patient), or nothing when it waits (the patient is
// not in this catalog, or no catalog is open) or was filed already (then
// gone, with its note).
Recovered session_for_recovered(App& app, const IngestItem& item, const fs::path& photo) {
  const ReceivedNote& note = item.note;
  auto catalog = app.state().try_get<CatalogState>();
  if (!catalog) return {};
  auto open = lock_open_catalog(*catalog);
  if (!open) {
    log::warn(kFtpLog, "[FTP] photo reçue avant l'arrêt en attente ({}) : {}", open.error(), quoted(note.path));
    return {};
  }
  auto target = ingest::recovery_target(open->db(), note.patient_id, note.session_id, kRecoveredSessionTitle);
  if (!target) {
    if (catalog_was_busy(target.error())) return {std::nullopt, true};
    log::error(kFtpLog, "[FTP] photo reçue avant l'arrêt : séance introuvable ({}) : {}", target.error(), quoted(note.path));
    return {};
  }
  if (!*target) {
    log::warn(kFtpLog, "[FTP] photo reçue avant l'arrêt en attente : le patient {} n'est pas dans ce catalogue : {}",
              note.patient_id, quoted(note.path));
    return {};
  }
  if ((*target)->new_session) {
    // Filed already before a stop into a session made like this one?
    auto hash = blake3_file_hex(photo);
    auto held = hash ? ingest::patient_holds_content(open->db(), note.patient_id, *hash) : Result<bool>(false);
    if (held && *held) {
      open->release();
      log::info(kFtpLog, "[FTP] photo reçue avant l'arrêt déjà dans le catalogue, supprimée : {}", quoted(note.path));
      remove_camera_file(item.root, note, item.client_file);
      drop_received_note(item.root, note);
      return {};
    }
    log::warn(kFtpLog,
              "[FTP] photo reçue avant l'arrêt : la séance {} n'existe plus, rangée dans la séance « {} » ({}) du "
              "patient {} : {}",
              note.session_id, kRecoveredSessionTitle, (*target)->session_id, note.patient_id, quoted(note.path));
    // A stop from now on finds it noted for the session made here.
    ReceivedNote moved = note;
    moved.session_id = (*target)->session_id;
    moved.received_at = format_rfc3339(now_utc(), SecondsFormat::Millis, true);
    Status noted = write_received_note(item.root, moved);
    if (noted) noted = flush_received_note(item.root, moved);
    if (!noted)
      log::warn(kFtpLog, "[FTP] note non mise à jour : {}", noted.error());
  }
  return {(*target)->session_id, false};
}

}  // namespace

IngestDone ingest_received(App& app, const IngestItem& item) {
  const ReceivedNote& note = item.note;
  const fs::path& path = note.path;
  // What is imported: the photo's own file (the camera's file itself for a
  // note of an earlier build), which no later store of the same name touches.
  const fs::path photo = received_photo(item.root, note);
  std::string name = display_name(path);
  // Done with the photo for good, not filed: it is handed to the user, out
  // of the clients' reach and of any cleaning, and its note goes. One that
  // cannot be moved there keeps its own file and note for a later pass.
  auto hand_to_user = [&] {
    auto kept = keep_for_user(item.root, note, item.client_file);
    if (!kept) {
      log::error(kFtpLog, "[FTP] photo non importée laissée dans {} : {}", quoted(photo), kept.error());
      return;
    }
    log::warn(kFtpLog, "[FTP] photo non importée, gardée dans {} (import à faire à la main)", quoted(*kept));
    catalog::crash_point("ftp.kept_for_user");
    drop_received_note(item.root, note);
  };

  struct stat st {};
  if (::stat(photo.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log::warn(kFtpLog, "[FTP] fichier introuvable : {}", quoted(photo));
    drop_received_note(item.root, note);
    return IngestDone::Handled;
  }
  // A link put in the upload folder by other means is not a received photo:
  // importing it would read a file from outside the folder.
  struct stat lst {};
  if (::lstat(photo.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    log::warn(kFtpLog, "[FTP] lien symbolique ignoré, non importé : {}", quoted(photo));
    drop_received_note(item.root, note);
    return IngestDone::Handled;
  }

  Status complete;
  try {
    complete = check_complete(photo);
  } catch (const std::exception& e) {
    complete = fail(e.what());
  } catch (...) {
    complete = fail("vérification interrompue");
  }
  if (!complete) {
    log::warn(kFtpLog, "[FTP] photo incomplète, non importée : {} ({})", quoted(path), complete.error());
    OrderedJson payload;
    payload["filename"] = name;
    emit(app, "ftp:incomplete", payload);
    hand_to_user();
    return IngestDone::Handled;
  }

  // Its session and patient are those of the catalog it was received for:
  // while another one (or none) is open it waits for the next opening of
  // its own, which takes it in.
  if (catalog_now(app, {.upload = item.root}, false).now != CatalogNow::Ready) {
    log::warn(kFtpLog, "[FTP] photo en attente de l'ouverture de son catalogue : {}", quoted(path));
    return IngestDone::Handled;
  }
  std::string session_id = note.session_id;
  if (item.recovered) {
    auto now = session_for_recovered(app, item, photo);
    if (now.busy) return IngestDone::CatalogBusy;
    if (!now.session_id) return IngestDone::Handled;
    session_id = *now.session_id;
  }

  log::info(kFtpLog, "[FTP] ingestion : {}", quoted(path));
  emit(app, "ftp:processing", upload_payload(name, 0));

  catalog::crash_point("ftp.before_import");
  auto imported = import_one_file(app, photo, note.patient_id, session_id, "ftp");
  if (!imported) {
    if (catalog_was_busy(imported.error())) return IngestDone::CatalogBusy;
    // The import could not run (the catalog closed…): the note stays, the
    // next opening or start takes the photo in.
    log::error(kFtpLog, "[FTP] erreur ingestion : {}", imported.error());
    return IngestDone::Handled;
  }
  // The catalog was busy when the photo's row was to be written: nothing
  // is wrong with the photo, it is tried again.
  if (!imported->in_session() && catalog_was_busy(imported->error)) return IngestDone::CatalogBusy;
  // Only a photo now in the session (inserted, or already there) leaves the
  // upload folder; one the import refused is handed to the user.
  if (!imported->in_session()) {
    log::warn(kFtpLog, "[FTP] photo non importée : {} ({})", quoted(path), imported->error);
    hand_to_user();
    return IngestDone::Handled;
  }
  log::info(kFtpLog, "[FTP] ingéré, suppression : {}", quoted(path));
  remove_camera_file(item.root, note, item.client_file);
  drop_received_note(item.root, note);
  return IngestDone::Handled;
}

void run_ingest_queue(App& app, IngestChannel::Receiver rx, std::shared_ptr<FtpTransfers> transfers,
                      std::shared_ptr<RunTarget> target) {
  auto& wake = filing_wake_of(app);
  bool left_busy = false;  // the program ends while the catalog is busy
  while (auto item = rx.recv()) {
    // A photo the busy catalog could not take waits here, still counted,
    // and is tried again after a pause (shorter when a catalog opens or
    // another waiting photo is filed) until it is filed; the program's end
    // leaves it noted for the next start, and the ones after it with it.
    bool waited = false;
    for (unsigned tries = 1; !left_busy; ++tries) {
      const auto seen = wake.generation();
      IngestDone done = IngestDone::Handled;
      try {
        done = ingest_received(app, *item);
      } catch (const std::exception& e) {
        log::error(kFtpLog, "[FTP] erreur ingestion : {}", e.what());
      }
      if (done == IngestDone::Handled) break;
      const auto pause = filing_pause(tries);
      log::warn(kFtpLog, "[FTP] catalogue occupé, photo en attente : {} (essai {}, le suivant dans {} ms)",
                quoted(item->note.path), tries, pause.count());
      catalog::crash_point("ftp.catalog_busy");
      waited = true;
      if (!wake.wait(pause, seen)) left_busy = true;
    }
    if (left_busy)
      log::warn(kFtpLog, "[FTP] arrêt : photo en attente, reprise au prochain démarrage : {}", quoted(item->note.path));
    else if (waited)
      wake.notify();  // the catalog took it: the others that wait try at once
    transfers->handled(received_photo(item->root, item->note));
    transfers->sub_ingesting();
  }
  if (target)
    log::info(kFtpLog, "[FTP] file d'ingestion fermée (séance {})", target->get().session_id);
  else
    log::info(kFtpLog, "[FTP] reprise des photos reçues avant l'arrêt terminée");
}

}  // namespace ostrel::capture
