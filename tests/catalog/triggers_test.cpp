// What the triggers of a current catalog do: updated_at stamps, tombstones,
// the sync queue, foreign-key actions and the few other rules of the schema.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/core.h>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_test_support.h"
#include "catalog/local_columns.h"

namespace ostrel::catalog {
namespace {

using namespace testing;

// Gives each test a newly created catalog in its own folder, plus one parent row per table that
// others refer to: 'p0' for sessions and comparisons, 's0' for photos, 'sc0' for scenario steps.
// Without them the inserts listed below would break foreign keys. Members are destroyed in reverse
// order, so the catalog goes before dir does.
struct TriggerTest : ::testing::Test {
  TempDir dir;
  // Optional because a manager only comes out of create(), which can fail; it stays empty until
  // SetUp fills it.
  std::optional<CatalogManager> catalog;
  // Borrowed from catalog and null until SetUp ends. It must not be used after catalog is reset or
  // replaced.
  Database* db = nullptr;
  void SetUp() override {
    auto m = CatalogManager::create(CatalogConfig::make(dir / "c"));
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with db still
    // null.
    ASSERT_TRUE(m) << m.error();
    catalog.emplace(std::move(*m));
    // Taken only after the move into the optional, so that it refers to the manager that stays and
    // not to the local one.
    db = &catalog->db();
    exec(*db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p0', 'Parent', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s0', 'p0');
INSERT INTO shooting_scenarios (id, name) VALUES ('sc0', 'Parent');
)sql");
  }
};

// One table with the two statements the loops run on it. The update has to change a value the
// insert gave or left out, and in a column that is not one of the workstation's own: the tests
// count on its first run dating the row and on a second run changing nothing.
struct Replicated {
  const char* table;
  const char* insert;  // inserts the row with id 'x'
  const char* update;  // changes another column of 'x'
};

// Shared by the stamp, own-column and tombstone tests. A table added here also has to leave
// tombstones, raises the 15 expected in the tombstone test, and raises the column total of the
// own-column test if it has such columns. Child rows refer to the fixture's parents.
constexpr Replicated kReplicated[] = {
    {"patients", "INSERT INTO patients (id, nom, prenom) VALUES ('x', 'N', 'P')", "UPDATE patients SET notes = 'n' WHERE id = 'x'"},
    {"sessions", "INSERT INTO sessions (id, patient_id) VALUES ('x', 'p0')", "UPDATE sessions SET title = 't' WHERE id = 'x'"},
    {"photos", "INSERT INTO photos (id, session_id) VALUES ('x', 's0')", "UPDATE photos SET notes = 'n' WHERE id = 'x'"},
    {"specialities", "INSERT INTO specialities (id, label, color) VALUES ('x', 'L', '#000')", "UPDATE specialities SET color = '#fff' WHERE id = 'x'"},
    {"classes", "INSERT INTO classes (id, label) VALUES ('x', 'L')", "UPDATE classes SET label = 'M' WHERE id = 'x'"},
    {"clinical_cases", "INSERT INTO clinical_cases (id, title) VALUES ('x', 'T')", "UPDATE clinical_cases SET title = 'U' WHERE id = 'x'"},
    {"shooting_scenarios", "INSERT INTO shooting_scenarios (id, name) VALUES ('x', 'N')", "UPDATE shooting_scenarios SET name = 'M' WHERE id = 'x'"},
    {"shooting_scenario_steps", "INSERT INTO shooting_scenario_steps (id, scenario_id, name) VALUES ('x', 'sc0', 'N')", "UPDATE shooting_scenario_steps SET name = 'M' WHERE id = 'x'"},
    {"cabinet_settings", "INSERT INTO cabinet_settings (id, value) VALUES ('x', 'true')", "UPDATE cabinet_settings SET value = 'false' WHERE id = 'x'"},
    {"export_settings", "INSERT INTO export_settings (id, value) VALUES ('x', '{}')", "UPDATE export_settings SET value = '[]' WHERE id = 'x'"},
    {"export_templates", "INSERT INTO export_templates (id, name, category) VALUES ('x', 'N', 'lab')", "UPDATE export_templates SET name = 'M' WHERE id = 'x'"},
    {"export_recipes", "INSERT INTO export_recipes (id, name) VALUES ('x', 'N')", "UPDATE export_recipes SET name = 'M' WHERE id = 'x'"},
    {"lab_contacts", "INSERT INTO lab_contacts (id, name, email) VALUES ('x', 'N', 'e@x')", "UPDATE lab_contacts SET name = 'M' WHERE id = 'x'"},
    {"smtp_configs", "INSERT INTO smtp_configs (id, name) VALUES ('x', 'N')", "UPDATE smtp_configs SET name = 'M' WHERE id = 'x'"},
    // A label pulled keeps the date it came with.
    {"custom_labels", "INSERT INTO custom_labels (id, label_text) VALUES ('x', 'T')", "UPDATE custom_labels SET label_text = 'U' WHERE id = 'x'"},
};

// Tables where an updated_at given by the update does not survive: the current time replaces it.
// They are kept apart because the opposite result is expected for the same statement.
constexpr Replicated kAlwaysStamped[] = {
    {"hashtags", "INSERT INTO hashtags (id, label) VALUES ('x', 'T')", "UPDATE hashtags SET label = 'U' WHERE id = 'x'"},
    {"comparisons", "INSERT INTO comparisons (id, patient_id) VALUES ('x', 'p0')", "UPDATE comparisons SET title = 'U' WHERE id = 'x'"},
};

// The table name is formatted into the text because SQL parameters can stand for values but not
// for identifiers.
std::string stamp_of(Database& db, const char* table) {
  return query_text(db, fmt::format("SELECT updated_at FROM {} WHERE id = 'x'", table));
}

// Compares as text, which works because 'YYYY-MM-DD HH:MM:SS' sorts in time order; both sides are
// in UTC when the stamp comes from SQLite's clock. The five minutes leave room for a slow run,
// while the 2001 date used by the tests, or an empty stamp, sorts below and gives false.
bool is_recent(Database& db, const std::string& stamp) {
  return query_int(db, fmt::format("SELECT '{}' >= datetime('now', '-5 minutes')", stamp)) == 1;
}

TEST_F(TriggerTest, UpdatedAtIsStampedOnlyWhenTheUpdateDidNotSetIt) {
  for (const auto& t : kReplicated) {
    SCOPED_TRACE(t.table);
    exec(*db, t.insert);
    // Serves twice: it shows that a given date is kept, and it leaves an old date in the row, so
    // that a recent one after the next update can only come from that update and not from the
    // insert.
    exec(*db, fmt::format("UPDATE {} SET updated_at = '2001-02-03 04:05:06' WHERE id = 'x'", t.table));
    EXPECT_EQ(stamp_of(*db, t.table), "2001-02-03 04:05:06");
    // This statement does not name updated_at, so the 2001 date has to give way to the current
    // time.
    exec(*db, t.update);
    EXPECT_TRUE(is_recent(*db, stamp_of(*db, t.table))) << stamp_of(*db, t.table);
  }
  for (const auto& t : kAlwaysStamped) {
    SCOPED_TRACE(t.table);
    exec(*db, t.insert);
    exec(*db, fmt::format("UPDATE {} SET updated_at = '2001-02-03 04:05:06' WHERE id = 'x'", t.table));
    // The same 2001 date was given as above, but here the row must come out with the current time.
    EXPECT_TRUE(is_recent(*db, stamp_of(*db, t.table))) << stamp_of(*db, t.table);
  }
}

// A change of this workstation's own columns alone (local-only, or read
// from its own files) never dates a row: it would travel as a newer change
// and win over a colleague's. Any other column still dates it; a value set
// again changes nothing and does not.
TEST_F(TriggerTest, OwnColumnsAloneNeverDateARow) {
  std::vector<Replicated> tables(std::begin(kReplicated), std::end(kReplicated));
  // Counts the columns really tried. Without it, empty column lists would let the whole loop pass
  // without testing anything.
  std::size_t checked = 0;
  for (const auto& t : tables) {
    // begin and end come from two separate calls, so these functions have to hand out the same
    // storage each time; returning a new container by value would pair iterators of different
    // objects.
    std::vector<std::string_view> own(local_only_columns(t.table).begin(), local_only_columns(t.table).end());
    own.insert(own.end(), file_derived_columns(t.table).begin(), file_derived_columns(t.table).end());
    if (own.empty()) continue;
    const std::string dated = "2001-02-03 04:05:06";
    // Relies on the rule of the test above that a date given by the update is kept. It runs again
    // before each column, so that a stamp caused by one column is not blamed on the next.
    auto at_old_date = [&] { exec(*db, fmt::format("UPDATE {} SET updated_at = '{}' WHERE id = 'x'", t.table, dated)); };
    exec(*db, t.insert);
    for (std::string_view column : own) {
      SCOPED_TRACE(fmt::format("{}.{}", t.table, column));
      at_old_date();
      // The declared type decides which literal fits, so a new column normally needs no change
      // here.
      const std::string type = query_text(
          *db, fmt::format("SELECT upper(type) FROM pragma_table_info('{}') WHERE name = '{}'", t.table, column));
      // The literal has to differ from what the row holds, or the update would change nothing and
      // prove nothing. An INTEGER column gets 7, a REAL one 7.5, and others the text 'ici';
      // sync_status gets one of its own state words instead.
      const std::string value = column == "sync_status" ? "'conflict'"
                                : type.starts_with("INT") ? "7"
                                : type == "REAL"          ? "7.5"
                                                          : "'ici'";
      exec(*db, fmt::format("UPDATE {} SET {} = {} WHERE id = 'x'", t.table, column, value));
      // Reads the value back, since an update that had not taken effect would leave the date alone
      // too. The cast turns 7 into "7"; the text literals are compared without their SQL quotes.
      EXPECT_EQ(query_text(*db, fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE id = 'x'", column, t.table)),
                value == "'ici'" ? "ici" : value == "'conflict'" ? "conflict" : value);
      EXPECT_EQ(stamp_of(*db, t.table), dated);
      ++checked;
    }
    // The replicated change of the table's list, then the same value again.
    at_old_date();
    exec(*db, t.update);
    EXPECT_TRUE(is_recent(*db, stamp_of(*db, t.table))) << t.table;
    at_old_date();
    // Same statement as before, so each column already holds the value it is given, and the old
    // date has to remain.
    exec(*db, t.update);
    EXPECT_EQ(stamp_of(*db, t.table), dated) << t.table;
    exec(*db, fmt::format("DELETE FROM {} WHERE id = 'x'", t.table));
  }
  // The sum is 29. Adding or removing an own column of a listed table has to be reflected here.
  EXPECT_EQ(checked, 9u + 7u + 6u + 2u + 1u + 1u + 1u + 1u + 1u);
}

// Each table goes through insert and delete twice with the same id. The second deletion must
// neither add a tombstone nor move the time of the first.
TEST_F(TriggerTest, DeletionsLeaveOneTombstoneWithTheFirstTime) {
  std::vector<Replicated> tombstoned(std::begin(kReplicated), std::end(kReplicated));
  for (const auto& t : tombstoned) {
    SCOPED_TRACE(t.table);
    exec(*db, t.insert);
    exec(*db, fmt::format("DELETE FROM {} WHERE id = 'x'", t.table));
    EXPECT_EQ(query_int(*db, fmt::format("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = '{}' AND "
                                          "record_id = 'x'",
                                          t.table)),
              1);
    // Backdates the first tombstone. Both deletions may fall within the same second, and their
    // times would then look alike whether or not the second one overwrote the first.
    exec(*db, fmt::format("UPDATE sync_tombstones SET deleted_at = '2001-01-01 00:00:00' WHERE table_name = '{}'",
                          t.table));
    exec(*db, t.insert);
    exec(*db, fmt::format("DELETE FROM {} WHERE id = 'x'", t.table));
    // Joining the dates checks both rules at once: a second row would show as two dates with a
    // comma, a replaced one as today's date.
    EXPECT_EQ(query_text(*db, fmt::format("SELECT group_concat(deleted_at) FROM sync_tombstones WHERE table_name = '{}'",
                                           t.table)),
              "2001-01-01 00:00:00");
  }
  // One for each entry of kReplicated.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(DISTINCT table_name) FROM sync_tombstones"), 15);
  // Hashtags and comparisons are not replicated by tombstone.
  exec(*db, "INSERT INTO hashtags (id, label) VALUES ('h', 'x'); DELETE FROM hashtags;");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'hashtags'"), 0);
}

TEST_F(TriggerTest, BuiltInRecipesAndTemplatesLeaveNoTombstone) {
  // The built-in rows come with the catalog. Of the two templates added, 't0' has is_builtin 0 and
  // 'tn' has NULL: a trigger condition that is NULL does not fire, so a plain comparison with 0
  // would lose the tombstone of 'tn'.
  exec(*db, "DELETE FROM export_recipes WHERE id = 'recipe_jpeg_web';"
            "DELETE FROM export_templates WHERE id = 'tpl_lab_shade';"
            "INSERT INTO export_templates (id, name, category, is_builtin) VALUES ('t0', 'N', 'lab', 0), "
            "('tn', 'N', 'lab', NULL);"
            "DELETE FROM export_templates WHERE id IN ('t0', 'tn');");
  // Lists the whole table, so a tombstone left by a built-in row would show as an extra entry.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(table_name || ':' || record_id, ' ') FROM "
                            "(SELECT * FROM sync_tombstones ORDER BY record_id)"),
            "export_templates:t0 export_templates:tn");
}

TEST_F(TriggerTest, SyncQueueCapturesPendingChanges) {
  // The queue is emptied first so that entries from the fixture's own rows do not mix in. 'b'
  // gives no sync_status and is queued, so a new row counts as pending by default.
  exec(*db, "DELETE FROM sync_queue;"
            "INSERT INTO patients (id, nom, prenom, sync_status) VALUES ('a', 'Synced', 'A', 'synced');"
            "INSERT INTO patients (id, nom, prenom, external_id, external_system) VALUES ('b', 'Pending', 'B', 'E1', 'vdds');");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sync_queue WHERE record_id = 'a'"), 0);
  // Compared as exact text: the order of the keys and the explicit null for a missing birth date
  // are part of what is checked.
  EXPECT_EQ(query_text(*db, "SELECT action || '|' || payload_json || '|' || priority FROM sync_queue WHERE record_id = 'b'"),
            R"(insert|{"id":"b","nom":"Pending","prenom":"B","date_naissance":null,"external_id":"E1",)"
            R"("external_system":"vdds"}|0)");
  EXPECT_EQ(query_int(*db, "SELECT length(id) FROM sync_queue WHERE record_id = 'b'"), 32);

  // synced -> pending queues an update; pending -> pending queues nothing more.
  exec(*db, "UPDATE patients SET sync_status = 'pending', nom = 'Un' WHERE id = 'a';"
            "UPDATE patients SET nom = 'Deux' WHERE id = 'a';");
  // 'Deux' came while the row was already pending, so the entry still carries the payload taken at
  // the first change. A second entry would read "update:Un,update:Deux".
  EXPECT_EQ(query_text(*db, "SELECT group_concat(action || ':' || json_extract(payload_json, '$.nom')) FROM sync_queue "
                            "WHERE record_id = 'a'"),
            "update:Un");
  // Passing through synced arms the queue again. Afterwards a single entry is left, with 'Trois';
  // the one holding 'Un' is no longer there.
  exec(*db, "UPDATE patients SET sync_status = 'synced' WHERE id = 'a';"
            "UPDATE patients SET sync_status = 'pending', nom = 'Trois' WHERE id = 'a';");
  EXPECT_EQ(query_text(*db, "SELECT group_concat(action || ':' || json_extract(payload_json, '$.nom')) FROM sync_queue "
                            "WHERE record_id = 'a'"),
            "update:Trois");

  exec(*db, "INSERT INTO sessions (id, patient_id, title, captured_at, treatment_phase) VALUES "
            "('s1', 'b', 'Bilan', '2024-01-01 10:00:00', 'initial');"
            "INSERT INTO sessions (id, patient_id, sync_status) VALUES ('s2', 'b', 'synced');");
  // The insert gave no status, yet the payload says "draft": it is built from the stored row, with
  // column defaults filled in.
  EXPECT_EQ(query_text(*db, "SELECT payload_json FROM sync_queue WHERE record_id = 's1'"),
            R"({"id":"s1","patient_id":"b","title":"Bilan","captured_at":"2024-01-01 10:00:00","status":"draft",)"
            R"("treatment_type":null,"treatment_phase":"initial"})");
  // A row that arrives already synced is not queued.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sync_queue WHERE record_id = 's2'"), 0);

  exec(*db, "INSERT INTO photos (id, session_id, proxy_path, width, height) VALUES ('f1', 's1', 'media/p.jpg', 4, 3);"
            "INSERT INTO photos (id, session_id, sync_status) VALUES ('f2', 's1', 'synced');");
  // Photos are queued with priority 1, where the patient above had 0. The pick status and rating
  // are again column defaults.
  EXPECT_EQ(query_text(*db, "SELECT table_name || '|' || action || '|' || priority || '|' || payload_json FROM "
                            "sync_queue WHERE record_id = 'f1'"),
            R"(photos|insert|1|{"id":"f1","session_id":"s1","proxy_path":"media/p.jpg","thumb_path":null,)"
            R"("sha256_proxy":null,"width":4,"height":3,"captured_at_exif":null,"pick_status":"pending","rating":0})");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sync_queue WHERE record_id = 'f2'"), 0);
}

TEST_F(TriggerTest, ForeignKeyActions) {
  // Builds one chain, patient to session to photos. Photo 'b' points at 'a' through both parent_id
  // and duplicate_of, and 'a' also has a history line, an export job and a basket entry, so
  // deleting 'a' meets each kind of action.
  exec(*db, R"sql(
INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');
INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');
INSERT INTO custom_labels (id, label_text) VALUES ('L', 'Vue');
INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's', 'L'), ('b', 's', NULL);
UPDATE photos SET parent_id = 'a', duplicate_of = 'a' WHERE id = 'b';
INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence) VALUES ('a', '1', 0);
INSERT INTO export_queue (id, recipe_id, photo_id) VALUES ('q', 'recipe_jpeg_web', 'a');
INSERT INTO export_basket (id, photo_id) VALUES ('k', 'a');
)sql");
  // Deleting a label clears it on its photos.
  exec(*db, "DELETE FROM custom_labels WHERE id = 'L'");
  EXPECT_EQ(query_text_or_null(*db, "SELECT label_id FROM photos WHERE id = 'a'"), "<null>");
  // A photo named in duplicate_of cannot go alone.
  auto refused = db->execute("DELETE FROM photos WHERE id = 'a'");
  // Goes through execute rather than exec because the failure is the expected result and its text
  // is checked next.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");
  // With duplicate_of cleared the deletion passes, although 'b' still names 'a' as its parent:
  // that link is set to NULL instead of blocking.
  exec(*db, "UPDATE photos SET duplicate_of = NULL WHERE id = 'b'; DELETE FROM photos WHERE id = 'a';");
  EXPECT_EQ(query_text_or_null(*db, "SELECT parent_id FROM photos WHERE id = 'b'"), "<null>");
  // Whole-table counts are enough here, as the only rows in these three tables are those inserted
  // above for photo 'a'.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM photo_adjustments_history"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM export_queue"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM export_basket"), 0);
  // Deleting a patient takes its sessions and photos, each with its tombstone.
  exec(*db, "DELETE FROM sync_tombstones; DELETE FROM patients WHERE id = 'p';");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sessions WHERE id = 's'"), 0);
  // Only 'b' is listed among the photos: 'a' and the label went earlier, and their tombstones were
  // cleared just before. The session and photo are removed by cascade, two levels deep, and still
  // leave their tombstones.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(table_name || ':' || record_id, ' ') FROM "
                            "(SELECT * FROM sync_tombstones ORDER BY table_name)"),
            "patients:p photos:b sessions:s");
}

TEST_F(TriggerTest, OtherRulesOfTheSchema) {
  // The 50 newest recent searches stay.
  for (int i = 0; i < 51; ++i)
    exec(*db, fmt::format("INSERT INTO gallery_recent_searches (id, created_at) VALUES ('r{}', "
                          "datetime('2024-01-01', '+{} minutes'))",
                          i, i));
  // 51 rows go in, r0 to r50, one minute apart so that their age is never in doubt. The last
  // insert pushes out exactly one, the oldest.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM gallery_recent_searches"), 50);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM gallery_recent_searches WHERE id = 'r0'"), 0);

  // An SMTP account without updated_at gets the current time; a given one stays.
  exec(*db, "INSERT INTO smtp_configs (id, name) VALUES ('a', 'A');"
            "INSERT INTO smtp_configs (id, name, updated_at) VALUES ('b', 'B', '2020-01-01 00:00:00');");
  EXPECT_TRUE(is_recent(*db, query_text(*db, "SELECT updated_at FROM smtp_configs WHERE id = 'a'")));
  EXPECT_EQ(query_text(*db, "SELECT updated_at FROM smtp_configs WHERE id = 'b'"), "2020-01-01 00:00:00");

  // Hashtags are unique regardless of case; label texts and session-type labels may repeat.
  exec(*db, "INSERT INTO hashtags (id, label) VALUES ('h1', 'Implant')");
  // The two labels differ in case alone.
  EXPECT_FALSE(db->execute("INSERT INTO hashtags (id, label) VALUES ('h2', 'IMPLANT')"));
  exec(*db, "INSERT INTO custom_labels (id, label_text) VALUES ('c1', 'Même'), ('c2', 'Même');"
            "INSERT INTO specialities (id, label, color) VALUES ('o2', 'Orthodontie', '#000');");

  // Every edit type of the history is admitted, and no other.
  exec(*db, "INSERT INTO photos (id, session_id) VALUES ('ph', 's0')");
  // Gives each of the eleven edits its own number, 0 to 10, so that a refusal could only be due to
  // the type.
  int sequence = 0;
  for (const char* type : {"adjustment", "rotation", "flip", "zoom", "pan", "crop", "preset", "reset", "orientation90",
                           "straighten", "orientation"})
    EXPECT_TRUE(db->execute("INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type) "
                            "VALUES ('ph', '0', ?1, ?2)",
                            sequence++, type))
        << type;
  // 99 is used by no earlier row, which leaves the unknown type as the reason for the refusal.
  EXPECT_FALSE(db->execute("INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type) "
                           "VALUES ('ph', '0', 99, 'bogus')"));
  // Leaving edit_type out is accepted for an existing photo, as the foreign-key test does; what
  // fails here is the photo id, which matches no row.
  EXPECT_FALSE(db->execute("INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence) "
                           "VALUES ('nowhere', '0', 0)"));
}

}  // namespace
}  // namespace ostrel::catalog
