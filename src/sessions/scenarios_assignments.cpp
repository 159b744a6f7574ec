// Placing a session's photos on the steps of its shooting scenario by hand.
//
// One photo per step: whenever a photo is put on a step, every other photo
// of the same session that stood on that step loses it. Drops, swaps,
// shifts and fills all keep this rule, as the capture guide does.
#include <algorithm>
#include <set>

#include "catalog/database.h"
#include "sessions/scenarios.h"
#include "catalog/transaction.h"

namespace ostrel::catalog {

namespace {

// The live photo of the session standing on the step, the most recently
// changed one when there are several.
Result<std::optional<std::string>> photo_of_step(Database& db, std::string_view session_id, std::string_view step_id) {
  // Trashed photos are passed over here although they can still carry a step id, so a step held
  // only by trashed photos counts as empty for a swap.
  return db.query_optional<std::string>(
      "SELECT id FROM photos WHERE session_id = ?1 AND scenario_step_id = ?2 AND deleted_at IS NULL "
      "ORDER BY updated_at DESC LIMIT 1",
      session_id, step_id);
}

// Writes the link alone and frees nothing: a caller that puts a photo on a step must first clear
// that step of the session's other photos, or two would stand on it. An empty step id is stored as
// NULL, which takes the photo off.
Status set_step(Database& db, std::string_view photo_id, const std::optional<std::string>& step_id) {
  OSTREL_CHECK(db.execute("UPDATE photos SET scenario_step_id = ?1 WHERE id = ?2",
                          step_id, photo_id));
  return {};
}

}  // namespace

// Changes the session row only. Photos already on steps of the previous scenario stay there, so a
// session can follow one scenario and still hold photos on the steps of another.
Status session_set_scenario(Database& db, std::string_view session_id, const std::optional<std::string>& scenario_id) {
  auto r = db.execute("UPDATE sessions SET scenario_id = ?1 WHERE id = ?2", scenario_id,
                      session_id);
  if (!r) return fail("Erreur changement de scénario : " + r.error());
  return {};
}

Result<std::string> photo_session(Database& db, std::string_view photo_id) {
  return db.query_value<std::string>("SELECT session_id FROM photos WHERE id = ?1", photo_id);
}

// Both the photo and the step are looked up before the first write, so an unknown id on either
// side leaves the photo where it was. Taking a photo off needs no step lookup and answers an empty
// slot.
Result<std::optional<capture_guide::AssignedSlot>> photo_set_scenario_step(Database& db, std::string_view photo_id,
                                                                          const std::optional<std::string>& step_id) {
  auto session = photo_session(db, photo_id);
  if (!session) return fail("Photo introuvable");
  if (!step_id) {
    OSTREL_CHECK(set_step(db, photo_id, std::nullopt));
    return std::optional<capture_guide::AssignedSlot>{};
  }
  capture_guide::AssignedSlot slot;
  {
    // The name and position are read along with the id because the answer describes the slot the
    // photo lands on, not just that the write went through.
    auto stmt = db.prepare("SELECT id, name, position FROM shooting_scenario_steps WHERE id = ?1");
    if (!stmt || !stmt->bind_all(*step_id)) return fail("Étape introuvable");
    auto has_row = stmt->step();
    if (!has_row || !*has_row) return fail("Étape introuvable");
    auto row = stmt->row();
    auto id = row.get<std::string>(0);
    auto name = row.get<std::string>(1);
    auto position = row.get<std::int64_t>(2);
    if (!id || !name || !position) return fail("Étape introuvable");
    slot = {std::move(*id), std::move(*name), *position};
  }
  // The photo itself is left out by `id <> ?3`, so dropping it again on the step it already holds
  // changes nothing for it. There is no test on deleted_at: trashed photos lose the step too and
  // cannot come back to it as a second photo.
  OSTREL_CHECK(db.execute("UPDATE photos SET scenario_step_id = NULL "
                          "WHERE session_id = ?1 AND scenario_step_id = ?2 AND id <> ?3",
                          *session, *step_id, photo_id));
  OSTREL_CHECK(set_step(db, photo_id, *step_id));
  return std::optional<capture_guide::AssignedSlot>(std::move(slot));
}

// Reads who stands on each step first, then writes, since the first move would otherwise change
// what the second lookup finds. When one step is empty the swap becomes a plain move: with P on A
// and nothing on B, P ends on B.
Status session_scenario_swap(Database& db, std::string_view session_id, std::string_view step_a,
                             std::string_view step_b) {
  // Without this return, swapping a step with itself would still take every photo but one off it.
  if (step_a == step_b) return {};
  OSTREL_TRY(auto photo_a, photo_of_step(db, session_id, step_a));
  OSTREL_TRY(auto photo_b, photo_of_step(db, session_id, step_b));
  if (!photo_a && !photo_b) return {};
  // The two photos change places as one change; each destination keeps only
  // the photo that arrives on it.
  return run_transaction(db, [&]() -> Status {
    // A missing photo is bound as empty text and not as NULL: in SQL `id <> NULL` is never true,
    // so a NULL here would make the freeing statement match no row.
    const std::string a = photo_a.value_or(std::string());
    const std::string b = photo_b.value_or(std::string());
    constexpr std::string_view kFree =
        "UPDATE photos SET scenario_step_id = NULL "
        "WHERE session_id = ?1 AND scenario_step_id = ?2 AND id <> ?3 AND id <> ?4";
    // A step is freed only when a photo is about to arrive on it. This has to come before the two
    // writes below.
    if (photo_a) OSTREL_CHECK(db.execute(kFree, session_id, step_b, a, b));
    if (photo_b) OSTREL_CHECK(db.execute(kFree, session_id, step_a, a, b));
    if (photo_a) OSTREL_CHECK(set_step(db, a, std::string(step_b)));
    if (photo_b) OSTREL_CHECK(set_step(db, b, std::string(step_a)));
    return {};
  });
}

// Plans every move in memory, then writes them in one transaction. With four steps, from_position
// 1 and delta 1, photos on indexes 1, 2 and 3 go to 2, 3 and no step, and the answer is 3.
Result<std::int64_t> session_scenario_shift(Database& db, std::string_view session_id, std::int64_t from_position,
                                            std::int64_t delta) {
  // Tested before the scenario lookup, so a zero shift succeeds even for a session that follows no
  // scenario.
  if (delta == 0) return 0;
  OSTREL_TRY(auto scenario, capture_guide::session_scenario(db, session_id));
  if (!scenario) return fail(std::string(kNoScenario));
  OSTREL_TRY(auto steps, capture_guide::scenario_steps(db, *scenario));
  const auto count = static_cast<std::int64_t>(steps.size());

  struct Move {
    std::string photo_id;
    std::optional<std::string> step_id;
  };
  std::vector<Move> moves;
  // Only live photos are planned. A trashed photo keeps its step unless that step turns out to be
  // a destination.
  OSTREL_CHECK(db.query_each(
      "SELECT id, scenario_step_id FROM photos WHERE session_id = ?1 AND scenario_step_id IS NOT NULL "
      "AND deleted_at IS NULL",
      [&](const Row& r) -> Status {
        OSTREL_TRY(auto photo_id, r.get<std::string>(0));
        OSTREL_TRY(auto step_id, r.get<std::string>(1));
        auto it = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.id == step_id; });
        // The photo stands on a step of some other scenario; the shift leaves it alone.
        if (it == steps.end()) return {};
        const auto index = static_cast<std::int64_t>(it - steps.begin());
        // The comparison uses the place in the ordered step list, counted from 0, and not the
        // position stored with the step. A negative from_position therefore takes in every step.
        if (index < from_position) return {};
        // Saturating: t is out of range whenever the sum would overflow.
        std::int64_t target = 0;
        bool in_range = !__builtin_add_overflow(index, delta, &target) && target >= 0 && target < count;
        moves.push_back({std::move(photo_id),
                         in_range ? std::optional<std::string>(steps[static_cast<std::size_t>(target)].id)
                                  : std::nullopt});
        return {};
      },
      session_id));

  return run_transaction(db, [&]() -> Result<std::int64_t> {
    // Three passes in a fixed order: lift the moving photos, free the destinations, place the
    // photos. The lift is what takes off a photo that runs off the end when nothing arrives on its
    // old step. Freeing after placing would remove the photos just placed.
    for (const auto& m : moves) OSTREL_CHECK(set_step(db, m.photo_id, std::nullopt));
    // Destinations keep only the photos that arrive on them.
    std::set<std::string> destinations;
    for (const auto& m : moves)
      if (m.step_id) destinations.insert(*m.step_id);
    for (const auto& step_id : destinations) {
      OSTREL_CHECK(db.execute("UPDATE photos SET scenario_step_id = NULL "
                              "WHERE session_id = ?1 AND scenario_step_id = ?2",
                              session_id, step_id));
    }
    for (const auto& m : moves)
      if (m.step_id) OSTREL_CHECK(set_step(db, m.photo_id, m.step_id));
    // Photos that ran off either end are counted as well, so the answer can be larger than the
    // number of photos now standing on a step.
    return static_cast<std::int64_t>(moves.size());
  });
}

// Photos with a parent and photos marked as reference are not candidates. Capture time falls back
// to the creation time when there is no EXIF date, and the final sort on id keeps the order the
// same from one run to the next when all else is equal.
Result<std::int64_t> session_scenario_autofill(Database& db, std::string_view session_id,
                                               const std::optional<std::string>& start_photo_id) {
  OSTREL_TRY(auto scenario, capture_guide::session_scenario(db, session_id));
  if (!scenario) return fail(std::string(kNoScenario));
  OSTREL_TRY(auto steps, capture_guide::scenario_steps(db, *scenario));
  std::vector<std::string> candidates;
  OSTREL_CHECK(db.query_each(
      "SELECT id FROM photos WHERE session_id = ?1 AND deleted_at IS NULL AND parent_id IS NULL "
      "AND (is_reference IS NULL OR is_reference = 0) "
      "ORDER BY COALESCE(captured_at_exif, created_at) ASC, created_at ASC, original_filename ASC, id ASC",
      [&](const Row& r) -> Status {
        OSTREL_TRY(auto id, r.get<std::string>(0));
        candidates.push_back(std::move(id));
        return {};
      },
      session_id));
  std::size_t start = 0;
  if (start_photo_id) {
    auto it = std::find(candidates.begin(), candidates.end(), *start_photo_id);
    // A start photo that is not a candidate, for instance one in the trash, is ignored and the
    // fill begins at the first candidate.
    if (it != candidates.end()) start = static_cast<std::size_t>(it - candidates.begin());
  }
  // The subtraction cannot wrap, because start is either 0 or the index of a found candidate. With
  // 5 candidates, start 2 and 4 steps, n is min(3, 4) = 3: candidates 2, 3 and 4 go on steps 0, 1
  // and 2, and step 3 stays empty.
  const std::size_t n = std::min(candidates.size() - start, steps.size());
  return run_transaction(db, [&]() -> Result<std::int64_t> {
    // The whole scenario is emptied first, including photos taken before the start photo, so
    // nothing from an earlier placing remains. This happens even when n is 0.
    OSTREL_CHECK(db.execute("UPDATE photos SET scenario_step_id = NULL "
                            "WHERE session_id = ?1 AND scenario_step_id IN "
                            "(SELECT id FROM shooting_scenario_steps WHERE scenario_id = ?2)",
                            session_id, *scenario));
    for (std::size_t k = 0; k < n; ++k) OSTREL_CHECK(set_step(db, candidates[start + k], steps[k].id));
    return static_cast<std::int64_t>(n);
  });
}

Status session_scenario_clear(Database& db, std::string_view session_id,
                              const std::optional<std::string>& scenario_id) {
  std::optional<std::string> scenario = scenario_id;
  if (!scenario) {
    OSTREL_TRY(scenario, capture_guide::session_scenario(db, session_id));
    // A session without a scenario has nothing to clear, so this is a success, whereas shift and
    // autofill answer an error in the same case.
    if (!scenario) return {};
  }
  // The subquery limits the clearing to this scenario's steps; the session's photos on steps of
  // other scenarios stay in place.
  OSTREL_CHECK(db.execute("UPDATE photos SET scenario_step_id = NULL "
                          "WHERE session_id = ?1 AND scenario_step_id IN "
                          "(SELECT id FROM shooting_scenario_steps WHERE scenario_id = ?2)",
                          session_id, *scenario));
  return {};
}

}  // namespace ostrel::catalog
