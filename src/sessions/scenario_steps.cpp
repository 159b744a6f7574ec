// The step list writer of a shooting scenario.
#include <algorithm>

#include "catalog/database.h"
#include "sessions/scenarios.h"
#include "sessions/sessions_text.h"
#include "core/text.h"
#include "core/uuid.h"

namespace ostrel::catalog {

// Makes a scenario's stored steps match the given list, in list order. Entries naming a current
// step update it in place, so photos tied to its id stay attached; the others are inserted under
// new ids. Current steps that no entry kept are then deleted, so an empty list removes them all.
// It opens no transaction itself: callers wrap it in one, since a failure midway returns after
// some writes are done.
Status replace_steps(Database& db, std::string_view scenario_id, const std::vector<StepInput>& steps) {
  // The current ids are read once, before any write.
  std::vector<std::string> current;
  OSTREL_CHECK(db.query_each(
      "SELECT id FROM shooting_scenario_steps WHERE scenario_id = ?1",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        current.push_back(std::move(id));
        return {};
      },
      scenario_id));
  auto is_current = [&](std::string_view id) { return std::find(current.begin(), current.end(), id) != current.end(); };

  std::vector<std::string> kept;
  std::int64_t index = 0;
  for (const auto& entry : steps) {
    OSTREL_TRY(auto name, session_text::normalize_name(entry.name));
    std::optional<std::string> hint;
    // A hint that is empty after trimming is stored as NULL, the same as no hint.
    if (entry.hint) {
      std::string h(trim_white_space(*entry.hint));
      if (!h.empty()) hint = std::move(h);
    }
    // An id that is not among this scenario's current steps is not reused: the entry gets a fresh
    // one below.
    if (entry.id && is_current(*entry.id)) {
      // Dated by its stamp trigger only when this changes it.
      OSTREL_CHECK(db.execute("UPDATE shooting_scenario_steps SET name = ?1, hint = ?2, position = ?3 "
                              "WHERE id = ?4 AND scenario_id = ?5",
                              name, hint, index, *entry.id, scenario_id));
      if (std::find(kept.begin(), kept.end(), *entry.id) == kept.end()) kept.push_back(*entry.id);
    } else {
      std::string id = uuid_v4();
      OSTREL_CHECK(db.execute("INSERT INTO shooting_scenario_steps (id, scenario_id, name, hint, position) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              id, scenario_id, name, hint, index));
      kept.push_back(std::move(id));
    }
    ++index;
  }

  // Photos are detached before their step goes, so they survive without a step instead of pointing
  // at a deleted row.
  for (const auto& id : current) {
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    OSTREL_CHECK(db.execute(
        "UPDATE photos SET scenario_step_id = NULL WHERE scenario_step_id = ?1", id));
    OSTREL_CHECK(db.execute("DELETE FROM shooting_scenario_steps WHERE id = ?1", id));
  }
  return {};
}

}  // namespace ostrel::catalog
