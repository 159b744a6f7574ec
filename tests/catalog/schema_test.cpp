// The schema of a catalog: a new catalog matches the golden schema, and
// catalogs upgraded from older versions end in exactly the same schema with
// their rows carried over.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_test_support.h"
#include "catalog/migrations.h"

namespace ostrel::catalog {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The path starts from OSTREL_SOURCE_DIR, so regenerating the golden file writes into the source
// tree, whatever folder the test runs from.
const fs::path kGolden = fs::path(OSTREL_SOURCE_DIR) / "tests" / "catalog" / "golden_schema.txt";

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, not an error, which is why the golden test checks for emptiness first.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A constructor cannot use the ASSERT_ macros, which return, so a failed create is recorded with
// ADD_FAILURE and leaves manager empty. A test must therefore assert manager before using it.
// Members are destroyed in reverse order: keep manager after dir, so that the database closes
// before its folder object goes.
struct NewCatalog {
  TempDir dir;
  std::optional<CatalogManager> manager;
  NewCatalog() {
    auto m = CatalogManager::create(CatalogConfig::make(dir.path()));
    if (!m) ADD_FAILURE() << m.error();
    else manager.emplace(std::move(*m));
  }
};

TEST(Schema, NewCatalogMatchesTheGoldenSchema) {
  NewCatalog c;
  ASSERT_TRUE(c.manager);
  std::string dump = schema_dump(c.manager->db());
  // OSTREL_UPDATE_GOLDEN=1 writes the golden file from a new catalog (after
  // a deliberate schema change; review the difference before keeping it).
  if (std::getenv("OSTREL_UPDATE_GOLDEN")) {
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the test leaves through the skip.
    std::ofstream(kGolden, std::ios::binary) << dump;
    // GTEST_SKIP returns from the test, so a dump is not compared with the file it has just
    // written, and the run is not reported as a pass.
    GTEST_SKIP() << "golden schema written to " << kGolden;
  }
  std::string golden = read_text(kGolden);
  ASSERT_FALSE(golden.empty()) << kGolden;
  // Comparing inside EXPECT_TRUE keeps a failure short: it prints the first difference instead of
  // two whole dumps.
  EXPECT_TRUE(dump == golden) << first_difference(golden, dump);
}


// ---- catalogs of older versions, with the rows the steps must carry ----

struct Upgrade {
  // Schema version the catalog is built at before fill runs.
  std::uint32_t from;
  const char* name;
  // Runs against the old schema, so its SQL may name just the tables and columns that exist at
  // version from.
  void (*fill)(Database&);
  // Runs after the upgrade and reads the current schema. It may also write, as check_v20 does,
  // because the schema has been compared by then.
  void (*check)(Database&);
};

// ph1 has 4000x3000 in its columns but 6000x4000 in its EXIF record, so the check can tell which
// source won. ph2 has EXIF text that does not parse and ph3 has none. Rows are synced and pending
// in turn, which decides what the sync queue must hold.
void fill_v1(Database& db) {
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom, date_naissance, sync_status, created_at) VALUES
  ('p1', 'Durand', 'Alice', '1980-01-02', 'synced', '2023-01-01 08:00:00'),
  ('p2', 'Martin', 'Léa', NULL, 'pending', '2023-02-01 08:00:00');
INSERT INTO sessions (id, patient_id, title, captured_at, sync_status) VALUES
  ('s1', 'p1', 'Bilan', '2024-03-01 10:00:00', 'synced'),
  ('s2', 'p1', 'Suivi', '2024-05-02 09:00:00', 'synced');
INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, original_filename, width, height, exif_json,
                    rating, pick_status, sync_status) VALUES
  ('ph1', 's1', 'media/patients/p1/sessions/s1/raw/ph1.CR3', 'media/patients/p1/sessions/s1/proxy/ph1.jpg',
   'media/patients/p1/sessions/s1/thumbs/ph1.jpg', 'IMG_1.CR3', 4000, 3000,
   '{"imageWidth": 6000, "imageHeight": 4000}', 4, 'pick', 'synced'),
  ('ph2', 's2', NULL, NULL, NULL, 'IMG_2.JPG', 100, 80, 'not json {', 0, 'pending', 'pending'),
  ('ph3', 's2', NULL, NULL, NULL, 'IMG_3.JPG', 640, 480, NULL, 0, 'reject', 'pending');
INSERT INTO tags (id, category, code, label_fr) VALUES ('t1', 'custom', 'custom.x', 'Perso');
INSERT INTO photo_tags (id, photo_id, tag_id) VALUES ('pt1', 'ph1', 't1');
INSERT INTO comparisons (id, patient_id, title) VALUES ('c1', 'p1', 'Avant/après');
INSERT INTO comparison_photos (id, comparison_id, photo_id, position) VALUES ('cp1', 'c1', 'ph1', 0), ('cp2', 'c1', 'ph2', 1);
)sql");
}

void check_v1(Database& db) {
  // Step 14 copies the dimensions; step 15 takes the EXIF ones where the
  // record holds them, and leaves alone a record that is not JSON.
  EXPECT_EQ(query_int(db, "SELECT original_width FROM photos WHERE id = 'ph1'"), 6000);
  EXPECT_EQ(query_int(db, "SELECT original_height FROM photos WHERE id = 'ph1'"), 4000);
  EXPECT_EQ(query_int(db, "SELECT original_width FROM photos WHERE id = 'ph2'"), 100);
  // ph3 has no EXIF record at all, so its column height of 480 is what must be carried.
  EXPECT_EQ(query_int(db, "SELECT original_height FROM photos WHERE id = 'ph3'"), 480);
  EXPECT_EQ(query_text(db, "SELECT exif_json FROM photos WHERE id = 'ph2'"), "not json {");
  EXPECT_EQ(query_text(db, "SELECT raw_path FROM photos WHERE id = 'ph1'"), "media/patients/p1/sessions/s1/raw/ph1.CR3");
  EXPECT_EQ(query_int(db, "SELECT rating FROM photos WHERE id = 'ph1'"), 4);
  // pick was filled in; the other values belong to columns that fill_v1 does not set. A NULL in
  // one of them would make the whole || expression NULL, so this one comparison also shows that
  // they are all set.
  EXPECT_EQ(query_text(db, "SELECT pick_status || ',' || color_label || ',' || baked_transforms || ',' || "
                           "geometry_model || ',' || current_sequence || ',' || proxy_generation FROM photos "
                           "WHERE id = 'ph1'"),
            "pick,none,{},parametric,-1,1");
  // Step 38: the latest session, else the patient's creation.
  EXPECT_EQ(query_text(db, "SELECT last_opened_at FROM patients WHERE id = 'p1'"), "2024-05-02 09:00:00");
  // p2 has no session, so its created_at is taken. p1 has sessions in March and May 2024, and the
  // May one wins.
  EXPECT_EQ(query_text(db, "SELECT last_opened_at FROM patients WHERE id = 'p2'"), "2023-02-01 08:00:00");
  EXPECT_EQ(query_text(db, "SELECT prenom FROM patients WHERE id = 'p2'"), "Léa");
  // The version 1 triggers queued the pending rows.
  EXPECT_EQ(query_text(db, "SELECT group_concat(table_name || ':' || record_id, ' ') FROM "
                           "(SELECT * FROM sync_queue ORDER BY table_name, record_id)"),
            "patients:p2 photos:ph2 photos:ph3");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM photo_tags WHERE photo_id = 'ph1' AND tag_id = 't1'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM comparison_photos WHERE comparison_id = 'c1'"), 2);
  // Opening seeds labels and scenarios, not the system tags.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1"), 12);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shooting_scenario_steps"), 39);
}

// The labels cover different outcomes: L1 has a text that gets renamed, L2 and L4 have the texts
// of shipped labels and give way to them, and L3 is kept as it is. The photos point at L1, L2, L3
// and at nothing, so a lost or wrongly moved reference shows up.
void fill_v4(Database& db) {
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Alice');
INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');
INSERT INTO custom_labels (id, label_text, usage_count, sync_status, created_at) VALUES
  ('L1', 'Mordu secteur 3&6', 2, 'synced', '2023-05-01 10:00:00'),
  ('L2', 'Portrait face', 1, 'pending', '2023-05-02 10:00:00'),
  ('L3', 'Ma vue', 1, 'conflict', '2023-05-03 10:00:00'),
  ('L4', 'Sourire forcé', 0, 'synced', '2023-05-04 10:00:00');
INSERT INTO photos (id, session_id, label_id) VALUES
  ('ph1', 's1', 'L1'), ('ph2', 's1', 'L1'), ('ph3', 's1', 'L2'), ('ph4', 's1', 'L3'), ('ph5', 's1', NULL);
)sql");
}

void check_v4(Database& db) {
  // Steps 5 and 49 rebuild the labels with foreign keys off: no photo loses its label.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || '=' || COALESCE(label_id, '-'), ' ') FROM "
                           "(SELECT * FROM photos ORDER BY id)"),
            "ph1=L1 ph2=L1 ph3=lbl_portrait_face ph4=L3 ph5=-");
  // L1 keeps its id, its usage count of 2 and its creation time. Its text changes from "3&6" to
  // "2&3", and its status goes from synced to pending along with it.
  EXPECT_EQ(query_text(db, "SELECT label_text || '|' || is_predefined || '|' || usage_count || '|' || sync_status || "
                           "'|' || created_at || '|' || updated_at FROM custom_labels WHERE id = 'L1'"),
            "Mordu secteur 2&3|1|2|pending|2023-05-01 10:00:00|2023-05-01 10:00:00");
  // The shipped label takes the place of L2: ph3 now points to it, and its usage count is 1, as
  // L2's was.
  EXPECT_EQ(query_text(db, "SELECT label_text || '|' || is_predefined || '|' || usage_count || '|' || "
                           "reference_image_path || '|' || label_group FROM custom_labels WHERE id = 'lbl_portrait_face'"),
            "Portrait face|1|1|reference_images/proxy/portrait_face_sourire.jpg|portrait");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM custom_labels WHERE id IN ('L2', 'L4')"), 0);
  EXPECT_EQ(query_int(db, "SELECT is_predefined FROM custom_labels WHERE id = 'L3'"), 0);
  EXPECT_EQ(query_int(db, "SELECT usage_count FROM custom_labels WHERE id = 'lbl_sourire_force'"), 0);
  // L1 and L3 plus twelve others make 14. If L2 or L4 stayed beside the shipped label of the same
  // text, the count would be higher.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM custom_labels"), 14);
  // L2 and L4 disappear without a tombstone, so their replacement is not recorded as a deletion to
  // sync.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'custom_labels'"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check('photos')"), 0);
}

void fill_v20(Database& db) {
  // The stored root is /Users/a/Ostrel, not the temporary folder that the test opens. The absolute
  // paths below are written against this stored root.
  auto config = CatalogConfig::make("/Users/a/Ostrel").to_json().value();
  // The JSON is bound as a parameter, so its quotes need no escaping. A failed ASSERT_ here
  // returns from fill_v20 alone; the calling test goes on with the upgrade.
  ASSERT_TRUE(db.execute("INSERT INTO catalog_meta (key, value) VALUES ('config', ?)", config));
  // The paths sit on the edges of the rewrite: under the root, on another volume, empty, with
  // backslashes, and in Ostrel2, which begins with the same letters as the root but is another
  // folder. The history rows give no id, so they are numbered 1 to 4 in the order written, and
  // check_v20 relies on that.
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Alice');
INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');
INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, cached_thumbnail_path) VALUES
  ('ph1', 's1', '/Users/a/Ostrel/media/patients/p1/sessions/s1/raw/IMG_1.CR3',
   '/Users/a/Ostrel/media/patients/p1/sessions/s1/proxy/ph1.jpg', 'media/patients/p1/sessions/s1/thumbs/ph1.jpg',
   '/Users/a/Library/Caches/thumbs/abc.jpg'),
  ('ph2', 's1', '/Volumes/Autre/IMG_2.CR3', NULL, '', 'abc.jpg'),
  ('ph3', 's1', '/Users/a/Ostrel2/media/x.jpg', 'media\patients\p1\x.jpg', NULL, '/tmp/thumbs/');
INSERT INTO custom_labels (id, label_text, sync_status, created_at, reference_image_path) VALUES
  ('L1', 'Vue perso', 'deleted', '2023-06-01 12:00:00', '/Users/a/Ostrel/refs/l1.jpg'),
  ('L2', 'Autre', 'synced', '2023-06-02 12:00:00', '/elsewhere/l2.jpg');
INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, parameter_value, sequence, edit_type,
                                       edit_category) VALUES
  ('ph1', '2024-01-01 10:00:00', 'exposure', '0.5', 0, 'adjustment', 'adjustment'),
  ('ph1', '2024-01-01 10:01:00', NULL, '{"angle":90}', 1, 'rotation', 'transform'),
  ('ph1', '2024-01-01 10:02:00', 'preset', '{"id":"x"}', 2, 'preset', 'adjustment'),
  ('ph2', '2024-01-02 10:00:00', NULL, '{"x":0}', 0, 'crop', 'destructive');
UPDATE photos SET current_sequence = 2 WHERE id = 'ph1';
)sql");
}

void check_v20(Database& db) {
  // Step 31: paths under the stored root become relative; others stay.
  EXPECT_EQ(query_text(db, "SELECT raw_path FROM photos WHERE id = 'ph1'"), "media/patients/p1/sessions/s1/raw/IMG_1.CR3");
  EXPECT_EQ(query_text(db, "SELECT proxy_path FROM photos WHERE id = 'ph1'"), "media/patients/p1/sessions/s1/proxy/ph1.jpg");
  EXPECT_EQ(query_text(db, "SELECT thumb_path FROM photos WHERE id = 'ph1'"), "media/patients/p1/sessions/s1/thumbs/ph1.jpg");
  // The cached thumbnail lies outside the root, yet it does not stay absolute: it is cut down to
  // its file name, abc.jpg.
  EXPECT_EQ(query_text(db, "SELECT cached_thumbnail_path FROM photos WHERE id = 'ph1'"), "abc.jpg");
  EXPECT_EQ(query_text(db, "SELECT raw_path FROM photos WHERE id = 'ph2'"), "/Volumes/Autre/IMG_2.CR3");
  EXPECT_EQ(query_text(db, "SELECT cached_thumbnail_path FROM photos WHERE id = 'ph2'"), "abc.jpg");
  // A plain text prefix test would match /Users/a/Ostrel here and damage the path. The match has
  // to end at a folder boundary.
  EXPECT_EQ(query_text(db, "SELECT raw_path FROM photos WHERE id = 'ph3'"), "/Users/a/Ostrel2/media/x.jpg");
  EXPECT_EQ(query_text(db, "SELECT proxy_path FROM photos WHERE id = 'ph3'"), "media\\patients\\p1\\x.jpg");
  // The value ends in a slash, so there is no file name to keep, and it stays whole instead of
  // becoming empty.
  EXPECT_EQ(query_text(db, "SELECT cached_thumbnail_path FROM photos WHERE id = 'ph3'"), "/tmp/thumbs/");
  // Labels: the soft-deleted one keeps its deletion as deleted_at; paths.
  EXPECT_EQ(query_text(db, "SELECT COALESCE(deleted_at, '-') || '|' || is_predefined || '|' || reference_image_path "
                           "FROM custom_labels WHERE id = 'L1'"),
            "2023-06-01 12:00:00|0|refs/l1.jpg");
  EXPECT_EQ(query_text(db, "SELECT COALESCE(deleted_at, '-') || '|' || is_predefined || '|' || reference_image_path "
                           "FROM custom_labels WHERE id = 'L2'"),
            "-|1|/elsewhere/l2.jpg");
  // The history keeps every row, id and value through six rebuilds.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || ':' || photo_id || ':' || sequence || ':' || edit_type || ':' || "
                           "COALESCE(parameter_path, '-') || ':' || parameter_value || ':' || timestamp || ':' || "
                           "COALESCE(event_id, '-'), ' ') FROM (SELECT * FROM photo_adjustments_history ORDER BY id)"),
            "1:ph1:0:adjustment:exposure:0.5:2024-01-01 10:00:00:- "
            "2:ph1:1:rotation:-:{\"angle\":90}:2024-01-01 10:01:00:- "
            "3:ph1:2:preset:preset:{\"id\":\"x\"}:2024-01-01 10:02:00:- "
            "4:ph2:0:crop:-:{\"x\":0}:2024-01-02 10:00:00:-");
  EXPECT_EQ(query_int(db, "SELECT current_sequence FROM photos WHERE id = 'ph1'"), 2);
  // A new history row continues after the carried ids.
  exec(db, "INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence) VALUES ('ph1', '1', 3)");
  // Ids 1 to 4 were carried over, so the next one is 5. A rebuild that renumbered the rows or lost
  // the highest id would give another number.
  EXPECT_EQ(query_int(db, "SELECT MAX(id) FROM photo_adjustments_history"), 5);
}

// recipe_jpeg_hq is updated, not inserted, because a catalog at version 31 already has the shipped
// recipes. The times come in three forms: UTC with Z, an offset of two hours, and a word that is
// no time at all.
void fill_v31(Database& db) {
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom, created_at) VALUES
  ('p1', 'Durand', 'Alice', '2022-01-01 00:00:00'), ('p2', 'Petit', 'Jean', '2022-02-02 00:00:00');
INSERT INTO sessions (id, patient_id, captured_at) VALUES ('s1', 'p1', '2024-01-01 09:00:00');
INSERT INTO photos (id, session_id, raw_path) VALUES ('ph1', 's1', 'media/a.jpg'), ('ph2', 's1', 'media/b.jpg');
INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type, edit_category) VALUES
  ('ph1', '{"deg":90}', 0, 'orientation90', 'transform'),
  ('ph1', '{"deg":-90}', 1, 'orientation90', 'transform'),
  ('ph2', '0.3', 0, 'straighten', 'transform');
INSERT INTO proxy_presets (id, name, exposure) VALUES ('preset_user', 'Mon preset', 0.7);
INSERT INTO export_recipes (id, name, updated_at) VALUES ('r_user', 'Perso', '2025-03-01T10:20:30Z');
UPDATE export_recipes SET updated_at = '2025-03-01T12:00:00+02:00' WHERE id = 'recipe_jpeg_hq';
INSERT INTO smtp_configs (id, name, created_at) VALUES ('smtp1', 'Cabinet', '2024-04-04T08:09:10Z');
INSERT INTO lab_contacts (id, name, email, updated_at) VALUES ('lab1', 'Labo', 'labo@example.org', 'Tuesday');
INSERT INTO custom_labels (id, label_text, sync_status, label_group) VALUES ('L1', 'Vue X', 'synced', 'groupe');
)sql");
}

void check_v31(Database& db) {
  // The two orientation90 rows of ph1 turn by 90 and -90, which adds up to no rotation, yet the
  // photo counts as legacy_baked. The presence of such rows decides, not their sum. ph2 has just a
  // straighten row and becomes parametric.
  EXPECT_EQ(query_text(db, "SELECT geometry_model FROM photos WHERE id = 'ph1'"), "legacy_baked");
  EXPECT_EQ(query_text(db, "SELECT geometry_model FROM photos WHERE id = 'ph2'"), "parametric");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM photo_adjustments_history"), 3);
  EXPECT_EQ(query_text(db, "SELECT last_opened_at FROM patients WHERE id = 'p1'"), "2024-01-01 09:00:00");
  EXPECT_EQ(query_text(db, "SELECT last_opened_at FROM patients WHERE id = 'p2'"), "2022-02-02 00:00:00");
  // The query needs no WHERE: the steps leave no preset of their own, as the empty database test
  // checks, so preset_user is the one row.
  EXPECT_EQ(query_text(db, "SELECT exposure || '|' || COALESCE(adjustments_json, '-') FROM proxy_presets"), "0.7|-");
  // Step 51: ISO times in SQLite's form, UTC.
  EXPECT_EQ(query_text(db, "SELECT updated_at FROM export_recipes WHERE id = 'r_user'"), "2025-03-01 10:20:30");
  // The offset is applied, not cut off: 12:00:00+02:00 is 10:00:00 in UTC.
  EXPECT_EQ(query_text(db, "SELECT updated_at FROM export_recipes WHERE id = 'recipe_jpeg_hq'"), "2025-03-01 10:00:00");
  EXPECT_EQ(query_text(db, "SELECT updated_at FROM smtp_configs WHERE id = 'smtp1'"), "2024-04-04 08:09:10");
  std::string lab = query_text(db, "SELECT updated_at FROM lab_contacts WHERE id = 'lab1'");
  // "Tuesday" cannot be converted, so the replacement is not known in advance and just its form is
  // checked. A time such as 2025-03-01 10:20:30 has 19 characters and no T.
  EXPECT_EQ(lab.size(), 19u) << lab;
  EXPECT_EQ(lab.find('T'), std::string::npos) << lab;
  // r_user is not built in and is not counted, so the carried recipe does not hide a missing
  // shipped one.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM export_recipes WHERE is_builtin = 1"), 3);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM export_templates WHERE is_builtin = 1"), 4);
  EXPECT_EQ(query_text(db, "SELECT is_predefined || '|' || label_group FROM custom_labels WHERE id = 'L1'"), "1|groupe");
}

// The positions 2, 0, 1 differ from the order of insertion, so the check can tell which of the two
// is used. c2 has no photos. The xray row has its own id and spaces around its label, so neither
// an id match nor an exact text match would find it.
void fill_v45(Database& db) {
  exec(db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Alice');
INSERT INTO sessions (id, patient_id, specialty_id) VALUES ('s1', 'p1', 'ortho');
INSERT INTO photos (id, session_id) VALUES ('ph1', 's1'), ('ph2', 's1'), ('ph3', 's1');
INSERT INTO clinical_cases (id, title, specialty_id) VALUES ('c1', 'Cas 1', 'ortho'), ('c2', 'Cas vide', NULL);
INSERT INTO clinical_case_photos (clinical_case_id, photo_id, position) VALUES
  ('c1', 'ph1', 2), ('c1', 'ph2', 0), ('c1', 'ph3', 1);
INSERT INTO specialities (id, label, color, sort_order) VALUES ('xray', ' Radiographie ', '#000000', 9);
INSERT INTO sync_tombstones (table_name, record_id) VALUES ('classes', 'cls_agenesies');
INSERT INTO receiver_sync_state (receiver_fingerprint, push_watermark) VALUES ('fp1', '2025-01-01 00:00:00');
INSERT INTO custom_labels (id, label_text, sync_status) VALUES ('L1', 'Vue A', 'synced'), ('L2', 'Vue A bis', 'pending');
)sql");
}

void check_v45(Database& db) {
  // Sorted by position: ph2 at 0, ph3 at 1, ph1 at 2.
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases WHERE id = 'c1'"), R"(["ph2","ph3","ph1"])");
  // A case without photos gets an empty JSON array, not NULL.
  EXPECT_EQ(query_text(db, "SELECT photo_ids FROM clinical_cases WHERE id = 'c2'"), "[]");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM clinical_case_photos"), 3);
  // An X-ray session type exists already: no "radios" row.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM specialities WHERE id = 'radios'"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM specialities"), 9);
  // A tombstoned shipped class is not inserted again.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM classes"), 15);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM classes WHERE id = 'cls_agenesies'"), 0);
  // The watermark is carried over. The two columns after it must not be NULL, or the whole
  // expression would be.
  EXPECT_EQ(query_text(db, "SELECT push_watermark || '|' || known_tables || '|' || digest_version FROM "
                           "receiver_sync_state"),
            "2025-01-01 00:00:00||");
  // Existing sessions get no list of classes; the helper shows NULL as <null>.
  EXPECT_EQ(query_text_or_null(db, "SELECT class_ids FROM sessions WHERE id = 's1'"), "<null>");
  EXPECT_EQ(query_text(db, "SELECT specialty_id FROM sessions WHERE id = 's1'"), "ortho");
  // The old sync status decides this flag: L1 was synced and becomes predefined, L2 was pending
  // and does not. The other checks agree: in check_v4 the label in conflict gets 0, and in
  // check_v20 the deleted one gets 0.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || '=' || is_predefined, ' ') FROM "
                           "(SELECT * FROM custom_labels WHERE id GLOB 'L*' ORDER BY id)"),
            "L1=1 L2=0");
}

// A start version must lie before the steps its check is about: 4 before step 5, 20 before step
// 31, 31 before step 51, 45 before step 56. Rows filled in after such a step would not pass
// through it.
constexpr Upgrade kUpgrades[] = {
    {1, "v1", fill_v1, check_v1},     {4, "v4", fill_v4, check_v4},     {20, "v20", fill_v20, check_v20},
    {31, "v31", fill_v31, check_v31}, {45, "v45", fill_v45, check_v45},
};

TEST(Schema, UpgradedCatalogsEndInTheNewSchemaWithTheirRows) {
  NewCatalog fresh;
  ASSERT_TRUE(fresh.manager);
  // The reference is a new catalog, not the golden file, so this test stays meaningful while the
  // golden file is out of date.
  const std::string new_schema = schema_dump(fresh.manager->db());
  const auto new_master = master_sql(fresh.manager->db());

  for (const auto& u : kUpgrades) {
    SCOPED_TRACE(u.name);
    TempDir dir;
    fs::path root = dir / "Ostrel";
    fs::create_directories(root);
    {
      // The inner block closes this connection before CatalogManager opens the same file.
      Database old = catalog_at_version(root / "catalog.db", u.from);
      ASSERT_EQ(version_of(old), u.from);
      u.fill(old);
    }
    auto opened = CatalogManager::open(CatalogConfig::make(root));
    ASSERT_TRUE(opened) << opened.error();
    // The reference points into opened, which must stay alive to the end of the iteration.
    Database& db = opened->db();
    EXPECT_EQ(version_of(db), kSchemaVersion);
    // One row for each version: a step that was skipped or recorded twice would change the count.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM schema_version"), 58);
    std::string dump = schema_dump(db);
    EXPECT_TRUE(dump == new_schema) << first_difference(new_schema, dump);
    EXPECT_EQ(master_sql(db), new_master);
    // Runs after the schema comparisons because a check may write, and before the integrity check,
    // so that those writes are covered too.
    u.check(db);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  }
}

TEST(Schema, AnEmptyDatabaseReachesTheCurrentVersion) {
  TempDir dir;
  // The steps run on a bare connection without CatalogManager, so what is counted below comes from
  // the steps and not from what opening a catalog seeds.
  auto db = open_catalog_connection(dir / "catalog.db").value();
  ASSERT_TRUE(run_migrations(db));
  EXPECT_EQ(version_of(db), 58u);
  EXPECT_EQ(query_text(db, "SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)"),
            [] {
              std::string s;
              // The comma goes in front of each number but the first, giving "1,2,3" and so on to
              // 58, the form that group_concat returns.
              for (int v = 1; v <= 58; ++v) s += (v > 1 ? "," : "") + std::to_string(v);
              return s;
            }());
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM catalog_meta"), 0);
  // The steps seed what they own: scenarios (48), session types (33, 55),
  // classes (56), recipes and templates (24); step 13 leaves no preset.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shooting_scenarios"), 4);
  EXPECT_EQ(query_int(db, "SELECT sort_order FROM specialities WHERE id = 'radios'"), 8);
  // The classes carry a fixed creation time, not the time of the upgrade, so it is the same in
  // every catalog.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM classes WHERE created_at = '2026-01-01 00:00:00'"), 16);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM proxy_presets"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM user_settings"), 0);
  EXPECT_EQ(query_text_or_null(db, "SELECT quality FROM export_recipes WHERE id = 'recipe_original'"), "<null>");
  // The stored template holds a backslash followed by the letter n, not a line break, hence the
  // doubled backslashes.
  EXPECT_EQ(query_text(db, "SELECT body_template FROM export_templates WHERE id = 'tpl_lab_general'"),
            "Bonjour,\\n\\nVeuillez trouver ci-joint les photos concernant le patient {{patient_name}}.\\n\\n"
            "{{notes}}\\n\\nCordialement,\\n{{practitioner_name}}\\n{{cabinet_name}}");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
}

// SQLite calls this with the pointer given to sqlite3_trace_v2 as the second argument, here the
// counter. The signature is fixed by that function.
int count_statements(unsigned, void* ctx, void*, void*) {
  ++*static_cast<int*>(ctx);
  return 0;
}

TEST(Schema, ACurrentOrNewerCatalogRunsNoStep) {
  NewCatalog c;
  ASSERT_TRUE(c.manager);
  Database& db = c.manager->db();
  int statements = 0;
  sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, count_statements, &statements);
  ASSERT_TRUE(run_migrations(db));
  // Tracing is switched off before the queries below, which would otherwise raise the count
  // through the pointer to this local variable.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  // The two bookkeeping statements and the version query.
  EXPECT_EQ(statements, 3);

  // A catalog written by a later release opens unchanged.
  exec(db, "INSERT INTO schema_version (version) VALUES (60), (61)");
  std::string before = schema_dump(db);
  // The root is copied because the configuration goes away with the manager on the next line. The
  // folder stays, since c still owns dir.
  fs::path root = c.manager->config().root_path;
  c.manager.reset();
  auto again = CatalogManager::open(CatalogConfig::make(root));
  ASSERT_TRUE(again) << again.error();
  // Versions 60 and 61 were added without a 59, so the highest number counts, not the number of
  // rows.
  EXPECT_EQ(version_of(again->db()), 61u);
  EXPECT_EQ(schema_dump(again->db()), before);
}

// An earlier build of this release recorded the listing's change notes as
// step 59. Such a catalog opens, keeps its rows, and is brought back to
// exactly the schema of a new catalog at 58; a second opening changes
// nothing more, and a version 59 without those notes (a later release) is
// left alone.
TEST(Schema, ACatalogAnEarlierBuildTookTo59IsBroughtBackTo58) {
  NewCatalog fresh;
  ASSERT_TRUE(fresh.manager);
  const std::string new_schema = schema_dump(fresh.manager->db());
  const auto new_master = master_sql(fresh.manager->db());

  TempDir dir;
  const fs::path root = dir / "Ostrel";
  fs::create_directories(root);
  {
    Database old = catalog_at_version(root / "catalog.db", 58);
    take_to_earlier_59(old);
    ASSERT_EQ(version_of(old), 59u);
    // The rows are inserted after the catalog is at 59, so that its change notes are being written
    // at that moment.
    exec(old, "INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Léa');"
              "INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES ('s1', 'p1', 'Bilan', 'ortho')");
    // Makes sure there are notes to remove; without them the later checks for their absence would
    // prove nothing.
    ASSERT_GT(query_int(old, "SELECT COUNT(*) FROM specialty_listing_changes"), 0);
  }
  // The first opening does the repair, and the second must find nothing left to change.
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    auto opened = CatalogManager::open(CatalogConfig::make(root));
    ASSERT_TRUE(opened) << opened.error();
    Database& db = opened->db();
    EXPECT_EQ(version_of(db), 58u);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM schema_version"), 58);
    // Searches by name across tables, indexes and triggers, so a leftover of any of these kinds is
    // found.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%specialty_listing%'"), 0);
    std::string dump = schema_dump(db);
    EXPECT_TRUE(dump == new_schema) << first_difference(new_schema, dump);
    EXPECT_EQ(master_sql(db), new_master);
    EXPECT_EQ(query_text(db, "SELECT title FROM sessions WHERE id = 's1'"), "Bilan");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  }

  // A 59 of another origin: unchanged.
  {
    Database later = open_catalog_connection(root / "catalog.db").value();
    // The catalog is back at 58 without the notes, so this row alone stands for a later release.
    // The number 59 by itself must not set off the repair.
    exec(later, "INSERT INTO schema_version (version) VALUES (59)");
  }
  auto again = CatalogManager::open(CatalogConfig::make(root));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(version_of(again->db()), 59u);
}

TEST(Schema, MigratingPartwayRunsOnlyTheMissingSteps) {
  TempDir dir;
  {
    Database db = catalog_at_version(dir / "catalog.db", 4);
    EXPECT_EQ(version_of(db), 4u);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM schema_version"), 4);
    // The base batch is not run again: a row it would have touched stays.
    exec(db, "DROP INDEX idx_patients_nom");
  }
  auto db = open_catalog_connection(dir / "catalog.db").value();
  ASSERT_TRUE(run_migrations(db));
  EXPECT_EQ(version_of(db), 58u);
  // The dropped index would be back if the first four steps had run again, so its absence shows
  // that they did not.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_patients_nom'"), 0);
}

}  // namespace
}  // namespace ostrel::catalog
