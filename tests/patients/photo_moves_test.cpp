// Duplicating and moving photos with their files, originals shared between
// a photo and its duplicates, and profile pictures.
#include <gtest/gtest.h>

#include "patients/patients_fixture.h"
#include "patients/photo_moves.h"
#include "patients/profile_picture.h"
#include "core/hash.h"

namespace ostrel::catalog::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the photo and profile picture commands by name through ok, err and call, then checks the
// three things they must keep in step: the returned JSON, the database rows and the files under
// the catalog root. Each test starts from the same small catalog, patient P with session S and
// photo A plus an empty patient Q, because GoogleTest builds a new fixture object and runs SetUp
// per test. The profile picture tests reuse this class under an alias. Within a test the order of
// calls matters, since later steps rely on the rows and files left by earlier ones.
class PhotoMoves : public PatientsFixture {
 protected:
  void SetUp() override {
    add_patient("P", "Dupont", "Marie");
    add_patient("Q", "Martin", "Paul");
    add_session("S", "P");
    add_photo("A", "P", "S", "original bytes of A");
    // A gets non-default values so that a copied field can be told from a reset one. Its history
    // runs from sequence 0 to 4 while current_sequence is 2, so a duplicate that kept just the
    // steps up to the current one would show three rows instead of five.
    ASSERT_TRUE(db().execute_batch(
        "UPDATE photos SET pick_status = 'pick', rating = 4, color_label = 'red', notes = 'n', is_reference = 1, "
        "current_sequence = 2, captured_at_exif = '2024-03-05 14:07:59' WHERE id = 'A';"
        "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, sequence) VALUES "
        "('A','exposure','0.1',0),('A','exposure','0.2',1),('A','contrast','5',2),('A','contrast','6',3),"
        "('A','tint','1',4);"
        "INSERT INTO hashtags (id, label) VALUES ('h1', 'implant');"
        "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('A', 'h1');"));
    // Borrows a tag the catalog already holds. With an empty tags table this INSERT ... SELECT
    // would still succeed but add no row, leaving nothing for the duplicate test to find.
    ASSERT_TRUE(db().execute("INSERT INTO photo_tags (id, photo_id, tag_id) SELECT 't1', 'A', id FROM tags LIMIT 1"));
  }
  std::int64_t count(std::string_view sql) { return query_int(db(), sql); }
};

TEST(CaptureTime, PlusOneSecond) {
  struct Case {
    std::optional<std::string> in, out;
  };
  // Input and expected output. The layout of the text survives: separator, Z and offset stay as
  // written. Fractions are dropped, not rounded: 14:07:59.999 plus one second is 14:08:00.999,
  // which gives 14:08:00. Carries run through to the year, and 28 February 2024 goes to the 29th
  // because it is a leap year. Text in another layout comes back unchanged, and no value stays no
  // value.
  const Case cases[] = {
      {"2024-03-05 14:07:59", "2024-03-05 14:08:00"},
      {"2024-03-05T14:07:59.250+01:00", "2024-03-05T14:08:00+01:00"},
      {"2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      {"2024-02-28T23:59:59.5", "2024-02-29T00:00:00"},
      {"2024-03-05 14:07:59.999", "2024-03-05 14:08:00"},
      {"05/03/2024", "05/03/2024"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_time_plus_one_second(c.in), c.out) << c.in.value_or("<none>");
}

TEST_F(PhotoMoves, DuplicateSharesOriginalCopiesProxyAndHistory) {
  auto d1 = ok("photo_duplicate", {{"photoId", "A"}});
  std::string id1 = d1["id"];
  EXPECT_EQ(d1["isDuplicate"], true);
  EXPECT_EQ(d1["hasMetadata"], false);
  EXPECT_EQ(d1["cachedThumbnailPath"], nullptr);
  // The pick status starts over although A was 'pick', while rating and colour label are carried
  // across.
  EXPECT_EQ(d1["pickStatus"], "pending");
  EXPECT_EQ(d1["rating"], 4);
  EXPECT_EQ(d1["colorLabel"], "red");
  EXPECT_EQ(d1["capturedAtExif"], "2024-03-05 14:08:00");
  // The duplicate names A's own original; no second raw file is made. The proxy, in contrast, is a
  // real copy stored under the new id.
  EXPECT_EQ(d1["rawPath"], (root() / raw_rel("P", "S", "A")).string());
  EXPECT_EQ(d1["proxyPath"], (root() / proxy_rel("P", "S", id1)).string());
  EXPECT_EQ(read_bytes(root() / proxy_rel("P", "S", id1)), "PROXY A");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_adjustments_history WHERE photo_id = '" + id1 + "'"), 5);
  // Two checks in one: sequence 2 followed by parent id A. In SQLite a NULL on either side of ||
  // makes the whole result NULL, so both columns must be filled.
  EXPECT_EQ(column("SELECT current_sequence || duplicate_of FROM photos WHERE id = '" + id1 + "'"), "2A");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_hashtags WHERE photo_id = '" + id1 + "'"), 1);
  // The tag link is a new row with its own 32-character id, since reusing 't1' would collide with
  // A's link.
  EXPECT_EQ(column("SELECT CAST(length(id) AS TEXT) FROM photo_tags WHERE photo_id = '" + id1 + "'"), "32");

  // A duplicate of a duplicate points at its immediate parent, not at A, yet the three rows still
  // share one raw_path.
  auto d2 = ok("photo_duplicate", {{"photoId", id1}});
  EXPECT_EQ(column("SELECT duplicate_of FROM photos WHERE id = '" + d2["id"].get<std::string>() + "'"), id1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT raw_path) FROM photos"), 1);

  // A proxy missing on disk fails and creates nothing; a missing thumbnail does not.
  fs::remove(root() / thumb_rel("P", "S", "A"));
  auto d3 = ok("photo_duplicate", {{"photoId", "A"}});
  EXPECT_EQ(d3["thumbPath"], nullptr);
  fs::remove(root() / proxy_rel("P", "S", "A"));
  // Taken after the third duplicate, so the comparison below isolates the failed call: no row may
  // remain when the proxy cannot be copied.
  auto before = count("SELECT COUNT(*) FROM photos");
  EXPECT_TRUE(err("photo_duplicate", {{"photoId", "A"}}).starts_with("Erreur copie fichier (" + proxy_rel("P", "S", "A")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), before);
  EXPECT_TRUE(err("photo_duplicate", {{"photoId", "nope"}}).starts_with("Photo source introuvable: "));
}

TEST_F(PhotoMoves, MovingAPhotoWhoseOriginalIsSharedCopiesIt) {
  auto dup = ok("photo_duplicate", {{"photoId", "A"}});
  std::string d = dup["id"];
  // No targetSessionId is given, so the command creates a session in Q with this title and returns
  // its id.
  auto moved = ok("photo_move_to_patient", {{"photoIds", {"A"}}, {"targetPatientId", "Q"}, {"newSessionTitle", "Reçue"}});
  EXPECT_EQ(moved["movedCount"], 1);
  EXPECT_EQ(moved["targetPatientName"], "Martin Paul");
  std::string t = moved["sessionId"];
  // Both rows still have their original on disk, with the same bytes.
  std::string a_raw = column("SELECT raw_path FROM photos WHERE id = 'A'");
  std::string d_raw = column("SELECT raw_path FROM photos WHERE id = '" + d + "'");
  // A's row follows its new copy while the duplicate's row keeps the old path. Moving the shared
  // file instead of copying it would leave the duplicate naming a file that is gone.
  EXPECT_EQ(a_raw, raw_rel("Q", t, "A"));
  EXPECT_EQ(d_raw, raw_rel("P", "S", "A"));
  EXPECT_EQ(read_bytes(root() / a_raw), "original bytes of A");
  EXPECT_EQ(read_bytes(root() / d_raw), "original bytes of A");
  EXPECT_FALSE(on_disk(proxy_rel("P", "S", "A")));  // its own proxy moved
  EXPECT_TRUE(on_disk(proxy_rel("Q", t, "A")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'S'"), 1);  // still holds the duplicate
  EXPECT_EQ(column("SELECT title FROM sessions WHERE id = '" + t + "'"), "Reçue");

  // Moving the duplicate too: its original is no longer shared and moves.
  ok("photo_move_to_patient", {{"photoIds", {d}}, {"targetPatientId", "Q"}, {"targetSessionId", t}});
  EXPECT_FALSE(on_disk(raw_rel("P", "S", "A")));
  // The target session already holds A.CR2 from the first move, so this file gets a suffix after
  // "A_". The suffix differs from run to run, hence the prefix check; rfind with position 0
  // matches at the start only.
  EXPECT_EQ(column("SELECT raw_path FROM photos WHERE id = '" + d + "'").rfind("media/patients/Q/sessions/" + t + "/raw/A_", 0), 0u);
  // The emptied source session and its folder are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'S'"), 0);
  EXPECT_FALSE(fs::exists(media() / "patients/P/sessions/S"));
}

TEST_F(PhotoMoves, MoveErrorsAndNewSessionDefaults) {
  EXPECT_EQ(err("photo_move_to_patient", {{"photoIds", json::array()}, {"targetPatientId", "Q"}}), "Aucune photo à déplacer");
  EXPECT_EQ(err("photo_move_to_patient", {{"photoIds", {"A"}}, {"targetPatientId", "nobody"}}), "Patient cible non trouvé");
  // S exists but belongs to P, which is a different error from a session id that is not found at
  // all.
  EXPECT_EQ(err("photo_move_to_patient", {{"photoIds", {"A"}}, {"targetPatientId", "Q"}, {"targetSessionId", "S"}}),
            "La session cible n'appartient pas au patient cible");
  EXPECT_EQ(err("photo_move_to_patient", {{"photoIds", {"A"}}, {"targetPatientId", "Q"}, {"targetSessionId", "zz"}}),
            "Session cible non trouvée");
  // An unknown photo id is skipped rather than refused: the call succeeds with a count of 0, and
  // the session, its folders and the patient's last specialty are still written.
  auto r = ok("photo_move_to_patient", {{"photoIds", {"ghost"}}, {"targetPatientId", "Q"}, {"specialtyId", "ortho"}});
  EXPECT_EQ(r["movedCount"], 0);
  std::string title = column("SELECT title FROM sessions WHERE id = '" + r["sessionId"].get<std::string>() + "'");
  EXPECT_TRUE(title.starts_with("Session ")) << title;
  // Only the length is compared, because the default title carries the day the test runs.
  EXPECT_EQ(title.size(), std::string("Session 05/03/2025").size());
  EXPECT_EQ(column("SELECT last_specialty_id FROM patients WHERE id = 'Q'"), "ortho");
  EXPECT_TRUE(fs::is_directory(media() / "patients/Q/sessions" / r["sessionId"].get<std::string>() / "thumbs"));
  // A target patient id that cannot be one folder name is refused before any file moves.
  add_patient("../evil");
  // The patient row exists, so the lookup succeeds and it is the check on the id itself that
  // refuses. A's original still being in place shows that none of the refused calls moved it.
  EXPECT_EQ(err("photo_move_to_patient", {{"photoIds", {"A"}}, {"targetPatientId", "../evil"}}),
            "Identifiant du patient cible invalide");
  EXPECT_TRUE(on_disk(raw_rel("P", "S", "A")));
}

TEST_F(PhotoMoves, MoveKeepsNameClashesAndMissingFiles) {
  add_session("T", "Q");
  ASSERT_TRUE(catalog().create_session_directories("Q", "T"));
  // Occupies the exact path A's original would take, to show that a move picks another name
  // instead of overwriting.
  write_bytes(root() / raw_rel("Q", "T", "A"), "already there");
  fs::remove(root() / thumb_rel("P", "S", "A"));
  ok("photo_move_to_patient", {{"photoIds", {"A"}}, {"targetPatientId", "Q"}, {"targetSessionId", "T"}});
  std::string raw = column("SELECT raw_path FROM photos WHERE id = 'A'");
  EXPECT_NE(raw, raw_rel("Q", "T", "A"));
  // The free name is the stem, an underscore and eight more characters before the extension. Only
  // the length is compared, as those characters are not known beforehand.
  EXPECT_EQ(fs::path(raw).filename().string().size(), std::string("A_12345678.CR2").size());
  EXPECT_EQ(read_bytes(root() / raw_rel("Q", "T", "A")), "already there");
  // The missing thumbnail does not stop the move, but its column is cleared so that the row does
  // not name a file that isn't there.
  EXPECT_EQ(column("SELECT thumb_path FROM photos WHERE id = 'A'"), "<null>");
}

// ---- profile pictures -----------------------------------------------------------

using ProfilePictures = PhotoMoves;

TEST_F(ProfilePictures, SaveReplacesOlderPicturesAndRecordsHash) {
  // Two files to be replaced and two to be kept. The old picture and its .bak start with
  // "profile." and go; "avatar.jpg" and the bare "profile", which has no dot, must survive.
  write_bytes(media() / "patients/P/profil/profile.jpg", "old");
  write_bytes(media() / "patients/P/profil/profile.jpg.bak", "bak");
  write_bytes(media() / "patients/P/profil/avatar.jpg", "keep");
  write_bytes(media() / "patients/P/profil/profile", "keep");
  EXPECT_EQ(ok("patient_save_profile_picture",
               {{"patientId", "P"}, {"imageData", {1, 2, 3}}, {"extension", "png"}, {"sourcePhotoId", " A "}}),
            "profile.png");
  fs::path folder = media() / "patients/P/profil";
  EXPECT_EQ(read_bytes(folder / "profile.png"), std::string("\x01\x02\x03"));
  EXPECT_FALSE(fs::exists(folder / "profile.jpg"));
  EXPECT_FALSE(fs::exists(folder / "profile.jpg.bak"));
  EXPECT_TRUE(fs::exists(folder / "avatar.jpg"));
  EXPECT_TRUE(fs::exists(folder / "profile"));
  std::string hash = blake3_hex(std::string_view("\x01\x02\x03"));
  // One string checks three columns, and a NULL in any of them would turn it all into NULL. The
  // source id was sent as " A " and is stored trimmed.
  EXPECT_EQ(column("SELECT profil_picture || '|' || profil_picture_hash || '|' || profil_source_photo_id FROM patients "
                   "WHERE id = 'P'"),
            "profile.png|" + hash + "|A");
  EXPECT_EQ(column("SELECT file_hash FROM avatar_local_state WHERE patient_id = 'P'"), hash);
  // Blank source keeps it; another patient's photo clears it.
  ok("patient_save_profile_picture", {{"patientId", "P"}, {"imageData", {1}}, {"extension", "png"}, {"sourcePhotoId", "  "}});
  EXPECT_EQ(column("SELECT profil_source_photo_id FROM patients WHERE id = 'P'"), "A");
  ok("patient_save_profile_picture", {{"patientId", "Q"}, {"imageData", {1}}, {"extension", "jpg"}, {"sourcePhotoId", "A"}});
  EXPECT_EQ(column("SELECT profil_source_photo_id FROM patients WHERE id = 'Q'"), "<null>");
  ok("patient_remove_profile_picture", {{"patientId", "P"}});
  // Removal sets the picture name to NULL but the hash to an empty string; a NULL hash would make
  // the whole expression NULL. The file itself stays on disk.
  EXPECT_EQ(column("SELECT COALESCE(profil_picture, '<none>') || '|' || profil_picture_hash FROM patients WHERE id = 'P'"),
            "<none>|");
  EXPECT_TRUE(fs::exists(folder / "profile.png"));
}

TEST_F(ProfilePictures, BytesComeAsBase64TextOrAsAList) {
  fs::path file = media() / "patients/P/profil/profile.jpg";
  // "/9j/4A==" is FF D8 FF E0, the opening of a JPEG file.
  EXPECT_EQ(ok("patient_save_profile_picture", {{"patientId", "P"}, {"imageData", "/9j/4A=="}, {"extension", "jpg"}}),
            "profile.jpg");
  EXPECT_EQ(read_bytes(file), std::string("\xFF\xD8\xFF\xE0"));
  EXPECT_EQ(ok("patient_save_profile_picture", {{"patientId", "P"}, {"imageData", {255, 216}}, {"extension", "jpg"}}),
            "profile.jpg");
  // The second save reuses the same file name and replaces the content entirely: two bytes remain,
  // not two new ones over the earlier four.
  EXPECT_EQ(read_bytes(file), std::string("\xFF\xD8"));
  // Bad text, bad numbers and other types change nothing.
  const nlohmann::json bad[] = {"/9j/4A=", "not base64!", nlohmann::json::array({256}), nlohmann::json::array({-1}), nlohmann::json::object(), 42};
  for (const nlohmann::json& v : bad) {
    auto a = call("patient_save_profile_picture", {{"patientId", "P"}, {"imageData", v}, {"extension", "jpg"}});
    EXPECT_FALSE(a.ok) << v.dump();
    // The message names both the argument and the command, so callers can tell a malformed
    // argument from a failure in the work itself.
    EXPECT_NE(a.error.find("invalid args `imageData` for command `patient_save_profile_picture`"), std::string::npos) << a.error;
  }
  EXPECT_EQ(read_bytes(file), std::string("\xFF\xD8"));
}

TEST_F(ProfilePictures, UnsafeExtensionOrIdWritesNothing) {
  // The first five pairs vary the extension with a valid id, the last four vary the id with a
  // valid extension, so each refusal has a single cause.
  const std::pair<const char*, const char*> bad[] = {
      {"P", "../../../evil"}, {"P", "png/x"}, {"P", ""}, {"P", "averyveryverylong"}, {"P", "p.g"},
      {"../P", "png"}, {"..", "png"}, {"", "png"}, {"a/b", "png"}};
  for (auto [id, ext] : bad) {
    auto a = call("patient_save_profile_picture", {{"patientId", id}, {"imageData", {1}}, {"extension", ext}});
    EXPECT_FALSE(a.ok) << id << " " << ext;
  }
  // Even the folder must not appear: the checks have to come before any directory is created.
  EXPECT_FALSE(fs::exists(media() / "patients/P/profil"));
  EXPECT_FALSE(fs::exists(root() / "evil"));
  EXPECT_EQ(err("patient_save_profile_picture", {{"patientId", "P"}, {"imageData", {1}}, {"extension", "p g"}}),
            "Extension d'image de profil invalide");
}

TEST_F(ProfilePictures, SourceBackfill) {
  // SetUp marked A as a reference photo; the flag is cleared so that the match runs on an ordinary
  // one.
  ASSERT_TRUE(db().execute("UPDATE photos SET is_reference = 0 WHERE id = 'A'"));
  // Both patients have a picture and no recorded source, so Q differs from P in not owning the
  // photo the hints name.
  ASSERT_TRUE(db().execute("UPDATE patients SET profil_picture = 'profile.jpg' WHERE id IN ('P', 'Q')"));
  std::string proxy = (root() / proxy_rel("P", "S", "A")).string();
  std::string shouty;
  // Upper case and backslashes give the same path in another spelling. The cast matters because
  // toupper is undefined for a negative char, which non-ASCII path bytes can be.
  for (char ch : proxy) shouty += ch == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // P is hinted twice, once as an object and once as a pair, and Q is given P's photo. The
  // expected result of 1 means P counts once and Q is not filled.
  json hints = json::array({{{"patientId", "P"}, {"originalPath", "  " + shouty}},
                            json::array({"P", proxy}),
                            {{"patientId", "Q"}, {"originalPath", proxy}}});
  EXPECT_EQ(ok("patient_profile_source_backfill", {{"hints", hints}}), 1);
  EXPECT_EQ(column("SELECT profil_source_photo_id FROM patients WHERE id = 'P'"), "A");
  EXPECT_EQ(ok("patient_profile_source_backfill", {{"hints", json::array()}}), 0);
  EXPECT_TRUE(same_file_path(" C:\\A\\b.JPG", "c:/a/b.jpg"));
  // Blank paths do not match even each other; otherwise two missing paths would count as the same
  // file.
  EXPECT_FALSE(same_file_path(" ", " "));
}

}  // namespace
}  // namespace ostrel::catalog::testing
