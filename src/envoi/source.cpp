/*
 * Reads catalog rows as JSON objects. Both readers first ask colonnes for the table's column list,
 * which builds the SELECT and then, in the same order, names the values for sync::row_to_json. The
 * lists stay in cache_ as long as the object lives, so a later change of schema is not noticed.
 */
#include "envoi/source.h"

#include <fmt/core.h>

#include <algorithm>

#include "catalog/database.h"
#include "core/json.h"
#include "sync/sync.h"

namespace ostrel::envoi {
Result<std::vector<std::string>> SourceCatalogue::colonnes(std::string_view table) {
  // Table names are pasted into the SQL text, where they cannot be bound, so an unknown one is
  // refused before any query is built.
  if (!sync::is_replicated_table(table))
    return fail(fmt::format("table inconnue : {}", table));
  if (auto it = cache_.find(table); it != cache_.end()) return it->second;
  OSTREL_TRY(auto names, sync::columns(db_, table));
  cache_.emplace(std::string(table), names);
  return names;
}

namespace {
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}
}  // namespace

Result<std::optional<Json>> SourceCatalogue::ligne(std::string_view table, std::string_view id) {
  OSTREL_TRY(auto names, colonnes(table));
  OSTREL_TRY(auto stmt, db_.prepare(fmt::format("SELECT {} FROM {} WHERE id = ?1", joined(names), table)));
  OSTREL_CHECK(stmt.bind(1, id));
  OSTREL_TRY(bool has, stmt.step());
  // A missing row is an empty optional, not an error.
  if (!has) return std::optional<Json>{};
  OSTREL_TRY(auto row, sync::row_to_json(stmt.row(), names));
  return std::optional<Json>(std::move(row));
}

Result<std::vector<Json>> SourceCatalogue::journal(std::string_view photo_id) {
  OSTREL_TRY(auto names, colonnes("photo_edit_events"));
  // Events with equal created_at are ordered by device_id, then id.
  OSTREL_TRY(auto stmt, db_.prepare(fmt::format(
                            "SELECT {} FROM photo_edit_events WHERE photo_id = ?1 ORDER BY created_at, device_id, id",
                            joined(names))));
  OSTREL_CHECK(stmt.bind(1, photo_id));
  std::vector<Json> rows;
  for (;;) {
    OSTREL_TRY(bool has, stmt.step());
    if (!has) break;
    OSTREL_TRY(auto row, sync::row_to_json(stmt.row(), names));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ostrel::envoi
