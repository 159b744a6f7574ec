// The ingest queue of one run of the FTP server: every photo in the order
// it was queued, checked for completeness, imported into its session with
// the acquisition method "ftp", then removed from the upload folder.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "capture/capture_import.h"
#include "capture/ftp_integrity.h"
#include "capture/ftp_internal.h"
#include "capture/ftp_state.h"
#include "core/log.h"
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

}  // namespace

void ingest_received(App& app, const IngestItem& item) {
  const fs::path& path = item.path;
  std::string name = display_name(path);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log::warn(kFtpLog, "[FTP] fichier introuvable : {}", quoted(path));
    return;
  }
  // A link put in the upload folder by other means is not a received photo:
  // importing it would read a file from outside the folder.
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    log::warn(kFtpLog, "[FTP] lien symbolique ignoré, non importé : {}", quoted(path));
    return;
  }

  Status complete;
  try {
    complete = check_complete(path);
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
    return;
  }

  log::info(kFtpLog, "[FTP] ingestion : {}", quoted(path));
  emit(app, "ftp:processing", upload_payload(name, 0));

  auto imported = import_one_file(app, path, item.patient_id, item.session_id, "ftp");
  if (!imported) {
    log::error(kFtpLog, "[FTP] erreur ingestion : {}", imported.error());
    return;
  }
  // Only a photo now in the session (inserted, or already there) leaves the
  // upload folder; one the import could not take stays for another try.
  if (!imported->in_session()) {
    log::warn(kFtpLog, "[FTP] photo non importée, conservée : {}", quoted(path));
    return;
  }
  log::info(kFtpLog, "[FTP] ingéré, suppression : {}", quoted(path));
  std::error_code ec;
  if (!fs::remove(path, ec) || ec)
    log::error(kFtpLog, "[FTP] erreur suppression fichier : {}", ec ? ec.message() : std::string(std::strerror(ENOENT)));
}

void run_ingest_queue(App& app, IngestChannel::Receiver rx, std::shared_ptr<FtpTransfers> transfers,
                      std::shared_ptr<RunTarget> target) {
  while (auto item = rx.recv()) {
    try {
      ingest_received(app, *item);
    } catch (const std::exception& e) {
      log::error(kFtpLog, "[FTP] erreur ingestion : {}", e.what());
    }
    transfers->sub_ingesting();
  }
  log::info(kFtpLog, "[FTP] file d'ingestion fermée (séance {})", target ? target->get().session_id : std::string());
}

}  // namespace ostrel::capture
