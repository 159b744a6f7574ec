// Shooting scenario definitions and the reset of the built-in ones.
#include <nlohmann/json.hpp>

#include "catalog/database.h"
#include "catalog/predefined_scenarios.h"
#include "sessions/scenarios.h"
#include "catalog/transaction.h"
#include "sessions/sessions_text.h"
#include "core/uuid.h"

namespace ostrel::catalog {

using nlohmann::json;

namespace {

// Reads shooting scenarios out as JSON and carries out their creation, edits, duplication, step
// replacement and reset. Writes that touch both a scenario and its steps run inside
// run_transaction, so a failing step insert does not leave a half-written scenario. Step lists
// from callers and from the built-in definitions go through replace_steps, while duplication
// copies step rows directly. Replacing steps and resetting finish by reading the scenario back
// through scenario_json, after the transaction, so the caller receives the stored state.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Returns one scenario with its full step list. An unknown id is not an error: it gives an empty
// optional, which callers must tell apart from a failed read. Archived scenarios are returned too,
// as nothing here filters on that flag.
Result<std::optional<json>> scenario_json(Database& db, std::string_view scenario_id) {
  // The session count leaves out sessions marked deleted, as scenario_list does, so both report
  // the same number for a scenario.
  OSTREL_TRY(auto stmt, db.prepare("SELECT sc.id, sc.name, sc.specialty_id, sc.description, sc.is_predefined, "
                                   "sc.is_archived, sc.sort_order, sc.created_at, sc.updated_at, "
                                   "(SELECT COUNT(*) FROM sessions s WHERE s.scenario_id = sc.id AND s.deleted_at IS "
                                   "NULL) FROM shooting_scenarios sc WHERE sc.id = ?1"));
  OSTREL_CHECK(stmt.bind_all(scenario_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return std::optional<json>{};
  auto row = stmt.row();
  json record = json::object();
  OSTREL_TRY(auto id, row.get<std::string>(0));
  OSTREL_TRY(auto name, row.get<std::string>(1));
  OSTREL_TRY(auto specialty, row.get<std::optional<std::string>>(2));
  OSTREL_TRY(auto description, row.get<std::optional<std::string>>(3));
  OSTREL_TRY(auto predefined, row.get<std::int64_t>(4));
  OSTREL_TRY(auto archived, row.get<std::int64_t>(5));
  OSTREL_TRY(auto sort_order, row.get<std::int64_t>(6));
  OSTREL_TRY(auto created, row.get<std::string>(7));
  OSTREL_TRY(auto updated, row.get<std::string>(8));
  OSTREL_TRY(auto sessions, row.get<std::int64_t>(9));
  record["id"] = id;
  record["name"] = name;
  record["specialtyId"] = text_or_null(specialty);
  record["description"] = text_or_null(description);
  record["isPredefined"] = predefined != 0;
  record["isArchived"] = archived != 0;
  record["sortOrder"] = sort_order;
  record["createdAt"] = created;
  record["updatedAt"] = updated;
  record["sessionCount"] = sessions;

  json steps = json::array();
  // The id breaks ties between steps that share a position, which keeps the order stable from one
  // read to the next.
  OSTREL_CHECK(db.query_each(
      "SELECT id, name, position, hint FROM shooting_scenario_steps WHERE scenario_id = ?1 "
      "ORDER BY position ASC, id ASC",
      [&](const Row& r) -> Status {
        OSTREL_TRY(auto step_id, r.get<std::string>(0));
        OSTREL_TRY(auto step_name, r.get<std::string>(1));
        OSTREL_TRY(auto position, r.get<std::int64_t>(2));
        OSTREL_TRY(auto hint, r.get<std::optional<std::string>>(3));
        steps.push_back(json{{"id", step_id}, {"name", step_name}, {"position", position}, {"hint", text_or_null(hint)}});
        return {};
      },
      scenario_id));
  record["steps"] = std::move(steps);
  return std::optional<json>(std::move(record));
}

// Lists scenarios without their steps, giving only a step count; the steps themselves come from
// scenario_json. The bound flag is 1 to include archived scenarios, which then sort after all the
// active ones whatever their sort_order. Within each part, equal sort orders fall back to the
// name, ignoring ASCII case.
Result<json> scenario_list(Database& db, bool include_archived) {
  json list = json::array();
  OSTREL_CHECK(db.query_each(
      "SELECT sc.id, sc.name, sc.specialty_id, sc.description, sc.is_predefined, sc.is_archived, sc.sort_order, "
      "(SELECT COUNT(*) FROM shooting_scenario_steps st WHERE st.scenario_id = sc.id), "
      "(SELECT COUNT(*) FROM sessions s WHERE s.scenario_id = sc.id AND s.deleted_at IS NULL) "
      "FROM shooting_scenarios sc WHERE (?1 = 1 OR sc.is_archived = 0) "
      "ORDER BY sc.is_archived ASC, sc.sort_order ASC, sc.name COLLATE NOCASE ASC",
      [&](const Row& r) -> Status {
        OSTREL_TRY(auto id, r.get<std::string>(0));
        OSTREL_TRY(auto name, r.get<std::string>(1));
        OSTREL_TRY(auto specialty, r.get<std::optional<std::string>>(2));
        OSTREL_TRY(auto description, r.get<std::optional<std::string>>(3));
        OSTREL_TRY(auto predefined, r.get<std::int64_t>(4));
        OSTREL_TRY(auto archived, r.get<std::int64_t>(5));
        OSTREL_TRY(auto sort_order, r.get<std::int64_t>(6));
        OSTREL_TRY(auto steps, r.get<std::int64_t>(7));
        OSTREL_TRY(auto sessions, r.get<std::int64_t>(8));
        list.push_back(json{{"id", id},
                            {"name", name},
                            {"specialtyId", text_or_null(specialty)},
                            {"description", text_or_null(description)},
                            {"isPredefined", predefined != 0},
                            {"isArchived", archived != 0},
                            {"sortOrder", sort_order},
                            {"stepCount", steps},
                            {"sessionCount", sessions}});
        return {};
      },
      include_archived ? 1 : 0));
  return list;
}

// Creates a scenario that is not predefined, together with its steps, and returns its new id. The
// name is normalized first, so a refused name fails before anything is written. The steps belong
// to a new scenario, so replace_steps finds none current and inserts every entry under a new id,
// even one that carries an id.
Result<std::string> scenario_create(Database& db, const NewScenario& scenario) {
  OSTREL_TRY(auto name, session_text::normalize_name(scenario.name));
  std::string id = uuid_v4();
  // Puts the scenario after the existing ones: a highest sort_order of 4 gives 5, and an empty
  // table gives -1 + 1 = 0. Archived scenarios count towards the maximum. If the query fails, 0 is
  // used and creation goes on.
  auto next = db.query_value<std::int64_t>("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM shooting_scenarios");
  std::int64_t sort_order = next ? *next : 0;
  return run_transaction(db, [&]() -> Result<std::string> {
    OSTREL_CHECK(db.execute("INSERT INTO shooting_scenarios (id, name, specialty_id, description, is_predefined, "
                            "sort_order) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                            id, name, scenario.specialty_id, scenario.description, sort_order));
    OSTREL_CHECK(replace_steps(db, id, scenario.steps));
    return id;
  });
}

// Writes only the fields present in the request, each with its own UPDATE; absent fields keep
// their stored value. Steps are not handled here but by scenario_steps_replace.
Status scenario_update(Database& db, const ScenarioChanges& c) {
  // Normalized ahead of the first UPDATE, so a refused name leaves the other fields unchanged too.
  std::optional<std::string> name;
  if (c.name) {
    OSTREL_TRY(name, session_text::normalize_name(*c.name));
  }
  // column_sql is pasted into the statement, because a column name cannot be a bound parameter; it
  // must remain a literal from this function. The value and the id are bound.
  auto set = [&](std::string_view column_sql, const auto& value) -> Status {
    std::string sql = "UPDATE shooting_scenarios SET ";
    sql += column_sql;
    sql += " = ?1 WHERE id = ?2";
    OSTREL_CHECK(db.execute(sql, value, c.id));
    return {};
  };
  if (name) OSTREL_CHECK(set("name", *name));
  // Clearing wins when a request both clears the specialty and gives one. The separate flag is
  // needed because an absent specialty_id already means "leave as is".
  if (c.clear_specialty) OSTREL_CHECK(set("specialty_id", nullptr));
  else if (c.specialty_id) OSTREL_CHECK(set("specialty_id", *c.specialty_id));
  if (c.description) OSTREL_CHECK(set("description", *c.description));
  if (c.is_archived) OSTREL_CHECK(set("is_archived", *c.is_archived ? 1 : 0));
  if (c.sort_order) OSTREL_CHECK(set("sort_order", *c.sort_order));
  return {};
}

// Copies a scenario and its steps under a new name and returns the new id. The copy keeps the
// specialty and description, is never predefined even when its source is, and goes last in the
// sort order. The archived flag is not carried over.
Result<std::string> scenario_duplicate(Database& db, std::string_view source_id, std::string_view name_arg) {
  OSTREL_TRY(auto name, session_text::normalize_name(name_arg));
  std::string id = uuid_v4();
  return run_transaction(db, [&]() -> Result<std::string> {
    // The row is built by selecting from the source, so an unknown source_id inserts nothing and
    // the count of 0 reveals it, without a separate lookup.
    OSTREL_TRY(auto inserted,
               db.execute("INSERT INTO shooting_scenarios (id, name, specialty_id, description, is_predefined, "
                          "sort_order) SELECT ?1, ?2, specialty_id, description, 0, "
                          "(SELECT COALESCE(MAX(sort_order), -1) + 1 FROM shooting_scenarios) "
                          "FROM shooting_scenarios WHERE id = ?3",
                          id, name, source_id));
    if (inserted == 0) return fail("Scénario introuvable");
    struct Copy {
      std::string name;
      std::optional<std::string> hint;
      std::int64_t position;
    };
    // The source steps are collected first and inserted afterwards, so the table is not written to
    // while the query is still walking through it.
    std::vector<Copy> copies;
    OSTREL_CHECK(db.query_each(
        "SELECT name, hint, position FROM shooting_scenario_steps WHERE scenario_id = ?1 ORDER BY position ASC, id ASC",
        [&](const Row& r) -> Status {
          Copy copy;
          OSTREL_TRY(copy.name, r.get<std::string>(0));
          OSTREL_TRY(copy.hint, r.get<std::optional<std::string>>(1));
          OSTREL_TRY(copy.position, r.get<std::int64_t>(2));
          copies.push_back(std::move(copy));
          return {};
        },
        source_id));
    for (const auto& copy : copies) {
      // Each copied step gets its own id, so photos stay tied to the source's steps. Positions are
      // copied as they are, gaps included, rather than numbered again.
      OSTREL_CHECK(db.execute("INSERT INTO shooting_scenario_steps (id, scenario_id, name, hint, position) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              uuid_v4(), id, copy.name, copy.hint, copy.position));
    }
    return id;
  });
}

Result<std::optional<json>> scenario_steps_replace(Database& db, std::string_view scenario_id,
                                                  const std::vector<StepInput>& steps) {
  // The scenario's own row does not change with its steps: it is not dated
  // (it would travel as a newer version of its name and description).
  auto replaced = run_transaction(db, [&]() -> Status { return replace_steps(db, scenario_id, steps); });
  if (!replaced) return fail(std::move(replaced).error());
  return scenario_json(db, scenario_id);
}

// Restores a built-in scenario's name, specialty, description and steps, and takes it out of the
// archive. An id that is not among the built-in definitions is refused before any write. The
// sort_order of an existing row is left alone.
Result<json> scenario_reset_predefined(Database& db, std::string_view scenario_id) {
  const PredefinedScenario* builtin = nullptr;
  for (const auto& s : predefined_scenarios())
    if (s.id == scenario_id) builtin = &s;
  if (!builtin) return fail(std::string(kNotPredefined));

  auto reset = run_transaction(db, [&]() -> Status {
    // Both statements are needed: the insert recreates the row if it was deleted but does nothing
    // when it exists, and the update then puts the built-in values back on an existing row.
    OSTREL_CHECK(db.execute("INSERT OR IGNORE INTO shooting_scenarios (id, name, specialty_id, description, "
                            "is_predefined) VALUES (?1, ?2, ?3, ?4, 1)",
                            builtin->id, builtin->name, builtin->specialty_id, builtin->description));
    OSTREL_CHECK(db.execute("UPDATE shooting_scenarios SET name = ?1, specialty_id = ?2, description = ?3, "
                            "is_archived = 0 WHERE id = ?4",
                            builtin->name, builtin->specialty_id, builtin->description, builtin->id));
    std::int64_t position = 0;
    std::vector<StepInput> wanted;
    for (const auto& step : builtin->steps) {
      // Missing built-in steps are inserted under their fixed ids before replace_steps runs. That
      // function keeps an id only if the scenario already has it; without this insert, a deleted
      // step would come back under a random id.
      OSTREL_CHECK(db.execute("INSERT OR IGNORE INTO shooting_scenario_steps (id, scenario_id, name, position) "
                              "VALUES (?1, ?2, ?3, ?4)",
                              step.id, builtin->id, step.name, position));
      // The empty hint makes replace_steps clear any hint stored on a built-in step.
      wanted.push_back(StepInput{std::string(step.id), std::string(step.name), std::nullopt});
      ++position;
    }
    // Rewrites the names and positions of the built-in steps, and removes steps added to the
    // scenario since, detaching their photos.
    OSTREL_CHECK(replace_steps(db, builtin->id, wanted));
    return {};
  });
  if (!reset) return fail(std::move(reset).error());

  OSTREL_TRY(auto record, scenario_json(db, builtin->id));
  if (!record) return json(nullptr);
  return std::move(*record);
}

}  // namespace ostrel::catalog
