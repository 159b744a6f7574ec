/*
 * Decides which step of a session's scenario a photo fills, combining database rows with
 * per-session settings held in memory. The choice goes from the session to its scenario, then to a
 * pinned step if that step belongs to the scenario, else to the first step without a live photo.
 * current_step previews this choice and changes nothing, while assign_new_photo consumes the pin
 * and writes the result to the photos table. Settings are copied out under the guide lock, which
 * is released before the statements that use them run.
 */
#include "sessions/capture_guide.h"

#include <utility>

#include "catalog/database.h"

namespace ostrel::capture_guide {

using catalog::Database;

namespace {

// Matching the scenario as well as the step makes a pin left over from another scenario find
// nothing.
constexpr std::string_view kStepOfScenario =
    "SELECT id, name, position FROM shooting_scenario_steps WHERE id = ?1 AND scenario_id = ?2";

// Expects id, name, position in that order; the three step queries here select them so.
Result<Step> read_step(const catalog::Row& row) {
  Step s;
  OSTREL_TRY(s.id, row.get<std::string>(0));
  OSTREL_TRY(s.name, row.get<std::string>(1));
  OSTREL_TRY(s.position, row.get<std::int64_t>(2));
  return s;
}

Result<std::optional<Step>> step_in_scenario(Database& db, std::string_view step_id, std::string_view scenario_id) {
  OSTREL_TRY(auto stmt, db.prepare(kStepOfScenario));
  OSTREL_CHECK(stmt.bind_all(step_id, scenario_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return std::optional<Step>{};
  OSTREL_TRY(auto step, read_step(stmt.row()));
  return std::optional<Step>(std::move(step));
}

}  // namespace

// The inner join drops a session whose scenario_id is NULL or names no existing row, so both look
// like a session without a scenario.
Result<std::optional<std::string>> session_scenario(Database& db, std::string_view session_id) {
  return db.query_optional<std::string>(
      "SELECT sc.id FROM sessions s JOIN shooting_scenarios sc ON sc.id = s.scenario_id WHERE s.id = ?1", session_id);
}

Result<std::vector<Step>> scenario_steps(Database& db, std::string_view scenario_id) {
  std::vector<Step> steps;
  OSTREL_CHECK(db.query_each(
      "SELECT id, name, position FROM shooting_scenario_steps WHERE scenario_id = ?1 ORDER BY position ASC, id ASC",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(auto step, read_step(row));
        steps.push_back(std::move(step));
        return {};
      },
      scenario_id));
  return steps;
}

// A photo in the trash does not hold its step. With steps at positions 1, 2 and 3 and live photos
// on 1 and 3, the answer is the step at 2; when all are held it is none.
Result<std::optional<Step>> first_free_step(Database& db, std::string_view session_id, std::string_view scenario_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT st.id, st.name, st.position FROM shooting_scenario_steps st "
                                   "WHERE st.scenario_id = ?1 AND NOT EXISTS (SELECT 1 FROM photos p "
                                   "WHERE p.session_id = ?2 AND p.scenario_step_id = st.id AND p.deleted_at IS NULL) "
                                   "ORDER BY st.position ASC, st.id ASC LIMIT 1"));
  // The SQL numbers the scenario first, the reverse of this function's parameter order.
  OSTREL_CHECK(stmt.bind_all(scenario_id, session_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return std::optional<Step>{};
  OSTREL_TRY(auto step, read_step(stmt.row()));
  return std::optional<Step>(std::move(step));
}

SessionGuide read_settings(CaptureGuideState& guide, std::string_view session_id) {
  auto lock = guide.sessions.lock();
  if (!lock) return {};
  auto it = (*lock)->find(std::string(session_id));
  // Looked up with find, since operator[] would add an entry for every session merely asked about.
  if (it == (*lock)->end()) return {};
  return it->second;
}

Result<std::optional<Step>> current_step(CaptureGuideState& guide, Database& db, std::string_view session_id,
                                         std::string_view scenario_id) {
  // A copy of the settings, so the guide lock is already free when the database is queried.
  std::optional<std::string> pin = read_settings(guide, session_id).pinned_step_id;
  if (pin) {
    OSTREL_TRY(auto pinned, step_in_scenario(db, *pin, scenario_id));
    if (pinned) return pinned;
  }
  return first_free_step(db, session_id, scenario_id);
}

// Picks the step, clears it from the session's other photos, then writes it to this one. A session
// without a scenario returns before the guide state is touched.
Result<std::optional<AssignedSlot>> assign_new_photo(CaptureGuideState& guide, Database& db,
                                                     std::string_view session_id, std::string_view photo_id) {
  OSTREL_TRY(auto scenario, session_scenario(db, session_id));
  if (!scenario) return std::optional<AssignedSlot>{};

  std::optional<std::string> pin;
  bool disabled = false;
  {
    // The block bounds the life of the lock; the queries after it must stay outside.
    auto lock = guide.sessions.lock();
    if (!lock) return std::optional<AssignedSlot>{};
    auto& entry = (**lock)[std::string(session_id)];
    // Taken and cleared in one step under the lock, so one pin serves one photo. It is gone even
    // when the guide is disabled or a later statement fails.
    pin = std::exchange(entry.pinned_step_id, std::nullopt);
    disabled = entry.disabled;
  }
  if (disabled) return std::optional<AssignedSlot>{};

  std::optional<Step> pinned;
  if (pin) {
    OSTREL_TRY(pinned, step_in_scenario(db, *pin, *scenario));
  }
  OSTREL_TRY(auto free_step, first_free_step(db, session_id, *scenario));
  // A pinned step wins even if a photo already stands on it; that photo loses it in the next
  // statement. A pin outside the scenario leaves pinned empty and the free step is taken.
  std::optional<Step> chosen = pinned ? std::move(pinned) : std::move(free_step);
  if (!chosen) return std::optional<AssignedSlot>{};

  // There is no deleted_at condition, so trashed photos lose the step too.
  OSTREL_CHECK(db.execute("UPDATE photos SET scenario_step_id = NULL "
                          "WHERE session_id = ?1 AND scenario_step_id = ?2 AND id <> ?3",
                          session_id, chosen->id, photo_id));
  OSTREL_CHECK(db.execute("UPDATE photos SET scenario_step_id = ?1 WHERE id = ?2",
                          chosen->id, photo_id));
  return std::optional<AssignedSlot>(slot_of(*chosen));
}

// Walks backwards so that one pass knows whether a filled step follows. Filled flags 1, 0, 1, 0
// give 0, 1, 0, 0: the second step is a gap, the last is simply not reached yet.
std::vector<bool> placeholder_needed(const std::vector<bool>& filled) {
  std::vector<bool> out(filled.size(), false);
  bool later_filled = false;
  // Testing before the decrement lets the unsigned index stop after 0 without wrapping, and skips
  // an empty list.
  for (std::size_t i = filled.size(); i-- > 0;) {
    out[i] = !filled[i] && later_filled;
    if (filled[i]) later_filled = true;
  }
  return out;
}

Result<bool> step_filled(Database& db, std::string_view session_id, std::string_view step_id) {
  OSTREL_TRY(auto row, db.query_optional<std::int64_t>(
                           "SELECT 1 FROM photos WHERE session_id = ?1 AND scenario_step_id = ?2 AND deleted_at IS "
                           "NULL LIMIT 1",
                           session_id, step_id));
  return row.has_value();
}

// An empty step_id removes the pin. The id is not checked here but when the pin is used, against
// the scenario of that moment. A lock failure is returned, where read_settings falls back to
// defaults.
Status pin_slot(CaptureGuideState& guide, std::string_view session_id, std::optional<std::string> step_id) {
  OSTREL_TRY(auto lock, guide.sessions.lock());
  (*lock)[std::string(session_id)].pinned_step_id = std::move(step_id);
  return {};
}

// Changes the flag alone: a pin set earlier stays until the next assign_new_photo for a session
// with a scenario.
Status set_enabled(CaptureGuideState& guide, std::string_view session_id, bool enabled) {
  OSTREL_TRY(auto lock, guide.sessions.lock());
  (*lock)[std::string(session_id)].disabled = !enabled;
  return {};
}

}  // namespace ostrel::capture_guide
