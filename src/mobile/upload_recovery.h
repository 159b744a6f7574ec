#pragma once
// Phone uploads answered 200 whose import has not been reported yet. Each
// stored upload gets a note ("mobile_uploads/pending/<stored name>.json")
// naming the catalog, patient and session it was sent for; the front end's
// report of a successful import removes it. Whatever notes an earlier run
// left (the program was stopped between the answer and the import) are
// imported at the next opening of their catalog: into the session they were
// meant for, or, when that session is gone, into a new session of the same
// patient that the user can find ("Photos du mobile récupérées"), with a
// log line. A photo the catalog already holds is not imported twice.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::mobile {

// Where the phone's photos go while a capture session is open.
struct CaptureTarget {
  std::string catalog_root;
  std::string patient_id;
  std::string session_id;
};

// One note of an acknowledged upload.
struct PendingUpload {
  std::string file_name;     // the stored name in "mobile_uploads"
  std::string catalog_root;  // the catalog open when it was received
  std::string patient_id;
  std::string session_id;
  std::string run_id;        // the run of the program that received it
  std::string received_at;   // RFC 3339
};

inline constexpr std::string_view kPendingFolder = "pending";
inline constexpr std::string_view kRecoveredSessionTitle = "Photos du mobile récupérées";

// Writes the note (whole, through a temporary file) before the photo takes
// its stored name, and only when no note of that name exists: the note
// claims the name (false: another upload's note holds it). The caller
// flushes it (flush_pending_note) with the photo's name, before it answers.
Result<bool> claim_pending_note(const std::filesystem::path& upload_dir, const PendingUpload& note);
// Carries the note of `file_name` and its name in the notes folder to the
// disk, each flush checked.
Status flush_pending_note(const std::filesystem::path& upload_dir, std::string_view file_name);
// Removes the note of a stored upload (none: nothing happens).
void remove_pending_note(const std::filesystem::path& upload_dir, std::string_view file_name);

// At start, before the server takes uploads: what uploads cut by a stop
// left (a photo's temporary file ".upload-…", a note's temporary file in the
// notes folder) goes. None of it was answered: a photo answered 200 has its
// stored name and its note. Answers the number of files removed.
std::size_t remove_upload_leftovers(const std::filesystem::path& upload_dir);

// Imports one file into (patient, session) as a phone photo; answers the
// number of photos inserted (0: the session already held its content).
using ImportOne = std::function<Result<std::size_t>(const std::filesystem::path& file, const std::string& patient_id,
                                                    const std::string& session_id)>;

struct RecoveryReport {
  std::size_t imported = 0;   // photos filed
  std::size_t already = 0;    // already in the catalog: note dropped
  std::size_t waiting = 0;    // kept: another catalog, or the patient is gone
  std::size_t failed = 0;     // the import refused the file (it stays in "mobile_uploads")
};

// Takes the notes of earlier runs (`current_run` is skipped: its front end
// imports them) whose catalog is the one open now.
RecoveryReport recover_pending_uploads(const std::filesystem::path& upload_dir, CatalogState& catalog,
                                       std::string_view current_run, const ImportOne& import);

}  // namespace ostrel::mobile
