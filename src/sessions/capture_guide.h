#pragma once
// The capture guide: which step of a session's shooting scenario the next
// imported photo fills, and the in-memory settings (a pinned step, an off
// switch) the user gives it per session.
//
// The photo import calls assign_new_photo once for every photo it inserts,
// right after the insert, while it still holds the catalog lock. A failure
// is for the import to log: it never fails the import.
//
// Lock order: the catalog lock first, then the guide lock; the guide lock is
// never held across a database statement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/poison_mutex.h"
#include "core/result.h"

namespace ostrel {

namespace catalog {
class Database;
}

// The guide settings of one session.
struct SessionGuide {
  std::optional<std::string> pinned_step_id;  // the step the next import takes
  bool disabled = false;                      // the guide is switched off
};

// Managed state: the guide settings by session id. In memory only; entries
// are never removed and outlive the open catalog.
struct CaptureGuideState {
  PoisonMutex<std::unordered_map<std::string, SessionGuide>> sessions;
};

namespace capture_guide {

// One row of shooting_scenario_steps: position is the stored position, not
// an index.
struct Step {
  std::string id;
  std::string name;
  std::int64_t position = 0;
};

// The step a photo was put on ({"stepId", "stepName", "position"}).
struct AssignedSlot {
  std::string step_id;
  std::string step_name;
  std::int64_t position = 0;
};

inline AssignedSlot slot_of(const Step& s) { return {s.id, s.name, s.position}; }

// The session's scenario id when the session names a scenario row that
// exists (sessions in the trash included); none otherwise.
Result<std::optional<std::string>> session_scenario(catalog::Database& db, std::string_view session_id);

// The scenario's steps ordered by position, then id.
Result<std::vector<Step>> scenario_steps(catalog::Database& db, std::string_view scenario_id);

// The first step that no live photo of the session stands on.
Result<std::optional<Step>> first_free_step(catalog::Database& db, std::string_view session_id,
                                            std::string_view scenario_id);

// The step the next photo will take: the pinned step when it is a step of
// the scenario (filled or not), else the first free step. Reads the guide
// settings without creating an entry.
Result<std::optional<Step>> current_step(CaptureGuideState& guide, catalog::Database& db,
                                         std::string_view session_id, std::string_view scenario_id);

// Puts a newly imported photo on the step the guide chooses and takes that
// step off every other photo of the session. None when the session follows
// no scenario, the guide is off, or no step is left. A pin is used up by
// the call whether or not it served.
Result<std::optional<AssignedSlot>> assign_new_photo(CaptureGuideState& guide, catalog::Database& db,
                                                     std::string_view session_id, std::string_view photo_id);

// For the filled flags of the steps in step order: true for an empty step
// that comes before a filled one (a missing view).
std::vector<bool> placeholder_needed(const std::vector<bool>& filled);

// Whether a live photo of the session stands on the step.
Result<bool> step_filled(catalog::Database& db, std::string_view session_id, std::string_view step_id);

// Settings commands on the guide state alone.
Status pin_slot(CaptureGuideState& guide, std::string_view session_id, std::optional<std::string> step_id);
Status set_enabled(CaptureGuideState& guide, std::string_view session_id, bool enabled);

// The settings of a session as the status reports them: defaults (enabled,
// no pin) for a session without entry or when the guide lock is poisoned.
SessionGuide read_settings(CaptureGuideState& guide, std::string_view session_id);

}  // namespace capture_guide
}  // namespace ostrel
