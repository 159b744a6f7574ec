#pragma once
// Whole-file writes that never leave a half-written file: the bytes go to a
// temporary file in the same folder, which is flushed to disk and renamed
// over the old one. A reader sees the old content or the new, never a mix.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace ostrel {

// How far a write is carried before it returns: to the disk (the file and
// its rename flushed, surviving a power cut), or to the system only (still
// whole or absent, and surviving the program being killed). `ByCaller`:
// the file's write-back is started before the rename and the caller flushes
// the file and its folder (flush_to_disk) before it tells anyone the file is
// safe, after the other writes of the same answer, so that one journal
// commit carries them all instead of one commit each.
enum class Flush { ToDisk, ToSystem, ByCaller };

// Errors: "Écriture impossible de {path}: {system error}", or the disk-full
// text of core/disk_full.h for the file's folder. Missing parent
// folders are created. `mode` applies to a new file; an existing file keeps
// its permission bits. Without `replace` an existing file is never touched
// (linked in place, not renamed: two writers can never share one name) and
// the error is "…: File exists".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                         Flush flush = Flush::ToDisk, bool replace = true);

class PendingOutputs;
// The same, into a folder of the user's: the temporary file is noted in
// `outputs` before it is made and forgotten once renamed or removed, so
// that what a kill leaves there is removed at the next start.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, PendingOutputs& outputs,
                         unsigned mode = 0644);

// Into a folder of the user's (an export's, a report's, a mirror's): as
// write_file_atomic to the disk, the temporary file noted in the program's
// registry of temporary outputs once one is installed (pending_outputs()),
// plainly before that and in unit tests.
Status write_user_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                       bool replace = true);

// Creates a folder with its missing parents. Errors: the system's text
// ("Permission denied"), or the disk-full text for the folder.
Status create_folders(const std::filesystem::path& folder);

// Creates a folder of its own (a name no other takes, "<parent>/<uuid>")
// with the folders above it, again when its parent went in between (emptied
// and removed by the last of its other folders, remove_own_folder). Answers
// the system's error, so that callers keep their texts.
std::expected<void, std::error_code> create_own_folder(const std::filesystem::path& folder);
// Removes such a folder with what it holds, then its parent once empty.
std::expected<void, std::error_code> remove_own_folder(const std::filesystem::path& folder);

// Carries a file's bytes, or a folder's entries (the files renamed into it),
// to the disk. Errors: "Écriture impossible de {path}: {system error}", or
// the disk-full text for the folder (the file's, or the folder itself).
Status flush_to_disk(const std::filesystem::path& path);

// Copies a file's bytes to `to` (made with `mode`, or emptied when
// `replace` and it exists; refused with EEXIST when it exists and not
// `replace`), each write and the close checked, carried as far as `flush`
// says. Answers the bytes copied (the source up to its end). On failure the
// copy is removed and the system's error is answered, so that callers keep
// their own texts (std::filesystem::copy_file turns a disk that fills up
// half-way into "Input/output error"; here it stays ENOSPC).
std::expected<std::uint64_t, std::error_code> copy_file_whole(const std::filesystem::path& from,
                                                              const std::filesystem::path& to,
                                                              Flush flush = Flush::ToDisk, bool replace = true,
                                                              unsigned mode = 0644);

// Reads a whole file. Errors: "Lecture impossible de {path}: {system error}".
Result<std::string> read_file(const std::filesystem::path& path);

namespace testing_hooks {
// Called after the temporary file is written (and flushed), before the rename.
// Tests use it to stop a write at its most fragile point.
extern void (*before_atomic_rename)(const std::filesystem::path& temporary);
}  // namespace testing_hooks

}  // namespace ostrel
