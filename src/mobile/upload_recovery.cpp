/*
 * Keeps a JSON note for a phone photo from before it takes its stored name until its import is
 * settled, and imports what an earlier run left behind. claim_pending_note creates the note and
 * thereby reserves the name, flush_pending_note makes it durable, and remove_pending_note ends it.
 * After a restart, recover_pending_uploads reads the notes, uses destination_of to pick a session
 * in the open catalog and calls the given import. A note is removed once its photo is imported,
 * found in the catalog, refused or missing; in the waiting cases it stays for a later opening.
 */
#include "mobile/upload_recovery.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/text.h"
#include "core/uuid.h"
#include "mobile/server_state.h"

template <>
struct ostrel::RecordSpec<ostrel::mobile::PendingUpload> {
  using P = mobile::PendingUpload;
  static constexpr std::string_view name = "PendingUpload";
  // These keys are the format on disk, written by claim_pending_note and read back by a later run.
  // Renaming one cuts off the notes already waiting in the folder.
  static constexpr auto fields = std::make_tuple(
      field("fileName", &P::file_name), field("catalogRoot", &P::catalog_root), field("patientId", &P::patient_id),
      field("sessionId", &P::session_id), field("runId", &P::run_id), field("receivedAt", &P::received_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

namespace ostrel::mobile {

namespace fs = std::filesystem;

namespace {

// The stored name keeps its own extension: "a.jpg" has its note in "a.jpg.json", so "a.png" can
// have another beside it.
fs::path note_path(const fs::path& upload_dir, std::string_view file_name) {
  return upload_dir / kPendingFolder / (std::string(file_name) + ".json");
}

// Brings a path to one spelling, so that a catalog root reached through a symbolic link or with
// ".." compares equal to the direct one. weakly_canonical accepts a path whose end does not exist;
// on an error the path is compared as written.
std::string same_place(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return (ec ? p : c).lexically_normal().string();
}

// Where a note's photo goes in the open catalog: its own session when it
// is still there, else a new session of its patient. None while the
// patient is not in this catalog (the note waits).
struct Destination {
  std::string patient_id;
  std::string session_id;
  // True when destination_of made a new session, in which case the log tells the user where the
  // photo went.
  bool recovered_session = false;
};

// Tries in turn the note's session, the same session id for the import to create, and a new
// session of the patient. The last case inserts a row, so this is more than a lookup. An empty
// result means that the patient is unknown here; an error is a failed query.
Result<std::optional<Destination>> destination_of(catalog::Database& db, const PendingUpload& note) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT patient_id, deleted_at IS NOT NULL FROM sessions WHERE id = ?1"));
  OSTREL_CHECK(stmt.bind_all(note.session_id));
  OSTREL_TRY(bool found, stmt.step());
  if (found) {
    OSTREL_TRY(auto owner, stmt.row().get<std::string>(0));
    OSTREL_TRY(auto deleted, stmt.row().get<bool>(1));
    // The session must still belong to the note's patient. One that was moved to another patient
    // or marked deleted falls through to a new session, so the photo cannot land with the wrong
    // patient.
    if (owner == note.patient_id && !deleted)
      return std::optional<Destination>(Destination{note.patient_id, note.session_id, false});
  }
  OSTREL_TRY(auto patient,
             db.query_optional<std::int64_t>("SELECT 1 FROM patients WHERE id = ?1", note.patient_id));
  if (!patient) return std::optional<Destination>();
  if (!found) {
    // A session the catalog never held (the import makes it, as the front
    // end's import would have); one that was erased is not made again.
    OSTREL_TRY(auto erased, db.query_optional<std::int64_t>(
                                "SELECT 1 FROM sync_tombstones WHERE table_name = 'sessions' AND record_id = ?1",
                                note.session_id));
    // No row and no tombstone: the note's id is kept although the session does not exist yet, and
    // it does not count as recovered.
    if (!erased) return std::optional<Destination>(Destination{note.patient_id, note.session_id, false});
  }
  Destination d{note.patient_id, uuid_v4(), true};
  OSTREL_CHECK(db.execute(
      "INSERT INTO sessions (id, patient_id, title, status, sync_status, captured_at, created_at) "
      "VALUES (?1, ?2, ?3, 'draft', 'pending', datetime('now'), datetime('now'))",
      d.session_id, d.patient_id, std::string(kRecoveredSessionTitle)));
  return std::optional<Destination>(d);
}

}  // namespace

// True means that the note was written and the name is the caller's, false that another note holds
// it, and an error that nothing could be written. The true case is not yet durable:
// flush_pending_note must follow.
Result<bool> claim_pending_note(const fs::path& upload_dir, const PendingUpload& note) {
  std::error_code ec;
  fs::create_directories(upload_dir / kPendingFolder, ec);
  // The error code is tested and not the return value, which is also false when the folder already
  // exists.
  if (ec) return fail(ec.message());
  const fs::path path = note_path(upload_dir, note.file_name);
  if (fs::exists(path, ec)) return false;
  // Linked in, never over another note. Its flush waits for the photo's
  // name: one journal commit carries the note, its name and the photo's.
  if (auto written = write_file_atomic(path, to_json_text(write_json(note)), 0644, Flush::ByCaller, false);
      !written) {
    // Between the check above and the write another upload may have made this note. That is a
    // taken name and not a failure, so store_upload goes on to the next number.
    if (fs::exists(path, ec)) return false;  // another upload's, made meanwhile
    return fail(written.error());
  }
  return true;
}

Status flush_pending_note(const fs::path& upload_dir, std::string_view file_name) {
  // The note's content first, then the folder that holds its name: after a power cut, either one
  // without the other would lose the note.
  OSTREL_CHECK(flush_to_disk(note_path(upload_dir, file_name)));
  return flush_to_disk(upload_dir / kPendingFolder);
}

// Must run before uploads are taken, as the temporary file of a running upload would match too.
std::size_t remove_upload_leftovers(const fs::path& upload_dir) {
  std::size_t removed = 0;
  auto sweep = [&](const fs::path& folder, auto left_by_a_stop) {
    std::error_code ec;
    // Paths are gathered before the first removal, so the folder does not change under the
    // iterator.
    std::vector<fs::path> found;
    // A folder that cannot be opened, such as the notes folder before the first note, sets `ec`
    // and gives an empty sweep.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (left_by_a_stop(it->path().filename().string()) && it->is_regular_file(ec)) found.push_back(it->path());
    for (const auto& path : found) {
      // remove() answers false without an error when the file is already gone: that is neither
      // counted nor logged.
      if (fs::remove(path, ec)) ++removed;
      else if (ec)
        log::warn(kLog, "[MobileServer] Fichier laissé par un arrêt non supprimé : {} ({})", utf8_lossy(path.string()),
                  ec.message());
    }
  };
  // Matches the temporary names of store_upload. Stored photos begin with the digits of their time
  // and are left alone.
  sweep(upload_dir, [](const std::string& name) { return name.starts_with(".upload-"); });
  sweep(upload_dir / kPendingFolder,
        [](const std::string& name) { return name.starts_with(".") && name.ends_with(".tmp"); });
  if (removed)
    log::info(kLog, "[MobileServer] Envois coupés par un arrêt : {} fichier(s) temporaire(s) supprimé(s)", removed);
  return removed;
}

// Errors are dropped on purpose of the callers' flow: a note that stays is met again by a later
// run, which removes it once it finds the photo in the catalog.
void remove_pending_note(const fs::path& upload_dir, std::string_view file_name) {
  std::error_code ec;
  fs::remove(note_path(upload_dir, file_name), ec);
}

RecoveryReport recover_pending_uploads(const fs::path& upload_dir, CatalogState& catalog, std::string_view current_run,
                                       const ImportOne& import) {
  RecoveryReport report;
  // Read in full before anything is imported, since the loop further down removes notes from the
  // same folder.
  std::vector<PendingUpload> notes;
  {
    std::error_code ec;
    for (fs::directory_iterator it(upload_dir / kPendingFolder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      auto text = read_file(it->path());
      // A failed read or parse is handed down the chain, so the one test below covers an
      // unreadable file, bad JSON and a record that does not fit.
      auto parsed = text ? parse_json(*text) : Result<ParsedJson>(fail(text.error()));
      auto note = parsed ? read_json<PendingUpload>(parsed->value, context_of(*parsed))
                         : Result<PendingUpload>(fail(parsed.error()));
      // The name inside must match the note's file, because the photo's path and the later removal
      // are both built from it. A mismatched or unreadable note stays on disk and enters no
      // counter.
      if (!note || note->file_name + ".json" != it->path().filename().string()) {
        log::warn(kLog, "[MobileServer] Note d'upload illisible ignorée : {}", utf8_lossy(it->path().string()));
        continue;
      }
      if (note->run_id == current_run) continue;
      notes.push_back(std::move(*note));
    }
  }
  if (notes.empty()) return report;
  // Stored names begin with their UTC time, so photos are imported in the order of their arrival
  // to the millisecond.
  std::sort(notes.begin(), notes.end(),
            [](const PendingUpload& a, const PendingUpload& b) { return a.file_name < b.file_name; });

  std::string root;
  {
    auto open = lock_open_catalog(catalog);
    // Without an open catalog the notes stay untouched and the report is empty.
    if (!open) return report;
    root = same_place((*open)->config().root_path);
  }
  for (const auto& note : notes) {
    const fs::path file = upload_dir / note.file_name;
    std::error_code ec;
    // Nothing is left to import, so the note goes. This case enters no counter.
    if (!fs::is_regular_file(file, ec)) {
      log::warn(kLog, "[MobileServer] Photo du mobile {} notée en attente mais absente de mobile_uploads", note.file_name);
      remove_pending_note(upload_dir, note.file_name);
      continue;
    }
    if (same_place(note.catalog_root) != root) {
      ++report.waiting;
      continue;
    }
    // Filed before the stop (the report to the phone was lost): a photo
    // with its stored name and its content. The name alone is not this
    // photo's (a clock set back, another workstation's phone upload of the
    // same millisecond and name, brought by sync).
    auto hash = blake3_file_hex(file);
    // Declared outside the block so that the catalog taken in it is given back before the import
    // runs. The hash above is computed before the block, keeping the file read out of it too.
    std::optional<Destination> dest;
    {
      auto open = lock_open_catalog(catalog);
      if (!open) return report;
      // When the hash or the query fails, the photo counts as not filed and goes on to the import,
      // which can itself answer 0 for content the session already holds.
      auto filed = hash ? open->db().query_optional<std::int64_t>(
                              "SELECT 1 FROM photos WHERE original_filename = ?1 AND raw_content_hash = ?2 LIMIT 1",
                              note.file_name, *hash)
                        : Result<std::optional<std::int64_t>>(std::optional<std::int64_t>());
      if (filed && *filed) {
        ++report.already;
        remove_pending_note(upload_dir, note.file_name);
        continue;
      }
      auto d = destination_of(open->db(), note);
      if (!d) {
        log::error(kLog, "[MobileServer] Photo du mobile {} : séance introuvable ({})", note.file_name, d.error());
        ++report.waiting;
        continue;
      }
      // Still empty when the patient is not in this catalog, which the test after the block
      // handles.
      dest = *d;
    }
    if (!dest) {
      log::warn(kLog, "[MobileServer] Photo du mobile {} en attente : le patient {} n'est pas dans ce catalogue",
                note.file_name, note.patient_id);
      ++report.waiting;
      continue;
    }
    auto done = import(file, dest->patient_id, dest->session_id);
    if (!done) {
      log::error(kLog, "[MobileServer] Photo du mobile {} reçue avant l'arrêt, import refusé : {} (le fichier reste dans {})",
                 note.file_name, done.error(), utf8_lossy(upload_dir.string()));
      ++report.failed;
      // Removed so that a refused file is not tried again at each start; the photo itself stays in
      // the upload folder.
      remove_pending_note(upload_dir, note.file_name);
      continue;
    }
    if (dest->recovered_session)
      log::warn(kLog,
                "[MobileServer] Photo du mobile {} reçue avant l'arrêt : la séance {} n'existe plus, rangée dans la "
                "séance « {} » ({}) du patient {}",
                note.file_name, note.session_id, kRecoveredSessionTitle, dest->session_id, dest->patient_id);
    else
      log::info(kLog, "[MobileServer] Photo du mobile {} reçue avant l'arrêt : importée dans la séance {}", note.file_name,
                dest->session_id);
    // An import that inserted nothing had its content in the session already, so it counts as
    // present and not as imported.
    if (*done > 0) ++report.imported;
    else ++report.already;
    // Removed after the import and not before: a stop in between leaves the note, and the next run
    // finds the photo by name and hash instead of losing it.
    remove_pending_note(upload_dir, note.file_name);
  }
  if (report.imported + report.already + report.failed > 0 || report.waiting > 0)
    log::info(kLog, "[MobileServer] Photos du mobile reçues avant l'arrêt : {} importée(s), {} déjà présente(s), {} "
                    "refusée(s), {} en attente",
              report.imported, report.already, report.failed, report.waiting);
  return report;
}

}  // namespace ostrel::mobile
