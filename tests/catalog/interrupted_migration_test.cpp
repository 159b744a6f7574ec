// A migration that stops half-way, by a failure inside a step or by the
// process being killed in the middle of one, leaves the catalog exactly as
// the previous step left it; the next opening runs the step again and
// finishes the migration with every row kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_test_support.h"
#include "catalog/migrations.h"

namespace ostrel::catalog {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The photos in the fills below hang from session 's' of patient 'p', so these two rows go in
// first. The v35 entry uses them alone.
constexpr const char* kPatient =
    "INSERT INTO patients (id, nom, prenom) VALUES ('p', 'Durand', 'Alice');"
    "INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');";

// One migration step with two ways to interrupt it. The denial test and the kill test walk the
// same entries, so each entry needs both sets of fields.
struct Interruption {
  const char* name;
  std::uint32_t step;  // the step that is interrupted; the catalog starts one below
  std::string fill;    // rows in the schema of the version below
  // Injected failure: the nth authorisation request of this kind is denied.
  int action;
  // What the two arguments hold depends on the action: table and column for SQLITE_UPDATE,
  // database and table for SQLITE_ALTER_TABLE. A null here matches any value.
  const char* arg1;
  const char* arg2;
  // Counted from 1. The test also requires the count to end at exactly this number, so a step that
  // makes fewer matching requests fails it.
  int nth;
  // Process killed: when the nth statement containing this text starts.
  const char* kill_at;
  // Counted from 1. With 2, as for v31, one matching statement has already started before the
  // process dies, so there is partial work to undo.
  int kill_nth;
  const char* check;  // 1 once the catalog is at the current version
};

// TheOpeningFailsWithTheStepsError takes the v14 entry by its index, 2, so keep its place when
// adding entries. The fills are chosen so that a lost or reordered row shows in the check: in v58
// photo b has position 0 and a has position 1, hence the expected list b, a.
const Interruption kInterruptions[] = {
    {"v5 labels rebuilt", 5,
     std::string(kPatient) +
         "INSERT INTO custom_labels (id, label_text, sync_status) VALUES ('L1', 'Vue A', 'synced'), ('L2', 'Vue B', 'pending');"
         "INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's', 'L1'), ('b', 's', 'L2');",
     SQLITE_DROP_TABLE, "custom_labels", nullptr, 1, "DROP TABLE custom_labels", 1,
     "SELECT group_concat(label_id) = 'L1,L2' FROM (SELECT label_id FROM photos ORDER BY id)"},
    {"v9 history rebuilt", 9,
     std::string(kPatient) +
         "INSERT INTO photos (id, session_id) VALUES ('a', 's');"
         "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, sequence, edit_type) VALUES "
         "('a', 'exposure', '0.5', 0, 'adjustment'), ('a', 'crop', '{}', 1, 'crop');",
     SQLITE_DROP_TABLE, "photo_adjustments_history_old", nullptr, 1, "DROP TABLE photo_adjustments_history_old", 1,
     "SELECT COUNT(*) = 2 AND MAX(id) = 2 FROM photo_adjustments_history"},
    {"v14 columns added one by one", 14,
     std::string(kPatient) + "INSERT INTO photos (id, session_id, width, height) VALUES ('a', 's', 40, 30);",
     SQLITE_ALTER_TABLE, "main", "photos", 2, "ADD COLUMN original_height", 1,
     "SELECT original_width = 40 AND original_height = 30 FROM photos"},
    {"v31 paths rewritten row by row", 31,
     std::string(kPatient) +
         "INSERT INTO catalog_meta (key, value) VALUES ('config', '{\"root_path\": \"/r\"}');"
         "INSERT INTO photos (id, session_id, raw_path, proxy_path) VALUES "
         "('a', 's', '/r/media/a.jpg', '/r/media/pa.jpg'), ('b', 's', '/r/media/b.jpg', '/r/media/pb.jpg');",
     SQLITE_UPDATE, "photos", "proxy_path", 1, "UPDATE photos SET raw_path", 2,
     "SELECT group_concat(raw_path || ',' || proxy_path, ' ') = 'media/a.jpg,media/pa.jpg media/b.jpg,media/pb.jpg' "
     "FROM (SELECT * FROM photos ORDER BY id)"},
    {"v35 column then tables", 35, kPatient, SQLITE_CREATE_TABLE, "hashtags", nullptr, 1, "CREATE TABLE IF NOT EXISTS hashtags", 1,
     "SELECT COUNT(*) = 1 FROM pragma_table_info('photos') WHERE name = 'notes'"},
    {"v49 labels shared", 49,
     std::string(kPatient) +
         "INSERT INTO custom_labels (id, label_text, sync_status) VALUES ('L1', 'Vue A', 'synced'), "
         "('L2', 'Portrait face', 'pending');"
         "INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's', 'L1'), ('b', 's', 'L2');",
     SQLITE_DROP_TABLE, "custom_labels", nullptr, 1, "DROP TABLE custom_labels", 1,
     "SELECT (SELECT group_concat(label_id) FROM (SELECT label_id FROM photos ORDER BY id)) = 'L1,lbl_portrait_face' "
     "AND (SELECT is_predefined FROM custom_labels WHERE id = 'L1') = 1"},
    {"v58 case lists", 58,
     std::string(kPatient) +
         "INSERT INTO photos (id, session_id) VALUES ('a', 's'), ('b', 's');"
         "INSERT INTO clinical_cases (id, title) VALUES ('c1', 'Cas');"
         "INSERT INTO clinical_case_photos (clinical_case_id, photo_id, position) VALUES ('c1', 'a', 1), ('c1', 'b', 0);",
     SQLITE_UPDATE, "clinical_cases", "photo_ids", 1, "UPDATE clinical_cases SET photo_ids", 1,
     "SELECT photo_ids = '[\"b\",\"a\"]' FROM clinical_cases"},
};

struct Deny {
  const Interruption* what;
  int seen = 0;
};

// SQLite asks this while it compiles a statement, so a denied one never runs. The counter moves
// only when action and arguments all match, and the equality test denies a single request: with
// nth = 2 the first match passes (seen 1) and the second is refused (seen 2).
int deny_nth(void* ctx, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* d = static_cast<Deny*>(ctx);
  auto same = [](const char* want, const char* got) { return !want || (got && std::strcmp(want, got) == 0); };
  if (action == d->what->action && same(d->what->arg1, a1) && same(d->what->arg2, a2) && ++d->seen == d->what->nth)
    return SQLITE_DENY;
  return SQLITE_OK;
}

struct Kill {
  const Interruption* what;
  int seen = 0;
};

// The statement trace calls this as a statement starts, before it has any effect. SIGKILL cannot
// be caught, so no destructor, rollback or closing of the database runs in the child.
int kill_at_statement(unsigned, void* ctx, void*, void* sql) {
  auto* k = static_cast<Kill*>(ctx);
  if (std::strstr(static_cast<const char*>(sql), k->what->kill_at) && ++k->seen == k->what->kill_nth)
    ::kill(::getpid(), SIGKILL);
  return 0;
}

struct Snapshot {
  std::string schema;
  std::string content;
};

// The catalog of the version below the step, with its rows.
Snapshot prepare(const fs::path& root, const Interruption& c) {
  // SQLite creates a missing database file but not a missing folder.
  fs::create_directories(root);
  Database db = catalog_at_version(root / "catalog.db", c.step - 1);
  exec(db, c.fill);
  return {schema_dump(db), content_dump(db)};
}

// Opens the file with Database::open, because CatalogManager::open would migrate it and hide the
// state under test. Call it before expect_finished for the same reason.
void expect_unchanged(const fs::path& root, const Interruption& c, const Snapshot& before) {
  Database db = Database::open(root / "catalog.db").value();
  EXPECT_EQ(version_of(db), c.step - 1);
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  std::string schema = schema_dump(db);
  std::string content = content_dump(db);
  // Compared as a bool so that a failure prints the first differing line and not two whole dumps.
  EXPECT_TRUE(schema == before.schema) << first_difference(before.schema, schema);
  EXPECT_TRUE(content == before.content) << first_difference(before.content, content);
}

// The opening goes on through every later step too, so the entry's check must hold at
// kSchemaVersion and not just after its own step.
void expect_finished(const fs::path& root, const Interruption& c) {
  auto opened = CatalogManager::open(CatalogConfig::make(root));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(version_of(opened->db()), kSchemaVersion);
  EXPECT_EQ(query_int(opened->db(), c.check), 1) << c.check;
  EXPECT_EQ(query_int(opened->db(), "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST(InterruptedMigration, AFailureInsideAStepLeavesNothingBehind) {
  for (const auto& c : kInterruptions) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path root = dir / "Ostrel";
    Snapshot before = prepare(root, c);
    {
      auto db = open_catalog_connection(root / "catalog.db").value();
      Deny deny{&c};
      sqlite3_set_authorizer(db.handle(), deny_nth, &deny);
      auto r = run_migrations(db);
      // Removed before the queries below, which would otherwise go through the authorizer as well,
      // and before `deny` goes out of scope, since SQLite keeps a pointer to it.
      sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "not authorized");
      EXPECT_EQ(deny.seen, c.nth);
      EXPECT_FALSE(db.in_transaction());
      // This setting belongs to the connection and is not restored by a rollback, so it needs its
      // own check.
      EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
    }
    expect_unchanged(root, c, before);
    // The next opening runs the step again from its start.
    expect_finished(root, c);
  }
}

TEST(InterruptedMigration, TheOpeningFailsWithTheStepsError) {
  const auto& c = kInterruptions[2];
  TempDir dir;
  fs::path root = dir / "Ostrel";
  prepare(root, c);
  {
    Database db = Database::open(root / "catalog.db").value();
    // Version 13 has no original_width column yet. The trigger waits for step 14 to add the column
    // and fill it from width, and its message must come out of the opening unchanged.
    exec(db, "CREATE TRIGGER refuse BEFORE UPDATE OF original_width ON photos BEGIN SELECT RAISE(ABORT, 'refusé'); END;");
  }
  auto r = CatalogManager::open(CatalogConfig::make(root));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusé");
  {
    Database db = Database::open(root / "catalog.db").value();
    EXPECT_EQ(version_of(db), 13u);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'original_width'"), 0);
    // The trigger was committed before the migration began, so the rollback keeps it and it would
    // stop the next attempt too.
    exec(db, "DROP TRIGGER refuse");
  }
  expect_finished(root, c);
}

TEST(InterruptedMigration, AProcessKilledInsideAStepLosesNothing) {
  for (const auto& c : kInterruptions) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path root = dir / "Ostrel";
    Snapshot before = prepare(root, c);

    // No SQLite connection may cross a fork: the one in prepare() is local to that function, and
    // the child opens its own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child migrates and is killed by its own statement hook.
      auto db = open_catalog_connection(root / "catalog.db");
      // _exit leaves without running the exit handlers and test reporting copied from the parent.
      // Codes 2 and 3 appear in the parent's failure message below.
      if (!db) ::_exit(2);
      Kill k{&c};
      sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, kill_at_statement, &k);
      (void)run_migrations(*db);
      ::_exit(3);  // not killed: the statement never ran
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // A normal close of the last connection removes the WAL file, so its presence shows that the
    // child died with the database open.
    EXPECT_TRUE(fs::exists(root / "catalog.db-wal"));

    expect_unchanged(root, c, before);
    expect_finished(root, c);
  }
}

}  // namespace
}  // namespace ostrel::catalog
