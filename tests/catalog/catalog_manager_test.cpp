// Opening and creating a catalog: folders, pragmas, version, seeds, the
// configuration row, the non-blocking extras, and the managed state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "catalog/tags.h"

namespace ostrel::catalog {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Gives each test its own root folder, which is named but not created, so a test can start from a
// missing folder, an empty one or one with files in it.
struct ManagerTest : ::testing::Test {
  TempDir dir;
  fs::path root;
  void SetUp() override { root = dir / "Ostrel"; }
  // Throws on failure because ASSERT macros need a function that returns void. GoogleTest reports
  // the exception as a failure of the test, which then stops before it can use a manager that does
  // not exist.
  CatalogManager create() {
    auto m = CatalogManager::create(CatalogConfig::make(root));
    if (!m) throw std::runtime_error(m.error());
    return std::move(*m);
  }
  CatalogManager open() {
    auto m = CatalogManager::open(CatalogConfig::make(root));
    if (!m) throw std::runtime_error(m.error());
    return std::move(*m);
  }
};

TEST_F(ManagerTest, ANewCatalog) {
  // Installed before create, so that the line logged by the label seed is caught.
  LogCapture log;
  auto config = CatalogConfig::make(root);
  config.practitioner_id = "pr-42";
  auto created = CatalogManager::create(config);
  ASSERT_TRUE(created) << created.error();
  Database& db = created->db();

  EXPECT_TRUE(fs::is_regular_file(root / "catalog.db"));
  EXPECT_TRUE(fs::is_directory(root / "media"));
  EXPECT_TRUE(fs::is_directory(root / "upload"));
  // The -wal file is there while a connection is open in WAL mode; SQLite normally removes it when
  // the last one closes, so this check needs created to be alive.
  EXPECT_TRUE(fs::exists(root / "catalog.db-wal"));
  EXPECT_EQ(created->get_photos_dir(), root / "media");
  EXPECT_TRUE(created->is_valid());

  EXPECT_EQ(version_of(db), 58u);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  // Foreign keys and the busy timeout are settings of a connection, not of the file, unlike the
  // WAL mode. They have to be set again whenever a catalog is opened.
  EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.busy_timeout(), 5000);

  // System tags: 47, synced, views under their group.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags WHERE is_system = 1 AND sync_status = 'synced'"), 47);
  // The counts fit together: 13 views have a parent and 34 tags have none, which makes the 47
  // above. A new system tag changes the total and one of the two.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags t JOIN tags g ON t.parent_id = g.id "
                          "WHERE g.code IN ('extraoral', 'intraoral') AND t.code LIKE g.code || '.%'"),
            13);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags WHERE parent_id IS NULL"), 34);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags WHERE is_ai_detectable = 0"), 13);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags WHERE color IS NOT NULL OR icon IS NOT NULL"), 0);
  // Checks the shape of a version 4 UUID: 36 characters with the version digit at position 15,
  // counted from 1, after 8 digits, a dash, 4 digits and another dash.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags WHERE length(id) = 36 AND substr(id, 15, 1) = '4'"), 47);
  EXPECT_EQ(query_text(db, "SELECT label_fr || '|' || label_en || '|' || display_order FROM tags "
                           "WHERE code = 'region.quadrant_2'"),
            "Quadrant 2 (haut gauche)|Quadrant 2 (upper left)|4");

  // Labels, scenarios, session types, classes.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1 AND usage_count = 0 AND "
                          "reference_image_path LIKE 'reference_images/proxy/%.jpg'"),
            12);
  EXPECT_EQ(query_text(db, "SELECT reference_image_path FROM custom_labels WHERE id = 'lbl_portrait_face'"),
            "reference_images/proxy/portrait_face_sourire.jpg");
  EXPECT_TRUE(log.contains("[seed_custom_labels] 12 libellé(s) livré(s) ajouté(s), 12 au total dans la liste"));
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || ':' || sort_order || ':' || is_predefined || ':' || is_archived "
                           "|| ':' || specialty_id, ' ') FROM (SELECT * FROM shooting_scenarios ORDER BY sort_order)"),
            "scn_ortho_ol_debut:0:1:0:ortho scn_ortho_abo:1:1:0:ortho scn_logosw_9vues:2:1:0:ortho "
            "scn_ortho_12vues:3:1:0:ortho");
  EXPECT_EQ(query_text(db, "SELECT name FROM shooting_scenarios WHERE id = 'scn_ortho_ol_debut'"),
            "Ortho \u2014 Bilan (Ortholeader \u00ab D\u00e9but \u00bb)");
  // Rows come in the alphabetical order of the scenario ids and not in display order:
  // scn_logosw_9vues 9, scn_ortho_12vues 12, scn_ortho_abo 8, scn_ortho_ol_debut 10. Their sum is
  // the 39 of the next check.
  EXPECT_EQ(query_text(db, "SELECT group_concat(n, ',') FROM (SELECT COUNT(*) AS n FROM shooting_scenario_steps "
                           "GROUP BY scenario_id ORDER BY scenario_id)"),
            "9,12,8,10");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shooting_scenario_steps WHERE hint IS NULL"), 39);
  // Step ids count from 1 and positions from 0, so the step ending in _10 stands at position 9.
  EXPECT_EQ(query_text(db, "SELECT id || ':' || position FROM shooting_scenario_steps WHERE name = "
                           "'Visage Profil + Sourire'"),
            "scn_ortho_ol_debut_10:9");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM specialities"), 9);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM classes"), 16);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'composition_sources'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'trg_export_settings_%'"), 4);

  // The configuration row is the record given to create.
  auto stored = CatalogConfig::from_json(query_text(db, "SELECT value FROM catalog_meta WHERE key = 'config'")).value();
  EXPECT_EQ(stored.root_path, root);
  EXPECT_EQ(stored.db_path, root / "catalog.db");
  EXPECT_EQ(stored.practitioner_id, "pr-42");
  EXPECT_EQ(stored.created_at, config.created_at);
  // Reads by folder while the manager is still open, so the record must already be committed and
  // not just held in memory.
  EXPECT_EQ(catalog_owner_of(root), "pr-42");
}

TEST_F(ManagerTest, TheRecordWithoutOwnerIsStoredWithNull) {
  create();
  Database db = Database::open(root / "catalog.db").value();
  // Parsed as plain JSON because from_json treats a missing key and a null alike. This test is
  // about the keys being there.
  auto json = nlohmann::json::parse(query_text(db, "SELECT value FROM catalog_meta WHERE key = 'config'"));
  EXPECT_TRUE(json["practitioner_id"].is_null());
  EXPECT_TRUE(json["last_sync_at"].is_null());
}

TEST_F(ManagerTest, OpeningAgainChangesNoSeededRow) {
  // Kept outside the block, whose end closes the first manager, so that the second one opens a
  // catalog nobody holds.
  std::string before;
  {
    auto m = create();
    // Backdate the seeded rows: any update would move updated_at.
    exec(m.db(), "UPDATE custom_labels SET updated_at = '2020-01-01 00:00:00';"
                 "UPDATE shooting_scenarios SET updated_at = '2020-01-01 00:00:00';"
                 "UPDATE shooting_scenario_steps SET updated_at = '2020-01-01 00:00:00';");
    before = content_dump(m.db());
  }
  // Starts after the first creation, so the counts in the log belong to the second opening: 0
  // added, 12 present.
  LogCapture log;
  auto m = open();
  EXPECT_TRUE(log.contains("[seed_custom_labels] 0 libellé(s) livré(s) ajouté(s), 12 au total dans la liste"));
  // The dump covers the ordinary tables, the configuration row included, so opening must leave
  // those rows alone too. The equality sits inside EXPECT_TRUE so that a failure prints the first
  // differing line and not two whole dumps.
  EXPECT_TRUE(content_dump(m.db()) == before) << first_difference(before, content_dump(m.db()));
}

TEST_F(ManagerTest, OpeningPutsBackWhatTheSeedsOwn) {
  {
    auto m = create();
    // Mixes edits a user may make with damage to rows and triggers. The two photo triggers go
    // before the column, since SQLite refuses to drop a column that a trigger names. A stamp
    // trigger that does not mention the column is then put in place, so opening finds one under
    // the right name but with an outdated text.
    exec(m.db(), R"sql(
UPDATE custom_labels SET label_group = 'autre', label_text = 'Mon portrait', deleted_at = '2024-01-01 00:00:00'
  WHERE id = 'lbl_portrait_face';
DELETE FROM custom_labels WHERE id = 'lbl_sourire_force';
UPDATE shooting_scenarios SET name = 'Renommé' WHERE id = 'scn_ortho_abo';
DELETE FROM shooting_scenarios WHERE id = 'scn_logosw_9vues';
DELETE FROM shooting_scenario_steps WHERE id = 'scn_ortho_12vues_03';
DROP TRIGGER trg_photos_updated;
DROP TRIGGER trg_photos_changed;
ALTER TABLE photos DROP COLUMN composition_sources;
CREATE TRIGGER trg_photos_updated AFTER UPDATE ON photos WHEN NEW.updated_at IS OLD.updated_at
BEGIN UPDATE photos SET updated_at = datetime('now') WHERE id = NEW.id; END;
DROP TRIGGER trg_export_settings_updated;
DROP TRIGGER trg_export_settings_tombstone;
DROP TRIGGER trg_export_settings_changed;
DROP TRIGGER trg_export_settings_changed_new;
)sql");
  }
  auto m = open();
  Database& db = m.db();
  // Group put right; text and deletion are the user's.
  EXPECT_EQ(query_text(db, "SELECT label_group || '|' || label_text || '|' || deleted_at FROM custom_labels "
                           "WHERE id = 'lbl_portrait_face'"),
            "portrait|Mon portrait|2024-01-01 00:00:00");
  // A row removed outright comes back, whereas the deleted_at set above was kept. A deletion lasts
  // through an opening only when it is marked in the row.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM custom_labels WHERE id = 'lbl_sourire_force'"), 1);
  EXPECT_EQ(query_text(db, "SELECT name FROM shooting_scenarios WHERE id = 'scn_ortho_abo'"), "Renommé");
  // A scenario that is gone returns together with its steps, 9 here, and at its old place in the
  // order.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shooting_scenario_steps WHERE scenario_id = 'scn_logosw_9vues'"), 9);
  EXPECT_EQ(query_int(db, "SELECT sort_order FROM shooting_scenarios WHERE id = 'scn_logosw_9vues'"), 2);
  // A scenario that exists keeps its partial step list.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shooting_scenario_steps WHERE scenario_id = 'scn_ortho_12vues'"), 11);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'composition_sources'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'trg_export_settings_%'"), 4);
  // The stamp trigger follows the column added back.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_photos_updated' AND "
                          "sql LIKE '%NEW.\"composition_sources\" IS NOT OLD.\"composition_sources\"%'"),
            1);
  // And so does the log of changed rows, which says it was written again.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_photos_changed' AND "
                          "sql LIKE '%NEW.\"composition_sources\" IS NOT OLD.\"composition_sources\"%'"),
            1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_row_changes WHERE table_name = '*'"), 1);
}

TEST_F(ManagerTest, OpeningAFolderWithoutCatalogCreatesNothing) {
  fs::create_directories(root);
  auto r = CatalogManager::open(CatalogConfig::make(root));
  ASSERT_FALSE(r);
  // The error is that of a query without result, not of a missing file, so it does not tell the
  // caller that the folder holds no catalog.
  EXPECT_EQ(r.error(), "Query returned no rows");
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(ManagerTest, OpeningRecreatesTheUploadFolder) {
  // The manager returned is dropped at once, so the folder is removed while no catalog is open.
  create();
  fs::remove_all(root / "upload");
  open();
  EXPECT_TRUE(fs::is_directory(root / "upload"));
}

TEST_F(ManagerTest, CreatingOverAnExistingCatalogKeepsItsRowsAndReplacesTheRecord) {
  {
    auto m = create();
    // Leaves a single system tag. The count of 1 below shows that create looks for the presence of
    // system tags and does not complete a partial set, unlike the labels put back on opening.
    exec(m.db(), "INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Alice');"
                 "DELETE FROM tags WHERE code <> 'arch.upper';");
  }
  auto config = CatalogConfig::make(root);
  config.practitioner_id = "pr-2";
  auto again = CatalogManager::create(config);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(query_int(again->db(), "SELECT COUNT(*) FROM patients"), 1);
  EXPECT_EQ(query_int(again->db(), "SELECT COUNT(*) FROM tags"), 1);  // system tags present: left alone
  EXPECT_EQ(catalog_owner_of(root), "pr-2");
}

TEST_F(ManagerTest, CreatingFailsWhenTheSystemTagsCannotBeSeeded) {
  fs::create_directories(root);
  {
    // Migrated by hand because the refusing trigger must exist before the first tag is inserted,
    // and create would migrate and seed in one go. The block closes this connection before create
    // opens its own.
    Database db = catalog_at_version(root / "catalog.db", 58);
    exec(db, "CREATE TRIGGER no_tags BEFORE INSERT ON tags BEGIN SELECT RAISE(ABORT, 'tags refusés'); END;");
  }
  auto r = CatalogManager::create(CatalogConfig::make(root));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tags refusés");
  // A failed creation does not clean up: the database and the folders stay. Without the record,
  // the folder reads as having no owner.
  EXPECT_TRUE(fs::exists(root / "catalog.db"));
  EXPECT_TRUE(fs::is_directory(root / "media"));
  EXPECT_EQ(catalog_owner_of(root), std::nullopt);  // the record was not saved
}

TEST_F(ManagerTest, CreatingReportsAFolderThatCannotBeMade) {
  // An ordinary file stands where a parent folder is needed, so the folders can't be made,
  // whatever the user's rights.
  std::ofstream(dir / "file") << "x";
  auto r = CatalogManager::create(CatalogConfig::make(dir / "file" / "Ostrel"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
}

TEST_F(ManagerTest, NonEssentialStepsOnlyWarn) {
  {
    auto m = create();
    // The catalog is already seeded, yet the triggers still fire: opening attempts its inserts
    // even for rows that exist, and a BEFORE trigger runs ahead of the conflict handling.
    exec(m.db(), R"sql(
CREATE TRIGGER no_labels BEFORE INSERT ON custom_labels BEGIN SELECT RAISE(ABORT, 'libellés refusés'); END;
CREATE TRIGGER no_scenarios BEFORE INSERT ON shooting_scenarios BEGIN SELECT RAISE(ABORT, 'scénarios refusés'); END;
)sql");
  }
  LogCapture log;
  auto m = CatalogManager::open(CatalogConfig::make(root));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(log.count("[WARN][ostrel_lib::catalog::database] [CatalogManager::open] seed_custom_labels a échoué "
                      "(non bloquant) : libellés refusés"),
            1u);
  EXPECT_EQ(log.count("[CatalogManager::open] seed des scénarios a échoué (non bloquant) : scénarios refusés"), 1u);
  // Two warnings in total: the failed labels did not keep the scenarios from being tried, and no
  // other step complained.
  EXPECT_EQ(log.count("[WARN]"), 2u);
}

TEST_F(ManagerTest, IsValidNeedsTheFourCoreTables) {
  for (const char* table : {"patients", "sessions", "photos", "tags"}) {
    SCOPED_TRACE(table);
    // A new catalog for each table, because after one drop is_valid would stay false and the
    // remaining tables would prove nothing.
    TempDir d;
    auto m = CatalogManager::create(CatalogConfig::make(d / "c")).value();
    EXPECT_TRUE(m.is_valid());
    // With foreign keys on, dropping a table first deletes its rows and applies the rules of the
    // tables that refer to it. Turning them off drops just this one.
    exec(m.db(), std::string("PRAGMA foreign_keys = OFF; DROP TABLE ") + table + "; PRAGMA foreign_keys = ON;");
    EXPECT_FALSE(m.is_valid());
  }
}

TEST_F(ManagerTest, SessionFoldersAndSavedRecord) {
  auto m = create();
  ASSERT_TRUE(m.create_session_directories("p1", "s1"));
  // Asking again for folders that exist is a success, so callers need not check first.
  ASSERT_TRUE(m.create_session_directories("p1", "s1"));
  for (const char* sub : {"raw", "proxy", "thumbs"})
    EXPECT_TRUE(fs::is_directory(root / "media" / "patients" / "p1" / "sessions" / "s1" / sub)) << sub;
  // An ordinary file takes the name of the session folder, so its subfolders can't be made.
  std::ofstream(root / "media" / "patients" / "p1" / "sessions" / "blocked") << "x";
  EXPECT_FALSE(m.create_session_directories("p1", "blocked"));

  // config() gives access to the record in memory; the catalog on disk changes when save_config is
  // called.
  m.config().practitioner_id = "pr-9";
  ASSERT_TRUE(m.save_config());
  EXPECT_EQ(catalog_owner_of(root), "pr-9");
}

TEST(CatalogStateTest, AnswersWhenNoCatalogIsOpen) {
  CatalogState state;
  EXPECT_EQ(lock_open_catalog(state).error(), "Catalogue non ouvert");
  EXPECT_EQ(lock_open_catalog(state, kNoCatalogOpen).error(), "Aucun catalogue ouvert.");

  TempDir dir;
  {
    // The block gives the lock back before lock_open_catalog asks for it. Holding it any longer
    // would make this thread wait for itself.
    auto guard = state.catalog.lock().value();
    guard->emplace(CatalogManager::create(CatalogConfig::make(dir / "c")).value());
  }
  {
    auto open = lock_open_catalog(state);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ((*open)->config().root_path, dir / "c");
    EXPECT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM tags"), 47);
  }
  // A holder that fails inside poisons the state.
  try {
    // The exception leaves the block while open still holds the lock, and the guard notes that as
    // it unwinds. From then on locking answers an error, although the catalog is still in the
    // state.
    auto open = lock_open_catalog(state).value();
    throw std::runtime_error("échec");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock_open_catalog(state).error(), "poisoned lock: another task failed inside");
}

TEST(CatalogStats, JsonKeysInOrder) {
  // Values go to the members by position. The first four differ, so two swapped counters would
  // show in the text below.
  CatalogStats stats{3, 5, 8, 2, 0, std::nullopt};
  EXPECT_EQ(catalog_stats_json(stats).dump(),
            R"({"patientsCount":3,"sessionsCount":5,"photosCount":8,"pendingSyncCount":2,"totalSizeBytes":0,)"
            R"("lastSyncAt":null})");
  stats.last_sync_at = parse_rfc3339("2025-03-01T10:00:00Z");
  EXPECT_EQ(catalog_stats_json(stats)["lastSyncAt"], "2025-03-01T10:00:00Z");
}

}  // namespace
}  // namespace ostrel::catalog
