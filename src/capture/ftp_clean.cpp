// Cleaning of the upload folder: the files a former run left there (cut
// uploads, the camera's names of photos that wait under their own) go
// before a new run; photos noted as received stay for their import, and
// the folders (those of the photos kept for the user among them) stay.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "capture/ftp_internal.h"
#include "capture/ftp_state.h"
#include "core/log.h"
#include "lib/app.h"

namespace ostrel::capture {

namespace fs = std::filesystem;

Status clean_upload_folder(const fs::path& folder) {
  log::info(kFtpLog, "Nettoyage du dossier upload: {}", quoted(folder));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Impossible de créer le dossier upload: " + ec.message());
    log::info(kFtpLog, "Dossier upload créé: {}", quoted(folder));
    return {};
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("Impossible de lire le dossier upload: " + ec.message());
  std::int32_t deleted = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path entry = it->path();
    struct stat target {};
    // Regular files, links to files included (the link goes, not its
    // target); folders, links to folders, dangling links and special files
    // stay.
    if (::stat(entry.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    if (has_received_note(folder, entry)) {
      // Answered 226 and not filed yet: a photo, not a leftover.
      log::info(kFtpLog, "Fichier conservé (reçu, en attente d'import): {}", quoted(entry));
      continue;
    }
    if (::unlink(entry.c_str()) != 0) {
      log::warn(kFtpLog, "Impossible de supprimer {}: {}", quoted(entry), std::strerror(errno));
      continue;
    }
    log::info(kFtpLog, "Fichier supprimé: {}", quoted(entry));
    ++deleted;
  }
  if (ec) return fail(ec.message());
  // What a stop left in the notes folder that no note names.
  tidy_received_notes(folder);
  log::info(kFtpLog, "Nettoyage terminé: {} fichier(s) supprimé(s)", deleted);
  return {};
}

Status clean_upload_directory(App& app, const fs::path& folder) {
  if (auto state = app.state().try_get<FtpServerState>()) {
    std::shared_lock lk(state->lock);
    auto pending = state->transfers->pending();
    if (state->is_running || pending.receiving + pending.stalled + pending.ingesting != 0) {
      // Its files are photos on their way into a session, not leftovers.
      log::info(kFtpLog, "[FTP] dossier upload non nettoyé : serveur FTP actif ou photos en route ({})",
                pending.debug());
      return {};
    }
  }
  return clean_upload_folder(folder);
}

}  // namespace ostrel::capture
