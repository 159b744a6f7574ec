// Clinical cases and their photo lists.
#include "sessions/clinical_cases.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "catalog/database.h"
#include "sessions/sessions_text.h"
#include "core/text.h"

namespace ostrel::catalog {

using nlohmann::json;

namespace {

// The stored list when it is a JSON array, else an empty array.
constexpr std::string_view kGuardedList =
    "CASE WHEN json_valid(cc.photo_ids) THEN CASE WHEN json_type(cc.photo_ids) = 'array' THEN cc.photo_ids "
    "ELSE '[]' END ELSE '[]' END";

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A failed query answers false, the same as no tombstone; update then treats the photo as not
// deleted.
bool photo_tombstoned(Database& db, std::string_view photo_id) {
  auto r = db.query_optional<std::int64_t>(
      "SELECT 1 FROM sync_tombstones WHERE table_name = 'photos' AND record_id = ?1", photo_id);
  return r && r->has_value();
}

}  // namespace

namespace clinical_cases {

// A failed query also answers false, so callers cannot tell it from an absent photo: get leaves
// the id out of its answer, and update may keep it in the list.
bool photo_exists(Database& db, std::string_view photo_id) {
  auto r = db.query_optional<std::int64_t>("SELECT 1 FROM photos WHERE id = ?1", photo_id);
  return r && r->has_value();
}

// Lets SQLite unpack the JSON column. Elements that are not text are skipped, so ["a", 3, "b"]
// gives a, b. Repeats are not removed here.
Result<std::vector<std::string>> stored_photo_ids(Database& db, std::string_view case_id) {
  std::vector<std::string> ids;
  // The guard goes inside json_each because malformed JSON there would fail the whole query; with
  // it, a damaged column reads as an empty list. The key is the array index, which makes it the
  // list order.
  std::string sql = "SELECT j.value FROM clinical_cases cc, json_each(";
  sql += kGuardedList;
  sql += ") j WHERE cc.id = ?1 AND j.type = 'text' ORDER BY j.key";
  OSTREL_CHECK(db.query_each(
      sql,
      [&](const Row& r) -> Status {
        OSTREL_TRY(auto id, r.get<std::string>(0));
        ids.push_back(std::move(id));
        return {};
      },
      case_id));
  return ids;
}

// Trimming comes before the comparison, so " a", "b", "a", "" gives a, b. The linear search keeps
// the order without a second container.
std::vector<std::string> normalize_photo_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id(trim_white_space(raw));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::string to_json(const std::vector<std::string>& ids) {
  try {
    return json(ids).dump();
  } catch (const std::exception&) {
    return "[]";  // a text that is not UTF-8
  }
}

// All checks run before the insert, so a refused case leaves no row. The photo ids are not looked
// up, which lets a case name photos that have no row yet.
Result<std::string> create(Database& db, std::string_view title_arg, std::string_view specialty_arg,
                           const std::vector<std::string>& photo_ids) {
  std::string title(trim_white_space(title_arg));
  if (title.empty()) return fail(std::string(kBlankTitle));
  auto ids = normalize_photo_ids(photo_ids);
  if (ids.empty()) return fail(std::string(kNoPhoto));
  std::string specialty(trim_white_space(specialty_arg));
  if (specialty.empty()) return fail(std::string(kNoSpecialty));
  std::string id = "case_" + session_text::uuid_simple();
  auto r = db.execute("INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES (?1, ?2, ?3, ?4)", id,
                      title, specialty, to_json(ids));
  if (!r) return fail("Erreur création cas clinique: " + r.error());
  return id;
}

Result<json> get(Database& db, std::string_view case_id) {
  // A lambda, so that every failure inside it, a missing row included, returns to one place and
  // gets the same message prefix.
  auto read_row = [&]() -> Result<json> {
    OSTREL_TRY(auto stmt,
               db.prepare("SELECT id, title, specialty_id, created_at, updated_at FROM clinical_cases WHERE id = ?1"));
    OSTREL_CHECK(stmt.bind_all(case_id));
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) return fail(std::string(kNoRowsError));
    auto r = stmt.row();
    OSTREL_TRY(auto id, r.get<std::string>(0));
    OSTREL_TRY(auto title, r.get<std::string>(1));
    OSTREL_TRY(auto specialty, r.get<std::optional<std::string>>(2));
    OSTREL_TRY(auto created, r.get<std::string>(3));
    OSTREL_TRY(auto updated, r.get<std::string>(4));
    return json{{"id", id},
                {"title", title},
                {"specialtyId", text_or_null(specialty)},
                {"createdAt", created},
                {"updatedAt", updated}};
  };
  auto record = read_row();
  if (!record) return fail("Cas clinique non trouvé: " + record.error());
  OSTREL_TRY(auto stored, stored_photo_ids(db, case_id));
  // Starts as an array because a default json value is null, which a case with no present photo
  // would then answer.
  json present = json::array();
  // Filters the answer only; the stored list keeps the absent ids.
  for (const auto& id : stored)
    if (photo_exists(db, id)) present.push_back(id);
  (*record)["photoIds"] = std::move(present);
  return record;
}

// Reads the stored values, overlays the given ones, and writes all three columns back if something
// changed. An argument without a value keeps what is stored, while one that is blank after
// trimming is refused.
Result<json> update(Database& db, std::string_view case_id, const std::optional<std::string>& title_arg,
                    const std::optional<std::string>& specialty_arg,
                    const std::optional<std::vector<std::string>>& photo_ids) {
  // Declared outside the block, which ends the statement before the later queries run.
  std::string stored_title;
  std::optional<std::string> stored_specialty;
  {
    OSTREL_TRY(auto stmt, db.prepare("SELECT title, specialty_id FROM clinical_cases WHERE id = ?1"));
    OSTREL_CHECK(stmt.bind_all(case_id));
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) return fail(std::string(kGone));
    OSTREL_TRY(stored_title, stmt.row().get<std::string>(0));
    OSTREL_TRY(stored_specialty, stmt.row().get<std::optional<std::string>>(1));
  }
  std::string title = stored_title;
  if (title_arg) {
    title = trim_white_space(*title_arg);
    if (title.empty()) return fail(std::string(kBlankTitle));
  }
  std::optional<std::string> specialty = stored_specialty;
  if (specialty_arg) {
    specialty = trim_white_space(*specialty_arg);
    if (specialty->empty()) return fail(std::string(kNoSpecialty));
  }
  OSTREL_TRY(auto stored, stored_photo_ids(db, case_id));
  std::vector<std::string> list = stored;
  if (photo_ids) {
    list = normalize_photo_ids(*photo_ids);
    // Tested before absent ids are added back, so a case cannot be emptied of chosen photos just
    // because some stored ids are still awaited.
    if (list.empty()) return fail(std::string(kNoPhoto));
    // Separates ids the user removed from ids the user could not see, since get hides absent
    // photos. With a, b, c, d stored and c, a given: b has a photo row, so leaving it out was a
    // choice and it goes; d has neither a row nor a tombstone, so it is kept, giving c, a, d. Kept
    // ids go to the end, after the user's order.
    for (const auto& id : stored) {
      if (std::find(list.begin(), list.end(), id) != list.end()) continue;
      if (photo_exists(db, id)) continue;      // taken out by the user
      if (photo_tombstoned(db, id)) continue;  // deleted
      list.push_back(id);                      // not arrived yet: kept
    }
  }
  // Skips the write when nothing differs. The lists are compared in order, so a pure reordering
  // counts as a change.
  if (title == stored_title && specialty == stored_specialty && list == stored) return get(db, case_id);
  // The case id is bound first although ?1 stands last in the SQL. The list is written even when
  // only the title changed, in its cleaned form: text elements only.
  auto r = db.execute("UPDATE clinical_cases SET title = ?2, specialty_id = ?3, photo_ids = ?4 WHERE id = ?1", case_id,
                      title, specialty, to_json(list));
  if (!r) return fail("Erreur modification cas clinique: " + r.error());
  // Read back so that the answer shows the row as stored, with photoIds limited to present photos.
  return get(db, case_id);
}

// An id that matches no row deletes nothing and still succeeds.
Status remove(Database& db, std::string_view case_id) {
  auto r = db.execute("DELETE FROM clinical_cases WHERE id = ?1", case_id);
  if (!r) return fail("Erreur suppression cas clinique: " + r.error());
  return {};
}

}  // namespace clinical_cases

// Each filter is switched off by a NULL parameter, so one statement serves every combination. An
// empty case_ids array is not the same as none: "[]" matches no case.
Result<json> query_clinical_cases(Database& db, const std::optional<std::string>& specialty_id,
                                  const std::optional<std::string>& case_ids) {
  // Counts list entries that have a photo row, trashed or not, so the number can be lower than the
  // stored list. The guard matters more here than for a single case: one damaged list would
  // otherwise fail the query for all of them.
  std::string sql =
      "SELECT cc.id, cc.title, cc.specialty_id, cc.created_at, cc.updated_at, "
      "(SELECT COUNT(*) FROM json_each(";
  sql += kGuardedList;
  sql +=
      ") j WHERE EXISTS (SELECT 1 FROM photos p WHERE p.id = j.value)) "
      "FROM clinical_cases cc WHERE (?1 IS NULL OR cc.specialty_id = ?1) "
      "AND (?2 IS NULL OR cc.id IN (SELECT value FROM json_each(?2))) "
      "ORDER BY cc.created_at DESC, cc.id";
  // Only a prepare failure gets this prefix; errors from binding or stepping are passed on as they
  // are.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail("Erreur préparation clinical_case_list: " + stmt.error());
  OSTREL_CHECK(stmt->bind_all(specialty_id, case_ids));
  json rows = json::array();
  for (;;) {
    // A failure part way returns the error and discards the rows gathered so far, so a caller
    // never receives a partial list.
    OSTREL_TRY(bool has_row, stmt->step());
    if (!has_row) break;
    auto r = stmt->row();
    OSTREL_TRY(auto id, r.get<std::string>(0));
    OSTREL_TRY(auto title, r.get<std::string>(1));
    OSTREL_TRY(auto specialty, r.get<std::optional<std::string>>(2));
    OSTREL_TRY(auto created, r.get<std::string>(3));
    OSTREL_TRY(auto updated, r.get<std::string>(4));
    OSTREL_TRY(auto count, r.get<std::int32_t>(5));
    rows.push_back(json{{"id", id},
                        {"title", title},
                        {"specialtyId", text_or_null(specialty)},
                        {"createdAt", created},
                        {"updatedAt", updated},
                        {"photosCount", count}});
  }
  return rows;
}

}  // namespace ostrel::catalog
