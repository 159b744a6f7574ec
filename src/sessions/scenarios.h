#pragma once
// Shooting scenarios: their definitions and ordered steps, the built-in
// scenarios' reset, the placing of a session's photos on steps, and the
// listings of sessions by scenario. Every function runs on the open
// catalog's connection; its caller holds the catalog lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sessions/capture_guide.h"
#include "core/result.h"

namespace ostrel::catalog {

class Database;

// One wanted step of a step list sent by the front end.
struct StepInput {
  std::optional<std::string> id;  // the existing step it stands for
  std::string name;
  std::optional<std::string> hint;
};

// ---- definitions -----------------------------------------------------------

// Writes the whole ordered step list of a scenario inside the caller's
// transaction: steps named by their current id keep it (and their photos),
// the others are created, and the steps left out are deleted after their
// photos are taken off them.
Status replace_steps(Database& db, std::string_view scenario_id, const std::vector<StepInput>& steps);

// The scenario record with its ordered steps; none when no scenario has the id.
Result<std::optional<nlohmann::json>> scenario_json(Database& db, std::string_view scenario_id);

// Scenario summaries with step and session counts.
Result<nlohmann::json> scenario_list(Database& db, bool include_archived);

struct NewScenario {
  std::string name;
  std::optional<std::string> specialty_id;
  std::optional<std::string> description;
  std::vector<StepInput> steps;
};
// Creates a user scenario and its steps in one transaction; answers its id.
Result<std::string> scenario_create(Database& db, const NewScenario& scenario);

struct ScenarioChanges {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> specialty_id;
  bool clear_specialty = false;
  std::optional<std::string> description;
  std::optional<bool> is_archived;
  std::optional<std::int64_t> sort_order;
};
// Applies the given changes, one statement each, no transaction.
Status scenario_update(Database& db, const ScenarioChanges& changes);

// Copies a scenario and its steps under a new name; answers the copy's id.
Result<std::string> scenario_duplicate(Database& db, std::string_view source_id, std::string_view name);

// Replaces the step list in one transaction; the refreshed record, or none.
Result<std::optional<nlohmann::json>> scenario_steps_replace(Database& db, std::string_view scenario_id,
                                                             const std::vector<StepInput>& steps);

inline constexpr std::string_view kNotPredefined = "Ce scénario n'est pas un scénario prédéfini";
// Puts a built-in scenario back to its built-in definition; the record
// afterwards (null when it cannot be found).
Result<nlohmann::json> scenario_reset_predefined(Database& db, std::string_view scenario_id);

// ---- photos on steps -------------------------------------------------------

inline constexpr std::string_view kNoScenario = "La séance ne suit aucun scénario";

// Sets or clears the scenario a session follows.
Status session_set_scenario(Database& db, std::string_view session_id, const std::optional<std::string>& scenario_id);

// The session of a photo, whatever its trash state.
Result<std::string> photo_session(Database& db, std::string_view photo_id);

// Puts a photo on a step (freeing the step of the session's other photos),
// or takes it off its step (step none).
Result<std::optional<capture_guide::AssignedSlot>> photo_set_scenario_step(Database& db, std::string_view photo_id,
                                                                          const std::optional<std::string>& step_id);

// Exchanges the photos of two steps; each destination is freed of the
// session's other photos.
Status session_scenario_swap(Database& db, std::string_view session_id, std::string_view step_a,
                             std::string_view step_b);

// Moves every photo from a step index onwards by `delta` steps; photos that
// run off either end stand on no step, and each destination is freed of the
// session's photos that do not move. Answers the number of photos moved.
Result<std::int64_t> session_scenario_shift(Database& db, std::string_view session_id, std::int64_t from_position,
                                            std::int64_t delta);

// Puts the session's photos on the steps in capture order, optionally from
// a start photo; answers the number of photos placed.
Result<std::int64_t> session_scenario_autofill(Database& db, std::string_view session_id,
                                               const std::optional<std::string>& start_photo_id);

// Takes the session's photos off the steps of a scenario (the session's own
// when none is given).
Status session_scenario_clear(Database& db, std::string_view session_id,
                              const std::optional<std::string>& scenario_id);

// ---- listings --------------------------------------------------------------

// One row per (session, scenario) pair with a live photo on a step of that
// scenario, with the patient and the counts. `keys` is a JSON array text of
// entry keys ("session id:scenario id").
Result<nlohmann::json> query_scenario_sessions(Database& db, const std::optional<std::string>& patient_id,
                                               const std::optional<std::string>& specialty_id,
                                               const std::optional<std::string>& keys);

// The scenario entries of every live session of a patient, by session id,
// newest photo first.
using ScenarioEntries = std::unordered_map<std::string, std::vector<nlohmann::json>>;
Result<ScenarioEntries> session_scenario_entries(Database& db, std::string_view patient_id);

}  // namespace ostrel::catalog
