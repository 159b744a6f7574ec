#pragma once
// Reads and journal helpers shared by the history operations (not a public
// header of the area).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "catalog/database.h"
#include "core/result.h"

namespace ostrel::history::detail {

// "COALESCE(current_sequence, -1)" of the photo; -1 on any failure.
std::int64_t read_cursor(catalog::Database& db, std::string_view photo_id);
// "COALESCE(MAX(sequence), -1)" of the photo's history; -1 on any failure.
std::int64_t read_last_sequence(catalog::Database& db, std::string_view photo_id);
// The highest sequence plus one; 0 on any failure.
std::int64_t read_next_sequence(catalog::Database& db, std::string_view photo_id);

// Journals the history as it now stands, so that sync can rebuild it: a
// "snapshot" event holding every entry ({"editType", "parameterPath",
// "parameterValue"} by ascending sequence), then an "undo" back to the
// cursor when entries stand above it. A failed read answers
// "{read_error_prefix}: {error}"; a failed write the journal's text.
Status journal_snapshot(catalog::Database& db, std::string_view photo_id, std::string_view read_error_prefix);

// Gives the photo's entries the sequences 0, 1, 2 ... in their order and
// answers their number. Errors: "Erreur prepare reindex: {}",
// "Erreur query reindex: {}", "Erreur reindex edit: {}".
Result<std::int64_t> renumber_history(catalog::Database& db, std::string_view photo_id);

// Integer steps that cannot overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// An optional value as log lines show it ("null" when absent).
template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("null");
}

// The SQLite text of a photo's crop entries.
inline constexpr std::string_view kCropTypesSql = "edit_type IN ('crop', 'straighten')";

}  // namespace ostrel::history::detail
