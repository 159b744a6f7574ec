/*
 * Keeps the classes table and ties sessions to it through the ids in the JSON list of their
 * class_ids column. Since sessions hold ids and not names, a rename, an archiving or a revival
 * changes one class row and no session. Names are compared in folded form over the rows read, so
 * creating and renaming search first and write afterwards, and the caller's lock has to span both
 * steps. One count over live sessions serves the list, a creation's answer and the choice between
 * archiving and deleting.
 */
#include "browse/classes.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "catalog/classes.h"
#include "catalog/database.h"
#include "catalog/name_folding.h"
#include "sessions/sessions.h"
#include "sessions/sessions_text.h"

namespace ostrel::browse {

using catalog::Database;
using catalog::Row;

namespace {

constexpr std::string_view kDuplicate = "Une classe avec ce nom existe déjà";
// Places a class after all others, archived ones included. With no rows MAX is NULL and the result
// is -1 + 1 = 0; with a highest order of 4 it is 5.
constexpr std::string_view kNextSortOrder = "(SELECT COALESCE(MAX(sort_order), -1) + 1 FROM classes)";

Json class_json(const std::string& id, const std::string& label, std::int64_t sort_order, bool archived,
                std::int64_t sessions) {
  return Json{{"id", id}, {"label", label}, {"sortOrder", sort_order}, {"isArchived", archived},
              {"sessionCount", sessions}};
}

struct Match {
  std::string id;
  bool archived = false;
};

// The first class whose folded name equals the label's, `except` left out.
Result<std::optional<Match>> class_with_label(Database& db, const std::string& label,
                                              std::optional<std::string_view> except) {
  std::string folded = catalog::fold_name(label);
  std::optional<Match> found;
  OSTREL_CHECK(db.query_each("SELECT id, label, is_archived FROM classes", [&](const Row& row) -> Status {
    if (found) return {};
    OSTREL_TRY(auto id, row.get<std::string>(0));
    // Leaves out the class being renamed, so a label that folds to its own present name is not
    // taken for a duplicate.
    if (except && id == *except) return {};
    OSTREL_TRY(auto name, row.get<std::string>(1));
    OSTREL_TRY(auto archived, row.get<std::int64_t>(2));
    if (catalog::fold_name(name) == folded) found = Match{id, archived != 0};
    return {};
  }));
  return found;
}

std::int64_t count_of(const std::map<std::string, std::int64_t>& counts, const std::string& id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// The outer optional is empty when no session has this id, the inner one when its class_ids is
// NULL. Sessions marked deleted are found too.
Result<std::optional<std::optional<std::string>>> stored_class_ids(Database& db, std::string_view session_id) {
  return db.query_optional<std::optional<std::string>>("SELECT class_ids FROM sessions WHERE id = ?", session_id);
}

}  // namespace

std::string class_ids_sql(std::string_view alias) {
  std::string a(alias);
  // json_valid(NULL) is NULL, which sends CASE to its ELSE; without the test, json_each would fail
  // the whole query on one malformed text. The alias is pasted in as it is, so it must be a plain
  // SQL name.
  return "(CASE WHEN json_valid(" + a + ".class_ids) THEN " + a + ".class_ids ELSE '[]' END)";
}

Result<std::string> clean_class_label(std::string_view label) {
  std::string cleaned;
  for (auto word : split_at_white_space(label)) {
    // The space goes before each word but the first, so "  Classe   II " becomes "Classe II" and
    // blank input leaves an empty string.
    if (!cleaned.empty()) cleaned += ' ';
    cleaned += word;
  }
  if (cleaned.empty()) return fail("Le nom de la classe ne peut pas être vide");
  // Counted after cleaning, in characters and not bytes: 80 letters "é" take 160 bytes in UTF-8
  // and still pass.
  if (catalog::utf8_char_count(cleaned) > 80) return fail("Nom de classe trop long (80 caractères au plus)");
  return cleaned;
}

Result<std::map<std::string, std::int64_t>> session_class_counts(Database& db) {
  std::map<std::string, std::int64_t> counts;
  // A non-text element (a number written by another tool) names no class:
  // it is skipped here as the readers of class lists skip it.
  std::string sql = "SELECT j.value, COUNT(*) FROM sessions s, json_each(" + class_ids_sql("s") +
                    ") j WHERE s.deleted_at IS NULL AND s.class_ids IS NOT NULL AND j.type = 'text' GROUP BY j.value";
  OSTREL_CHECK(db.query_each(sql, [&](const Row& row) -> Status {
    OSTREL_TRY(auto id, row.get<std::string>(0));
    OSTREL_TRY(auto n, row.get<std::int64_t>(1));
    counts[id] = n;
    return {};
  }));
  return counts;
}

Result<bool> classes_set_enabled(Database& db, bool enabled) {
  constexpr std::string_view kPrefix = "Réglage des classes non enregistré : ";
  std::string value = enabled ? "true" : "false";
  auto current = db.query_optional<std::string>("SELECT value FROM cabinet_settings WHERE id = ?", "classes_enabled");
  if (!current) return fail(std::string(kPrefix) + current.error());
  // An equal value returns before the write, so updated_at and sync_status stay as they are. A
  // missing row differs from "false": switching off then writes one and returns true.
  if (*current && **current == value) return false;
  auto done = db.execute(
      "INSERT INTO cabinet_settings (id, value, updated_at, sync_status) VALUES (?1, ?2, datetime('now'), 'pending') "
      "ON CONFLICT(id) DO UPDATE SET value = ?2, updated_at = datetime('now'), sync_status = 'pending'",
      "classes_enabled", value);
  if (!done) return fail(std::string(kPrefix) + done.error());
  return true;
}

Result<Json> class_list(Database& db) {
  auto counts = session_class_counts(db);
  if (!counts) return fail("Classes : comptage impossible : " + counts.error());
  Json out = Json::array();
  OSTREL_CHECK(db.query_each(
      "SELECT id, label, sort_order, is_archived FROM classes ORDER BY is_archived, sort_order, label COLLATE NOCASE",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto label, row.get<std::string>(1));
        OSTREL_TRY(auto order, row.get<std::int64_t>(2));
        OSTREL_TRY(auto archived, row.get<std::int64_t>(3));
        out.push_back(class_json(id, label, order, archived != 0, count_of(*counts, id)));
        return {};
      }));
  return out;
}

Result<Json> class_create(Database& db, const std::string& label) {
  OSTREL_TRY(auto match, class_with_label(db, label, std::nullopt));
  std::string id;
  if (match && !match->archived) return fail(std::string(kDuplicate));
  Result<std::int64_t> written;
  if (match) {
    id = match->id;
    // The revived row keeps its id, so sessions that still list it need no change; it takes the
    // new spelling and moves to the end.
    written = db.execute("UPDATE classes SET is_archived = 0, label = ?, sort_order = " + std::string(kNextSortOrder) +
                             " WHERE id = ?",
                         label, id);
  } else {
    id = "cls_" + catalog::session_text::uuid_simple();
    written = db.execute("INSERT INTO classes (id, label, sort_order) VALUES (?, ?, " + std::string(kNextSortOrder) + ")",
                         id, label);
  }
  if (!written) return fail("Erreur création classe : " + written.error());
  auto counts = session_class_counts(db);
  std::map<std::string, std::int64_t> none;
  // The class is already written, so a failed count does not fail the command: the empty map gives
  // a count of 0. `none` must outlive `map`, which may refer to it.
  const auto& map = counts ? *counts : none;
  auto stmt = db.prepare("SELECT id, label, sort_order FROM classes WHERE id = ?");
  Result<Json> record = [&]() -> Result<Json> {
    if (!stmt) return fail(stmt.error());
    OSTREL_CHECK(stmt->bind(1, id));
    OSTREL_TRY(bool has_row, stmt->step());
    if (!has_row) return fail(std::string(catalog::kNoRowsError));
    OSTREL_TRY(auto read_id, stmt->row().get<std::string>(0));
    OSTREL_TRY(auto read_label, stmt->row().get<std::string>(1));
    OSTREL_TRY(auto order, stmt->row().get<std::int64_t>(2));
    return class_json(read_id, read_label, order, false, count_of(map, read_id));
  }();
  if (!record) return fail("Classe créée mais lecture échouée : " + record.error());
  return record;
}

Status class_rename(Database& db, std::string_view id, const std::string& label) {
  OSTREL_TRY(auto match, class_with_label(db, label, id));
  if (match) return fail(std::string(kDuplicate));
  auto changed = db.execute("UPDATE classes SET label = ? WHERE id = ?", label, id);
  if (!changed) return fail("Erreur renommage classe : " + changed.error());
  // SQLite counts the rows that WHERE matched, even when the label stays the same, so 0 means that
  // no class has this id.
  if (*changed == 0) return fail("Classe introuvable");
  return {};
}

Result<ClassDeleteResult> class_delete(Database& db, std::string_view id) {
  OSTREL_TRY(auto counts, session_class_counts(db));
  std::int64_t n = count_of(counts, std::string(id));
  // Archiving keeps the label readable for the sessions that list the id. A class held by deleted
  // sessions alone goes to the DELETE below.
  if (n > 0) {
    auto done = db.execute("UPDATE classes SET is_archived = 1 WHERE id = ?", id);
    if (!done) return fail("Erreur archivage classe : " + done.error());
    return ClassDeleteResult{true, n};
  }
  auto done = db.execute("DELETE FROM classes WHERE id = ?", id);
  if (!done) return fail("Erreur suppression classe : " + done.error());
  return ClassDeleteResult{false, 0};
}

Result<std::vector<std::string>> session_get_classes(Database& db, std::string_view session_id) {
  OSTREL_TRY(auto stored, stored_class_ids(db, session_id));
  if (!stored) return std::vector<std::string>{};
  return catalog::parse_class_ids(*stored);
}

Status session_set_classes(Database& db, std::string_view session_id, const std::vector<std::string>& ids) {
  auto wanted = catalog::class_ids_value(ids);
  OSTREL_TRY(auto stored, stored_class_ids(db, session_id));
  if (!stored) return fail("Séance introuvable");
  // Both lists go through class_ids_value before they are compared, so the stored text's JSON
  // formatting alone does not count as a change and updated_at stays.
  auto current = catalog::class_ids_value(catalog::parse_class_ids(*stored));
  if (wanted == current) return {};
  auto done = db.execute("UPDATE sessions SET class_ids = ?, updated_at = datetime('now') WHERE id = ?", wanted,
                         session_id);
  if (!done) return fail("Classes de la séance non enregistrées : " + done.error());
  return {};
}

}  // namespace ostrel::browse
