// The history and its cursor: appending, stepping back and forward,
// listing, clearing and truncating.
#include "history/history.h"

#include <array>
#include <utility>

#include "catalog/transaction.h"
#include "core/json.h"
#include "core/log.h"
#include "history/edit_journal.h"
#include "history/history_support.h"

namespace ostrel::history {

using catalog::Database;
using namespace detail;
using edit_journal::OptText;

void HistoryHost::thumbnail(std::string_view photo_id, bool forced) const {
  if (enqueue_thumbnail) enqueue_thumbnail(photo_id, forced);
}

void HistoryHost::send(std::string_view event, const OrderedJson& payload) const {
  if (emit) emit(event, payload);
}

// Without a callback the fixed defaults apply; an error from the callback is passed on, not
// replaced by them.
Result<settings::ProxyConfig> HistoryHost::proxy_settings() const {
  if (proxy_config) return proxy_config();
  return settings::fixed_proxy_defaults();
}

// The job returns nothing, so a caller must carry its outcome out through captured variables. The
// Status tells only whether the job could be run; the inline path runs it on the calling thread
// and reports success.
Status HistoryHost::blocking(std::function<void()> job) const {
  if (run_blocking) return run_blocking(std::move(job));
  job();
  return {};
}

// Matching is exact and case-sensitive. The returned view points into static literals, so it may
// be kept without copying.
std::optional<std::string_view> edit_category_of(std::string_view edit_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {"adjustment", "adjustment"},
      {"preset", "adjustment"},
      {"rotation", "transform"},
      {"flip", "transform"},
      {"orientation", "transform"},
      {"orientation90", "transform"},
      {"zoom", "view"},
      {"pan", "view"},
      {"crop", "destructive"},
      {"straighten", "destructive"},
  }};
  for (const auto& [type, category] : kTypes)
    if (type == edit_type) return category;
  return std::nullopt;
}

// With entries 0 to 4 and the cursor on 2, entries 3 and 4 are deleted, the new entry takes
// sequence 3 and the cursor moves to 3. With the cursor at -1 the first entry gets sequence 0. The
// type is checked before anything is written, so a refused edit leaves the redo tail intact.
Result<std::int64_t> photo_add_edit(CatalogState& state, const HistoryHost& host, std::string_view photo_id,
                                    std::string_view edit_type, const std::optional<std::string>& parameter_path,
                                    std::string_view parameter_value) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  auto category = edit_category_of(edit_type);
  if (!category) return fail(fmt::format("Type d'édition invalide: {}", edit_type));
  Database& db = cat.db();
  const std::int64_t cursor = read_cursor(db, photo_id);
  const std::int64_t sequence = saturating_add(cursor, 1);

  // The tail drop, the journal event, the entry and the cursor move land
  // together or not at all: a history never keeps an entry the cursor
  // does not reach, nor a journal event without its entry.
  Status done = catalog::run_transaction(db, [&]() -> Status {
    // The tail must go before the insert: the new entry's sequence is also above the old cursor,
    // so a later delete would take it too.
    auto dropped = db.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence > ?", photo_id,
                              cursor);
    std::int64_t dropped_count = dropped ? *dropped : 0;
    if (dropped_count > 0)
      log::info(kLog, "[photo_add_edit] Troncation redo: {} édits supprimés après sequence {} pour photo {}",
                dropped_count, cursor, photo_id);

    // The event comes first because the history row stores its id in event_id.
    OSTREL_TRY(auto event_id, edit_journal::record_event(db, photo_id, "edit",
                                                         std::string(edit_type), parameter_path,
                                                         std::string(parameter_value)));
    auto inserted = db.execute(
        "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, parameter_value, sequence, "
        "edit_type, edit_category, event_id) VALUES (?, datetime('now'), ?, ?, ?, ?, ?, ?)",
        photo_id, parameter_path, parameter_value, sequence, edit_type, *category, event_id);
    if (!inserted) return fail(fmt::format("Erreur ajout édition: {}", inserted.error()));

    auto moved = db.execute("UPDATE photos SET last_edited_at = datetime('now'), current_sequence = ? WHERE id = ?",
                            sequence, photo_id);
    if (!moved) {
      log::error(kLog, "Failed to update current_sequence for photo {}: {}", photo_id, moved.error());
      return fail(fmt::format("Erreur mise à jour current_sequence: {}", moved.error()));
    }
    log::info(kLog, "Updated {} rows for photo {} with current_sequence={}", *moved, photo_id, sequence);
    return {};
  });
  // A failed transaction returns here, before the lock is released and any thumbnail is queued.
  if (!done) return std::unexpected(std::move(done).error());

  log::info(kLog, "Ajout édition pour photo {}: type={}, path={}, value={} (seq={}, current={})", photo_id, edit_type,
            optional_text(parameter_path), parameter_value, sequence, sequence);
  // The catalog lock is given up before the host callback runs, so the callback can take it
  // without waiting on this call. Nothing below may use db.
  cat.release();
  // Only an "adjustment" whose path is exactly "annotations" skips the thumbnail; another edit
  // type with that path still queues one.
  if (!(edit_type == "adjustment" && parameter_path && *parameter_path == "annotations")) host.thumbnail(photo_id);
  return sequence;
}

namespace {

// One listing: the statement's rows mapped by `to_json`, or the first error.
template <class F, class... P>
Result<std::vector<Json>> collect(Database& db, std::string_view sql, F&& to_json, const P&... params) {
  // The error prefixes tell the stages apart: preparing, binding, then stepping or converting
  // rows.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(fmt::format("Erreur préparation requête: {}", stmt.error()));
  if (auto bound = stmt->bind_all(params...); !bound) return fail(fmt::format("Erreur requête: {}", bound.error()));
  std::vector<Json> entries;
  // The loop ends in one of two ways: no further row, which returns the list (empty when nothing
  // matched), or an error, which discards the entries gathered so far.
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return fail(fmt::format("Erreur collecte résultats: {}", has_row.error()));
    if (!*has_row) return entries;
    // The row is converted to JSON before the next step moves the statement on.
    auto entry = to_json(stmt->row());
    if (!entry) return fail(fmt::format("Erreur collecte résultats: {}", entry.error()));
    entries.push_back(std::move(*entry));
  }
}

// An absent text becomes an explicit null, so the key is present in each entry object.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// id, timestamp, parameter_path, parameter_value, sequence, edit_type, edit_category
Result<Json> history_entry_json(const catalog::Row& row) {
  OSTREL_TRY(auto id, row.get<std::int64_t>(0));
  OSTREL_TRY(auto timestamp, row.get<std::string>(1));
  OSTREL_TRY(auto path, row.get<std::optional<std::string>>(2));
  OSTREL_TRY(auto value, row.get<std::string>(3));
  OSTREL_TRY(auto sequence, row.get<std::int64_t>(4));
  // Type and category are read as nullable: photo_add_adjustment_to_history names neither column
  // in its insert.
  OSTREL_TRY(auto type, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(auto category, row.get<std::optional<std::string>>(6));
  return Json{{"id", id},
              {"timestamp", timestamp},
              {"parameterPath", text_or_null(path)},
              {"parameterValue", value},
              {"sequence", sequence},
              {"editType", text_or_null(type)},
              {"editCategory", text_or_null(category)}};
}

// id, timestamp, parameter_path (required), parameter_value, sequence
Result<Json> legacy_history_entry_json(const catalog::Row& row) {
  OSTREL_TRY(auto id, row.get<std::int64_t>(0));
  OSTREL_TRY(auto timestamp, row.get<std::string>(1));
  // Read as a plain string, unlike in history_entry_json: a NULL path makes collect return an
  // error in place of the whole list.
  OSTREL_TRY(auto path, row.get<std::string>(2));
  OSTREL_TRY(auto value, row.get<std::string>(3));
  OSTREL_TRY(auto sequence, row.get<std::int64_t>(4));
  return Json{{"id", id}, {"timestamp", timestamp}, {"parameterPath", path}, {"parameterValue", value},
              {"sequence", sequence}};
}

// The column order is tied to the indexes in history_entry_json; change both together. The
// trailing space separates the table name from the WHERE clause that callers append.
constexpr std::string_view kFullColumns =
    "SELECT id, timestamp, parameter_path, parameter_value, sequence, edit_type, edit_category "
    "FROM photo_adjustments_history ";

}  // namespace

// Lists what is in force, without the redo tail: with entries 0 to 3 and the cursor on 1, it
// returns 0 and 1; at -1 it returns an empty list. Cursor and entries are read under the same
// lock, so no other holder can move the cursor between the two reads.
Result<std::vector<Json>> photo_get_edits(CatalogState& state, std::string_view photo_id) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  const std::int64_t cursor = read_cursor(cat.db(), photo_id);
  log::info(kLog, "photo_get_edits: photo={}, current_sequence={}", photo_id, cursor);
  OSTREL_TRY(auto entries, collect(cat.db(),
                                   std::string(kFullColumns) +
                                       "WHERE photo_id = ? AND sequence <= ? ORDER BY sequence ASC",
                                   history_entry_json, photo_id, cursor));
  log::info(kLog, "photo_get_edits: Récupération {} éditions pour photo {} (current_seq={})", entries.size(),
            photo_id, cursor);
  return entries;
}

// The cursor plays no part here, so entries of the redo tail are listed too and a caller cannot
// tell them apart from this result alone.
Result<std::vector<Json>> photo_get_all_history(CatalogState& state, std::string_view photo_id) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  OSTREL_TRY(auto entries, collect(cat.db(), std::string(kFullColumns) + "WHERE photo_id = ? ORDER BY sequence ASC",
                                   history_entry_json, photo_id));
  log::info(kLog, "photo_get_all_history: Récupération {} éditions totales pour photo {}", entries.size(), photo_id);
  return entries;
}

Result<std::vector<Json>> photo_get_adjustments_history(CatalogState& state, std::string_view photo_id) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  return collect(cat.db(),
                 "SELECT id, timestamp, parameter_path, parameter_value, sequence FROM photo_adjustments_history "
                 "WHERE photo_id = ? ORDER BY sequence ASC",
                 legacy_history_entry_json, photo_id);
}

// Only the cursor moves; the entries stay in place so that a redo can reach them again. From
// cursor 3, a count of 2 gives 1. From cursor 1, a count of 5 gives -4, which is raised to -1, the
// position before the first entry.
Result<std::int64_t> photo_undo_adjustments(CatalogState& state, const HistoryHost& host, std::string_view photo_id,
                                            std::int64_t count) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  const std::int64_t cursor = read_cursor(db, photo_id);
  // Saturating arithmetic keeps a huge count from wrapping round to a positive target.
  std::int64_t target = saturating_sub(cursor, count);
  if (target < 0) target = -1;
  if (auto moved = db.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", target, photo_id); !moved)
    return fail(fmt::format("Erreur undo: {}", moved.error()));
  // The event holds the steps really taken, not those asked for: from 1 to -1 it records "2" even
  // if count was 5. An undo at -1 that cannot go further back records nothing.
  if (cursor > target) {
    OSTREL_CHECK(edit_journal::record_event(db, photo_id, "undo", std::nullopt, std::nullopt, OptText(std::to_string(cursor - target))));
  }
  log::info(kLog, "Undo {} étapes pour photo {}: {} → {}", count, photo_id, cursor, target);
  cat.release();
  host.thumbnail(photo_id);
  return target;
}

// The mirror of undo, capped at the last stored entry: from cursor 1 with last 4, a count of 10
// gives 4 and the event records "3".
Result<std::int64_t> photo_redo_adjustments(CatalogState& state, const HistoryHost& host, std::string_view photo_id,
                                            std::int64_t count) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  const std::int64_t cursor = read_cursor(db, photo_id);
  const std::int64_t last = read_last_sequence(db, photo_id);
  // The addition saturates before the cap is applied, so a very large count simply means "to the
  // end".
  const std::int64_t target = std::min(saturating_add(cursor, count), last);
  if (auto moved = db.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", target, photo_id); !moved)
    return fail(fmt::format("Erreur redo: {}", moved.error()));
  // A redo with nothing left to replay adds no event to the journal.
  if (target > cursor) {
    OSTREL_CHECK(edit_journal::record_event(db, photo_id, "redo", std::nullopt, std::nullopt, OptText(std::to_string(target - cursor))));
  }
  log::info(kLog, "Redo {} étapes pour photo {}: {} → {} (max={})", count, photo_id, cursor, target, last);
  cat.release();
  host.thumbnail(photo_id);
  return target;
}

Status photo_clear_adjustments(CatalogState& state, const HistoryHost& host, std::string_view photo_id) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  // The event is written first: if the journal refuses it, the function returns with the history
  // still intact.
  OSTREL_CHECK(edit_journal::record_event(db, photo_id, "clear"));
  if (auto deleted = db.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ?", photo_id); !deleted)
    return fail(fmt::format("Erreur effacement ajustements: {}", deleted.error()));
  if (auto updated = db.execute("UPDATE photos SET last_edited_at = NULL WHERE id = ?", photo_id); !updated)
    return fail(fmt::format("Erreur mise à jour photo: {}", updated.error()));
  log::info(kLog, "Ajustements effacés pour photo: {}", photo_id);
  // As in the other commands, the lock is dropped before the host is called.
  cat.release();
  host.thumbnail(photo_id);
  return {};
}

// With entries 0 to 4, an after_sequence of 2 keeps 0 to 2, and -1 removes each entry from 0 up.
// current_sequence is not written here, and with no host parameter no thumbnail is queued.
Status photo_delete_edits_after(CatalogState& state, std::string_view photo_id, std::int64_t after_sequence) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  // The truncation and its journal snapshot land together.
  Status done = catalog::run_transaction(db, [&]() -> Status {
    auto deleted = db.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence > ?", photo_id,
                              after_sequence);
    if (!deleted) return fail(fmt::format("Erreur suppression édits futurs: {}", deleted.error()));
    // A snapshot is taken only if rows were really deleted, so a call that finds nothing to cut
    // leaves the journal unchanged. Its failure makes the transaction fail, which also undoes the
    // deletion.
    if (*deleted > 0) OSTREL_CHECK(journal_snapshot(db, photo_id, "Erreur snapshot historique"));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  log::info(kLog, "Édits après sequence {} supprimés pour photo {}", after_sequence, photo_id);
  return {};
}

// The new entry goes above the redo tail, and the cursor stays. Until the cursor reaches it,
// photo_get_edits does not list it, though photo_get_all_history does, and a photo_add_edit in the
// meantime deletes it with the rest of the tail.
Result<std::int64_t> photo_add_adjustment_to_history(CatalogState& state, std::string_view photo_id,
                                                     std::string_view parameter_path,
                                                     std::string_view parameter_value) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  const std::int64_t sequence = read_next_sequence(db, photo_id);
  // The journal event carries the type "adjustment" explicitly, while the history row below holds
  // only path, value, sequence and the link to this event.
  OSTREL_TRY(auto event_id, edit_journal::record_event(db, photo_id, "edit",
                                                       std::string("adjustment"),
                                                       std::string(parameter_path), std::string(parameter_value)));
  auto inserted = db.execute(
      "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, sequence, event_id) "
      "VALUES (?, ?, ?, ?, ?)",
      photo_id, parameter_path, parameter_value, sequence, event_id);
  if (!inserted) return fail(fmt::format("Erreur ajout à l'historique: {}", inserted.error()));
  if (auto updated = db.execute("UPDATE photos SET last_edited_at = datetime('now') WHERE id = ?", photo_id); !updated)
    return fail(fmt::format("Erreur mise à jour last_edited_at: {}", updated.error()));
  log::info(kLog, "Ajout à l'historique pour photo {}: {} = {}", photo_id, parameter_path, parameter_value);
  return sequence;
}

}  // namespace ostrel::history
