#pragma once
// The columns of the replicated tables that are this workstation's own:
// - the local-only ones (paths of the media tree, caches, counters, the
//   local sync flag and edit cursor), which never travel to the office
//   server;
// - the ones it reads from its own files (a proxy's size, an original's
//   size, EXIF summary, byte count and content hash), which travel with
//   their row but say nothing a colleague changed.
// A change of these columns alone never dates a row: the stamp triggers of
// these tables leave `updated_at` as it was, so that such a write never
// travels as an edit nor wins the arbitration by date against a
// colleague's edit. Every other change is stamped as before.
#include <span>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

// The local-only columns of a replicated table; empty for the others.
std::span<const std::string_view> local_only_columns(std::string_view table);
// The replicated columns of a table that this workstation writes from its
// own files; empty for the others.
std::span<const std::string_view> file_derived_columns(std::string_view table);
// Those of them that a colleague reads again from its own copy of the files
// (a proxy's and an original's pixel size, the EXIF summary): their change
// alone is no news for anyone. The original's byte size and content hash
// are not among them: a colleague learns them only from the row.
std::span<const std::string_view> derivable_columns(std::string_view table);

// Makes the next collection of every office server start no later than
// `date`: a row that lies below the push watermark and holds a travelling
// value that came with no date of its own is looked at again (the rows
// that did not change are left out there). The photos' trigger
// trg_photos_undated does the same when the original's size or content
// hash changes without a date.
Status examine_again_from(Database& db, std::string_view date);

// The date of the rows a new catalog is seeded with (specialities, classes,
// labels, scenarios and their steps), made and last changed: earlier than
// any edit, so that a seed row no one here changed never beats a row from
// the practice, and the same on every workstation. Such a row is never
// pushed; a change made here stamps it and it travels.
inline constexpr std::string_view kSeedDate = "1970-01-01 00:00:00";
// Dates every row of the seeded tables at kSeedDate, made and changed (for
// a catalog just created, where every such row is a seed).
Status date_seed_rows(Database& db);

// Writes the stamp trigger of every table with local-only or file-derived
// columns in the form above (and the photos' trg_photos_undated), where the catalog holds another form or none;
// a table the catalog lacks is left alone. The trigger follows the table's
// columns, so it is written again whenever a column was added. Every
// opening and creation of a catalog runs it, after its other steps.
Status ensure_stamp_triggers(Database& db);

}  // namespace ostrel::catalog
