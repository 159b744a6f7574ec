// The two-stage trash on a real catalog with media files: deletion, list,
// restore, purge, emptying, automatic purge, immediate erasure, and the
// empty-folder clean-up.
#include <gtest/gtest.h>

#include <chrono>

#include "patients/lifecycle.h"
#include "patients/patients_fixture.h"
#include "patients/trash.h"

namespace ostrel::catalog::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises deletion and clean-up, mostly through the named commands, and compares rows,
// tombstones and files after each step. A deletion marks rows with deleted_at and a deleted_root
// naming the gesture they went with; files stay until a purge. Restore and purge work on such a
// root, so a photo deleted before its patient keeps its own entry. SetUp gives patient P photos A
// and B in session S1 and C in S2, and tests add other patients when sharing or survival is at
// stake. The last tests cover folder clean-up and the leftovers of interrupted work.
class Trash : public PatientsFixture {
 protected:
  void SetUp() override {
    add_patient("P", "Dupont", "Marie");
    add_session("S1", "P", "Bilan");
    add_session("S2", "P", "Contrôle");
    add_photo("A", "P", "S1");
    add_photo("B", "P", "S1");
    add_photo("C", "P", "S2");
  }
  std::int64_t count(std::string_view sql) { return query_int(db(), sql); }
};

TEST_F(Trash, DeleteListRestore) {
  EXPECT_EQ(ok("trash_list"), json::array());
  ok("photo_delete", {{"photoId", "C"}});
  std::string first_time = column("SELECT deleted_at FROM photos WHERE id = 'C'");
  ok("photo_delete", {{"photoId", "C"}});  // twice: no change
  EXPECT_EQ(column("SELECT deleted_root FROM photos WHERE id = 'C'"), "C");
  // Backdates C so that the order of the list is fixed. Both deletions could otherwise fall in the
  // same second; with this the patient, deleted later, comes first.
  ASSERT_TRUE(db().execute("UPDATE photos SET deleted_at = '2024-01-01 00:00:00' WHERE id = 'C'"));
  ok("patient_delete", {{"patientId", "P"}});
  auto list = ok("trash_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "patient");
  EXPECT_EQ(list[0]["label"], "Dupont Marie");
  EXPECT_EQ(list[0]["sessionCount"], 2);
  EXPECT_EQ(list[0]["photoCount"], 2);  // C went under its own root
  EXPECT_EQ(list[1]["kind"], "photo");
  EXPECT_EQ(list[1]["patientLabel"], "Dupont Marie");
  EXPECT_EQ(list[1]["sessionLabel"], "Contrôle");
  EXPECT_EQ(list[1]["thumbPath"], (root() / thumb_rel("P", "S2", "C")).string());
  // The counts belong to entries that contain photos, so a photo entry leaves the key out rather
  // than sending null.
  EXPECT_FALSE(list[1].contains("photoCount"));
  // Restoring a session that went with its patient changes nothing.
  ok("trash_restore", {{"rootId", "S1"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NULL"), 0);
  ok("trash_restore", {{"rootId", "P"}});
  // A and B come back with the patient. C does not, because its deleted_root is C and not P.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL"), 2);
  EXPECT_EQ(column("SELECT deleted_root FROM photos WHERE id = 'C'"), "C");  // still its own entry
  ok("trash_restore", {{"rootId", "C"}});
  EXPECT_EQ(ok("trash_list"), json::array());
  EXPECT_TRUE(on_disk(raw_rel("P", "S1", "A")));  // the trash never touches files
}

TEST_F(Trash, CachedThumbnailPreferredWhenPresent) {
  write_bytes(thumbnail_cache() / "A_edit.jpg", "cached");
  ASSERT_TRUE(db().execute("UPDATE photos SET cached_thumbnail_path = 'A_edit.jpg', original_filename = NULL WHERE id = 'A'"));
  // B has neither source for a picture: the cached file it names is not on disk and its thumb_path
  // is NULL. Its entry must then give null, not a dead path.
  ASSERT_TRUE(db().execute("UPDATE photos SET cached_thumbnail_path = 'gone.jpg', thumb_path = NULL WHERE id = 'B'"));
  ok("photo_delete", {{"photoId", "A"}});
  ok("photo_delete", {{"photoId", "B"}});
  auto list = ok("trash_list");
  ASSERT_EQ(list.size(), 2u);
  // Looked up by id, not by position, since both photos may have been deleted within the same
  // second.
  for (const auto& e : list) {
    if (e["id"] == "A") {
      EXPECT_EQ(e["thumbPath"], (thumbnail_cache() / "A_edit.jpg").string());
      // With no original file name, the label falls back to a fixed word.
      EXPECT_EQ(e["label"], "Photo");
    } else {
      EXPECT_EQ(e["thumbPath"], nullptr);
    }
  }
}

TEST_F(Trash, PurgePhotoKeepsSharedOriginal) {
  // B shares A's original, as a duplicate does.
  ASSERT_TRUE(db().execute("UPDATE photos SET raw_path = ?1, duplicate_of = 'A' WHERE id = 'B'", raw_rel("P", "S1", "A")));
  ok("photo_delete", {{"photoId", "A"}});
  EXPECT_EQ(ok("trash_purge", {{"rootId", "A"}}), nullptr);
  // The original stays because B's row still names it, while the proxy and thumbnail belonged to A
  // alone and go.
  EXPECT_TRUE(on_disk(raw_rel("P", "S1", "A")));
  EXPECT_FALSE(on_disk(proxy_rel("P", "S1", "A")));
  EXPECT_FALSE(on_disk(thumb_rel("P", "S1", "A")));
  // B's link to its parent is cleared, as it would otherwise point at a row that no longer exists.
  EXPECT_EQ(column("SELECT COALESCE(duplicate_of, '<none>') FROM photos WHERE id = 'B'"), "<none>");
  // The purge leaves a tombstone, the record that this id was deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'photos' AND record_id = 'A'"), 1);
  // Files already gone are no error.
  fs::remove(root() / raw_rel("P", "S2", "C"));
  ok("photo_delete", {{"photoId", "C"}});
  ok("trash_purge", {{"rootId", "C"}});
  // The same error covers an entry already purged and a photo that is not in the trash, so a purge
  // cannot hit live data.
  EXPECT_EQ(err("trash_purge", {{"rootId", "C"}}), "Geste introuvable dans la corbeille");
  EXPECT_EQ(err("trash_purge", {{"rootId", "B"}}), "Geste introuvable dans la corbeille");  // live
}

TEST_F(Trash, PurgeSessionCleansItsFoldersInTheRealLayout) {
  // Writes the marks directly: session S2 is the root and photo C goes under it.
  ASSERT_TRUE(db().execute("UPDATE sessions SET deleted_at = datetime('now'), deleted_root = id WHERE id = 'S2'"));
  ASSERT_TRUE(db().execute("UPDATE photos SET deleted_at = datetime('now'), deleted_root = 'S2' WHERE id = 'C'"));
  // C is in the trash but is not a root, so it cannot be purged apart from its session. Restoring
  // a non-root succeeds and does nothing; purging one is an error.
  EXPECT_EQ(err("trash_purge", {{"rootId", "C"}}), "Geste introuvable dans la corbeille");
  ok("trash_purge", {{"rootId", "S2"}});
  EXPECT_FALSE(fs::exists(root() / "media/patients/P/sessions/S2"));
  EXPECT_TRUE(on_disk(raw_rel("P", "S1", "A")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  // One tombstone for the session and one for the photo inside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE record_id IN ('S2', 'C')"), 2);
}

TEST_F(Trash, PurgePatientRemovesEverythingButOriginalsOthersStillUse) {
  add_patient("Q", "Martin", "Paul");
  add_session("T1", "Q");
  // Q's photo names P's original (a sharing made by another writer).
  ASSERT_TRUE(db().execute(
      "INSERT INTO photos (id, session_id, raw_path) VALUES ('Q1', 'T1', ?1)", raw_rel("P", "S1", "B")));
  write_bytes(media() / "patients/P/profil/profile.png", "pic");
  // A file that no row names; a purge driven by the rows alone would leave it and its folder
  // behind.
  write_bytes(media() / "patients/P/stray.txt", "left over");
  ok("patient_delete", {{"patientId", "P"}});
  ok("trash_purge", {{"rootId", "P"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 1);
  // The one survivor in P's folder. It is kept for Q1, whose row names this path even though the
  // file lies under another patient.
  EXPECT_TRUE(on_disk(raw_rel("P", "S1", "B")));
  EXPECT_FALSE(on_disk(raw_rel("P", "S1", "A")));
  EXPECT_FALSE(on_disk("media/patients/P/profil"));
  EXPECT_FALSE(on_disk("media/patients/P/stray.txt"));
  EXPECT_FALSE(on_disk("media/patients/P/sessions/S2"));
  // Without the shared file, the whole folder goes.
  ASSERT_TRUE(db().execute("DELETE FROM photos WHERE id = 'Q1'"));
  add_patient("R");
  add_session("U1", "R");
  add_photo("R1", "R", "U1");
  ok("patient_delete", {{"patientId", "R"}});
  ok("trash_purge", {{"rootId", "R"}});
  EXPECT_FALSE(on_disk("media/patients/R"));
  // Clean-up stops below the folder that holds all patients.
  EXPECT_TRUE(fs::exists(media() / "patients"));
}

TEST_F(Trash, EmptyAndAutoPurge) {
  add_patient("Q");
  add_session("T1", "Q");
  add_photo("Q1", "Q", "T1");
  ok("photo_delete", {{"photoId", "C"}});
  ok("patient_delete", {{"patientId", "P"}});
  ok("patient_delete", {{"patientId", "Q"}});
  EXPECT_EQ(ok("trash_empty"), 2);  // C's own root goes with P first
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 0);
  // An empty trash is a normal case and gives 0, not an error.
  EXPECT_EQ(ok("trash_empty"), 0);

  add_patient("V");
  add_session("W", "V");
  add_photo("V1", "V", "W");
  add_photo("V2", "V", "W");
  ok("photo_delete", {{"photoId", "V1"}});
  ok("photo_delete", {{"photoId", "V2"}});
  // The two photos sit on either side of the limit: 31 days in the trash is purged, 30 days is
  // kept.
  ASSERT_TRUE(db().execute("UPDATE photos SET deleted_at = datetime('now', '-31 days') WHERE id = 'V1'"));
  ASSERT_TRUE(db().execute("UPDATE photos SET deleted_at = datetime('now', '-30 days') WHERE id = 'V2'"));
  // Old tombstones are dropped by the same run, with a longer limit: the one of 46 days goes and
  // the one of 44 days stays.
  ASSERT_TRUE(db().execute_batch(
      "INSERT INTO sync_tombstones (table_name, record_id, deleted_at) VALUES ('x', 'old', datetime('now', '-46 days')),"
      " ('x', 'recent', datetime('now', '-44 days'))"));
  trash_autopurge(catalog(), thumbnail_cache());
  EXPECT_EQ(column("SELECT group_concat(id) FROM photos"), "V2");
  // Counts just these two ids, because purging V1 can add a tombstone of its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE record_id IN ('old', 'recent')"), 1);
}

TEST_F(Trash, ImmediateErasureQueuesOnlyUnsharedHashes) {
  // A and B share one hash, and it is already queued with an old date. C's hash is also used by Q1
  // of another patient.
  ASSERT_TRUE(db().execute_batch(
      "UPDATE photos SET raw_content_hash = 'h-a' WHERE id = 'A';"
      "UPDATE photos SET raw_content_hash = 'h-a' WHERE id = 'B';"
      "UPDATE photos SET raw_content_hash = 'h-shared' WHERE id = 'C';"
      "INSERT INTO pending_media_erasures (hash, requested_at) VALUES ('h-a', '2020-01-01 00:00:00');"));
  add_patient("Q");
  add_session("T1", "Q");
  add_photo("Q1", "Q", "T1", "", std::string("h-shared"));
  ok("photo_delete", {{"photoId", "B"}});  // photos in the trash count too
  EXPECT_EQ(ok("patient_erase_immediate", {{"patientId", "P"}}), 1);
  // Two photos with hash h-a give one queue entry, and the earlier request date is kept rather
  // than refreshed. h-shared is not queued, since erasing that content would take it from Q1.
  EXPECT_EQ(column("SELECT group_concat(hash || '@' || requested_at) FROM pending_media_erasures"),
            "h-a@2020-01-01 00:00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE id = 'P'"), 0);
  EXPECT_FALSE(on_disk("media/patients/P"));
  EXPECT_TRUE(on_disk(raw_rel("Q", "T1", "Q1")));
  EXPECT_EQ(ok("patient_erase_immediate", {{"patientId", "nobody"}}), 0);
  // An empty id appended to a path gives the parent folder itself, so without a guard this call
  // could reach the folder of all patients. The check after it confirms that folder still exists.
  EXPECT_EQ(ok("patient_erase_immediate", {{"patientId", ""}}), 0);
  EXPECT_TRUE(fs::exists(media() / "patients"));
}

TEST_F(Trash, CleanupWalksRealLayoutAndCountsRealRemovals) {
  // S2 emptied of files: raw, proxy, thumbs, then S2 itself go.
  fs::remove(root() / raw_rel("P", "S2", "C"));
  fs::remove(root() / proxy_rel("P", "S2", "C"));
  fs::remove(root() / thumb_rel("P", "S2", "C"));
  // An empty profil folder of another patient, whose only content it is.
  add_patient("Q");
  fs::create_directories(media() / "patients/Q/profil");
  auto removed = ok("catalog_cleanup_empty_folders");
  // S2/raw, S2/proxy, S2/thumbs, S2; Q/profil and Q.
  EXPECT_EQ(removed, 6);
  EXPECT_FALSE(fs::exists(media() / "patients/P/sessions/S2"));
  // Folders that still hold a file are left as they are.
  EXPECT_TRUE(on_disk(raw_rel("P", "S1", "A")));
  EXPECT_FALSE(fs::exists(media() / "patients/Q"));
  EXPECT_TRUE(fs::exists(media() / "patients"));
  // A second pass finds nothing, which also shows that the count reflects folders really removed.
  EXPECT_EQ(ok("catalog_cleanup_empty_folders"), 0);
}

TEST_F(Trash, RestoreRefusesPhotosWhosePicturesAreAllGone) {
  // A's three files are gone; B lost only its original; C is whole.
  for (const auto& rel : {raw_rel("P", "S1", "A"), proxy_rel("P", "S1", "A"), thumb_rel("P", "S1", "A")})
    fs::remove(root() / rel);
  fs::remove(root() / raw_rel("P", "S1", "B"));
  ok("photo_delete", {{"photoId", "A"}});
  ok("photo_delete", {{"photoId", "B"}});
  // The message gives the number of lost photos and their names, here A's original file name. A
  // photo is refused only when original, proxy and thumbnail are all gone; B, with two of the
  // three left, is restored.
  EXPECT_EQ(err("trash_restore", {{"rootId", "A"}}),
            "Restauration impossible : l'original, l'aperçu et la vignette de 1 photo(s) sont introuvables (A.CR2). "
            "Videz ce geste de la corbeille.");
  EXPECT_EQ(column("SELECT deleted_root FROM photos WHERE id = 'A'"), "A");
  ok("trash_restore", {{"rootId", "B"}});  // its proxy and thumbnail are still there
  EXPECT_EQ(column("SELECT COALESCE(deleted_at, '<live>') FROM photos WHERE id = 'B'"), "<live>");
  // The same photo inside a patient's gesture keeps the whole gesture in the trash.
  ASSERT_TRUE(db().execute("UPDATE photos SET deleted_at = NULL, deleted_root = NULL, original_filename = NULL WHERE id = 'A'"));
  ok("patient_delete", {{"patientId", "P"}});
  EXPECT_EQ(err("trash_restore", {{"rootId", "P"}}),
            "Restauration impossible : l'original, l'aperçu et la vignette de 1 photo(s) sont introuvables (A). "
            "Videz ce geste de la corbeille.");
  // The refusal is all or nothing: A, B and C stay under P's root although two of them could be
  // shown again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE deleted_root = 'P'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL"), 0);
  // Purging it is what is left to do, and it goes cleanly.
  ok("trash_purge", {{"rootId", "P"}});
  EXPECT_FALSE(on_disk("media/patients/P"));
}

TEST_F(Trash, OpeningCleansWhatAnInterruptionLeft) {
  add_patient("Q", "Martin", "Paul");
  add_session("T1", "Q");
  add_photo("Q1", "Q", "T1");
  // Taken after Q1 is added, so the files of the catalog are not newer than the opening. Files
  // changed after this moment count as work in progress and must be left alone.
  const auto opened = fs::file_time_type::clock::now();
  const auto before = opened - std::chrono::hours(1);
  struct Leftover {
    std::string rel;
    bool old;
    bool removed;
  };
  // Relative path, whether the file predates the opening, and whether it should go. Age alone is
  // not enough: notes.txt is old but lies outside a session folder, so it stays.
  const Leftover files[] = {
      {"media/patients/P/sessions/S1/proxy/orphan.jpg", true, true},      // import killed before its commit
      {"media/patients/P/sessions/S1/.staging/x.proxy.jpg", true, true},  // import killed mid-file
      {"media/patients/P/sessions/S1/proxy/.tmp-rewrite", true, true},    // rewrite killed before its rename
      {"media/patients/P/sessions/GONE/thumbs/g.jpg", true, true},        // session purge cut short
      {"media/patients/Z/sessions/Z1/raw/z.CR2", true, true},             // patient purge cut short
      {"media/patients/Z/profil/picture.png", true, true},
      {"media/patients/Z/sessions/Z1/.staging/z.proxy.jpg", true, true},
      {"media/patients/P/sessions/S1/raw/recent.CR2", false, false},      // written since the opening
      {"media/patients/P/sessions/S1/.staging/recent.thumb.jpg", false, false},
      {"media/patients/P/notes.txt", true, false},                        // not a session folder
      {"media/patients/P/sessions/S1/.staging/envoi-old/o.jpg", true, true},  // package import killed
  };
  std::uintmax_t bytes = 0;
  for (const auto& f : files) {
    // The content includes the path, so sizes vary with the name and the byte total depends on
    // which files were removed.
    write_bytes(root() / f.rel, "left: " + f.rel);
    fs::last_write_time(root() / f.rel, f.old ? before : opened + std::chrono::seconds(1));
    if (f.removed) bytes += fs::file_size(root() / f.rel);
  }
  // Working folders of package imports: one a kill left (old, emptied
  // here), one an import made since the opening (its own).
  fs::create_directories(root() / "media/patients/P/sessions/S1/.staging/envoi-new");
  fs::last_write_time(root() / "media/patients/P/sessions/S1/.staging/envoi-new", opened + std::chrono::seconds(1));
  // Set only now because creating o.jpg inside the folder updated the folder's own modification
  // time, which would make it look recent.
  fs::last_write_time(root() / "media/patients/P/sessions/S1/.staging/envoi-old", before);
  // Q1's original now named by an absolute path into P's folder: its own
  // copy is named by no row.
  ASSERT_TRUE(db().execute("UPDATE photos SET raw_path = ?1 WHERE id = 'Q1'", (root() / raw_rel("P", "S2", "C")).string()));
  // Q1's old original joins the expected total: it is older than the opening and its row now
  // points elsewhere.
  bytes += fs::file_size(root() / raw_rel("Q", "T1", "Q1"));

  auto cleaned = clean_catalog_leftovers(*state_, opened);
  ASSERT_TRUE(cleaned) << cleaned.error();
  // Eight entries of the table are marked as removed, and Q1's abandoned original makes nine.
  // Folders are not counted.
  EXPECT_EQ(cleaned->files, 9);
  EXPECT_EQ(cleaned->bytes, bytes);
  for (const auto& f : files) EXPECT_EQ(on_disk(f.rel), !f.removed) << f.rel;
  EXPECT_FALSE(on_disk(raw_rel("Q", "T1", "Q1")));
  // These are as old as the leftovers but a row names them, which is what protects them.
  for (const auto& rel : {raw_rel("P", "S1", "A"), thumb_rel("P", "S1", "B"), raw_rel("P", "S2", "C"),
                          proxy_rel("Q", "T1", "Q1")})
    EXPECT_TRUE(on_disk(rel)) << rel;
  EXPECT_FALSE(on_disk("media/patients/Z"));
  EXPECT_FALSE(on_disk("media/patients/P/sessions/GONE"));
  // The staging folder stays because it still holds recent.thumb.jpg, and envoi-new stays although
  // it is empty because it is newer than the opening.
  EXPECT_TRUE(on_disk("media/patients/P/sessions/S1/.staging"));
  EXPECT_FALSE(on_disk("media/patients/P/sessions/S1/.staging/envoi-old"));
  EXPECT_TRUE(on_disk("media/patients/P/sessions/S1/.staging/envoi-new"));
  // Nothing left for a second pass.
  auto again = clean_catalog_leftovers(*state_, opened);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files, 0);
}

// From a/b/c the climb removes c, then b, which has become empty, and stops at a because of
// keep.txt. Stopping there is still a success. A missing folder also gives true, as there is
// nothing left to remove, while starting on a folder with content gives false.
TEST(RemoveEmptyDirRecursive, ClimbsUntilANonEmptyParent) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  write_bytes(dir / "a/keep.txt", "x");
  EXPECT_TRUE(remove_empty_dir_recursive(dir / "a/b/c"));
  EXPECT_FALSE(fs::exists(dir / "a/b"));
  EXPECT_TRUE(fs::exists(dir / "a/keep.txt"));
  EXPECT_TRUE(remove_empty_dir_recursive(dir / "missing"));
  EXPECT_FALSE(remove_empty_dir_recursive(dir / "a"));
}

}  // namespace
}  // namespace ostrel::catalog::testing
