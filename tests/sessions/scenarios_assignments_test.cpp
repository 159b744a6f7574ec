// Placing photos on steps by hand (drop, swap, shift, fill, clear) and the
// listings of sessions by scenario.
#include "sessions/scenarios.h"
#include "sessions/sessions_fixture.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

// Drives the commands that put a session's photos on the steps of a shooting scenario, then reads
// the photos table back to see where each one stands. The tests share session s1, which follows
// scenario "sc" with steps k0 to k3 at positions 0 to 3; a second scenario, "other", shows what
// must be left alone. Starting positions are written with SQL and results are compared as one line
// of text, such as "a=k1 b=-". The last test turns to the listings, which give one row for each
// pair of session and scenario.
class Assignments : public SessionsFixture {
 protected:
  void SetUp() override {
    add_patient("p1");
    add_session("s1", "p1");
    exec(db(),
         "INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Quatre vues'), ('other', 'Autre');"
         "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
         "('k0', 'sc', 'Vue 0', 0), ('k1', 'sc', 'Vue 1', 1), ('k2', 'sc', 'Vue 2', 2), ('k3', 'sc', 'Vue 3', 3), "
         "('o0', 'other', 'Autre', 0);"
         "UPDATE sessions SET scenario_id = 'sc' WHERE id = 's1';");
  }
  // Writes the column directly, so a test can set up states the commands avoid, such as two photos
  // on one step. The values are pasted into the SQL, so ids must not contain quotes.
  void place(const std::string& photo, const std::string& step) {
    exec(db(), "UPDATE photos SET scenario_step_id = '" + step + "' WHERE id = '" + photo + "'");
  }
  // Photo ids by step of the session's live photos, "-" for none.
  std::string layout() {
    // Trashed photos are listed too, since deleted_at is not looked at. COALESCE is needed because
    // joining NULL to text gives NULL, which group_concat skips: a photo without a step would
    // disappear from the line. The inner ORDER BY lists the photos by id.
    return query_text_or_null(db(),
                              "SELECT group_concat(id || '=' || COALESCE(scenario_step_id, '-'), ' ') FROM "
                              "(SELECT id, scenario_step_id FROM photos WHERE session_id = 's1' ORDER BY id)");
  }
  // Live photos standing on one step each: no step holds two.
  bool one_photo_per_step() {
    // Photos without a step must be left out first: GROUP BY puts NULLs in one group, so two
    // unplaced photos would look like two on one step.
    return query_int(db(), "SELECT COUNT(*) FROM (SELECT scenario_step_id FROM photos WHERE session_id = 's1' AND "
                           "scenario_step_id IS NOT NULL GROUP BY scenario_step_id HAVING COUNT(*) > 1)") == 0;
  }
};

TEST_F(Assignments, SetScenarioKeepsThePhotosOnTheirSteps) {
  add_photo("a", "s1");
  place("a", "k1");
  exec(db(), "UPDATE sessions SET sync_status = 'synced'");
  ok("session_set_scenario", {{"params", {{"sessionId", "s1"}, {"scenarioId", nullptr}}}});
  EXPECT_EQ(query_text_or_null(db(), "SELECT scenario_id FROM sessions"), "<null>");
  EXPECT_EQ(step_of("a"), "k1");
  // Parameters may also come as an array, in the order session, scenario. The scenario id is not
  // checked against the table: "anything" is stored as it is.
  ok("session_set_scenario", {{"params", json::array({"s1", "anything"})}});
  EXPECT_EQ(query_text(db(), "SELECT scenario_id || '/' || sync_status FROM sessions"), "anything/synced");
  // An unknown session is not an error.
  ok("session_set_scenario", {{"params", {{"sessionId", "nobody"}, {"scenarioId", "sc"}}}});
}

TEST_F(Assignments, DropPhotoOnStep) {
  add_photo("a", "s1");
  add_photo("b", "s1");
  place("a", "k2");
  exec(db(), "UPDATE photos SET sync_status = 'synced'");
  // k2 is taken by a, so a is put off its step before b stands alone there. The reply describes
  // the step reached.
  auto slot = ok("photo_set_scenario_step", {{"photoId", "b"}, {"stepId", "k2"}});
  EXPECT_EQ(slot, json({{"position", 2}, {"stepId", "k2"}, {"stepName", "Vue 2"}}));
  EXPECT_EQ(layout(), "a=- b=k2");
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM photos WHERE sync_status = 'synced'"), 2);
  // A missing stepId and a null one both take the photo off, and the reply is null.
  EXPECT_TRUE(ok("photo_set_scenario_step", {{"photoId", "b"}}).is_null());
  EXPECT_TRUE(ok("photo_set_scenario_step", {{"photoId", "b"}, {"stepId", nullptr}}).is_null());
  EXPECT_EQ(layout(), "a=- b=-");
  EXPECT_EQ(err("photo_set_scenario_step", {{"photoId", "nobody"}, {"stepId", "k0"}}), "Photo introuvable");
  place("a", "k1");
  EXPECT_EQ(err("photo_set_scenario_step", {{"photoId", "b"}, {"stepId", "nobody"}}), "Étape introuvable");
  // The failed call changed nothing: a still has k1.
  EXPECT_EQ(layout(), "a=k1 b=-");
}

TEST_F(Assignments, SwapExchangesAndFreesTheDestinations) {
  add_photo("a", "s1", "2024-01-01 10:00:00");
  add_photo("b", "s1", "2024-01-01 10:00:00");
  add_photo("c", "s1", "2024-01-01 09:00:00");  // an older second photo on k1
  add_photo("t", "s1");                         // in the trash, on k1
  place("a", "k0");
  place("b", "k1");
  place("c", "k1");
  place("t", "k1");
  // The CASE has no ELSE, so deleted_at becomes NULL for a, b and c, and t alone is trashed. With
  // updated_at copied from created_at, c is older than b by either time.
  exec(db(), "UPDATE photos SET updated_at = created_at, deleted_at = CASE id WHEN 't' THEN '2024' END");
  // Each step gives one photo to the exchange. On k1 that is b, the newer of the two live ones.
  EXPECT_TRUE(ok("session_scenario_swap", {{"sessionId", "s1"}, {"stepA", "k0"}, {"stepB", "k1"}}).is_null());
  // a and b change places; c and the trashed photo stood on k1, a's
  // destination, and lose it.
  EXPECT_EQ(layout(), "a=k1 b=k0 c=- t=-");
  EXPECT_TRUE(one_photo_per_step());

  // One empty side: the photo moves.
  ok("session_scenario_swap", {{"sessionId", "s1"}, {"stepA", "k3"}, {"stepB", "k1"}});
  EXPECT_EQ(layout(), "a=k3 b=k0 c=- t=-");
  // Same step: nothing, even with no catalog.
  close_catalog();
  // Equal steps are answered before the catalog is needed, which is why a closed one gives no
  // error here.
  EXPECT_TRUE(ok("session_scenario_swap", {{"sessionId", "s1"}, {"stepA", "k3"}, {"stepB", "k3"}}).is_null());
}

TEST_F(Assignments, ShiftForwardDropsTheLastPhoto) {
  for (const char* p : {"a", "b", "c", "d"}) add_photo(p, "s1");
  place("a", "k0");
  place("b", "k1");
  place("c", "k2");
  place("d", "k3");
  // Each photo moves by one position: a from 0 to 1, up to d from 3 to 4, where there is no step.
  // d comes off and still counts, hence 4.
  EXPECT_EQ(ok("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", 0}, {"delta", 1}}), 4);
  EXPECT_EQ(layout(), "a=k1 b=k2 c=k3 d=-");
}

TEST_F(Assignments, ShiftBackwardFreesTheStepItLandsOn) {
  for (const char* p : {"b", "c", "d", "x"}) add_photo(p, "s1");
  place("b", "k1");
  place("c", "k2");
  place("d", "k3");
  place("x", "o0");  // a step of another scenario: left alone
  // Positions from 2 up move: c goes from 2 to 1 and d from 3 to 2. b at position 1 does not move
  // but loses its step to c, and is not counted, hence 2.
  EXPECT_EQ(ok("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", 2}, {"delta", -1}}), 2);
  EXPECT_EQ(layout(), "b=- c=k1 d=k2 x=o0");
  EXPECT_TRUE(one_photo_per_step());
}

TEST_F(Assignments, ShiftEdges) {
  add_photo("a", "s1");
  place("a", "k0");
  // Position 4 is past the last step, so no photo is concerned.
  EXPECT_EQ(ok("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", 4}, {"delta", 1}}), 0);
  // A start below 0 takes in the whole scenario. a would go from 0 to -1, so it comes off and
  // counts as one.
  EXPECT_EQ(ok("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", -5}, {"delta", -1}}), 1);
  EXPECT_EQ(layout(), "a=-");
  place("a", "k0");
  // Even the largest 64-bit delta only lands past the last step, so a comes off as with any shift
  // too far.
  EXPECT_EQ(ok("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", 0},
                                          {"delta", std::numeric_limits<std::int64_t>::max()}}),
            1);
  EXPECT_EQ(layout(), "a=-");
  exec(db(), "UPDATE sessions SET scenario_id = NULL");
  EXPECT_EQ(err("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", 0}, {"delta", 1}}),
            "La séance ne suit aucun scénario");
  close_catalog();
  // A delta of 0 returns before the catalog is looked at; the next call, with a delta of 1,
  // reports it closed.
  EXPECT_EQ(ok("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", 0}, {"delta", 0}}), 0);
  EXPECT_EQ(err("session_scenario_shift", {{"sessionId", "s1"}, {"fromPosition", 0}, {"delta", 1}}),
            "Catalogue non ouvert");
}

TEST_F(Assignments, AutofillInCaptureOrder) {
  // Capture order: exif time, else creation time, then creation, file name, id.
  add_photo("p5", "s1", "2024-01-01 10:05:00");
  // Created last but with an exif time of 10:01, so p1 comes first in capture order.
  add_photo("p1", "s1", "2024-01-01 12:00:00", "2024-01-01 10:01:00");
  add_photo("p3", "s1", "2024-01-01 10:03:00");
  add_photo("p2", "s1", "2024-01-01 10:02:00");
  add_photo("p4", "s1", "2024-01-01 10:04:00");
  add_photo("ref", "s1", "2024-01-01 09:00:00");
  add_photo("child", "s1", "2024-01-01 09:00:00");
  // ref and child have the earliest time, 09:00, and would take the first steps if reference and
  // child photos were not passed over.
  exec(db(), "UPDATE photos SET is_reference = 1 WHERE id = 'ref'");
  exec(db(), "UPDATE photos SET parent_id = 'p1' WHERE id = 'child'");
  place("ref", "k2");  // reference photos are taken off too
  place("p5", "o0");   // a step of another scenario
  exec(db(), "DELETE FROM shooting_scenario_steps WHERE id = 'k3'");  // three steps left

  // Three steps are left for five usable photos, so p1, p2 and p3 are placed and p4 is not. p5
  // keeps o0, which belongs to the other scenario.
  EXPECT_EQ(ok("session_scenario_autofill", {{"sessionId", "s1"}}), 3);
  EXPECT_EQ(layout(), "child=- p1=k0 p2=k1 p3=k2 p4=- p5=o0 ref=-");

  exec(db(), "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES ('k3', 'sc', 'Vue 3', 3)");
  // Filling starts with p3 on the first step, not on its former one: p3, p4 and p5 take k0, k1 and
  // k2, and k3 stays empty. p1 and p2 lose their steps, and p5 leaves o0.
  EXPECT_EQ(ok("session_scenario_autofill", {{"sessionId", "s1"}, {"startPhotoId", "p3"}}), 3);
  EXPECT_EQ(layout(), "child=- p1=- p2=- p3=k0 p4=k1 p5=k2 ref=-");
  // A start photo that is not among the usable ones is ignored, and filling begins with p1 as if
  // none was given.
  for (const char* start : {"ref", "child", "nobody"})
    EXPECT_EQ(ok("session_scenario_autofill", {{"sessionId", "s1"}, {"startPhotoId", start}}), 4) << start;
  EXPECT_EQ(layout(), "child=- p1=k0 p2=k1 p3=k2 p4=k3 p5=- ref=-");

  exec(db(), "UPDATE sessions SET scenario_id = 'empty'; INSERT INTO shooting_scenarios (id, name) VALUES ('empty', 'E')");
  EXPECT_EQ(ok("session_scenario_autofill", {{"sessionId", "s1"}}), 0);
  exec(db(), "UPDATE sessions SET scenario_id = NULL");
  EXPECT_EQ(err("session_scenario_autofill", {{"sessionId", "s1"}}), "La séance ne suit aucun scénario");
}

TEST_F(Assignments, ClearTakesPhotosOffOneScenario) {
  add_photo("a", "s1");
  add_photo("b", "s1");
  add_photo("t", "s1");
  place("a", "k0");
  place("b", "o0");
  place("t", "k1");
  exec(db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = 't'");
  // A named scenario limits the clearing to its own steps, so only b on o0 is taken off.
  ok("session_scenario_clear", {{"sessionId", "s1"}, {"scenarioId", "other"}});
  EXPECT_EQ(layout(), "a=k0 b=- t=k1");
  // Without a scenarioId the session's own scenario is cleared. The trashed photo is freed too,
  // and the session goes on following "sc".
  ok("session_scenario_clear", {{"sessionId", "s1"}});
  EXPECT_EQ(layout(), "a=- b=- t=-");
  EXPECT_EQ(query_text(db(), "SELECT scenario_id FROM sessions"), "sc");
  exec(db(), "UPDATE sessions SET scenario_id = NULL");
  place("a", "k0");
  // With no scenario to fall back on, this does nothing and is not an error, unlike shift and
  // autofill.
  ok("session_scenario_clear", {{"sessionId", "s1"}});
  EXPECT_EQ(step_of("a"), "k0");
}

TEST_F(Assignments, ScenarioSessionListings) {
  add_patient("p2", "Martin", "Paul");
  add_session("s2", "p2", "Contrôle", "ortho", "2024-05-01 10:00:00");
  add_session("s3", "p2", "Poubelle", std::nullopt, "2024-06-01 10:00:00");
  add_photo("a", "s1", "2024-01-01 10:00:00");
  add_photo("b", "s1", "2024-01-02 10:00:00");
  add_photo("c", "s1", "2024-01-03 10:00:00", "2023-01-01 00:00:00");
  add_photo("d", "s2");
  add_photo("e", "s2");
  add_photo("f", "s3");
  add_photo("g", "s2");
  place("a", "k0");
  place("b", "o0");
  place("d", "k1");
  place("e", "k1");  // two photos on one step count twice
  place("f", "k0");
  exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's3'");
  exec(db(), "UPDATE shooting_scenarios SET is_archived = 1 WHERE id = 'other'");

  auto rows = ok("list_scenario_sessions");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["entryId"], "s2:sc");
  // d and e share k1 and make 2; photosCount adds g, which is on no step.
  EXPECT_EQ(rows[0]["scenarioPhotoCount"], 2);
  EXPECT_EQ(rows[0]["photosCount"], 3);
  EXPECT_EQ(rows[0]["kind"], "scenario");
  EXPECT_EQ(rows[0]["patientNom"], "Martin");
  EXPECT_EQ(rows[0]["scenarioStepCount"], 4);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capturedAt", "createdAt", "entryId", "id", "kind", "lastPhotoAt",
                                             "patientDateNaissance", "patientId", "patientNom", "patientPrenom",
                                             "photosCount", "scenarioId", "scenarioName", "scenarioPhotoCount",
                                             "scenarioStepCount", "specialtyId", "title"}));
  // s1 twice (two scenarios, the archived one included), newest photo first.
  EXPECT_EQ(rows[1]["entryId"], "s1:other");
  EXPECT_EQ(rows[2]["entryId"], "s1:sc");
  EXPECT_EQ(rows[2]["photosCount"], 3);
  // The time covers the whole session, not this scenario: a, the one photo on "sc", is from 1
  // January, while b on the other scenario is from 2 January. c was created on 3 January but
  // counts by its exif time in 2023.
  EXPECT_EQ(rows[2]["lastPhotoAt"], "2024-01-02 10:00:00");

  EXPECT_EQ(ok("list_scenario_sessions", {{"patientId", "p1"}}).size(), 2u);
  EXPECT_EQ(ok("list_scenario_sessions", {{"specialtyId", "ortho"}}).size(), 1u);
  // The last argument is a JSON array of entry ids. s3 is in the trash and s2 has no photo on
  // "other", so one of the three keys gives a row.
  auto keyed = query_scenario_sessions(db(), std::nullopt, std::nullopt, std::string(R"(["s1:sc","s3:sc","s2:other"])"));
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(keyed->size(), 1u);
  // An empty array selects nothing, while leaving the argument out selects without limit. Text
  // that is not valid JSON is an error.
  EXPECT_EQ(query_scenario_sessions(db(), std::nullopt, std::nullopt, std::string("[]"))->size(), 0u);
  EXPECT_FALSE(query_scenario_sessions(db(), std::nullopt, std::nullopt, std::string("{")));

  // Trashed photos on steps give nothing; a patient in the trash hides all.
  exec(db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'b'");
  EXPECT_EQ(ok("list_scenario_sessions").size(), 2u);
  exec(db(), "UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p2'");
  EXPECT_EQ(ok("list_scenario_sessions").size(), 1u);

  // Groups the patient's entries by session id. s1 has one left, since b was its single photo on
  // "other".
  auto entries = session_scenario_entries(db(), "p1");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->at("s1").size(), 1u);
}

}  // namespace
}  // namespace ostrel::catalog::testing
