/*
 * Reads a photo's place in its adjustment history and writes that history to the edit journal.
 * Sequences count from 0, so -1 stands for "before the first entry" in both the cursor and the
 * last sequence. The snapshot combines the stored rows with the cursor to record which entries are
 * applied, and the saturating helpers keep sequence arithmetic within 64 bits.
 */
#include "history/history_support.h"

#include <limits>

#include "core/json.h"
#include "history/edit_journal.h"

namespace ostrel::history::detail {

using edit_journal::OptText;

std::int64_t read_cursor(catalog::Database& db, std::string_view photo_id) {
  auto v = db.query_value<std::int64_t>("SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?", photo_id);
  return v ? *v : -1;
}

std::int64_t read_last_sequence(catalog::Database& db, std::string_view photo_id) {
  auto v = db.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(sequence), -1) FROM photo_adjustments_history WHERE photo_id = ?", photo_id);
  return v ? *v : -1;
}

std::int64_t read_next_sequence(catalog::Database& db, std::string_view photo_id) {
  // With no entries the query gives -1 + 1 = 0, the first sequence.
  auto v = db.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(sequence), -1) + 1 FROM photo_adjustments_history WHERE photo_id = ?", photo_id);
  return v ? *v : 0;
}

Status journal_snapshot(catalog::Database& db, std::string_view photo_id, std::string_view read_error_prefix) {
  OrderedJson lines = OrderedJson::array();
  std::int64_t applied = 0;
  std::int64_t cursor = read_cursor(db, photo_id);
  auto read = db.query_each(
      "SELECT edit_type, parameter_path, parameter_value, sequence FROM photo_adjustments_history "
      "WHERE photo_id = ? ORDER BY sequence ASC",
      [&](const catalog::Row& row) -> Status {
        auto type = row.get<std::optional<std::string>>(0);
        auto path = row.get<std::optional<std::string>>(1);
        auto value = row.get<std::string>(2);
        auto sequence = row.get<std::int64_t>(3);
        if (!type || !path || !value || !sequence) return {};  // an unreadable row is left out
        OrderedJson line = OrderedJson::object();
        line["editType"] = *type ? OrderedJson(**type) : OrderedJson(nullptr);
        line["parameterPath"] = *path ? OrderedJson(**path) : OrderedJson(nullptr);
        line["parameterValue"] = *value;
        lines.push_back(std::move(line));
        // Only rows that made it into the snapshot are counted, which keeps applied and total
        // comparable.
        if (*sequence <= cursor) ++applied;
        return {};
      },
      photo_id);
  if (!read) return fail(fmt::format("{}: {}", read_error_prefix, read.error()));
  OSTREL_CHECK(edit_journal::record_event(db, photo_id, "snapshot", std::nullopt, std::nullopt, OptText(to_json_text(lines))));
  auto total = static_cast<std::int64_t>(lines.size());
  // The snapshot replays as fully applied, so the undo must follow it. Entries 0 to 4 with the
  // cursor at 2 give applied 3, total 5 and an undo of "2".
  if (applied < total) {
    OSTREL_CHECK(edit_journal::record_event(db, photo_id, "undo", std::nullopt, std::nullopt, OptText(std::to_string(total - applied))));
  }
  return {};
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Overflow can only happen toward the sign of b, so that sign picks the limit.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Subtracting a negative b can only overflow upward, hence the reversed test.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace ostrel::history::detail
