#pragma once
// The columns of the replicated tables that are this workstation's own:
// - the local-only ones (paths of the media tree, caches, counters, the
//   local sync flag and edit cursor), which never travel to the office
//   server;
// - the ones it reads from its own files (a proxy's size, an original's
//   size, EXIF summary, byte count and content hash), which travel with
//   their row but say nothing a colleague changed.
// A row is dated only when a column that travels changes: the stamp
// triggers leave `updated_at` as it was for a change of these columns
// alone, for a value set again and for a write that sets the date itself
// (a row applied from elsewhere keeps the date it came with), so that such
// a write never travels as an edit nor wins the arbitration by date
// against a colleague's edit.
//
// The same triggers note every row whose travelling content may have
// changed in the log of changed rows (below), whether or not the change
// dated it (a content hash filled in later does not): what the office
// server has not yet been sent is read from there.
#include <span>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

// The sixteen tables replicated with the office server, parents first.
std::span<const std::string_view> replicated_tables();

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

// The log of changed rows, `sync_row_changes`: one entry per row of a
// replicated table (and per deletion, under the pseudo-table "tombstones"
// with the record "table/id") whose travelling content changed since the
// entry was last written, numbered in the order of the changes (`seq`,
// never given twice). The triggers of every replicated table and of
// `sync_tombstones` write it: an insert, an update of a column that travels
// (a local-only column, a derivable one or the date alone write nothing),
// and a tombstone recorded. An office server's push position is an entry
// number: what lies after it is what that server may not hold yet. Only the
// synchronisation reads it and takes entries out of it.
inline constexpr std::string_view kChangedRowsTable = "sync_row_changes";
inline constexpr std::string_view kTombstoneEntries = "tombstones";
// The entry written when a log trigger had to be written again (a new
// catalog, an upgraded one, a table rebuilt or given a column): changes may
// have been made meanwhile without an entry, so everything is to be read
// again.
inline constexpr std::string_view kLogRestart = "*";
// Notes (table, id) as changed now, after every entry written so far.
Status note_changed(Database& db, std::string_view table, std::string_view id);

// The date of the rows a new catalog is seeded with (specialities, classes,
// labels, scenarios and their steps), made and last changed: earlier than
// any edit, so that a seed row no one here changed never beats a row from
// the practice, and the same on every workstation. Such a row is never
// pushed; a change made here stamps it and it travels.
inline constexpr std::string_view kSeedDate = "1970-01-01 00:00:00";
// Dates every row of the seeded tables at kSeedDate, made and changed (for
// a catalog just created, where every such row is a seed).
Status date_seed_rows(Database& db);

// Writes the log of changed rows, and the stamp and log triggers of every
// replicated table in the form above, where the catalog holds another form
// or none; a table the catalog lacks is left alone. A trigger follows its
// table's columns, so it is written again whenever a column was added.
// Every opening and creation of a catalog runs it, after its other steps.
// Answers true when a log trigger was missing or differed (changes made
// meanwhile may not be in the log).
Result<bool> ensure_stamp_triggers(Database& db);

}  // namespace ostrel::catalog
