// The photos answered 226 and not filed yet (".pending" in the upload
// folder): each one's own file, a link to the camera's (or a copy), and its
// note, made before the answer, removed once the ingest queue is done with
// the photo, read again after a stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "capture/ftp_internal.h"
#include "capture/ftp_transfers.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/disk_full.h"
#include "core/hash.h"
#include "core/held_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/text.h"
#include "core/uuid.h"

namespace ostrel::capture {

namespace {

// The note as stored: the camera's name of the photo in the upload folder,
// readable and byte for byte (a camera may send names that are not UTF-8),
// and the photo's own name (none in the notes of earlier builds).
struct NoteRecord {
  std::string file;
  std::string file_bytes;  // base64
  std::string patient_id;
  std::string session_id;
  std::string received_at;
  std::string id;
};

}  // namespace
}  // namespace ostrel::capture

template <>
struct ostrel::RecordSpec<ostrel::capture::NoteRecord> {
  using N = capture::NoteRecord;
  static constexpr std::string_view name = "ReceivedNote";
  static constexpr auto fields =
      std::make_tuple(field("file", &N::file), field("fileBytes", &N::file_bytes), field("patientId", &N::patient_id),
                      field("sessionId", &N::session_id), field("receivedAt", &N::received_at),
                      field("id", &N::id).or_default().skip_if_empty());
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

namespace ostrel::capture {

namespace fs = std::filesystem;

namespace {

fs::path notes_folder(const fs::path& root) { return root / std::string(kReceivedNotesFolder); }

std::string relative_bytes(const fs::path& root, const fs::path& full) {
  return full.lexically_relative(root).native();
}

// The note of an earlier build: named after the photo's path.
fs::path legacy_note_path(const fs::path& root, const fs::path& full) {
  return notes_folder(root) / (blake3_hex(relative_bytes(root, full)).substr(0, 32) + ".json");
}

fs::path note_path(const fs::path& root, const ReceivedNote& note) {
  return note.id.empty() ? legacy_note_path(root, note.path) : notes_folder(root) / (note.id + ".json");
}

fs::path held_folder(const fs::path& root, const ReceivedNote& note) { return notes_folder(root) / note.id; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void remove_held(const fs::path& root, const ReceivedNote& note) {
  if (note.id.empty()) return;  // an earlier build's photo is the camera's file
  // The photo's own folder goes; the notes folder stays: made again for
  // the next photo, its name in the upload folder would cost one more
  // journal commit before that photo's 226.
  ::unlink(received_photo(root, note).c_str());
  ::rmdir(held_folder(root, note).c_str());
}

}  // namespace

fs::path received_photo(const fs::path& root, const ReceivedNote& note) {
  if (note.id.empty()) return note.path;
  return held_folder(root, note) / note.path.filename();
}

std::mutex& upload_names_mutex() {
  static std::mutex m;
  return m;
}

Status hold_received(const fs::path& root, ReceivedNote& note, const FsFile* open) {
  const std::string name = display_name(note.path);
  auto own = make_own_name(root, kHeldByFtp, note.path.filename());
  if (!own)
    return fail(write_failure_text(own.error(), note.path.parent_path(), name,
                                   fmt::format("Écriture impossible de {}: {}", (root / kHeldByFtp).string(),
                                               own.error().message())));
  note.id = own->parent_path().filename().native();
  const fs::path& held = *own;
  // A link when the camera's name still holds this upload: its bytes are
  // the photo's, and no store rewrites a file another name holds.
  struct stat by_name {}, by_open {};
  bool named = ::lstat(note.path.c_str(), &by_name) == 0 && S_ISREG(by_name.st_mode);
  if (named && open) named = ::fstat(open->fd(), &by_open) == 0 && same_file(by_name, by_open);
  int err = ENOENT;
  if (named) {
    if (::link(note.path.c_str(), held.c_str()) == 0) return {};
    err = errno;
  }
  // A file system without links, or a name taken meanwhile by another
  // store: the upload's own bytes, copied.
  if (open && !is_disk_full(err)) {
    if (auto copied = open->copy_to_new(held); copied) return {};
    else err = copied.error().code;
  }
  (void)drop_own_name(held);
  return fail(write_failure_text(err, note.path.parent_path(), name,
                                 fmt::format("Écriture impossible de {}: {}", held.string(), std::strerror(err))));
}

Status write_received_note(const fs::path& root, const ReceivedNote& note) {
  const std::string rel = relative_bytes(root, note.path);
  NoteRecord r{utf8_lossy(rel), base64_encode(rel), note.patient_id, note.session_id, note.received_at, note.id};
  // Whole or not at all; on the disk once flush_received_note has run,
  // after the photo's own flush, which commits both.
  return write_file_atomic(note_path(root, note), to_json_text(write_json(r)), 0644, Flush::ByCaller);
}

Status flush_folders(const fs::path& root, const fs::path& full) {
  fs::path top = root.lexically_normal();
  if (!top.has_filename()) top = top.parent_path();
  for (fs::path dir = full.parent_path().lexically_normal();; dir = dir.parent_path()) {
    OSTREL_CHECK(flush_to_disk(dir));
    // Up to the upload folder itself; never above it.
    if (dir == top || dir.native().size() <= top.native().size() || dir == dir.parent_path()) return {};
  }
}

Status flush_received_note(const fs::path& root, const ReceivedNote& note) {
  const fs::path path = note_path(root, note);
  OSTREL_CHECK(flush_to_disk(path));
  // The photo's own name in its folder, then the names of that folder and
  // of the note in the notes folder.
  if (!note.id.empty()) OSTREL_CHECK(flush_to_disk(held_folder(root, note)));
  OSTREL_CHECK(flush_to_disk(path.parent_path()));
  // An earlier build's note names the camera's file, the photo itself.
  if (note.id.empty()) return flush_folders(root, note.path);
  // The notes folder's own name in the upload folder: once for each notes
  // folder the process meets (it may have just been made). The folder met
  // stays open while remembered, so that one removed and made again cannot
  // reuse its inode and pass for it. The camera's name of the photo is not
  // what was received.
  struct Met {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
  };
  static std::mutex mutex;
  static std::map<fs::path, Met> flushed;
  const int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return fail(std::strerror(err));
  }
  {
    std::lock_guard lk(mutex);
    if (auto it = flushed.find(root); it != flushed.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
      ::close(fd);
      return {};
    }
  }
  if (auto root_flushed = flush_to_disk(root); !root_flushed) {
    ::close(fd);
    return root_flushed;
  }
  std::lock_guard lk(mutex);
  Met& met = flushed[root];
  if (met.fd >= 0) ::close(met.fd);
  met = Met{st.st_dev, st.st_ino, fd};
  return {};
}

void drop_received_note(const fs::path& root, const ReceivedNote& note) {
  ::unlink(note_path(root, note).c_str());
  remove_held(root, note);
}

bool has_received_note(const fs::path& root, const fs::path& full) {
  std::error_code ec;
  return fs::is_regular_file(legacy_note_path(root, full), ec);
}

namespace {

// Whether the client's name `st` of the photo of `note` still is that photo:
// its own file, or the file the name held at the 226 (a copy was made of it).
bool names_the_photo(const fs::path& root, const ReceivedNote& note, const struct stat& st,
                     std::optional<FileId> client_file) {
  if (client_file && client_file->is(st)) return true;
  struct stat own {};
  return ::lstat(received_photo(root, note).c_str(), &own) == 0 && same_file(st, own);
}

}  // namespace

void remove_camera_file(const fs::path& root, const ReceivedNote& note, std::optional<FileId> client_file) {
  std::lock_guard lk(upload_names_mutex());
  struct stat camera {};
  if (::lstat(note.path.c_str(), &camera) != 0) return;  // renamed or deleted by the camera
  // Another photo under the same name since (a later store): not this one's.
  if (!note.id.empty() && !names_the_photo(root, note, camera, client_file)) return;
  if (::unlink(note.path.c_str()) != 0)
    log::error(kFtpLog, "[FTP] erreur suppression fichier : {}", std::strerror(errno));
}

Result<fs::path> keep_for_user(const fs::path& root, const ReceivedNote& note, std::optional<FileId> client_file) {
  std::lock_guard lk(upload_names_mutex());
  const fs::path photo = received_photo(root, note);
  const fs::path folder = root / std::string(kKeptByFtp);
  OSTREL_CHECK(create_folders(folder));
  // The client's name of it goes first: the upload folder is the clients'
  // to write, where a later store or rename would take it.
  if (struct stat camera {}; !note.id.empty() && ::lstat(note.path.c_str(), &camera) == 0 &&
                             names_the_photo(root, note, camera, client_file))
    ::unlink(note.path.c_str());
  // Beside a namesake kept before, under a free name.
  OSTREL_TRY(auto kept, keep_under_name(photo, folder / note.path.filename(), KeepBy::Move));
  if (!kept) return fail("photo introuvable : " + photo.string());
  // Its new name on the disk before its note goes, and the folder's own
  // name once in the process (upload_names_mutex() held).
  OSTREL_CHECK(flush_to_disk(folder));
  static std::set<fs::path> flushed;
  if (!flushed.contains(root)) {
    OSTREL_CHECK(flush_to_disk(root));
    flushed.insert(root);
  }
  return *kept;
}

void adopt_earlier_notes(const fs::path& root) {
  for (const auto& earlier : read_received_notes(root)) {
    if (!earlier.id.empty()) continue;
    ReceivedNote note = earlier;
    std::lock_guard lk(upload_names_mutex());
    // Its own file first, then its note, then the earlier note goes: a stop
    // in between leaves the photo noted once or twice, never not at all.
    Status held = hold_received(root, note, nullptr);
    if (held) held = write_received_note(root, note);
    if (held) held = flush_received_note(root, note);
    if (!held) {
      if (!note.id.empty()) drop_received_note(root, note);
      log::warn(kFtpLog, "[FTP] note d'une version précédente gardée telle quelle : {} ({})", quoted(earlier.path),
                held.error());
      continue;
    }
    ::unlink(note_path(root, earlier).c_str());
    if (is_same_file(note.path, received_photo(root, note))) ::unlink(note.path.c_str());
  }
}

std::vector<ReceivedNote> read_received_notes(const fs::path& root) {
  std::vector<ReceivedNote> out;
  std::error_code ec;
  for (fs::directory_iterator it(notes_folder(root), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;  // a temporary file of a write cut short
    auto text = read_file(it->path());
    auto parsed = text ? parse_json(*text) : Result<ParsedJson>(fail(text.error()));
    auto record = parsed ? read_json<NoteRecord>(parsed->value, context_of(*parsed))
                         : Result<NoteRecord>(fail(parsed.error()));
    auto bytes = record ? base64_decode(record->file_bytes) : Result<std::vector<std::byte>>(fail(record.error()));
    if (!bytes) {
      log::warn(kFtpLog, "[FTP] note de photo reçue illisible, ignorée : {} ({})", quoted(it->path()), bytes.error());
      continue;
    }
    std::string rel(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    ReceivedNote note{root / rel, record->patient_id, record->session_id, record->received_at, record->id};
    // A note names a photo of this folder, and is named after it: by its
    // own name, or (an earlier build's) by the photo's path.
    bool inside = !rel.empty() && !fs::path(rel).is_absolute() && fs::path(rel).has_filename();
    for (const auto& part : fs::path(rel)) inside = inside && part != ".." && part != ".";
    bool named = (note.id.empty() || is_uuid_text(note.id)) && note_path(root, note) == it->path();
    if (!inside || !named) {
      log::warn(kFtpLog, "[FTP] note de photo reçue incohérente, ignorée : {}", quoted(it->path()));
      continue;
    }
    out.push_back(std::move(note));
  }
  std::sort(out.begin(), out.end(), [](const ReceivedNote& a, const ReceivedNote& b) {
    return a.received_at != b.received_at ? a.received_at < b.received_at
           : a.path != b.path            ? a.path < b.path
                                         : a.id < b.id;
  });
  return out;
}

void tidy_received_notes(const fs::path& root) {
  std::error_code ec;
  const fs::path folder = notes_folder(root);
  std::vector<fs::path> stray;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    fs::path note = p;
    note += ".json";
    struct stat noted {};
    // A photo's folder without its note, or a note's temporary file.
    if ((S_ISDIR(st.st_mode) && ::lstat(note.c_str(), &noted) != 0) || (S_ISREG(st.st_mode) && p.extension() != ".json"))
      stray.push_back(p);
  }
  for (const auto& p : stray) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (!rec) log::info(kFtpLog, "Fichier supprimé: {}", quoted(p));
  }
}

}  // namespace ostrel::capture
