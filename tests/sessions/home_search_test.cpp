// The home search over specialty sessions, clinical cases and scenario sessions.
#include "sessions/sessions_fixture.h"

#include "sessions/home_search.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

// Runs the home_search command on a small seeded catalog and checks which sessions, cases and
// scenario entries come back, in what order and with what totals. The seeded rows differ in
// accents, titles, specialties and trash state, so that one query separates several rules. Later
// tests change the catalog by command, by raw SQL and through a second connection to the same
// file, because candidates are kept between searches and each change must still show. Each reply
// holds a page of items beside the total of all matches.
class HomeSearch : public SessionsFixture {
 protected:
  // Of the six sessions, three can be found as specialty sessions: s_jose, s_jm and s_dm. s_nospec
  // has no specialty, s_trash is itself in the trash and s_gone belongs to a trashed patient.
  // Another row here can shift the totals expected below.
  void SetUp() override {
    add_patient("jose", "JOSÉ", "Antoine");
    add_patient("jm", "Lopez", "José-Maria");
    add_patient("dm", "Dupont", "Marie");
    add_patient("gone", "Josepha", "Trash");
    add_session("s_jose", "jose", "Bilan initial", "ortho", "2024-01-01 10:00:00");
    add_session("s_jm", "jm", "Contrôle", "endo", "2024-02-01 10:00:00");
    add_session("s_dm", "dm", std::nullopt, "ortho", "2024-03-01 10:00:00");
    add_session("s_nospec", "dm", "Séance libre", std::nullopt, "2024-04-01 10:00:00");
    add_session("s_trash", "dm", "Jose jetée", "ortho", "2024-05-01 10:00:00");
    add_session("s_gone", "gone", "x", "ortho", "2024-06-01 10:00:00");
    // Setting deleted_at leaves the row in its table, so the search has to filter it out. s_gone
    // is not marked itself and must vanish through its patient.
    exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's_trash'");
    exec(db(), "UPDATE patients SET deleted_at = datetime('now') WHERE id = 'gone'");
    // Scenario pairs: s_nospec has photos on two scenarios.
    add_photo("a", "s_nospec");
    add_photo("b", "s_nospec");
    add_photo("c", "s_jose");
    // The step ids come from the built-in scenarios of a new catalog. Photos a and b give s_nospec
    // one entry for each of two scenarios, and c gives s_jose one.
    exec(db(), "UPDATE photos SET scenario_step_id = 'scn_ortho_abo_01' WHERE id IN ('a', 'c')");
    exec(db(), "UPDATE photos SET scenario_step_id = 'scn_logosw_9vues_01' WHERE id = 'b'");
    exec(db(),
         "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids, created_at) VALUES "
         "('case_a', 'Cas José', 'ortho', '[\"a\"]', '2024-01-01'), "
         "('case_b', 'Béance antérieure', 'endo', '[]', '2024-02-01')");
  }
  json search(json args) { return ok("home_search", args); }
  // Keeps the order of the rows, so comparisons check the sorting as well. Scenario rows need
  // "entryId" as key: a session with photos on two scenarios appears twice under the same "id".
  static std::vector<std::string> ids(const json& items, const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i[key]);
    return out;
  }
};

TEST_F(HomeSearch, EmptyQueriesWithoutSpecialtyFindNothing) {
  // Spaces and punctuation leave no token to look for, so these three queries count as empty.
  for (const char* q : {"", "   ", " - . ' "}) {
    auto r = search({{"query", q}});
    EXPECT_EQ(r, json({{"cases", {{"items", json::array()}, {"total", 0}}},
                       {"scenarios", {{"items", json::array()}, {"total", 0}}},
                       {"sessions", {{"items", json::array()}, {"total", 0}}}}))
        << q;
  }
}

TEST_F(HomeSearch, EmptyQueryWithSpecialtyListsThatSpecialty) {
  auto r = search({{"query", ""}, {"specialtyId", "ortho"}});
  EXPECT_EQ(r["sessions"]["total"], 2);
  // Newest first: s_dm is from March, s_jose from January.
  EXPECT_EQ(ids(r["sessions"]["items"]), (std::vector<std::string>{"s_dm", "s_jose"}));
  EXPECT_EQ(r["cases"]["total"], 1);
  EXPECT_EQ(r["scenarios"]["total"], 1);  // s_jose; s_nospec has no specialty
  // With a specialty, s_nospec adds its two scenario entries to the one of s_jose, which makes 3.
  exec(db(), "UPDATE sessions SET specialty_id = 'ortho' WHERE id = 's_nospec'");
  r = search({{"query", ""}, {"specialtyId", "ortho"}, {"kind", "scenarios"}});
  EXPECT_EQ(r["scenarios"]["total"], 3);
}

TEST_F(HomeSearch, FoldedTokensMatchTitlesAndNames) {
  auto r = search({{"query", "jose"}});
  // The first match comes from the first name José-Maria, the second from the family name JOSÉ:
  // case and accents are folded on the stored side too.
  EXPECT_EQ(ids(r["sessions"]["items"]), (std::vector<std::string>{"s_jm", "s_jose"}));
  EXPECT_EQ(ids(r["cases"]["items"]), (std::vector<std::string>{"case_a"}));
  EXPECT_EQ(ids(r["scenarios"]["items"], "entryId"), (std::vector<std::string>{"s_jose:scn_ortho_abo"}));
  EXPECT_EQ(r["scenarios"]["items"][0]["kind"], "scenario");

  // Both tokens must match, in any order, and a part of a word is enough: "dup" finds Dupont.
  // José-Maria has "maria", not "marie", so s_jm stays out. s_dm has no title and is found by the
  // patient's name alone.
  r = search({{"query", "MARIE dup"}});
  EXPECT_EQ(ids(r["sessions"]["items"]), (std::vector<std::string>{"s_dm"}));
  EXPECT_EQ(r["scenarios"]["total"], 2);  // s_nospec, patient Dupont Marie, two scenarios

  // A token inside a word, a title-only token, a scenario name.
  EXPECT_EQ(search({{"query", "an"}})["sessions"]["total"], 1);  // Antoine
  EXPECT_EQ(ids(search({{"query", "controle"}})["sessions"]["items"]), (std::vector<std::string>{"s_jm"}));
  // One token matches the scenario name and the other the session title. The second scenario entry
  // of s_nospec has the same title but lacks the first token.
  EXPECT_EQ(search({{"query", "LOGOSw libre"}})["scenarios"]["total"], 1);
  // Cases are found by title only; a session without specialty is not a
  // specialty session.
  EXPECT_EQ(search({{"query", "beance"}})["cases"]["total"], 1);
  EXPECT_EQ(search({{"query", "libre"}})["sessions"]["total"], 0);
  // Trash: neither the trashed session nor the trashed patient's.
  EXPECT_EQ(search({{"query", "jetee"}})["sessions"]["total"], 0);
  // Trash is the first name of the patient "gone", so this would find s_gone if the patient's
  // deleted_at were ignored.
  EXPECT_EQ(search({{"query", "trash"}})["sessions"]["total"], 0);
}

TEST_F(HomeSearch, PagesKindsAndErrors) {
  // A limit of 0 is raised to 1: one item comes back, while the total still counts the three
  // matches. Naming a kind leaves the other two sections out of the reply.
  auto r = search({{"query", "o"}, {"kind", "sessions"}, {"limit", 0}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["sessions"]["total"], 3);
  EXPECT_EQ(ids(r["sessions"]["items"]), (std::vector<std::string>{"s_dm"}));
  r = search({{"query", "o"}, {"kind", "sessions"}, {"offset", 1}, {"limit", 1}});
  EXPECT_EQ(ids(r["sessions"]["items"]), (std::vector<std::string>{"s_jm"}));
  // An offset equal to the total is past the last match. It gives an empty page, not an error, and
  // the total stays 3.
  r = search({{"query", "o"}, {"kind", "sessions"}, {"offset", 3}});
  EXPECT_EQ(r["sessions"]["items"], json::array());
  EXPECT_EQ(r["sessions"]["total"], 3);
  EXPECT_EQ(search({{"query", "o"}, {"kind", "cases"}}).size(), 1u);
  // Kinds are compared with their case, so "Cases" is as unknown as "patients".
  for (const char* bad : {"Cases", "patients"})
    EXPECT_EQ(err("home_search", {{"query", "o"}, {"kind", bad}}), std::string("Type de recherche inconnu : ") + bad);
  EXPECT_TRUE(err("home_search", {{"kind", "cases"}}).starts_with("invalid args `query` for command `home_search`"));
  EXPECT_TRUE(err("home_search", {{"query", "o"}, {"limit", -1}})
                  .starts_with("invalid args `limit` for command `home_search`"));
}

TEST_F(HomeSearch, DefaultPageIsTwenty) {
  for (int i = 0; i < 25; ++i)
    add_session("extra" + std::to_string(100 + i), "dm", "Suivi", "paro", "2023-01-01 10:00:00");
  auto r = search({{"query", "suivi"}, {"kind", "sessions"}});
  EXPECT_EQ(r["sessions"]["total"], 25);
  EXPECT_EQ(r["sessions"]["items"].size(), 20u);
}

TEST_F(HomeSearch, SeesEveryChangeOfTheCatalog) {
  EXPECT_EQ(search({{"query", "zorro"}})["sessions"]["total"], 0);
  add_patient("z", "Zorro", "Diego");
  add_session("s_z", "z", "Masque", "ortho");
  EXPECT_EQ(search({{"query", "zorro"}})["sessions"]["total"], 1);
  // Through the command of another area's kind: a renamed title.
  ok("session_update_title", {{"sessionId", "s_z"}, {"title", "Cape"}});
  EXPECT_EQ(search({{"query", "masque"}})["sessions"]["total"], 0);
  // One token is in the new title and the other in the patient's name: a candidate's text joins
  // both.
  EXPECT_EQ(search({{"query", "cape zorro"}})["sessions"]["total"], 1);
  // A change made by another connection to the same file.
  auto other = open_catalog_connection(catalog().config().db_path);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->execute("UPDATE patients SET nom = 'Bernardo' WHERE id = 'z'"));
  EXPECT_EQ(search({{"query", "zorro"}})["sessions"]["total"], 0);
  EXPECT_EQ(search({{"query", "bernardo"}})["sessions"]["total"], 1);
  // Another catalog opened in place of this one.
  close_catalog();
  auto fresh = CatalogManager::create(CatalogConfig::make(dir_ / "second"));
  ASSERT_TRUE(fresh) << fresh.error();
  **state_->catalog.lock() = std::move(*fresh);
  EXPECT_EQ(search({{"query", "bernardo"}})["sessions"]["total"], 0);
}

// The candidates kept between searches follow each write (of this
// connection or another) and answer exactly what a fresh read answers.
TEST_F(HomeSearch, FollowedChangesAnswerAsAFreshRead) {
  // Odd numbers go to patient jose and even ones to dm, so a change to either patient touches
  // several tied rows.
  for (int i = 0; i < 6; ++i)  // equal dates: the order falls back on the id
    add_session("tie" + std::to_string(i), i % 2 ? "jose" : "dm", "Suivi", "ortho", "2024-07-01 10:00:00");
  // Stays open through the loop, so writes from both connections alternate on one file.
  auto other = open_catalog_connection(catalog().config().db_path);
  ASSERT_TRUE(other) << other.error();
  struct Step {
    bool other_connection;
    const char* sql;
  };
  // The steps add up; nothing is reset between them. Order matters: s_dm moves to patient jm
  // before the last step deletes jm, so that delete concerns two sessions.
  const Step steps[] = {
      {false, "UPDATE patients SET nom = 'Durand' WHERE id = 'dm'"},
      {true, "UPDATE patients SET prenom = 'Josiane' WHERE id = 'jm'"},
      {false, "UPDATE sessions SET title = 'Suivi José' WHERE id = 'tie3'"},
      {true, "UPDATE sessions SET created_at = '2025-01-01 00:00:00' WHERE id = 'tie0'"},
      {false, "UPDATE sessions SET specialty_id = 'endo' WHERE id = 'tie1'"},
      {false, "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'tie2'"},
      {true, "UPDATE sessions SET patient_id = 'jm' WHERE id = 's_dm'"},
      {false, "UPDATE patients SET deleted_at = NULL WHERE id = 'gone'"},
      {false, "INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, captured_at) "
              "VALUES ('new1', 'jose', 'Urgence', 'ortho', '2024-07-01 10:00:00', '2024-07-01 10:00:00')"},
      {true, "DELETE FROM sessions WHERE id = 'tie4'"},
      {false, "UPDATE photos SET scenario_step_id = 'scn_logosw_9vues_01' WHERE id = 'c'"},
      {true, "UPDATE photos SET session_id = 's_jm' WHERE id = 'a'"},
      {false, "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'b'"},
      {false, "UPDATE shooting_scenarios SET name = 'Ortho ABO bis' WHERE id = 'scn_ortho_abo'"},
      {true, "UPDATE clinical_cases SET title = 'Cas Durand' WHERE id = 'case_b'"},
      {false, "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids, created_at) "
              "VALUES ('case_c', 'Suivi cas', 'ortho', '[]', '2024-02-01')"},
      {true, "DELETE FROM clinical_cases WHERE id = 'case_a'"},
      {false, "DELETE FROM patients WHERE id = 'jm'"},
  };
  // The page with offset 2 and limit 3 shows a wrong order among tied rows that totals alone would
  // hide.
  const json queries[] = {
      {{"query", "o"}},
      {{"query", "jose"}},
      {{"query", "suivi"}, {"limit", 3}, {"offset", 2}},
      {{"query", ""}, {"specialtyId", "ortho"}},
      {{"query", "dur"}, {"kind", "scenarios"}},
  };
  auto answers = [&] {
    std::vector<json> out;
    for (const auto& q : queries) out.push_back(search(q));
    return out;
  };
  answers();  // the candidates are kept from here on
  for (const auto& step : steps) {
    auto& conn = step.other_connection ? *other : db();
    ASSERT_TRUE(conn.execute(step.sql)) << step.sql;
    auto followed = answers();
    // The first answers come from candidates brought up to date, the second from a full read.
    // Forgetting must come between them, or both would use the same kept data. The fresh read also
    // fills the candidates that the next step has to follow.
    home_search_forget_cache();
    auto fresh = answers();
    for (std::size_t i = 0; i < followed.size(); ++i)
      EXPECT_EQ(followed[i], fresh[i]) << step.sql << " / " << queries[i].dump();
  }
  // The comparisons would also hold if each search reread the whole catalog; this count shows that
  // writes leave rows in the change table.
  EXPECT_GT(query_int(db(), "SELECT COUNT(*) FROM home_search_changes"), 0);
  // Inside an open transaction the search sees its own writes, and the
  // kept candidates do not keep them after a rollback.
  const auto before = search({{"query", "antoine"}});
  ASSERT_TRUE(db().execute_batch("BEGIN"));
  ASSERT_TRUE(db().execute("UPDATE patients SET nom = 'Zébulon' WHERE id = 'jose'"));
  // Both names belong to patient jose, whose five sessions with a specialty are s_jose, tie1,
  // tie3, tie5 and new1. The total under the new name must therefore equal the one found by first
  // name.
  EXPECT_EQ(search({{"query", "zebulon"}})["sessions"]["total"], before["sessions"]["total"]);
  ASSERT_TRUE(db().execute_batch("ROLLBACK"));
  EXPECT_EQ(search({{"query", "zebulon"}})["sessions"]["total"], 0);
  EXPECT_EQ(search({{"query", "antoine"}}), before);
}

TEST_F(HomeSearch, NoCatalogOpen) {
  close_catalog();
  // The empty query would find nothing anyway, yet the closed catalog is still reported.
  EXPECT_EQ(err("home_search", {{"query", ""}}), "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::catalog::testing
