#pragma once
// The one text every write of the program gives when the disk it writes to
// is full (no space left, or the user's quota used up):
//   "Disque plein : plus de place sur le disque de « /folder »"
// followed by " pour « IMG_0012.JPG »" when the write was for a photo.
// Any other write error keeps the text of the place that met it.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel {

// True for ENOSPC and EDQUOT.
bool is_disk_full(int err);
bool is_disk_full(const std::error_code& ec);

// The disk-full text for a write into `folder` (for `photo` when not empty).
std::string disk_full_text(const std::filesystem::path& folder, std::string_view photo = {});

// Whether a failure text is a disk-full text.
bool is_disk_full_text(std::string_view text);

// The text of a failed write: the disk-full text when the error says the
// disk is full, else `otherwise`.
std::string write_failure_text(int err, const std::filesystem::path& folder, std::string_view photo,
                               std::string otherwise);
std::string write_failure_text(const std::error_code& ec, const std::filesystem::path& folder,
                               std::string_view photo, std::string otherwise);
// The same from a lower layer's failure text (write_file_atomic, …): the
// disk-full text for `folder` and `photo` when it is one, else `otherwise`.
std::string write_failure_text(std::string_view lower, const std::filesystem::path& folder, std::string_view photo,
                               std::string otherwise);

// The one text of a write or read refused because another program (the
// sqlite3 shell, a backup tool, another workstation's program on a shared
// folder) or another task holds the catalog's database locked, past the
// connection's wait: SQLITE_BUSY and SQLITE_LOCKED, whatever SQLite says
// ("database is locked", "database table is locked"):
//   "Catalogue occupé : la base du catalogue « /folder » est utilisée par
//    un autre programme, réessayez dans un instant"
// (without the folder for a database that has none).
std::string catalog_busy_text(const std::filesystem::path& folder);
// The same when the lock is held by another task of this program (one of
// its own connections writing past the wait):
//   "Catalogue occupé : la base du catalogue « /folder » est occupée par
//    une autre tâche d'Ostrel, réessayez dans un instant"
std::string catalog_busy_own_text(const std::filesystem::path& folder);

// Whether a failure text is the busy-catalog text.
bool is_catalog_busy_text(std::string_view text);

// A failure text that holds a disk-full or a busy-catalog text after the
// context its caller put before it ("Erreur mise à jour: Disque plein : …"):
// that text from there on, as the user is told it; any other text unchanged.
std::string storage_text_alone(std::string text);

// A failure text of a lower layer (write_file_atomic, flush_to_disk, …),
// told again for the folder the user knows and the photo being written
// when it is a disk-full text; any other text is answered unchanged.
std::string disk_full_for(std::string text, const std::filesystem::path& folder, std::string_view photo = {});

}  // namespace ostrel
