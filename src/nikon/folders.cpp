// The folders and files the Nikon capture works in.
#include <fmt/core.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/held_file.h"
#include "core/json.h"
#include "core/record_table.h"
#include "core/log.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "nikon/capture.h"
#include "nikon/profiles.h"
#include "nikon/state_files.h"

// These keys are the format of the notes on disk. Renaming one affects notes left by an earlier
// run; unknown keys are accepted.
template <>
struct ostrel::RecordSpec<ostrel::nikon::DownloadNote> {
  using N = nikon::DownloadNote;
  static constexpr std::string_view name = "DownloadNote";
  static constexpr auto fields = std::make_tuple(
      field("handle", &N::handle), field("camera", &N::camera), field("name", &N::name),
      field("filename", &N::filename), field("captureDate", &N::capture_date), field("size", &N::size),
      field("sessionId", &N::session_id), field("patientId", &N::patient_id), field("whole", &N::whole));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

namespace ostrel::nikon {

namespace fs = std::filesystem;

namespace {

enum class Which { Buffer, Upload };

constexpr std::string_view kLog = "ostrel_lib::network::nikon::commands";

// The mark of a photo's folder kept after a failed import.
constexpr std::string_view kKeptMark = ".kept";

// Finds and creates a folder of the open catalogue. A missing state and a closed catalogue both
// give the caller's not_open text. The path is copied under the catalogue's lock and the disk is
// touched after its release.
Result<fs::path> catalog_folder(App& app, Which which, std::string_view not_open) {
  auto state = app.state().try_get<CatalogState>();
  if (!state) return fail(std::string(not_open));
  fs::path folder;
  {
    auto guard = state->catalog.lock();
    if (!guard) return fail("catalog lock: " + guard.error());
    if (!**guard) return fail(std::string(not_open));
    const auto& config = (**guard)->config();
    folder = which == Which::Buffer ? config.root_path / "nikon_buffer" : config.upload_path;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create {}: {}", folder.string(), os_error_text(ec)));
  return folder;
}

Result<fs::path> app_data(App& app) {
  const auto& folder = app.folders().app_data;
  if (folder.empty()) return fail("app_data_dir: no application data folder (HOME and XDG_DATA_HOME are unset)");
  return folder;
}

}  // namespace

Result<fs::path> buffer_dir(App& app) { return catalog_folder(app, Which::Buffer, "Aucun catalogue ouvert."); }

Result<fs::path> upload_dir(App& app) {
  return catalog_folder(app, Which::Upload,
                        "Aucun catalogue ouvert — ouvre une session avant de connecter la caméra.");
}

namespace {

// The downloads' folders in the hands of a task of this program.
std::mutex& in_hand_mutex() {
  static std::mutex m;
  return m;
}
// Keyed by the folder's path as written, not by what is on the disk: make and claim must spell a
// folder the same way for the second to be refused.
std::set<fs::path>& in_hand() {
  static std::set<fs::path> s;
  return s;
}

}  // namespace

// The lock covers both the creation and the entry in the set, so a cleanup on another thread
// cannot claim the new folder in between.
Result<OwnPhotoFolder> OwnPhotoFolder::make(const fs::path& upload, const fs::path& name) {
  std::lock_guard lk(in_hand_mutex());
  auto own = make_own_name(upload, kHeldByTetheredCamera, name);
  if (!own)
    return fail(write_failure_text(own.error(), upload, {},
                                   fmt::format("création de {} impossible : {}",
                                               (upload / kHeldByTetheredCamera).string(), os_error_text(own.error()))));
  in_hand().insert(own->parent_path());
  return OwnPhotoFolder(std::move(*own));
}

// Takes over a folder that already exists, without looking at the disk. Gives nothing when a task
// of this program already holds it.
std::optional<OwnPhotoFolder> OwnPhotoFolder::claim(const fs::path& folder, const fs::path& name) {
  std::lock_guard lk(in_hand_mutex());
  if (!in_hand().insert(folder).second) return std::nullopt;
  return OwnPhotoFolder(folder / name);
}

// An empty file_ means that nothing is held, and remove, keep and leave then return at once. The
// source is cleared explicitly because a moved-from path has no guaranteed content.
OwnPhotoFolder::OwnPhotoFolder(OwnPhotoFolder&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }

// Needs a non-empty file_: the key to erase is derived from it, so the clearing comes last.
void OwnPhotoFolder::let_go() {
  std::lock_guard lk(in_hand_mutex());
  in_hand().erase(file_.parent_path());
  file_.clear();
}

Status OwnPhotoFolder::note(const DownloadNote& note) const {
  // Whole or absent after a kill (a power cut may lose it: the photo is
  // then fetched again, or dropped with its folder, never filed half).
  return write_file_atomic(file_.parent_path() / kDownloadNoteName, to_json_pretty(write_json(note)), 0644,
                           Flush::ToSystem);
}

// The folder is let go even if the removal failed, so that a later cleanup can claim it again.
void OwnPhotoFolder::remove() {
  if (file_.empty()) return;
  if (auto removed = drop_own_name(file_); !removed)
    log::warn(kLog, "[nikon] dossier {} non supprimé : {}", file_.parent_path().string(), os_error_text(removed.error()));
  let_go();
}

void OwnPhotoFolder::keep() {
  if (file_.empty()) return;
  fs::path folder = file_.parent_path();
  fs::path kept = folder;
  // Appends to the name itself, so "x" becomes "x.kept" next to it; the operator "/" would name a
  // child of "x" instead. The cleanup recognises the mark as the extension.
  kept += kKeptMark;
  // The photo and its mark on the disk: the next start removes a folder
  // left unmarked.
  Status marked = flush_to_disk(file_);
  std::error_code ec;
  // Tried even if the flush failed, as the mark protects the photo from the cleanup in any case.
  // Flushing the parent folder then puts the new name on the disk.
  fs::rename(folder, kept, ec);
  if (ec) marked = fail(os_error_text(ec));
  else if (marked) marked = flush_to_disk(folder.parent_path());
  if (!marked) log::warn(kLog, "[nikon] dossier {} non marqué gardé : {}", folder.string(), marked.error());
  // file_ still carries the name from before the rename, which is the one entered in the set.
  let_go();
}

// Leaves the photo and its note on the disk. The note is what keeps clean_own_photo_folders from
// deleting the folder before the camera is back.
void OwnPhotoFolder::leave() {
  if (file_.empty()) return;
  log::info(kLog, "[nikon] {} à reprendre de la caméra à sa prochaine connexion", file_.string());
  let_go();
}

// Absent, unreadable and malformed notes all give nothing, and clean_own_photo_folders treats a
// folder without a readable note as one to delete.
std::optional<DownloadNote> read_download_note(const fs::path& folder) {
  std::error_code ec;
  const fs::path file = folder / kDownloadNoteName;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  auto note = read_json<DownloadNote>(parsed->value, context_of(*parsed));
  if (!note) {
    log::warn(kLog, "[nikon] note {} illisible : {}", file.string(), note.error());
    return std::nullopt;
  }
  return std::move(*note);
}

// Moves a photo into the buffer and records it there. On failure the photo is meant to stay at its
// old place, so the call can be repeated.
Status keep_in_buffer(App& app, const fs::path& photo, const buffer::BufferEntry& entry) {
  OSTREL_TRY(auto folder, buffer_dir(app));
  const fs::path to = entry.file_path(folder);
  OSTREL_CHECK(flush_to_disk(photo));
  std::error_code ec;
  fs::rename(photo, to, ec);
  const bool moved = !ec;
  // A rename cannot cross file systems, and the upload folder may be on another one than the
  // buffer. The copy is flushed, since the original is deleted afterwards.
  if (!moved) {
    if (auto copied = copy_file_whole(photo, to, Flush::ToDisk, false); !copied)
      return fail(write_failure_text(copied.error(), folder, entry.filename,
                                     fmt::format("copie de {} impossible : {}", entry.filename,
                                                 os_error_text(copied.error()))));
  }
  // buffer::add carries the folder, so the photo's new name too.
  if (auto added = buffer::add(folder, entry); !added) {
    // Undoes the move or the copy, so that no file stays in the buffer without an entry.
    if (moved) fs::rename(to, photo, ec);
    else fs::remove(to, ec);
    return added;
  }
  // After a copy, the original goes only once the entry is recorded.
  if (!moved) fs::remove(photo, ec);
  log::info(kLog, "[nikon] {} gardée au tampon (import à faire à la main) : {}", entry.filename, to.string());
  return {};
}

// Sorts what earlier runs left: marked folders go to the buffer, those with a note wait for the
// camera, the others are removed. The parent folder itself disappears only when empty, as rmdir
// refuses otherwise.
void clean_own_photo_folders(App& app, const fs::path& upload) {
  std::error_code ec;
  fs::directory_iterator it(upload / kHeldByTetheredCamera, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->path().extension() == kKeptMark) {
      bool all_in = true;
      for (fs::directory_iterator f(it->path(), entry_ec), end; !entry_ec && f != end; f.increment(entry_ec)) {
        if (f->path().filename() == kDownloadNoteName) continue;
        std::error_code size_ec;
        const auto size = fs::file_size(f->path(), size_ec);
        // An unreadable size is recorded as 0 and does not hold the photo back.
        auto entry = buffer::BufferEntry::make(f->path().filename().string(), {}, {}, size_ec ? 0 : size, {});
        if (auto kept = keep_in_buffer(app, f->path(), entry); !kept) {
          log::warn(kLog, "[nikon] photo gardée {} pas encore au tampon : {}", f->path().string(), kept.error());
          all_in = false;
        }
      }
      // One photo not moved, or a listing cut short by an error, leaves the whole folder for the
      // next cleanup.
      if (all_in && !entry_ec) fs::remove_all(it->path(), entry_ec);
      continue;
    }
    // A download with its note: filed, or fetched again (recover_downloads).
    if (read_download_note(it->path())) continue;
    // Without one, a stop came before its first byte (or an earlier build
    // left it): nothing of a photo to keep.
    auto own = OwnPhotoFolder::claim(it->path(), {});
    if (!own) continue;  // this run's
    own->remove();
    log::info(kLog, "[nikon] dossier laissé par un arrêt supprimé : {}", it->path().string());
  }
  ::rmdir((upload / kHeldByTetheredCamera).c_str());
}

Result<fs::path> profiles_path(App& app) {
  OSTREL_TRY(auto folder, app_data(app));
  return profiles::profiles_path(folder);
}

Result<fs::path> client_id_path(App& app) {
  OSTREL_TRY(auto folder, app_data(app));
  return folder / "nikon" / "client-id.bin";
}

}  // namespace ostrel::nikon
