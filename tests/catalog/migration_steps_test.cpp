// Individual migration steps on catalogs of the version just before them,
// their log lines, the mended steps, and the seeds they rely on.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_test_support.h"
#include "catalog/classes.h"
#include "catalog/migration_steps.h"
#include "catalog/migrations.h"
#include "catalog/tags.h"

namespace ostrel::catalog {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A catalog at version `from`, prepared by the test, then migrated to `to`.
struct StepTest : ::testing::Test {
  // dir is declared before db, so it is destroyed after it: the database object goes first, while
  // the directory that holds its file still exists.
  TempDir dir;
  Database db;
  // Until this runs, db is only a default-constructed Database, so a test calls it before any
  // statement on db.
  void at(std::uint32_t from) { db = catalog_at_version(dir / "catalog.db", from); }
  // ASSERT macros return from the function they stand in, here only from this helper. After a
  // failed migration the test body still goes on, so the first reported failure is the one to
  // read; later ones may just follow from it.
  void migrate_to(std::uint32_t to) {
    auto r = run_migrations_up_to(db, to);
    ASSERT_TRUE(r) << r.error();
    // Checks that the run stopped exactly at the requested version, since a step beyond it could
    // change the rows a test is about to read.
    ASSERT_EQ(version_of(db), to);
  }
  void store_root(std::string_view root) {
    // dump() escapes backslashes, so a Windows root is stored as valid JSON: the root C:\Users
    // becomes "C:\\Users" in the record. Binding the text as a parameter keeps quotes in it from
    // breaking the statement.
    nlohmann::json j{{"root_path", root}};
    ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO catalog_meta (key, value) VALUES ('config', ?)", j.dump()));
  }
};

// The remainder must come back without a leading slash, however many slashes end the root or
// follow it in the path. With root /Users/a/Ostrel, the path /Users/a/Ostrel2/media/x.jpg shares
// the text prefix, but the next character is "2" and not a slash, so there is no match. Letter
// case counts, and a path equal to the root has no remainder, which gives nullopt and not an empty
// string.
TEST(StripRootPrefix, MatchesWholeComponents) {
  using migration::strip_root_prefix;
  struct Case {
    // Paths and roots here use forward slashes only, also for the drive letter case. Backslashes
    // are covered by the v31 test below, which goes through the whole step.
    const char* path;
    const char* root;
    std::optional<std::string> expected;
  } cases[] = {
      {"/Users/a/Ostrel/media/patients/p1/sessions/s1/raw/IMG_1.CR3", "/Users/a/Ostrel",
       "media/patients/p1/sessions/s1/raw/IMG_1.CR3"},
      {"/Users/a/Ostrel/media/x.jpg", "/Users/a/Ostrel/", "media/x.jpg"},
      {"/Users/a/Ostrel/media/x.jpg", "/Users/a/Ostrel///", "media/x.jpg"},
      {"/Users/a/Ostrel//media/x.jpg", "/Users/a/Ostrel", "media/x.jpg"},
      {"C:/Users/a/Ostrel/media/x.jpg", "C:/Users/a/Ostrel", "media/x.jpg"},
      {"/users/a/ostrel/media/x.jpg", "/Users/a/Ostrel", std::nullopt},
      {"/Users/a/Ostrel2/media/x.jpg", "/Users/a/Ostrel", std::nullopt},
      {"/Users/a/Ostrel", "/Users/a/Ostrel", std::nullopt},
      {"/Users/a/Ostrel//", "/Users/a/Ostrel", std::nullopt},
      {"/elsewhere/x.jpg", "/Users/a/Ostrel", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_root_prefix(c.path, c.root), c.expected) << c.path << " in " << c.root;
}

TEST_F(StepTest, V31ConvertsPathsUnderTheStoredRoot) {
  at(30);
  // The root carries backslashes and a trailing separator, while one of the paths below uses
  // forward slashes. Both spellings have to match it.
  store_root("C:\\Users\\a\\Ostrel\\");
  // In this raw string, and in SQLite string literals, a backslash stands for itself, so the
  // stored paths hold single backslashes. The checks below use ordinary C++ literals and therefore
  // double them.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, cached_thumbnail_path) VALUES
  ('a', 's', 'C:\Users\a\Ostrel\media\x.jpg', 'media\patients\p\x.jpg', 'c:\users\a\ostrel\t.jpg', 'abc.jpg'),
  ('b', 's', NULL, '', 'C:\Users\a\Ostrel', '/tmp/thumbs/');
INSERT INTO custom_labels (id, label_text, reference_image_path) VALUES
  ('l1', 'A', 'C:\Users\a\Ostrel\refs\a.jpg'), ('l2', 'B', 'D:\refs\b.jpg');
INSERT INTO export_recipes (id, name, watermark_image_path) VALUES ('r', 'R', 'C:/Users/a/Ostrel/logo.png');
)sql");
  LogCapture log;
  migrate_to(31);
  // The stored C:\Users\a\Ostrel\media\x.jpg is compared with forward slashes, loses the root and
  // is written back in that form.
  EXPECT_EQ(query_text(db, "SELECT raw_path FROM photos WHERE id = 'a'"), "media/x.jpg");
  // A path that is already relative is not rewritten at all, so it keeps its backslashes.
  EXPECT_EQ(query_text(db, "SELECT proxy_path FROM photos WHERE id = 'a'"), "media\\patients\\p\\x.jpg");
  // The same folder in lower case does not count as the root, so the path stays and is reported as
  // an orphan.
  EXPECT_EQ(query_text(db, "SELECT thumb_path FROM photos WHERE id = 'a'"), "c:\\users\\a\\ostrel\\t.jpg");
  // The path is the root itself: nothing would be left after the prefix, so the step keeps the
  // value instead of storing an empty path.
  EXPECT_EQ(query_text(db, "SELECT thumb_path FROM photos WHERE id = 'b'"), "C:\\Users\\a\\Ostrel");
  // This path ends in a slash, so there is no file name to shorten it to. It stays as it is and
  // enters none of the three totals.
  EXPECT_EQ(query_text(db, "SELECT cached_thumbnail_path FROM photos WHERE id = 'b'"), "/tmp/thumbs/");
  EXPECT_EQ(query_text(db, "SELECT reference_image_path FROM custom_labels WHERE id = 'l1'"), "refs/a.jpg");
  // This label also lies outside the root, yet the orphan total below is 2 and covers only the
  // photo thumbs. A label keeps such a path without being counted.
  EXPECT_EQ(query_text(db, "SELECT reference_image_path FROM custom_labels WHERE id = 'l2'"), "D:\\refs\\b.jpg");
  EXPECT_EQ(query_text(db, "SELECT watermark_image_path FROM export_recipes WHERE id = 'r'"), "logo.png");
  EXPECT_TRUE(log.contains("Migration v31: Conversion chemins absolus → relatifs"));
  // The logged root shows the form used for matching: backslashes turned into slashes, the
  // trailing one kept.
  EXPECT_TRUE(log.contains("Migration v31: root_path détecté = Some(\"C:/Users/a/Ostrel/\")"));
  EXPECT_TRUE(log.contains("[WARN][ostrel_lib::catalog::migrations] Migration v31: photo a a un thumb_path hors "
                           "catalogue (orphelin) : c:\\users\\a\\ostrel\\t.jpg"));
  EXPECT_TRUE(log.contains("Migration v31: photo b a un thumb_path hors catalogue (orphelin) : C:\\Users\\a\\Ostrel"));
  // Converted: raw a, label l1, recipe r. Already relative: proxy a, cached a. Orphans: two thumbs.
  EXPECT_TRUE(log.contains("Migration v31 appliquée: 3 chemins convertis, 2 déjà relatifs, 2 orphelins (hors catalogue)"));
}

// With no root to compare against, an absolute raw_path can be neither converted nor called an
// orphan, so it is missing from all totals. The cached thumbnail needs no root, because only its
// file name is kept, and it is the single conversion.
TEST_F(StepTest, V31WithoutARootOnlyShortensEditedThumbnails) {
  at(30);
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id, raw_path, cached_thumbnail_path) VALUES
  ('a', 's', '/Users/a/Ostrel/media/x.jpg', '/Users/a/Library/Caches/thumbs/abc.jpg');
)sql");
  {
    // The block ends this capture before the second run starts its own.
    LogCapture log;
    migrate_to(31);
    EXPECT_TRUE(log.contains("Migration v31: root_path détecté = None"));
    EXPECT_TRUE(log.contains("Migration v31 appliquée: 1 chemins convertis, 0 déjà relatifs, 0 orphelins"));
  }
  EXPECT_EQ(query_text(db, "SELECT raw_path FROM photos"), "/Users/a/Ostrel/media/x.jpg");
  EXPECT_EQ(query_text(db, "SELECT cached_thumbnail_path FROM photos"), "abc.jpg");

  // An unreadable record is only a warning.
  TempDir other;
  // The fixture's db is already at version 31, so the second scenario needs its own catalog at 30,
  // in a directory declared before it.
  Database db2 = catalog_at_version(other / "catalog.db", 30);
  exec(db2, "INSERT INTO catalog_meta (key, value) VALUES ('config', '{pas du json')");
  // A new capture, so that the "None" line checked below has to come from this second run and
  // cannot be satisfied by the first.
  LogCapture log;
  ASSERT_TRUE(run_migrations_up_to(db2, 31));
  EXPECT_TRUE(log.contains("[WARN][ostrel_lib::catalog::migrations] Migration v31: Erreur parse config JSON: "));
  EXPECT_TRUE(log.contains("Migration v31: root_path détecté = None"));
}

TEST_F(StepTest, V31RunsAgainAfterAnEarlierRunStoppedPartway) {
  // A run of an earlier release converted one path and stopped before its version row.
  at(30);
  store_root("/r");
  // raw_path is in the state a partial run leaves behind and proxy_path is still absolute. The
  // step must count the first as already relative and convert only the second, which gives the
  // totals 1, 1 and 0.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id, raw_path, proxy_path) VALUES ('a', 's', 'media/a.jpg', '/r/media/pa.jpg');
)sql");
  LogCapture log;
  migrate_to(31);
  EXPECT_EQ(query_text(db, "SELECT proxy_path FROM photos"), "media/pa.jpg");
  EXPECT_TRUE(log.contains("Migration v31 appliquée: 1 chemins convertis, 1 déjà relatifs, 0 orphelins"));
}

TEST_F(StepTest, V15LeavesRecordsThatAreNotJsonAlone) {
  at(14);
  // Only row a has both dimensions, and its height is a JSON string, which must be accepted as the
  // number 20. Row b is cut off JSON, c lacks the height and d is empty; each must keep 10x10
  // without failing the step.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id, width, height, original_width, original_height, exif_json) VALUES
  ('a', 's', 10, 10, 10, 10, '{"imageWidth": 30, "imageHeight": "20"}'),
  ('b', 's', 10, 10, 10, 10, '{"imageWidth": 30'),
  ('c', 's', 10, 10, 10, 10, '{"imageWidth": 30}'),
  ('d', 's', 10, 10, 10, 10, '');
)sql");
  LogCapture log;
  migrate_to(15);
  // The subquery hands group_concat the rows in id order, so one string comparison covers all four
  // photos.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || '=' || original_width || 'x' || original_height, ' ') FROM "
                           "(SELECT * FROM photos ORDER BY id)"),
            "a=30x20 b=10x10 c=10x10 d=10x10");
  EXPECT_TRUE(log.contains("Migration v15: 1 photos corrigées avec dimensions EXIF"));
}

TEST_F(StepTest, V20SkipsTheRenameWhenTheTextIsTaken) {
  at(19);
  // The text that 'old' would be renamed to already belongs to 'new', so both rows must come
  // through unchanged.
  exec(db, "INSERT INTO custom_labels (id, label_text) VALUES ('old', 'Mordu secteur 3&6'), ('new', 'Mordu secteur 2&3')");
  migrate_to(20);
  EXPECT_EQ(query_text(db, "SELECT label_text FROM custom_labels WHERE id = 'old'"), "Mordu secteur 3&6");
  EXPECT_EQ(query_text(db, "SELECT label_text FROM custom_labels WHERE id = 'new'"), "Mordu secteur 2&3");

  TempDir other;
  Database alone = catalog_at_version(other / "catalog.db", 19);
  // Here the target text is free, so the rename happens. The second row differs only in its first
  // letter and shows that the old text is matched with its exact case.
  exec(alone, "INSERT INTO custom_labels (id, label_text) VALUES ('old', 'Mordu secteur 3&6'), ('x', 'mordu secteur 3&6')");
  ASSERT_TRUE(run_migrations_up_to(alone, 20));
  EXPECT_EQ(query_text(alone, "SELECT label_text FROM custom_labels WHERE id = 'old'"), "Mordu secteur 2&3");
  EXPECT_EQ(query_text(alone, "SELECT label_text FROM custom_labels WHERE id = 'x'"), "mordu secteur 3&6");
}

TEST_F(StepTest, V11DropsEditThumbnailsAndToleratesItsColumn) {
  at(10);
  // The history row fills thumbnail_blob, the column to be dropped, so the test can tell that the
  // rest of the row survives. The final ALTER adds current_sequence ahead of the step, while the
  // catalog still says version 10.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id) VALUES ('a', 's');
INSERT INTO photo_adjustments_history (id, photo_id, timestamp, parameter_path, parameter_value, sequence, edit_type,
                                       edit_category, thumbnail_blob) VALUES
  (7, 'a', '2024-01-01 00:00:00', NULL, '{}', 3, 'flip', 'transform', x'00ff');
ALTER TABLE photos ADD COLUMN current_sequence INTEGER DEFAULT -1;
)sql");
  LogCapture log;
  migrate_to(11);
  EXPECT_TRUE(log.contains("Migration v11: Colonne current_sequence existait déjà"));
  EXPECT_TRUE(log.contains("Migration v11: Colonne thumbnail_blob supprimée de photo_adjustments_history"));
  EXPECT_TRUE(log.contains("Migration v11: Vérification OK - colonne current_sequence existe"));
  // parameter_path is NULL in the seeded row and is left out of this list on purpose to keep it
  // readable: a single NULL operand makes the whole || expression NULL.
  EXPECT_EQ(query_text(db, "SELECT id || '|' || photo_id || '|' || timestamp || '|' || parameter_value || '|' || sequence "
                           "|| '|' || edit_type || '|' || edit_category FROM photo_adjustments_history"),
            "7|a|2024-01-01 00:00:00|{}|3|flip|transform");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('photo_adjustments_history') WHERE name = "
                          "'thumbnail_blob'"),
            0);
}

TEST_F(StepTest, StepsThatFindTheirColumnOnlyLogStartAndEnd) {
  at(27);
  // The columns exist but the version is still 27, so the steps do run. SQLite rejects a second
  // ADD COLUMN of the same name, so each step has to look before it adds.
  exec(db, "ALTER TABLE photos ADD COLUMN baked_fine_rotation REAL NOT NULL DEFAULT 0.0;"
           "ALTER TABLE patients ADD COLUMN profil_picture TEXT;"
           "ALTER TABLE patients ADD COLUMN is_demo INTEGER NOT NULL DEFAULT 0;");
  LogCapture log;
  migrate_to(30);
  EXPECT_TRUE(log.contains("Migration v28: Ajout baked_fine_rotation + type straighten"));
  // The start and end lines appear either way. The absence of the "ajoutée" line is what shows
  // that the column was found and not added.
  EXPECT_FALSE(log.contains("Colonne baked_fine_rotation ajoutée"));
  EXPECT_FALSE(log.contains("Colonne profil_picture ajoutée"));
  EXPECT_FALSE(log.contains("Colonne is_demo ajoutée"));
  EXPECT_TRUE(log.contains("Migration v30 appliquée: is_demo sur patients"));
}

TEST_F(StepTest, V32WithoutPresetTable) {
  at(31);
  // The step has nothing to alter without this table. It must still succeed and log its end line,
  // since migrate_to insists on version 32.
  exec(db, "DROP TABLE proxy_presets");
  LogCapture log;
  migrate_to(32);
  EXPECT_TRUE(log.contains("Migration v32: Ajout adjustments_json sur proxy_presets"));
  EXPECT_FALSE(log.contains("Colonne adjustments_json ajoutée"));
  EXPECT_TRUE(log.contains("Migration v32 appliquée: adjustments_json sur proxy_presets"));
}

TEST_F(StepTest, V33KeepsWhatExists) {
  at(32);
  // The user's row holds the label 'Orthodontie' under its own id, and label is UNIQUE, so the
  // seeded row with that label cannot go in beside it. is_favorite is present too, while the other
  // session columns are not.
  exec(db, R"sql(
CREATE TABLE specialities (id TEXT PRIMARY KEY, label TEXT NOT NULL UNIQUE, color TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0, is_archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO specialities (id, label, color) VALUES ('mine', 'Orthodontie', '#123456');
ALTER TABLE sessions ADD COLUMN is_favorite INTEGER NOT NULL DEFAULT 0;
)sql");
  migrate_to(33);
  // The eight rows are 'mine' plus seven seeded ones; 'ortho' is the one skipped, as the next
  // check shows.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM specialities"), 8);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM specialities WHERE id = 'ortho'"), 0);
  // Column names are unique within a table, so a count of 3 means that each of the three names is
  // there, the one added by hand included.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name IN ('specialty_id', "
                          "'is_favorite', 'favorited_at')"),
            3);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_sessions_specialty', "
                          "'idx_sessions_favorite')"),
            2);
}

TEST_F(StepTest, V36AndV38Counts) {
  at(35);
  // The old created_at makes the source of the backfill visible: last_opened_at must repeat this
  // date and not show the time of the migration. There are no photos, hence the 0 in the v36 line.
  exec(db, "INSERT INTO patients (id, nom, prenom, created_at) VALUES ('p', 'N', 'P', '2020-01-01 00:00:00');");
  LogCapture log;
  migrate_to(38);
  EXPECT_TRUE(log.contains("Migration v36 appliquée: colonne geometry_model (+ 0 photo(s) marquée(s) legacy_baked)"));
  EXPECT_TRUE(log.contains("Migration v38: last_opened_at backfillé sur 1 patient(s)"));
  EXPECT_EQ(query_text(db, "SELECT last_opened_at FROM patients"), "2020-01-01 00:00:00");
}

TEST_F(StepTest, V45AddsOnlyTheMissingTrashColumns) {
  at(44);
  // sessions now lacks only deleted_root, while the other two tables are as version 44 leaves
  // them. All three must end with both columns.
  exec(db, "ALTER TABLE sessions ADD COLUMN deleted_at TEXT");
  migrate_to(45);
  for (const char* table : {"patients", "sessions", "photos"})
    EXPECT_EQ(query_int(db, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name IN ('deleted_at', "
                                        "'deleted_root')",
                                        table)),
              2)
        << table;
}

TEST_F(StepTest, V48GoesOnWhenTheScenarioSeedingFails) {
  at(47);
  // The table is made beforehand so that a trigger can sit on it. The trigger aborts each insert
  // with the message 'refusé', which makes the seeding fail while the rest of the step can go on.
  exec(db, R"sql(
CREATE TABLE shooting_scenarios (id TEXT PRIMARY KEY, name TEXT NOT NULL, specialty_id TEXT, description TEXT,
  is_predefined INTEGER NOT NULL DEFAULT 0, is_archived INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TRIGGER refuse BEFORE INSERT ON shooting_scenarios BEGIN SELECT RAISE(ABORT, 'refusé'); END;
)sql");
  LogCapture log;
  migrate_to(48);
  // The SQLite message is carried into the warning. That migrate_to reached 48 shows that the
  // failure did not stop the step.
  EXPECT_TRUE(log.contains("[WARN][ostrel_lib::catalog::migrations] Migration v48: seed des scénarios prédéfinis en "
                           "échec (non fatal) : refusé"));
  EXPECT_TRUE(log.contains("Migration v48 appliquée: scénarios de prise de vue"));
}

TEST_F(StepTest, V49GivesPredefinedLabelsTheirStableIds) {
  at(48);
  // Each label takes another route. u1 has a predefined text whose stable id is free, so its row
  // moves to that id. u2 has the text of a stable id that is already taken by an older row, so its
  // photo moves there and u2 goes. u3 is marked deleted through sync_status and has to be turned
  // into a row with deleted_at. The last UPDATE sets the photo stamps back so that later changes
  // to them show.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO custom_labels (id, label_text, usage_count, sync_status, created_at) VALUES
  ('u1', 'Portrait face', NULL, 'pending', '2023-01-01 00:00:00'),
  ('lbl_sourire_force', 'Sourire ancien', 3, 'synced', '2023-01-02 00:00:00'),
  ('u2', 'Sourire forcé', 1, 'pending', '2023-01-03 00:00:00'),
  ('u3', 'Effacé', 0, 'deleted', '2023-01-04 00:00:00');
INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's', 'u1'), ('b', 's', 'u2'), ('c', 's', 'u3');
UPDATE photos SET updated_at = '2000-01-01 00:00:00';
)sql");
  LogCapture log;
  migrate_to(49);
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || '=' || label_id, ' ') FROM (SELECT * FROM photos ORDER BY id)"),
            "a=lbl_portrait_face b=lbl_sourire_force c=u3");
  // Moved photos get a fresh updated_at from their stamp trigger.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM photos WHERE updated_at = '2000-01-01 00:00:00'"), 1);
  // The row keeps its created_at under the new id, and its NULL usage_count becomes 0.
  EXPECT_EQ(query_text(db, "SELECT is_predefined || '|' || usage_count || '|' || created_at FROM custom_labels WHERE "
                           "id = 'lbl_portrait_face'"),
            "1|0|2023-01-01 00:00:00");
  // The seed gives no updated_at for u1, so the exact value is not known here. The check only
  // rules out a copy of created_at.
  EXPECT_NE(query_text(db, "SELECT updated_at FROM custom_labels WHERE id = 'lbl_portrait_face'"), "2023-01-01 00:00:00");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM custom_labels WHERE id = 'u2'"), 0);
  // Only the merged label leaves a tombstone. The change of id from u1 to lbl_portrait_face does
  // not.
  EXPECT_EQ(query_text(db, "SELECT group_concat(record_id) FROM sync_tombstones WHERE table_name = 'custom_labels'"),
            "u2");
  // The deletion time is taken from created_at, and the status goes back to pending because
  // 'deleted' is no longer a status of its own.
  EXPECT_EQ(query_text(db, "SELECT deleted_at || '|' || sync_status FROM custom_labels WHERE id = 'u3'"),
            "2023-01-04 00:00:00|pending");
  // Foreign key enforcement is a setting of the connection, not of the file. The step must leave
  // it on, or later writes through the same connection would go unchecked.
  EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(log.contains("orpheline"));
}

TEST_F(StepTest, V49ReportsOrphanReferences) {
  at(48);
  // Enforcement is switched off just long enough to insert a photo whose label does not exist,
  // then on again so that the step starts from the usual state.
  exec(db, R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's', 'gone');
PRAGMA foreign_keys = ON;
)sql");
  LogCapture log;
  migrate_to(49);
  // A dangling reference is counted in the log but neither stops the step nor gets cleared: the
  // photo keeps 'gone'.
  EXPECT_TRUE(log.contains("Migration v49: 1 référence(s) de libellé orpheline(s) après reprise"));
  EXPECT_EQ(query_text(db, "SELECT label_id FROM photos"), "gone");
}

TEST_F(StepTest, V49DoesNotRebuildATableRebuiltBefore) {
  // An earlier release committed the rebuild and stopped before its version row.
  at(48);
  // This repeats the rebuild by hand: 'synced' becomes is_predefined, 'deleted' becomes
  // deleted_at, and the status of both rows becomes 'pending'. The new CHECK no longer admits
  // 'deleted'.
  exec(db, R"sql(
INSERT INTO custom_labels (id, label_text, sync_status) VALUES ('a', 'A', 'synced'), ('b', 'B', 'deleted');
PRAGMA foreign_keys = OFF;
CREATE TABLE custom_labels_v49 (id TEXT PRIMARY KEY, label_text TEXT NOT NULL, usage_count INTEGER NOT NULL DEFAULT 0,
  reference_image_path TEXT, label_group TEXT, is_predefined INTEGER NOT NULL DEFAULT 0,
  sync_status TEXT NOT NULL DEFAULT 'pending' CHECK(sync_status IN ('pending','synced','conflict')), deleted_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO custom_labels_v49 (id, label_text, is_predefined, sync_status, deleted_at)
  SELECT id, label_text, CASE WHEN sync_status = 'synced' THEN 1 ELSE 0 END, 'pending',
         CASE WHEN sync_status = 'deleted' THEN created_at END FROM custom_labels;
DROP TABLE custom_labels;
ALTER TABLE custom_labels_v49 RENAME TO custom_labels;
PRAGMA foreign_keys = ON;
)sql");
  LogCapture log;
  migrate_to(49);
  EXPECT_TRUE(log.contains("Migration v49: table custom_labels déjà reconstruite, reconstruction sautée"));
  // A second rebuild would show here. All statuses are 'pending' by now, so running the seed's
  // SELECT once more would give a=0:0 b=0:0 and lose both the predefined mark and the deletion.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || '=' || is_predefined || ':' || (deleted_at IS NOT NULL), ' ') "
                           "FROM (SELECT * FROM custom_labels ORDER BY id)"),
            "a=1:0 b=0:1");
}

TEST_F(StepTest, V50AndV52FindTheirWorkDone) {
  at(49);
  // deleted_at is the sign that the table has been dealt with. Dropping one trigger shows that the
  // triggers are made again even when the rebuild is skipped.
  exec(db, "ALTER TABLE specialities ADD COLUMN deleted_at TEXT; DROP TRIGGER trg_specialities_updated;");
  LogCapture log;
  migrate_to(52);
  // No rebuild (the UNIQUE label stays), the triggers are made again.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_index_list('specialities') WHERE origin = 'u'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('trg_specialities_updated', "
                          "'trg_specialities_tombstone')"),
            2);
  EXPECT_TRUE(log.contains("Migration v52 appliquée: colonne du mot de passe SMTP"));
  // The end line has "appliquée" between the number and the colon, so it does not match this
  // pattern. The check says that v52 logged no line of the other form.
  EXPECT_FALSE(log.contains("Migration v52:"));
}

// The expected sort_order depends on the rows present: 0 in an emptied table, 8 behind the seeded
// ones. A label blocks the insert whatever its case and surrounding spaces, and so does an
// archived row. The last case holds a soft-deleted row, which must not be brought back. Where
// nothing is inserted, sort_order is not looked at.
TEST_F(StepTest, V55AddsRadiosOnlyWhenNoXRayTypeExists) {
  struct Case {
    const char* rows;
    bool inserted;
    std::int64_t sort_order;
  } cases[] = {
      {"DELETE FROM specialities", true, 0},
      {"", true, 8},
      {"INSERT INTO specialities (id, label, color) VALUES ('r', '  RADIOGRAPHIE ', '#000')", false, 0},
      {"INSERT INTO specialities (id, label, color, is_archived) VALUES ('r', 'radios', '#000', 1)", false, 0},
      {"INSERT INTO specialities (id, label, color, deleted_at) VALUES ('radios', 'Radios', '#000', '2024-01-01')", false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    TempDir d;
    // Each case needs a catalog that is still at 54, so the fixture's db is not used.
    Database cat = catalog_at_version(d / "catalog.db", 54);
    exec(cat, c.rows);
    ASSERT_TRUE(run_migrations_up_to(cat, 55));
    // In the last case a row with the id 'radios' does exist, so the deleted_at condition is what
    // makes 0 the right count there.
    auto count = query_int(cat, "SELECT COUNT(*) FROM specialities WHERE id = 'radios' AND deleted_at IS NULL");
    EXPECT_EQ(count, c.inserted ? 1 : 0);
    if (c.inserted) {
      EXPECT_EQ(query_int(cat, "SELECT sort_order FROM specialities WHERE id = 'radios'"), c.sort_order);
    }
  }
}

TEST_F(StepTest, RadioSpecialityPrefersLiveThenTheRadiosId) {
  at(58);
  exec(db, "DELETE FROM specialities;");
  EXPECT_EQ(radio_speciality(db), std::nullopt);
  // 'old' has the lowest sort_order but is archived, so the live rows go first. Between those, x1
  // with 3 beats x2 with 5, although x2 was inserted earlier.
  exec(db, "INSERT INTO specialities (id, label, color, is_archived, sort_order) VALUES "
           "('old', 'Radiologie', '#0', 1, 0), ('x2', 'radio', '#0', 0, 5), ('x1', 'Radiographies', '#0', 0, 3);");
  EXPECT_EQ(radio_speciality(db), "x1");
  // The id alone is enough: this label does not speak of radiography and 9 is the highest
  // sort_order, yet the row wins.
  exec(db, "INSERT INTO specialities (id, label, color, sort_order) VALUES ('radios', 'Clichés', '#0', 9)");
  EXPECT_EQ(radio_speciality(db), "radios");
  // A missing table gives the same answer as an empty one, not an error.
  exec(db, "DROP TABLE specialities");
  EXPECT_EQ(radio_speciality(db), std::nullopt);
}

TEST_F(StepTest, V57RemovesUntouchedDuplicateClasses) {
  // The lambda takes the catalog as a parameter because it fills both the fixture's db and the
  // separate one of each case below. Equal created_at and updated_at mark the classes as
  // untouched. Session s1 uses cls_parodontie, which protects that class, and the class_ids of s2
  // are not JSON, which must not stop the step.
  auto prepare = [](Database& cat) {
    exec(cat, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO classes (id, label, sort_order, created_at, updated_at) VALUES
  ('cls_cas_chirurgical', 'Cas chirurgical', 16, '2026-01-01 00:00:00', '2026-01-01 00:00:00'),
  ('cls_parodontie', 'Parodontie', 17, '2026-01-01 00:00:00', '2026-01-01 00:00:00');
INSERT INTO sessions (id, patient_id, class_ids) VALUES ('s1', 'p', '["cls_parodontie"]'), ('s2', 'p', 'pas du json');
)sql");
  };
  {
    at(56);
    prepare(db);
    LogCapture log;
    migrate_to(57);
    EXPECT_TRUE(log.contains("Migration v57 appliquée: 1 classe(s) livrée(s) retirée(s)"));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM classes WHERE id = 'cls_cas_chirurgical'"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM classes WHERE id = 'cls_parodontie'"), 1);
    // The removal leaves a tombstone, like other deletions that have to reach synced copies.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_tombstones WHERE record_id = 'cls_cas_chirurgical'"), 1);
  }
  struct Case {
    // Each change alone must save the class: the feature switched on, a new label, archiving, or a
    // later updated_at.
    const char* change;
  } kept[] = {
      {"INSERT INTO cabinet_settings (id, value) VALUES ('classes_enabled', 'true')"},
      {"UPDATE classes SET label = 'Chirurgie' WHERE id = 'cls_cas_chirurgical'"},
      {"UPDATE classes SET is_archived = 1 WHERE id = 'cls_cas_chirurgical'"},
      {"UPDATE classes SET sort_order = 3 WHERE id = 'cls_cas_chirurgical'"},  // the stamp trigger moves updated_at
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(k.change);
    TempDir d;
    Database cat = catalog_at_version(d / "catalog.db", 56);
    prepare(cat);
    exec(cat, k.change);
    LogCapture log;
    ASSERT_TRUE(run_migrations_up_to(cat, 57));
    // cls_parodontie is in use in every case, so a total of 0 means that cls_cas_chirurgical was
    // kept.
    EXPECT_TRUE(log.contains("Migration v57 appliquée: 0 classe(s) livrée(s) retirée(s)"));
  }
}

TEST_F(StepTest, ClassesEnabledReadsTheJsonValue) {
  at(58);
  EXPECT_FALSE(classes_enabled(db));
  // Only the JSON boolean true counts. The number 1, the string "true" with its quotes and text
  // that does not parse all read as false.
  for (const char* value : {"false", "1", "\"true\"", "pas du json"}) {
    ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO cabinet_settings (id, value) VALUES ('classes_enabled', ?)", value));
    EXPECT_FALSE(classes_enabled(db)) << value;
  }
  // Spaces around the value are allowed, as in any JSON text.
  exec(db, "UPDATE cabinet_settings SET value = ' true ' WHERE id = 'classes_enabled'");
  EXPECT_TRUE(classes_enabled(db));
  exec(db, "DROP TABLE cabinet_settings");
  EXPECT_FALSE(classes_enabled(db));
}

TEST_F(StepTest, V58TakesOverCaseLinks) {
  at(57);
  // c and a share position 1, and c is linked first. A tie broken by photo id would give b, a, c,
  // so the expected list b, c, a tells the two orders apart.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id) VALUES ('a', 's'), ('b', 's'), ('c', 's');
INSERT INTO clinical_cases (id, title, updated_at) VALUES ('c1', 'Un', '2000-01-01 00:00:00'),
  ('c2', 'Deux', '2000-01-01 00:00:00');
INSERT INTO clinical_case_photos (clinical_case_id, photo_id, position) VALUES
  ('c1', 'c', 1), ('c1', 'a', 1), ('c1', 'b', 0);
)sql");
  LogCapture log;
  migrate_to(58);
  // Position, then link id (c was linked before a).
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases WHERE id = 'c1'"), R"(["b","c","a"])");
  // A case without links gets an empty JSON array. It still counts among the two cases taken over,
  // and its updated_at moves as well.
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases WHERE id = 'c2'"), "[]");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM clinical_cases WHERE updated_at = '2000-01-01 00:00:00'"), 0);
  EXPECT_TRUE(log.contains("Migration v58 appliquée: 2 cas clinique(s) repris"));
}

TEST_F(StepTest, V58FillsTheListsAnEarlierRunLeftEmpty) {
  // An earlier release added the column and stopped before filling it.
  at(57);
  // c1 has links but an empty list, so it must be filled. c2 is empty with no links and stays so.
  // c3 has a list that differs from its links, which stands for a later edit and must win over
  // them.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO photos (id, session_id) VALUES ('a', 's'), ('b', 's');
INSERT INTO clinical_cases (id, title) VALUES ('c1', 'Un'), ('c2', 'Deux'), ('c3', 'Trois');
INSERT INTO clinical_case_photos (clinical_case_id, photo_id, position) VALUES ('c1', 'a', 1), ('c1', 'b', 0),
  ('c3', 'a', 0);
DROP TRIGGER trg_clinical_cases_updated;
ALTER TABLE clinical_cases ADD COLUMN photo_ids TEXT NOT NULL DEFAULT '[]';
UPDATE clinical_cases SET photo_ids = '["b"]' WHERE id = 'c3';
)sql");
  LogCapture log;
  migrate_to(58);
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases WHERE id = 'c1'"), R"(["b","a"])");
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases WHERE id = 'c2'"), "[]");
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases WHERE id = 'c3'"), R"(["b"])");
  // Only c1 is counted, unlike in the test above, where the step adds the column itself and counts
  // every case.
  EXPECT_TRUE(log.contains("Migration v58 appliquée: 1 cas clinique(s) repris"));
  // One trigger was dropped in the seed; both have to be there at the end.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'trg_clinical_cases_%'"), 2);
}

TEST_F(StepTest, V58WithoutTheLinksTable) {
  at(57);
  exec(db, "INSERT INTO clinical_cases (id, title, updated_at) VALUES ('c1', 'Un', '2000-01-01 00:00:00');"
           "DROP TABLE clinical_case_photos;");
  migrate_to(58);
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases"), "[]");
  // Even with no links to read, the case is stamped anew.
  EXPECT_NE(query_text(db, "SELECT updated_at FROM clinical_cases"), "2000-01-01 00:00:00");
}

TEST_F(StepTest, EveryStepLogsItsEndLineOnce) {
  // The capture has to exist before at(), because that call is what runs the steps.
  LogCapture log;
  at(58);
  // The space after the number keeps v5 from also matching the lines of v50 to v58, so a count of
  // exactly 1 is meaningful.
  for (int v = 2; v <= 58; ++v) EXPECT_EQ(log.count(fmt::format("Migration v{} appliquée", v)), 1u) << v;
  // No line may carry another level or source, so a new catalog must migrate without a single
  // warning.
  for (const auto& line : log.lines()) EXPECT_NE(line.find("[INFO][ostrel_lib::catalog::migrations] "), std::string::npos) << line;
}

// ---- the seeding of labels at every opening ----

TEST(SeedCustomLabels, LeavesATextHeldByAnotherRowAlone) {
  TempDir dir;
  fs::path root = dir / "c";
  {
    // The manager lives in this block so that it is gone before the same catalog is opened again
    // below.
    auto m = CatalogManager::create(CatalogConfig::make(root)).value();
    // Both shipped rows are removed and their texts given to other rows, one exactly and one with
    // a small first letter. Only the exact text may keep a shipped label out.
    exec(m.db(), "DELETE FROM custom_labels WHERE id IN ('lbl_portrait_face', 'lbl_sourire_force');"
                 "INSERT INTO custom_labels (id, label_text) VALUES ('mine', 'Portrait face'), "
                 "('other', 'sourire forcé');");
  }
  // Starting the capture here leaves out the lines logged while the catalog was created.
  LogCapture log;
  auto m = CatalogManager::open(CatalogConfig::make(root)).value();
  EXPECT_TRUE(log.contains("[INFO][ostrel_lib::catalog::tags] [seed_custom_labels] 'Portrait face' déjà présent sous "
                           "un autre identifiant, laissé tel quel"));
  EXPECT_TRUE(log.contains("[seed_custom_labels] 1 libellé(s) livré(s) ajouté(s), 12 au total dans la liste"));
  EXPECT_EQ(query_int(m.db(), "SELECT COUNT(*) FROM custom_labels WHERE id = 'lbl_portrait_face'"), 0);
  EXPECT_EQ(query_int(m.db(), "SELECT COUNT(*) FROM custom_labels WHERE id = 'lbl_sourire_force'"), 1);
  // The user's row is not turned into a predefined one, even though it has the shipped text.
  EXPECT_EQ(query_int(m.db(), "SELECT is_predefined FROM custom_labels WHERE id = 'mine'"), 0);
}

TEST(SeedSystemTags, WritesNothingWhenSystemTagsExist) {
  TempDir dir;
  Database db = catalog_at_version(dir / "catalog.db", 58);
  // A single system tag is enough for the seeding to hold back entirely; it does not fill in the
  // missing ones.
  exec(db, "INSERT INTO tags (id, category, code, label_fr, is_system) VALUES ('t', 'arch', 'arch.upper', 'M', 1)");
  ASSERT_TRUE(seed_system_tags(db));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags"), 1);
  // With the table empty the same call writes the full list, whose length is checked against
  // system_tags() below.
  exec(db, "DELETE FROM tags");
  ASSERT_TRUE(seed_system_tags(db));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags"), 47);
  EXPECT_EQ(system_tags().size(), 47u);
}

}  // namespace
}  // namespace ostrel::catalog
