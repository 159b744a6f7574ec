// Specialties and the listing of sessions by specialty.
#include "sessions/sessions_fixture.h"
#include "sessions/specialties.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

class Specialties : public SessionsFixture {
 protected:
  json create(const json& params) { return ok("specialty_create", {{"params", params}}); }
  // Answers a null JSON value when no entry has the id, so a test can compare with nullptr to
  // check that a specialty is not listed.
  json find(const json& list, std::string_view id) {
    for (const auto& e : list)
      if (e["id"] == id) return e;
    return nullptr;
  }
};

TEST_F(Specialties, ListTheSeededOnesWithCountsInOrder) {
  add_patient("p1");
  add_patient("p2");
  add_session("a", "p1", std::nullopt, "ortho");
  add_session("b", "p1", std::nullopt, "ortho");
  add_session("c", "p2", std::nullopt, "endo");
  exec(db(), "UPDATE sessions SET is_favorite = 1 WHERE id = 'a'");
  auto list = ok("specialty_list");
  // The count includes specialties without sessions. A new catalog has nine, from ortho at index 0
  // to radios at index 8.
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0]["id"], "ortho");
  EXPECT_EQ(list[0]["label"], "Orthodontie");
  EXPECT_EQ(list[8]["id"], "radios");
  auto ortho = find(list, "ortho");
  // Sessions a and b belong to the same patient, so patientCount is 1 while sessionCount is 2;
  // only a is a favorite.
  EXPECT_EQ(ortho["patientCount"], 1);
  EXPECT_EQ(ortho["sessionCount"], 2);
  EXPECT_EQ(ortho["favoriteCount"], 1);
  std::vector<std::string> keys;
  for (auto it = ortho.begin(); it != ortho.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"color", "createdAt", "favoriteCount", "id", "isArchived", "label",
                                             "patientCount", "sessionCount", "sortOrder", "updatedAt"}));
  // Counts include sessions in the trash.
  exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'b'");
  EXPECT_EQ(find(ok("specialty_list"), "ortho")["sessionCount"], 2);
}

TEST_F(Specialties, CreateValidatesNamesColoursAndDuplicates) {
  // The name is trimmed at both ends, the no-break space included, before it is stored.
  auto rec = create({{"label", "  Implantologie avancée \u00a0"}, {"color", "#GGGGGG"}});
  EXPECT_EQ(rec["label"], "Implantologie avancée");
  EXPECT_EQ(rec["color"], "#GGGGGG");
  EXPECT_EQ(rec["revived"], false);
  // Without a sortOrder the new specialty goes to the end: the highest position plus one, here 8 +
  // 1.
  EXPECT_EQ(rec["sortOrder"], 9);  // after radios (8)
  // The five characters of "spec_" and 32 more make 37.
  EXPECT_EQ(rec["id"].get<std::string>().size(), 37u);
  EXPECT_TRUE(rec["id"].get<std::string>().starts_with("spec_"));
  EXPECT_EQ(rec["sessionCount"], 0);

  struct Case {
    json params;
    const char* error;
  };
  // The name is checked after trimming. "#12345" is one character short, and "123456 " has seven
  // characters but does not begin with '#'. Names are compared without regard to case, accents or
  // separators, so "implantologie-avancee" clashes with the "Implantologie avancée" created above.
  for (const auto& c : std::vector<Case>{
           {{{"label", "   "}, {"color", "#000000"}}, "Le nom de la spécialité ne peut pas être vide"},
           {{{"label", "X"}, {"color", "#12345"}}, "Couleur invalide (attendu: #RRGGBB)"},
           {{{"label", "X"}, {"color", "123456 "}}, "Couleur invalide (attendu: #RRGGBB)"},
           {{{"label", "ORTHODONTIE"}, {"color", "#000000"}}, "Une spécialité avec ce nom existe déjà"},
           {{{"label", "implantologie-avancee"}, {"color", "#000000"}}, "Une spécialité avec ce nom existe déjà"},
       })
    EXPECT_EQ(err("specialty_create", {{"params", c.params}}), c.error) << c.params.dump();

  auto given = create({{"label", "Zircone"}, {"color", "#111111"}, {"sortOrder", 999}});
  EXPECT_EQ(given["sortOrder"], 999);
  // A position given by the caller raises the maximum too, so the next one is 999 + 1 = 1000.
  auto next = create({{"label", "Suivante"}, {"color", "#111111"}});
  EXPECT_EQ(next["sortOrder"], 1000);

  // Validation comes before the catalog.
  close_catalog();
  // The blank name is reported even with no catalog open; a valid name and colour get past these
  // checks and then meet the closed catalog.
  EXPECT_EQ(err("specialty_create", {{"params", {{"label", " "}, {"color", "#000000"}}}}),
            "Le nom de la spécialité ne peut pas être vide");
  EXPECT_EQ(err("specialty_create", {{"params", {{"label", "A"}, {"color", "#000000"}}}}), "Catalogue non ouvert");
}

TEST_F(Specialties, ArchivedTwinAsksThenRestoresOrEmpties) {
  add_patient("p1");
  for (const char* s : {"a", "b", "c"}) add_session(s, "p1", std::nullopt, "ortho");
  // Three sessions carry the specialty, so it is archived and not deleted, and it leaves the
  // listing while its row remains.
  auto del = ok("specialty_delete", {{"id", "ortho"}});
  EXPECT_EQ(del, json({{"archived", true}, {"sessionsAffected", 3}}));
  EXPECT_EQ(find(ok("specialty_list"), "ortho"), nullptr);
  // Kept to show that a restored specialty gets its old colour and position back and ignores the
  // colour sent with the request.
  auto before = query_text(db(), "SELECT color || sort_order FROM specialities WHERE id = 'ortho'");

  // A value other than "restore" or "empty" leaves the choice open. The call still succeeds, but
  // it answers a question with the stored label and the number of sessions, and the specialty
  // stays archived.
  auto question = create({{"label", "orthodontie"}, {"color", "#ffffff"}, {"onArchived", "later"}});
  EXPECT_EQ(question, json({{"label", "Orthodontie"}, {"needsChoice", true}, {"sessionCount", 3}}));
  EXPECT_EQ(query_int(db(), "SELECT is_archived FROM specialities WHERE id = 'ortho'"), 1);

  auto restored = create({{"label", "orthodontie"}, {"color", "#ffffff"}, {"onArchived", "restore"}});
  EXPECT_EQ(restored["id"], "ortho");
  EXPECT_EQ(restored["label"], "Orthodontie");
  EXPECT_EQ(restored["revived"], true);
  EXPECT_EQ(restored["sessionCount"], 0);
  EXPECT_EQ(query_text(db(), "SELECT color || sort_order FROM specialities WHERE id = 'ortho'"), before);
  // Restoring keeps the links: the three sessions still carry the specialty.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sessions WHERE specialty_id = 'ortho'"), 3);

  ok("specialty_delete", {{"id", "ortho"}});
  exec(db(), "UPDATE sessions SET updated_at = '2000-01-01 00:00:00'");
  // "empty" revives the specialty as well, but first takes it off its sessions, so all three end
  // up with NULL.
  auto emptied = create({{"label", "ORTHODONTIE"}, {"color", "#ffffff"}, {"onArchived", "empty"}});
  EXPECT_EQ(emptied["revived"], true);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sessions WHERE specialty_id IS NULL AND updated_at > '2000'"), 3);

  // Archived and carried by nobody: restored at once.
  exec(db(), "UPDATE specialities SET is_archived = 1 WHERE id = 'endo'");
  // No session carries endo, so there is nothing to ask about, and onArchived can be left out.
  EXPECT_EQ(create({{"label", "endodontie"}, {"color", "#000000"}})["revived"], true);
}

TEST_F(Specialties, RenameAndDelete) {
  // The create call in the test above matches this same name to endo, so the duplicate check has
  // to leave out the specialty being renamed.
  ok("specialty_rename", {{"params", {{"id", "endo"}, {"label", " endodontie "}}}});
  EXPECT_EQ(query_text(db(), "SELECT label FROM specialities WHERE id = 'endo'"), "endodontie");
  exec(db(), "UPDATE specialities SET is_archived = 1 WHERE id = 'paro'");
  auto paro = query_text(db(), "SELECT label FROM specialities WHERE id = 'paro'");
  // Archived specialties still hold their names here. Renaming offers no choice between restoring
  // and emptying, as creating does; it simply fails.
  EXPECT_EQ(err("specialty_rename", {{"params", {{"id", "endo"}, {"label", paro}}}}),
            "Une spécialité avec ce nom existe déjà");
  // An unknown id changes nothing and is not an error.
  ok("specialty_rename", {{"params", {{"id", "nobody"}, {"label", "Personne"}}}});
  EXPECT_EQ(err("specialty_rename", {{"params", {{"id", "endo"}, {"label", "\t"}}}}),
            "Le nom de la spécialité ne peut pas être vide");

  // Only sessions count: a specialty that a scenario or a patient refers to is deleted outright.
  add_patient("p1");
  exec(db(), "UPDATE patients SET last_specialty_id = 'chir'");
  EXPECT_EQ(ok("specialty_delete", {{"id", "chir"}}), json({{"archived", false}, {"sessionsAffected", 0}}));
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM specialities WHERE id = 'chir'"), 0);
  // Deleting the row outright leaves one tombstone, the record of the deletion.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sync_tombstones WHERE record_id = 'chir'"), 1);
  EXPECT_EQ(ok("specialty_delete", {{"id", "nobody"}}), json({{"archived", false}, {"sessionsAffected", 0}}));
  // Carried only by a session in the trash: archived.
  add_session("s", "p1", std::nullopt, "proth");
  exec(db(), "UPDATE sessions SET deleted_at = datetime('now')");
  EXPECT_EQ(ok("specialty_delete", {{"id", "proth"}}), json({{"archived", true}, {"sessionsAffected", 1}}));
}

// With equal positions the label decides, by byte value: 'Z' is 0x5A and 'e' is 0x65, so Zircone
// comes before esthétique, the reverse of dictionary order.
TEST_F(Specialties, EqualPositionsSortByBytes) {
  exec(db(), "DELETE FROM specialities");
  create({{"label", "esthétique"}, {"color", "#000000"}, {"sortOrder", 1}});
  create({{"label", "Zircone"}, {"color", "#000000"}, {"sortOrder", 1}});
  auto list = ok("specialty_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Zircone");
}

TEST_F(Specialties, SessionsBySpecialty) {
  add_patient("p1", "Durand", "Léa");
  add_patient("p2");
  add_session("a", "p1", "A", "ortho", "2024-01-01 10:00:00");
  add_session("b", "p1", std::nullopt, "ortho", "2024-02-01 10:00:00");
  add_session("c", "p1", "C", "ortho", "2024-03-01 10:00:00");
  add_session("d", "p1", "D", "ortho", "2024-04-01 10:00:00");
  // A session without a specialty must not appear in the listing, whether or not a filter is
  // given.
  add_session("none", "p1", "no specialty");
  add_session("e", "p2", "E", "", "2024-05-01 10:00:00");
  add_session("f", "p2", "F", "endo", "2024-02-01 10:00:00");
  exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'd'");
  exec(db(), "UPDATE sessions SET scenario_id = 'gone' WHERE id = 'a'");
  exec(db(), "UPDATE sessions SET scenario_id = 'scn_ortho_abo' WHERE id = 'b'");
  add_photo("x1", "a", "2024-01-01 11:00:00", "2023-12-31 09:00:00");
  add_photo("x2", "a", "2024-01-02 11:00:00");
  add_photo("x3", "a", "2025-01-02 11:00:00");
  // x3 has the latest date but is in the trash, so session a counts 2 photos and takes its last
  // date from x2.
  exec(db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'x3'");

  auto all = ok("list_sessions_by_specialty");
  std::vector<std::string> ids;
  for (const auto& r : all) ids.push_back(r["id"]);
  // Newest first across patients: e in May, c in March, b and f both on 1 February, a in January.
  // d is in the trash and "none" has no specialty.
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "c", "b", "f", "a"}));
  const auto& a = all[4];
  EXPECT_EQ(a["photosCount"], 2);
  // The number covers the patient's sessions, not this row alone: a, b and c make 3.
  EXPECT_EQ(a["sessionsCount"], 3);
  EXPECT_EQ(a["lastPhotoAt"], "2024-01-02 11:00:00");
  // The scenario id stored on a matches no scenario, so it is answered as null, while b's existing
  // one is passed on.
  EXPECT_EQ(a["scenarioId"], nullptr);
  EXPECT_EQ(a["patientNom"], "Durand");
  EXPECT_EQ(a["patientPrenom"], "Léa");
  EXPECT_EQ(all[2]["scenarioId"], "scn_ortho_abo");
  EXPECT_EQ(all[2]["lastPhotoAt"], nullptr);
  EXPECT_EQ(all[2]["photosCount"], 0);

  EXPECT_EQ(ok("list_sessions_by_specialty", {{"specialtyId", ""}}).size(), 1u);
  EXPECT_EQ(ok("list_sessions_by_specialty", {{"specialtyId", "implanto"}}).size(), 0u);
  EXPECT_EQ(ok("list_sessions_by_specialty", {{"specialtyId", "ortho"}}).size(), 3u);

  // A patient in the trash hides its sessions.
  exec(db(), "UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p2'");
  // Sessions e and f belong to p2, which leaves 5 - 2 = 3.
  EXPECT_EQ(ok("list_sessions_by_specialty").size(), 3u);

  // Id lists (the home search's form).
  auto listed = query_sessions_by_specialty(db(), std::nullopt, std::string(R"(["a","c","none","zzz"])"));
  ASSERT_TRUE(listed) << listed.error();
  // An id list does not lift the other conditions: "none" exists but has no specialty and "zzz"
  // does not exist, so only a and c remain.
  EXPECT_EQ(listed->size(), 2u);
  // An empty list selects nothing; it does not mean that there is no filter.
  EXPECT_EQ(query_sessions_by_specialty(db(), std::nullopt, std::string("[]"))->size(), 0u);
  auto bad = query_sessions_by_specialty(db(), std::nullopt, std::string("[oops"));
  ASSERT_FALSE(bad);
  // The list is read by SQLite's JSON functions, so text that cannot be parsed gives SQLite's own
  // message.
  EXPECT_EQ(bad.error(), "malformed JSON");
}

TEST_F(Specialties, NoCatalogOpen) {
  close_catalog();
  EXPECT_EQ(err("specialty_list"), "Catalogue non ouvert");
  EXPECT_EQ(err("specialty_delete", {{"id", "x"}}), "Catalogue non ouvert");
  EXPECT_EQ(err("list_sessions_by_specialty"), "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::catalog::testing
