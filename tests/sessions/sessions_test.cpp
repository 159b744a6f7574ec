// Sessions: creation with specialties and classes, changes, trash, folder,
// and the listing of a patient's sessions.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sessions/sessions.h"
#include "sessions/sessions_fixture.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Sessions : public SessionsFixture {};

TEST_F(Sessions, CreateWithOnlyThePatientUsesDefaultsAndMakesFolders) {
  add_patient("p1");
  auto id = ok("session_create", {{"params", {{"patientId", "p1"}}}}).get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // COALESCE gives the first value that is not NULL, so one "<null>" proves that all seven columns
  // were left unset.
  EXPECT_EQ(query_text_or_null(db(), "SELECT COALESCE(title, notes, treatment_type, treatment_phase, specialty_id, "
                                     "scenario_id, class_ids) FROM sessions"),
            "<null>");
  EXPECT_EQ(query_text(db(), "SELECT status || '/' || sync_status FROM sessions"), "draft/pending");
  // Without a specialty in the request, the patient's last one is not touched.
  EXPECT_EQ(query_text_or_null(db(), "SELECT last_specialty_id FROM patients"), "<null>");
  for (const char* sub : {"raw", "proxy", "thumbs"})
    EXPECT_TRUE(fs::is_directory(catalog().config().session_media_path("p1", id) / sub)) << sub;
}

TEST_F(Sessions, CreateStoresFieldsClassesAndThePatientsLastSpecialty) {
  add_patient("p1");
  // The class ids are trimmed, blanks are dropped and repeats removed, with the first occurrence
  // keeping its place: " cls_b ", "", "cls_a", "cls_b", "  " becomes cls_b, cls_a. The unknown key
  // is ignored and does not fail the call.
  auto id = ok("session_create", {{"params",
                                   {{"patientId", "p1"},
                                    {"title", "Bilan"},
                                    {"notes", "n"},
                                    {"treatmentType", "aligneurs"},
                                    {"treatmentPhase", "initial"},
                                    {"specialtyId", "ortho"},
                                    {"scenarioId", "scn_ortho_abo"},
                                    {"classIds", {" cls_b ", "", "cls_a", "cls_b", "  "}},
                                    {"unknownKey", 1}}}})
                .get<std::string>();
  EXPECT_EQ(query_text(db(), "SELECT class_ids FROM sessions"), R"(["cls_b","cls_a"])");
  EXPECT_EQ(query_text(db(), "SELECT last_specialty_id FROM patients"), "ortho");
  auto list = ok("session_list_by_patient", {{"patientId", "p1"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["classIds"], json({"cls_b", "cls_a"}));
  EXPECT_EQ(list[0]["scenarioId"], "scn_ortho_abo");
  EXPECT_EQ(list[0]["treatmentPhase"], "initial");
  EXPECT_EQ(list[0]["kind"], "session");

  // Blank class ids only: NULL. The array form of the record is accepted.
  ok("session_create",
     {{"params", json::array({"p1", "T", nullptr, nullptr, nullptr, nullptr, nullptr, json::array({" ", ""})})}});
  // In the array form the position picks the field: the patient is first, the title second and the
  // class ids eighth. Both class ids are blank, so nothing is left to store and the column is
  // NULL, not an empty array.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sessions WHERE title = 'T' AND class_ids IS NULL"), 1);
}

TEST_F(Sessions, CreateFailures) {
  add_patient("p1");
  // The row is inserted before any folder is made, so a patient that does not exist stops at the
  // foreign key and leaves nothing on disk.
  auto e = err("session_create", {{"params", {{"patientId", "nobody"}}}});
  EXPECT_EQ(e, "Erreur création session: FOREIGN KEY constraint failed");
  EXPECT_FALSE(fs::exists(catalog().config().media_path / "patients" / "nobody"));
  e = err("session_create", {{"params", {{"patientId", "p1"}, {"treatmentPhase", "middle"}}}});
  // Only the start is compared, because SQLite adds the details of the constraint after it.
  EXPECT_TRUE(e.starts_with("Erreur création session: CHECK constraint failed")) << e;
  e = err("session_create", {{"params", {{"title", "x"}}}});
  // Missing or mistyped fields are refused while the arguments are read, so these messages name
  // the command and carry no "Erreur création session" prefix.
  EXPECT_EQ(e, "invalid args `params` for command `session_create`: missing field `patientId`");
  e = err("session_create", {{"params", {{"patientId", 5}}}});
  EXPECT_TRUE(e.starts_with("invalid args `params` for command `session_create`: invalid type: integer `5`")) << e;
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(Sessions, FolderFailureKeepsTheRowAndTheLastSpecialty) {
  add_patient("p1");
  // A file where the patient's folder should be.
  auto patient_dir = catalog().config().media_path / "patients" / "p1";
  // Only the parent is created; a plain file then takes the patient's own name, so the session
  // folders cannot be made below it.
  fs::create_directories(patient_dir.parent_path());
  std::ofstream(patient_dir) << "x";
  auto e = err("session_create", {{"params", {{"patientId", "p1"}, {"specialtyId", "endo"}}}});
  EXPECT_TRUE(e.starts_with("Erreur création dossiers: ")) << e;
  // The session row and the patient's last specialty are written before the folders and are not
  // rolled back when the folders fail. The caller gets an error, yet the session exists and is
  // listed.
  EXPECT_EQ(query_text(db(), "SELECT last_specialty_id FROM patients"), "endo");
  EXPECT_EQ(ok("session_list_by_patient", {{"patientId", "p1"}}).size(), 1u);
}

TEST_F(Sessions, PatientIdsThatAreNotFolderNamesMakeNoFolder) {
  // The row itself is accepted, as the database takes any text as an id. Joined to the patients
  // folder, this id would lead to "escape" directly under the media path, which is why that place
  // is checked.
  add_patient("../escape");
  auto e = err("session_create", {{"params", {{"patientId", "../escape"}}}});
  EXPECT_TRUE(e.starts_with("Erreur création dossiers: ")) << e;
  EXPECT_FALSE(fs::exists(catalog().config().media_path / "escape"));
}

TEST_F(Sessions, TitleCompleteSpecialtyFavorite) {
  add_patient("p1");
  add_session("s1", "p1");
  // The state is set to synced before each step, so that a change back to pending, or the lack of
  // one, can be seen.
  exec(db(), "UPDATE sessions SET sync_status = 'synced'");
  // An empty title is stored as an empty string and is not turned into null.
  auto rec = ok("session_update_title", {{"sessionId", "s1"}, {"title", ""}});
  EXPECT_EQ(rec["title"], "");
  EXPECT_EQ(rec["syncStatus"], "pending");
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. The comparison
  // is exact: a field added to this record, or one such as specialtyId that is left out of it, has
  // to be reflected here.
  EXPECT_EQ(keys, (std::vector<std::string>{"capturedAt", "createdAt", "id", "notes", "patientId", "status",
                                             "syncStatus", "title", "treatmentPhase", "treatmentType", "updatedAt"}));
  // Renaming an unknown session is an error, unlike the other changes tried at the end of this
  // test.
  EXPECT_EQ(err("session_update_title", {{"sessionId", "none"}, {"title", "x"}}),
            "Session non trouvée: Query returned no rows");

  exec(db(), "UPDATE sessions SET sync_status = 'synced'");
  EXPECT_TRUE(ok("session_complete", {{"sessionId", "s1"}}).is_null());
  EXPECT_EQ(query_text(db(), "SELECT status || '/' || sync_status FROM sessions"), "completed/pending");

  exec(db(), "UPDATE sessions SET sync_status = 'synced'");
  ok("session_set_specialty", {{"params", {{"sessionId", "s1"}, {"specialtyId", "paro"}}}});
  // Setting the specialty leaves sync_status at synced, whereas the title change and the
  // completion above set it to pending.
  EXPECT_EQ(query_text(db(), "SELECT specialty_id || '/' || sync_status FROM sessions"), "paro/synced");
  EXPECT_EQ(query_text(db(), "SELECT last_specialty_id FROM patients"), "paro");
  ok("session_set_specialty", {{"params", {{"sessionId", "s1"}, {"specialtyId", nullptr}}}});
  EXPECT_EQ(query_text_or_null(db(), "SELECT specialty_id FROM sessions"), "<null>");
  // Clearing the session's specialty does not clear the patient's last one, which stays at paro.
  EXPECT_EQ(query_text(db(), "SELECT last_specialty_id FROM patients"), "paro");

  ok("session_toggle_favorite", {{"sessionId", "s1"}, {"isFavorite", true}});
  // The filter on favorited_at ties the two columns together: the row is found only if the time
  // was set along with the flag, and below only if it was cleared with it.
  EXPECT_EQ(query_int(db(), "SELECT is_favorite FROM sessions WHERE favorited_at IS NOT NULL"), 1);
  ok("session_toggle_favorite", {{"sessionId", "s1"}, {"isFavorite", false}});
  EXPECT_EQ(query_int(db(), "SELECT is_favorite FROM sessions WHERE favorited_at IS NULL"), 0);
  // Last set to synced before the specialty change, so neither that nor the two favorite changes
  // marked the session as pending.
  EXPECT_EQ(query_text(db(), "SELECT sync_status FROM sessions"), "synced");

  // Unknown ids change nothing and succeed.
  for (const char* cmd : {"session_complete", "session_delete"}) ok(cmd, {{"sessionId", "none"}});
  ok("session_toggle_favorite", {{"sessionId", "none"}, {"isFavorite", true}});
  ok("session_set_specialty", {{"params", {{"sessionId", "none"}, {"specialtyId", "x"}}}});
}

TEST_F(Sessions, DeleteMovesSessionAndLivePhotosToTheTrash) {
  LogCapture log;
  add_patient("p1");
  add_session("s1", "p1");
  add_photo("a", "s1");
  add_photo("b", "s1");
  // Photo b is already in the trash on its own account, with itself as root. Deleting the session
  // must not take it over.
  exec(db(), "UPDATE photos SET deleted_at = '2020-01-01 00:00:00', deleted_root = 'b' WHERE id = 'b'");
  exec(db(), "UPDATE sessions SET sync_status = 'synced'");
  ok("session_delete", {{"sessionId", "s1"}});
  // deleted_root names what was deleted as a whole: a went with the session and carries s1, while
  // b keeps its own root and its old date.
  EXPECT_EQ(query_text(db(), "SELECT deleted_root FROM photos WHERE id = 'a'"), "s1");
  EXPECT_EQ(query_text(db(), "SELECT deleted_root || ' ' || deleted_at FROM photos WHERE id = 'b'"),
            "b 2020-01-01 00:00:00");
  EXPECT_EQ(query_text(db(), "SELECT deleted_root || '/' || sync_status FROM sessions"), "s1/synced");
  auto first = query_text(db(), "SELECT deleted_at FROM sessions");
  // Deleting again succeeds and keeps the first deletion time, but it is still logged, hence the
  // count of 2.
  ok("session_delete", {{"sessionId", "s1"}});
  EXPECT_EQ(query_text(db(), "SELECT deleted_at FROM sessions"), first);
  EXPECT_EQ(log.count("Séance mise en corbeille: s1"), 2u);
  EXPECT_TRUE(ok("session_list_by_patient", {{"patientId", "p1"}}).empty());
}

TEST_F(Sessions, ListingCountsKindsAndScenarioEntries) {
  add_patient("p1");
  add_patient("p2");
  // The kind comes from an exact comparison of the title. "Planches patient" makes a planche; the
  // same text with a trailing space, or a title that starts in lower case, stays a session.
  add_session("s_old", "p1", "Planches patient", std::nullopt, "2024-01-01 10:00:00");
  add_session("s_new", "p1", "Planches patient ", "ortho", "2024-03-01 10:00:00");
  add_session("s_mid", "p1", "planches exportées", std::nullopt, "2024-02-01 10:00:00");
  add_session("s_trash", "p1", "x", std::nullopt, "2024-04-01 10:00:00");
  add_session("s_other", "p2");
  exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's_trash'");
  // Neither a scenario that does not exist nor class ids that cannot be parsed may break the
  // listing: they are answered as null and as an empty array.
  exec(db(), "UPDATE sessions SET scenario_id = 'gone', class_ids = 'not json', is_favorite = 1 WHERE id = 's_mid'");
  exec(db(), "UPDATE sessions SET scenario_id = 'scn_ortho_abo', class_ids = '  ' WHERE id = 's_new'");
  add_photo("a", "s_new", "2024-03-01 11:00:00");
  add_photo("b", "s_new", "2024-03-01 12:00:00");
  // The newest photo of the session is in the trash, so it must count neither in photosCount,
  // which stays at 2, nor in lastPhotoAddedAt, which stays at b's 12:00.
  add_photo("t", "s_new", "2024-03-09 12:00:00");
  exec(db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = 't'");
  // The two photos stand on steps of different scenarios. The listing gives one entry for each
  // scenario found through the photos, not just the one stored on the session.
  exec(db(), "UPDATE photos SET scenario_step_id = 'scn_ortho_abo_01' WHERE id = 'a'");
  exec(db(), "UPDATE photos SET scenario_step_id = 'scn_logosw_9vues_01' WHERE id = 'b'");

  auto list = ok("session_list_by_patient", {{"patientId", "p1"}});
  ASSERT_EQ(list.size(), 3u);
  // Sessions come newest first by creation time: March, February, January. The one in the trash
  // and the other patient's are left out.
  EXPECT_EQ(list[0]["id"], "s_new");
  EXPECT_EQ(list[1]["id"], "s_mid");
  EXPECT_EQ(list[2]["id"], "s_old");
  EXPECT_EQ(list[0]["photosCount"], 2);
  EXPECT_EQ(list[0]["lastPhotoAddedAt"], "2024-03-01 12:00:00");
  EXPECT_EQ(list[0]["kind"], "session");   // trailing space
  EXPECT_EQ(list[1]["kind"], "session");   // lower case
  EXPECT_EQ(list[2]["kind"], "planche");
  EXPECT_EQ(list[0]["classIds"], json::array());
  EXPECT_EQ(list[1]["classIds"], json::array());
  EXPECT_EQ(list[1]["scenarioId"], nullptr);
  // The listing only hides the unknown scenario; the stored value is left as it was.
  EXPECT_EQ(query_text(db(), "SELECT scenario_id FROM sessions WHERE id = 's_mid'"), "gone");
  EXPECT_EQ(list[1]["isFavorite"], true);
  EXPECT_EQ(list[2]["photosCount"], 0);
  EXPECT_EQ(list[2]["lastPhotoAddedAt"], nullptr);
  EXPECT_EQ(list[2]["scenarios"], json::array());
  ASSERT_EQ(list[0]["scenarios"].size(), 2u);  // newest photo first
  EXPECT_EQ(list[0]["scenarios"][0]["entryId"], "s_new:scn_logosw_9vues");
  // The entry id joins session and scenario with a colon. One live photo stands on a step of this
  // scenario, which has 8 steps, so the counts are 1 and 8.
  EXPECT_EQ(list[0]["scenarios"][1],
            json({{"entryId", "s_new:scn_ortho_abo"},
                  {"scenarioId", "scn_ortho_abo"},
                  {"scenarioName", "Ortho — Série ABO (8 vues)"},
                  {"scenarioPhotoCount", 1},
                  {"scenarioStepCount", 8}}));
  for (const char* nobody : {"p3", ""}) EXPECT_TRUE(ok("session_list_by_patient", {{"patientId", nobody}}).empty());
}

// The listing's statement is kept between calls: it must follow the
// connection it is called with, see the rows written since the last call,
// and stay right when two connections list from two threads at once.
TEST_F(Sessions, ListByPatientFollowsTheConnectionAndItsWrites) {
  add_patient("p1");
  add_session("s_first", "p1");
  // The second catalog has a patient with the same id, so a statement that stayed with the wrong
  // connection would answer the other catalog's session instead of nothing.
  auto second = CatalogManager::create(CatalogConfig::make(dir_ / "second"));
  ASSERT_TRUE(second) << second.error();
  Database& other = second->db();
  exec(other, "INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Martin', 'Léa')");
  exec(other, "INSERT INTO sessions (id, patient_id) VALUES ('s_second', 'p1')");

  // Joins the ids in listing order, so that one string comparison checks content, count and order
  // together.
  auto ids = [](Database& d) {
    auto list = session_list_by_patient(d, "p1");
    EXPECT_TRUE(list) << list.error();
    std::string out;
    for (const auto& e : *list) out += e["id"].get<std::string>() + ";";
    return out;
  };
  EXPECT_EQ(ids(db()), "s_first;");
  EXPECT_EQ(ids(other), "s_second;");
  // Going back to the first connection checks that the kept statement can change over in both
  // directions.
  EXPECT_EQ(ids(db()), "s_first;");
  add_session("s_later", "p1", std::nullopt, std::nullopt, "2024-02-01 10:00:00");
  // Written after the first listings and dated a month later than s_first, so it has to appear,
  // and in first place.
  EXPECT_EQ(ids(db()), "s_later;s_first;");
  EXPECT_TRUE(session_list_by_patient(db(), "nobody")->empty());

  std::string first_seen, second_seen;
  // Each thread uses its own database and writes only its own string, and the strings are read
  // after both joins, so the test needs no lock. A mismatch is kept for the final check and ends
  // the loop early.
  std::thread a([&] {
    for (int i = 0; i < 300 && first_seen.empty(); ++i)
      if (auto got = ids(db()); got != "s_later;s_first;") first_seen = got;
  });
  std::thread b([&] {
    for (int i = 0; i < 300 && second_seen.empty(); ++i)
      if (auto got = ids(other); got != "s_second;") second_seen = got;
  });
  a.join();
  b.join();
  EXPECT_EQ(first_seen, "");
  EXPECT_EQ(second_seen, "");
}

TEST_F(Sessions, ClassIdHelpers) {
  // No ids give no value, which is stored as NULL.
  EXPECT_EQ(class_ids_value({}), std::nullopt);
  // Trimming covers Unicode spaces too: without the no-break space U+00A0 and the ideographic
  // space U+3000 the first id is "a", so the second "a" is a repeat.
  EXPECT_EQ(class_ids_value({"\u00a0a\u3000", "a", "b"}), R"(["a","b"])");
  EXPECT_EQ(parse_class_ids(std::nullopt), std::vector<std::string>{});
  // Valid JSON that is not an array counts as no classes.
  EXPECT_EQ(parse_class_ids(R"({"a":1})"), std::vector<std::string>{});
  // Reading applies the same rules as writing and also skips entries that are not strings: " a "
  // becomes a, 3 and "" are dropped, b stays and the last a is a repeat.
  EXPECT_EQ(parse_class_ids(R"([" a ", 3, "", "b", "a"])"), (std::vector<std::string>{"a", "b"}));
}

// Puts a script in place of the desktop's opener by pointing PATH at a folder of its own. SetUp
// only prepares the folder and the marker path; a test chooses whether the script is installed.
class RevealFolder : public Sessions {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    fs::create_directories(dir_ / "bin");
    marker_ = dir_ / "opened.txt";
  }
  // PATH belongs to the whole process, so it must be put back or later tests would run with the
  // folder of this one.
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  // A stand-in for xdg-open that writes its argument to a file.
  void install_opener() {
    auto script = dir_ / "bin" / "xdg-open";
    // The argument is written to a .part file and then renamed, so the marker never shows up half
    // written. mv has a full path because PATH no longer leads to it, and printf '%s' adds no
    // newline that would spoil the comparison.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker_.string() << ".part' && /bin/mv '"
                          << marker_.string() << ".part' '" << marker_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // PATH is replaced, not extended, so a real xdg-open on the machine cannot be found.
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  std::string opened() {
    // The opener is a separate process and may finish after the command has answered, so this
    // waits up to 200 × 10 ms, or 2 seconds. If the marker never appears, the result is empty and
    // the comparison fails.
    for (int i = 0; i < 200 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string old_path_;
  fs::path marker_;
};

TEST_F(RevealFolder, OpensTheSessionFolderWithTheDesktopHandler) {
  add_patient("p1");
  auto id = ok("session_create", {{"params", {{"patientId", "p1"}}}}).get<std::string>();
  install_opener();
  EXPECT_TRUE(ok("session_reveal_folder", {{"sessionId", id}}).is_null());
  EXPECT_EQ(opened(), catalog().config().session_media_path("p1", id).string());
}

TEST_F(RevealFolder, Failures) {
  add_patient("p1");
  EXPECT_EQ(err("session_reveal_folder", {{"sessionId", "none"}}), "Session non trouvée: Query returned no rows");
  // A row added directly has no folder, which is what leads to the missing folder error. The quote
  // in the id serves to check how the path is written in the message.
  add_session("s\"1", "p1");  // no folder made
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  auto path = catalog().config().session_media_path("p1", "s\"1").string();
  std::string quoted = "\"";
  // The message puts the path in double quotes and escapes the quotes inside it, so s"1 appears as
  // s\"1.
  for (char ch : path) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  EXPECT_EQ(err("session_reveal_folder", {{"sessionId", "s\"1"}}), "Le dossier de session n'existe pas: " + quoted + "\"");
  EXPECT_FALSE(fs::exists(marker_));
  // No opener on the PATH.
  auto id = ok("session_create", {{"params", {{"patientId", "p1"}}}}).get<std::string>();
  // The session folder exists this time, so the command gets as far as starting the opener. PATH
  // points at an empty folder, and the system's own error text comes back.
  auto e = err("session_reveal_folder", {{"sessionId", id}});
  EXPECT_EQ(e, "Erreur ouverture Finder: No such file or directory");
}

TEST_F(Sessions, NoCatalogOpen) {
  close_catalog();
  // The arguments are complete enough to be read, so that the error comes from the missing
  // catalog. specialtyId is left out of session_set_specialty, which shows that it is optional.
  for (auto [cmd, args] : std::vector<std::pair<const char*, json>>{
           {"session_create", {{"params", {{"patientId", "p"}}}}},
           {"session_update_title", {{"sessionId", "s"}, {"title", "t"}}},
           {"session_complete", {{"sessionId", "s"}}},
           {"session_set_specialty", {{"params", {{"sessionId", "s"}}}}},
           {"session_toggle_favorite", {{"sessionId", "s"}, {"isFavorite", true}}},
           {"session_delete", {{"sessionId", "s"}}},
           {"session_reveal_folder", {{"sessionId", "s"}}},
           {"session_list_by_patient", {{"patientId", "p"}}}})
    EXPECT_EQ(err(cmd, args), "Catalogue non ouvert") << cmd;
}

}  // namespace
}  // namespace ostrel::catalog::testing
