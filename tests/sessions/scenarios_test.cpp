// Shooting scenario definitions, step list replacement and the built-in
// scenarios.
#include "catalog/catalog_manager.h"
#include "catalog/predefined_scenarios.h"
#include "sessions/sessions_fixture.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

// Covers the life of a shooting scenario through its commands: the built-in ones of a new catalog,
// then creating, listing, updating, duplicating, replacing steps and resetting. Photos point at
// step ids, so much of the checking is about which ids survive a change and which photos are
// freed. Refused requests are followed by counts or rereads showing that nothing was half written.
// Each test starts from the four built-in scenarios with sort orders 0 to 3, which is why a newly
// created one gets 4.
class Scenarios : public SessionsFixture {
 protected:
  std::string create(const json& params) { return ok("scenario_create", {{"params", params}}).get<std::string>(); }
  std::vector<std::string> step_ids(const std::string& scenario) {
    std::vector<std::string> ids;
    // The reply is held in a variable because the loop runs over a part of it: looping straight
    // over ok(...)["steps"] would leave a reference into a destroyed temporary.
    const auto record = ok("scenario_get", {{"id", scenario}});
    for (const auto& s : record["steps"]) ids.push_back(s["id"]);
    return ids;
  }
};

TEST_F(Scenarios, NewCatalogHasTheFourBuiltInScenarios) {
  auto list = ok("scenario_list");
  ASSERT_EQ(list.size(), 4u);
  const char* ids[] = {"scn_ortho_ol_debut", "scn_ortho_abo", "scn_logosw_9vues", "scn_ortho_12vues"};
  const int counts[] = {10, 8, 9, 12};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]["id"], ids[i]);
    EXPECT_EQ(list[i]["sortOrder"], i);
    EXPECT_EQ(list[i]["stepCount"], counts[i]);
    EXPECT_EQ(list[i]["isPredefined"], true);
    EXPECT_EQ(list[i]["specialtyId"], "ortho");
  }
  // 10 + 8 + 9 + 12 = 39, so no built-in step has a hint.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM shooting_scenario_steps WHERE hint IS NULL"), 39);
  auto rec = ok("scenario_get", {{"id", "scn_ortho_abo"}});
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "description", "id", "isArchived", "isPredefined", "name",
                                             "sessionCount", "sortOrder", "specialtyId", "steps", "updatedAt"}));
  EXPECT_EQ(rec["steps"][2], json({{"hint", nullptr},
                                   {"id", "scn_ortho_abo_03"},
                                   {"name", "Visage de face, sourire"},
                                   {"position", 2}}));
  EXPECT_TRUE(ok("scenario_get", {{"id", "nobody"}}).is_null());

  // Opening again writes nothing.
  auto before = query_text(db(), "SELECT group_concat(updated_at) FROM shooting_scenarios");
  close_catalog();
  // Opening seeds the built-in scenarios again. Rewriting rows that have not changed would move
  // updated_at, which the comparison below would show.
  auto reopened = CatalogManager::open(*load_catalog_config(dir_ / "catalog"));
  ASSERT_TRUE(reopened) << reopened.error();
  **state_->catalog.lock() = std::move(*reopened);
  EXPECT_EQ(query_text(db(), "SELECT group_concat(updated_at) FROM shooting_scenarios"), before);
}

TEST_F(Scenarios, CreateListAndCounts) {
  // Names and hints are trimmed. A blank hint becomes null, whereas an empty description is kept
  // as an empty string.
  auto id = create({{"name", "  Mon scénario  "},
                    {"specialtyId", "endo"},
                    {"description", ""},
                    {"steps", {{{"name", " Face "}, {"hint", "  "}}, {{"name", "Profil"}, {"hint", " de côté "}}}}});
  auto rec = ok("scenario_get", {{"id", id}});
  EXPECT_EQ(rec["name"], "Mon scénario");
  EXPECT_EQ(rec["description"], "");
  EXPECT_EQ(rec["sortOrder"], 4);
  EXPECT_EQ(rec["isPredefined"], false);
  ASSERT_EQ(rec["steps"].size(), 2u);
  EXPECT_EQ(rec["steps"][0]["name"], "Face");
  EXPECT_EQ(rec["steps"][0]["hint"], nullptr);
  EXPECT_EQ(rec["steps"][1]["hint"], "de côté");

  add_patient("p1");
  add_session("s1", "p1");
  add_session("s2", "p1");
  exec(db(), "UPDATE sessions SET scenario_id = '" + id + "'");
  exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's2'");
  // Both sessions follow the scenario, but s2 is in the trash and is not counted.
  EXPECT_EQ(ok("scenario_get", {{"id", id}})["sessionCount"], 1);

  // A 130-character name keeps 120 characters; blank names write nothing.
  std::string long_name = "é" + std::string(129, 'e');  // 130 characters, 131 bytes
  auto long_id = create({{"name", long_name}});
  auto stored = ok("scenario_get", {{"id", long_id}})["name"].get<std::string>();
  // The limit counts characters, not bytes: "é" takes 2 bytes and the 119 letters after it 119, so
  // 120 characters are 121 bytes.
  EXPECT_EQ(stored, long_name.substr(0, 121));
  auto count = query_int(db(), "SELECT COUNT(*) FROM shooting_scenarios");
  EXPECT_EQ(err("scenario_create", {{"params", {{"name", "   "}}}}), "Le nom ne peut pas être vide");
  // The third step is blank after two good ones. The scenario row and the steps a and b must not
  // remain either, as the two counts below check.
  EXPECT_EQ(err("scenario_create", {{"params", {{"name", "X"}, {"steps", {{{"name", "a"}}, {{"name", "b"}}, {{"name", " "}}}}}}}),
            "Le nom ne peut pas être vide");
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM shooting_scenarios"), count);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM shooting_scenario_steps WHERE name IN ('a', 'b')"), 0);
}

TEST_F(Scenarios, ListOrderAndArchive) {
  exec(db(), "UPDATE shooting_scenarios SET sort_order = 7");
  create({{"name", "beta"}});
  create({{"name", "Alpha"}});
  // Sets equal sort orders again, since the two created scenarios got their own. The name now
  // decides.
  exec(db(), "UPDATE shooting_scenarios SET sort_order = 7");
  auto archived = create({{"name", "Archivé"}});
  // Sort order 0 would put this one first, yet it is listed last below: archived scenarios come
  // after the others whatever their order.
  ok("scenario_update", {{"params", {{"id", archived}, {"isArchived", true}, {"sortOrder", 0}}}});
  // A null includeArchived means no: 4 built-in and 2 created scenarios remain.
  auto list = ok("scenario_list", {{"includeArchived", nullptr}});
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0]["name"], "Alpha");
  EXPECT_EQ(list[1]["name"], "beta");
  // Names are compared without regard to case. In plain byte order the capital L would come before
  // the small b of "beta".
  EXPECT_EQ(list[2]["name"], "LOGOSw — 9 vues");
  auto with = ok("scenario_list", {{"includeArchived", true}});
  ASSERT_EQ(with.size(), 7u);
  EXPECT_EQ(with[6]["id"], archived);
  EXPECT_EQ(with[6]["isArchived"], true);
}

TEST_F(Scenarios, Update) {
  auto id = create({{"name", "S"}, {"specialtyId", "endo"}, {"description", "d"}});
  // clearSpecialty wins over a specialtyId sent with it. An empty description is a value and
  // replaces the old one.
  ok("scenario_update", {{"params", {{"id", id}, {"clearSpecialty", true}, {"specialtyId", "paro"}, {"description", ""}}}});
  auto rec = ok("scenario_get", {{"id", id}});
  EXPECT_EQ(rec["specialtyId"], nullptr);
  EXPECT_EQ(rec["description"], "");
  // The blank name refuses the whole update, so the sort order sent along is not written and stays
  // 4.
  EXPECT_EQ(err("scenario_update", {{"params", {{"id", id}, {"name", " "}, {"sortOrder", 50}}}}),
            "Le nom ne peut pas être vide");
  EXPECT_EQ(ok("scenario_get", {{"id", id}})["sortOrder"], 4);
  // A null name is not a blank one: it raises no error, and the specialty is still written.
  ok("scenario_update", {{"params", {{"id", id}, {"name", nullptr}, {"specialtyId", "paro"}}}});
  EXPECT_EQ(ok("scenario_get", {{"id", id}})["specialtyId"], "paro");
  // Neither an unknown id nor an update without fields is an error.
  ok("scenario_update", {{"params", {{"id", "nobody"}, {"name", "x"}}}});
  ok("scenario_update", {{"params", {{"id", id}}}});
  // Built-in scenarios change like any other and stay built in.
  ok("scenario_update", {{"params", {{"id", "scn_ortho_abo"}, {"name", "ABO perso"}}}});
  EXPECT_EQ(ok("scenario_get", {{"id", "scn_ortho_abo"}})["isPredefined"], true);
}

TEST_F(Scenarios, Duplicate) {
  // The source is archived and built in; the copy must be neither, but it takes over the
  // specialty, the steps and their hints.
  ok("scenario_update", {{"params", {{"id", "scn_logosw_9vues"}, {"isArchived", true}}}});
  exec(db(), "UPDATE shooting_scenario_steps SET hint = 'h' WHERE id = 'scn_logosw_9vues_02'");
  auto copy = ok("scenario_duplicate", {{"id", "scn_logosw_9vues"}, {"name", " Copie "}}).get<std::string>();
  auto rec = ok("scenario_get", {{"id", copy}});
  EXPECT_EQ(rec["name"], "Copie");
  EXPECT_EQ(rec["isArchived"], false);
  EXPECT_EQ(rec["isPredefined"], false);
  EXPECT_EQ(rec["specialtyId"], "ortho");
  EXPECT_EQ(rec["sortOrder"], 4);
  ASSERT_EQ(rec["steps"].size(), 9u);
  EXPECT_EQ(rec["steps"][1]["hint"], "h");
  EXPECT_EQ(rec["steps"][8]["name"], "Occlusale mandibulaire");
  // The copied steps get ids of their own, so photos on the original's steps do not end up on the
  // copy.
  EXPECT_NE(rec["steps"][0]["id"], "scn_logosw_9vues_01");
  auto count = query_int(db(), "SELECT COUNT(*) FROM shooting_scenarios");
  EXPECT_EQ(err("scenario_duplicate", {{"id", "nobody"}, {"name", "x"}}), "Scénario introuvable");
  EXPECT_EQ(err("scenario_duplicate", {{"id", "scn_ortho_abo"}, {"name", ""}}), "Le nom ne peut pas être vide");
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM shooting_scenarios"), count);
  // Both refusals must leave no transaction open, or later writes on this connection would fall
  // into it.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Scenarios, StepReplacementKeepsIdsAndFreesRemovedSteps) {
  auto id = create({{"name", "S"}, {"steps", {{{"name", "A"}}, {{"name", "B"}}, {{"name", "C"}}}}});
  auto ids = step_ids(id);
  add_patient("p1");
  add_session("s1", "p1");
  add_session("s2", "p1");
  add_photo("onA", "s1");
  add_photo("onC", "s2");
  add_photo("onB", "s1");
  // Fixed values, so that the later checks can tell whether freeing a photo touched its update
  // time or its sync status.
  exec(db(), "UPDATE photos SET sync_status = 'synced', updated_at = '2000-01-01 00:00:00'");
  exec(db(), "UPDATE photos SET scenario_step_id = '" + ids[0] + "' WHERE id = 'onA'");
  exec(db(), "UPDATE photos SET scenario_step_id = '" + ids[1] + "' WHERE id = 'onB'");
  exec(db(), "UPDATE photos SET scenario_step_id = '" + ids[2] + "', deleted_at = '2020-01-01' WHERE id = 'onC'");

  // Reversed: same ids, new positions.
  auto rec = ok("scenario_steps_replace",
                {{"scenarioId", id},
                 {"steps", {{{"id", ids[2]}, {"name", "C"}}, {{"id", ids[1]}, {"name", "B"}}, {{"id", ids[0]}, {"name", "A"}}}}});
  // Position follows the order of the list sent, while the ids stay. That is why onA is still on A
  // after the reversal.
  EXPECT_EQ(step_ids(id), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(rec["steps"][0]["position"], 0);
  EXPECT_EQ(step_of("onA"), ids[0]);

  // C left out (its photo, in the trash, is freed), B sent twice, a step of
  // another scenario and an unknown id become new steps.
  std::string padded = "  " + std::string(125, 'x') + "  ";
  rec = ok("scenario_steps_replace",
           {{"scenarioId", id},
            {"steps",
             {{{"id", ids[1]}, {"name", "B1"}},
              {{"id", ids[0]}, {"name", padded}},
              {{"id", ids[1]}, {"name", "B2"}, {"hint", "long hint stays whole"}},
              {{"id", "scn_ortho_abo_01"}, {"name", "N"}},
              {{"id", ""}, {"name", "M"}}}}});
  auto after = step_ids(id);
  // Five entries give four steps: the second one with B's id overwrites the first. N and M get new
  // ids.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(step_of("onC"), "<null>");
  // Freeing the photo moves updated_at but leaves sync_status as it was.
  EXPECT_EQ(query_text(db(), "SELECT sync_status FROM photos WHERE id = 'onC'"), "synced");
  EXPECT_NE(query_text(db(), "SELECT updated_at FROM photos WHERE id = 'onC'"), "2000-01-01 00:00:00");
  // The last entry for B wins, with its own index in the list as position: entry 2, counted from
  // 0.
  EXPECT_EQ(query_text(db(), "SELECT name || '/' || position || '/' || hint FROM shooting_scenario_steps WHERE id = '" +
                                 ids[1] + "'"),
            "B2/2/long hint stays whole");
  // Trimming comes before cutting. The 125 letters are cut to 120; cutting first would have left
  // the two leading spaces and 118 letters.
  EXPECT_EQ(query_text(db(), "SELECT name FROM shooting_scenario_steps WHERE id = '" + ids[0] + "'"),
            std::string(120, 'x'));
  // The id sent belongs to another scenario, whose step must not be renamed or moved.
  EXPECT_EQ(query_text(db(), "SELECT name FROM shooting_scenario_steps WHERE id = 'scn_ortho_abo_01'"),
            "Profil droit, lèvres au repos");
  // One tombstone, for C. Steps that are kept are updated in place, not deleted and inserted
  // again, which would leave more.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'shooting_scenario_steps'"), 1);

  // A blank name after two good entries: the old list stays.
  EXPECT_EQ(err("scenario_steps_replace",
                {{"scenarioId", id}, {"steps", {{{"name", "x"}}, {{"name", "y"}}, {{"name", "\u3000"}}}}}),
            "Le nom ne peut pas être vide");
  // U+3000, the ideographic space, counts as blank. The same ids in the same order show that the
  // two good entries before it were undone.
  EXPECT_EQ(step_ids(id), after);

  // Empty list: every step goes and its photos are freed.
  ok("scenario_steps_replace", {{"scenarioId", id}, {"steps", json::array()}});
  EXPECT_TRUE(step_ids(id).empty());
  EXPECT_EQ(step_of("onA"), "<null>");
  EXPECT_EQ(step_of("onB"), "<null>");
}

TEST_F(Scenarios, StepReplacementOfAMissingScenario) {
  // With no steps to insert nothing fails, and the reply is null because there is no scenario to
  // read back.
  EXPECT_TRUE(ok("scenario_steps_replace", {{"scenarioId", "nobody"}, {"steps", json::array()}}).is_null());
  // A step needs its scenario's row, so the foreign key refuses the insert. The database's own
  // text is passed on, and the transaction is closed.
  EXPECT_EQ(err("scenario_steps_replace", {{"scenarioId", "nobody"}, {"steps", {{{"name", "a"}}}}}),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM shooting_scenario_steps WHERE name = 'a'"), 0);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Scenarios, ResetBringsBackTheBuiltInDefinition) {
  add_patient("p1");
  add_session("s1", "p1");
  add_session("s2", "p1");
  add_photo("on04", "s1");
  add_photo("onX1", "s1");
  add_photo("onX2", "s2");
  exec(db(), "UPDATE photos SET scenario_step_id = 'scn_ortho_abo_04' WHERE id = 'on04'");
  // The user renames, archives, reorders, removes step 03 and adds X.
  ok("scenario_update", {{"params", {{"id", "scn_ortho_abo"}, {"name", "ABO perso"}, {"isArchived", true}, {"sortOrder", 9}}}});
  json steps = json::array();
  // The list sent back keeps the ids of seven of the eight steps, so on04 stays on step 04. The
  // added X comes at index 7.
  const auto current = ok("scenario_get", {{"id", "scn_ortho_abo"}});
  for (const auto& s : current["steps"])
    if (s["id"] != "scn_ortho_abo_03") steps.push_back({{"id", s["id"]}, {"name", s["name"]}, {"hint", "conseil"}});
  steps.push_back({{"name", "X"}});
  auto rec = ok("scenario_steps_replace", {{"scenarioId", "scn_ortho_abo"}, {"steps", steps}});
  std::string x = rec["steps"][7]["id"];
  exec(db(), "UPDATE photos SET scenario_step_id = '" + x + "' WHERE id IN ('onX1', 'onX2')");

  // Opening the catalog keeps the user's changes.
  EXPECT_TRUE(seed_predefined_scenarios(db()));
  EXPECT_EQ(query_text(db(), "SELECT name FROM shooting_scenarios WHERE id = 'scn_ortho_abo'"), "ABO perso");

  rec = ok("scenario_reset_predefined", {{"id", "scn_ortho_abo"}});
  EXPECT_EQ(rec["name"], "Ortho — Série ABO (8 vues)");
  EXPECT_EQ(rec["isArchived"], false);
  // The sort order is the user's 9 and survives the reset, while name, archive flag, steps and
  // hints go back.
  EXPECT_EQ(rec["sortOrder"], 9);
  ASSERT_EQ(rec["steps"].size(), 8u);
  // The removed step returns under its old id and at its old place, so built-in step ids stay the
  // same across a reset.
  EXPECT_EQ(rec["steps"][2]["id"], "scn_ortho_abo_03");
  EXPECT_EQ(rec["steps"][2]["position"], 2);
  for (const auto& s : rec["steps"]) EXPECT_EQ(s["hint"], nullptr);
  // Step 04 is part of the definition and is kept, so its photo stays. X is not, so its photos are
  // freed in both sessions.
  EXPECT_EQ(step_of("on04"), "scn_ortho_abo_04");
  EXPECT_EQ(step_of("onX1"), "<null>");
  EXPECT_EQ(step_of("onX2"), "<null>");

  // The id must match exactly: the same letters in capitals are not a built-in scenario.
  for (const char* bad : {"SCN_ORTHO_ABO", "", "nobody"})
    EXPECT_EQ(err("scenario_reset_predefined", {{"id", bad}}), "Ce scénario n'est pas un scénario prédéfini");

  // A deleted built-in scenario comes back with sort order 0 on reset, and
  // whole with its steps at the next seeding.
  exec(db(), "DELETE FROM shooting_scenarios WHERE id = 'scn_ortho_12vues'");
  rec = ok("scenario_reset_predefined", {{"id", "scn_ortho_12vues"}});
  // The deleted row took its sort order with it, so there is none to keep and the scenario starts
  // at 0.
  EXPECT_EQ(rec["sortOrder"], 0);
  EXPECT_EQ(rec["steps"].size(), 12u);
  exec(db(), "DELETE FROM shooting_scenarios WHERE id = 'scn_logosw_9vues'");
  // Unlike the renamed scenario above, this one is missing, so seeding creates it with its nine
  // steps.
  EXPECT_TRUE(seed_predefined_scenarios(db()));
  EXPECT_EQ(ok("scenario_get", {{"id", "scn_logosw_9vues"}})["steps"].size(), 9u);

  close_catalog();
  // The id is unknown as well, but the closed catalog is what gets reported.
  EXPECT_EQ(err("scenario_reset_predefined", {{"id", "nobody"}}), "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::catalog::testing
