// The migration runner, the helpers of the steps, the base schema
// (version 1) and steps 2 to 4.
#include "catalog/migrations.h"

#include <array>
#include <fmt/core.h>

#include "catalog/migration_steps.h"
#include "core/log.h"

namespace ostrel::catalog {

using namespace migration;

namespace {

// Ties a version number to the function that brings a catalog from the version before up to it.
// run_step writes no version row of its own, so `run` has to insert it; a step that left it out
// would be picked again at the next run.
struct Step {
  std::uint32_t version;
  StepFn run;
  // The step drops a table that others refer to: foreign keys are switched
  // off around its transaction (the pragma does nothing inside one), so
  // the drop runs no ON DELETE action on the children.
  bool foreign_keys_off;
};

// Rows must stay in ascending order: run_migrations_up_to stops at the first version above its
// target, so a row out of place could be passed over. The array's size is kSchemaVersion, so one
// row too many does not compile, but a missing one does: the gap at the end is filled with version
// 0 and a null function, which the loop skips without a word. Raise the constant and add the row
// together.
constexpr std::array<Step, kSchemaVersion> kSteps{{
    {1, migrate_v1, false},   {2, migrate_v2, false},   {3, migrate_v3, false},   {4, migrate_v4, false},
    {5, migrate_v5, true},    {6, migrate_v6, false},   {7, migrate_v7, false},   {8, migrate_v8, false},
    {9, migrate_v9, false},   {10, migrate_v10, false}, {11, migrate_v11, false}, {12, migrate_v12, false},
    {13, migrate_v13, false}, {14, migrate_v14, false}, {15, migrate_v15, false}, {16, migrate_v16, false},
    {17, migrate_v17, false}, {18, migrate_v18, false}, {19, migrate_v19, false}, {20, migrate_v20, false},
    {21, migrate_v21, false}, {22, migrate_v22, false}, {23, migrate_v23, false}, {24, migrate_v24, false},
    {25, migrate_v25, false}, {26, migrate_v26, false}, {27, migrate_v27, false}, {28, migrate_v28, false},
    {29, migrate_v29, false}, {30, migrate_v30, false}, {31, migrate_v31, false}, {32, migrate_v32, false},
    {33, migrate_v33, false}, {34, migrate_v34, false}, {35, migrate_v35, false}, {36, migrate_v36, false},
    {37, migrate_v37, false}, {38, migrate_v38, false}, {39, migrate_v39, false}, {40, migrate_v40, false},
    {41, migrate_v41, false}, {42, migrate_v42, false}, {43, migrate_v43, false}, {44, migrate_v44, false},
    {45, migrate_v45, false}, {46, migrate_v46, false}, {47, migrate_v47, false}, {48, migrate_v48, false},
    {49, migrate_v49, true},  {50, migrate_v50, false}, {51, migrate_v51, false}, {52, migrate_v52, false},
    {53, migrate_v53, false}, {54, migrate_v54, false}, {55, migrate_v55, false}, {56, migrate_v56, false},
    {57, migrate_v57, false}, {58, migrate_v58, false},
}};

// Run before every look at the version, outside any step: schema_version() needs its table to
// exist, and so does the version row that step 1 inserts. IF NOT EXISTS makes the repeat harmless
// on a catalog that already has both tables.
constexpr std::string_view kBookkeeping = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS catalog_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// One step in its own transaction. The version row is the step's last
// statement, so it is committed together with everything the step changed.
Status run_step(Database& db, const Step& step) {
  // If this fails the function returns at once, with no transaction begun and nothing to undo.
  if (step.foreign_keys_off) OSTREL_CHECK(db.execute_batch("PRAGMA foreign_keys = OFF"));
  // IMMEDIATE takes the write lock at the start, so a catalog busy with another writer is refused
  // here and not halfway through the step. The outcome is kept in `result` rather than returned,
  // because the foreign keys still have to be switched on again below.
  Status result = db.execute_batch("BEGIN IMMEDIATE");
  if (result) {
    result = step.run(db);
    // Some errors, a full disk for one, make SQLite roll back the whole transaction by itself. A
    // step that carried on after such an error could report success with its work gone, so a
    // success without an open transaction is turned into a failure.
    if (result && !db.in_transaction())
      result = fail(fmt::format("Migration v{}: transaction interrompue", step.version));
    // A COMMIT can fail and leave the transaction open, which is why the rollback below looks at
    // `result` again after it.
    if (result) result = db.execute_batch("COMMIT");
    // ROLLBACK without an open transaction is itself an error, hence the test. Its own outcome is
    // dropped so that the caller gets the error that stopped the step.
    if (!result && db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  }
  if (step.foreign_keys_off) {
    // Reached whether the step succeeded or not. The setting belongs to the connection and not to
    // the catalog file, so leaving it off would disable the checks and ON DELETE actions for all
    // later work on this connection. It is set to on, not to whatever it was before.
    Status on = db.execute_batch("PRAGMA foreign_keys = ON");
    if (result && !on) result = on;
  }
  return result;
}

// What an earlier build of this release recorded as version 59: the change
// notes of the sessions-by-specialty listing, a table and its triggers. The
// listing now makes its notes (under other names) at every opening; a
// catalog that holds these is brought back to 58 in one transaction. Only
// that build ever made the table `specialty_listing_changes`, so a version
// 59 of any other origin (a later release) is left as it is.
constexpr std::string_view kEarlierNotesTable = "specialty_listing_changes";
// SQLite drops with a table only the triggers attached to it. A trigger on another table that
// writes into the dropped one would stay and make later writes there fail, so each is dropped by
// name first. IF EXISTS accepts a catalog that holds only some of them. With row 59 gone,
// MAX(version) falls back to the highest row left.
constexpr std::string_view kEarlierNotesDrop = R"sql(
DROP TRIGGER IF EXISTS trg_specialty_listing_prune;
DROP TRIGGER IF EXISTS trg_specialty_listing_session_insert;
DROP TRIGGER IF EXISTS trg_specialty_listing_session_update;
DROP TRIGGER IF EXISTS trg_specialty_listing_session_delete;
DROP TRIGGER IF EXISTS trg_specialty_listing_patient_insert;
DROP TRIGGER IF EXISTS trg_specialty_listing_patient_update;
DROP TRIGGER IF EXISTS trg_specialty_listing_patient_delete;
DROP TRIGGER IF EXISTS trg_specialty_listing_photo_insert;
DROP TRIGGER IF EXISTS trg_specialty_listing_photo_update;
DROP TRIGGER IF EXISTS trg_specialty_listing_photo_delete;
DROP TRIGGER IF EXISTS trg_specialty_listing_scenario_insert;
DROP TRIGGER IF EXISTS trg_specialty_listing_scenario_update;
DROP TRIGGER IF EXISTS trg_specialty_listing_scenario_delete;
DROP TABLE IF EXISTS specialty_listing_changes;
DELETE FROM schema_version WHERE version = 59;
)sql";

// Without the marker table this answers success and changes nothing, so the catalog stays at 59. A
// failed look-up has the same effect, since table_exists reads it as absent.
Status bring_back_earlier_59(Database& db) {
  if (!table_exists(db, kEarlierNotesTable)) return {};
  OSTREL_CHECK(db.execute_batch("BEGIN IMMEDIATE"));
  // The drops and the removal of the version row share one transaction: a catalog is never left at
  // 59 with the table already gone, a state the test above would no longer recognise.
  Status done = db.execute_batch(kEarlierNotesDrop);
  if (done) done = db.execute_batch("COMMIT");
  if (!done) {
    // `done` keeps the first error; the rollback's result is ignored.
    if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
    return done;
  }
  // Logged only once the COMMIT has succeeded.
  log::info(kTarget, "Version du schéma ramenée de 59 à 58 : le journal de la liste des séances par spécialité "
                     "est désormais créé à l'ouverture");
  return {};
}

}  // namespace

// The version is the highest number recorded, 0 when the table is empty; a gap below the highest
// is not noticed. The table must exist, or the query fails.
Result<std::uint32_t> schema_version(Database& db) {
  OSTREL_TRY(auto v, db.query_value<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  // Checked before the narrowing cast: -1 would become 4294967295, and every step would then look
  // already applied.
  if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX))
    return fail(fmt::format("Integer {} out of range at index 0", v));
  return static_cast<std::uint32_t>(v);
}

// Applies the steps above the recorded version, up to and including `target`. From 48 with target
// 50, rows 1 to 48 are skipped, 49 runs with foreign keys off, 50 runs, and 51 ends the loop. Each
// step commits separately, so after a failure the earlier ones remain and the next run resumes at
// the one that failed. A target below the current version undoes nothing, and a catalog newer than
// the last step is accepted unchanged.
Status run_migrations_up_to(Database& db, std::uint32_t target) {
  OSTREL_CHECK(db.execute_batch(kBookkeeping));
  // Read once before the loop; the ascending order of kSteps makes a second read unnecessary.
  OSTREL_TRY(auto current, schema_version(db));
  // Returns directly because no step in the table is above 58, so none would be left to run. With
  // a lower target a catalog at 59 goes through the loop instead, where every row is skipped.
  if (current == 59 && target == kSchemaVersion) return bring_back_earlier_59(db);
  for (const auto& step : kSteps) {
    if (step.version <= current) continue;
    if (step.version > target) break;
    OSTREL_CHECK(run_step(db, step));
  }
  return {};
}

Status run_migrations(Database& db) { return run_migrations_up_to(db, kSchemaVersion); }

namespace migration {

Result<std::vector<std::string>> column_list(Database& db, std::string_view table) {
  std::vector<std::string> names;
  OSTREL_CHECK(db.query_each(fmt::format("PRAGMA table_info({})", table), [&](const Row& row) -> Status {
    // In a table_info row, field 0 is the column's position and field 1 its name.
    OSTREL_TRY(auto name, row.get<std::string>(1));
    names.push_back(std::move(name));
    return {};
  }));
  return names;
}

// The comparison is exact, whereas SQLite ignores case in column names: "Label_ID" is not found
// here even though SQL would accept it for label_id.
bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  for (const auto& c : columns)
    if (c == name) return true;
  return false;
}

// Gives 1 or 0, and 0 as well when the table is missing, so the answer alone does not tell a
// missing column from a missing table. Both names are pasted between single quotes and must not
// contain one.
Result<std::int64_t> column_count(Database& db, std::string_view table, std::string_view column) {
  return db.query_value<std::int64_t>(
      fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", table, column));
}

// Views and indexes do not count, because of the type filter, and the name must match in case.
bool table_exists(Database& db, std::string_view table) {
  auto r = db.query_optional<std::int64_t>(
      fmt::format("SELECT 1 FROM sqlite_master WHERE type='table' AND name='{}'", table));
  // Two levels: `r` is false when the query failed, and has_value() is false when it ran but found
  // no row.
  return r && r->has_value();
}

// `version` is the primary key, so recording the same version twice is an error, which makes
// run_step roll the whole step back.
Status version_row(Database& db, std::uint32_t version) {
  return db.execute_batch(fmt::format("INSERT INTO schema_version (version) VALUES ({})", version));
}

// For a step that may find its row already there: the existing row and its applied_at are kept and
// the step goes on.
Status version_row_or_ignore(Database& db, std::uint32_t version) {
  return db.execute_batch(fmt::format("INSERT OR IGNORE INTO schema_version (version) VALUES ({})", version));
}

// Depends on SQLite undoing just the failed statement for ordinary errors, a constraint for
// instance, while the transaction stays open. It must be called inside the step's transaction:
// outside one, every error is handed back. Going on after a full rollback would run the remaining
// statements one by one, each committed on its own.
Status tolerate(Database& db, const Status& result) {
  if (!result && !db.in_transaction()) return result;
  return {};
}

// For ("photos", true, false) the text begins "CREATE TRIGGER trg_photos_updated AFTER UPDATE ON
// photos WHEN NEW.updated_at IS OLD.updated_at". The condition lets a write that sets its own date
// keep it, and IS also treats two NULLs as equal. ensure_stamp_triggers uses the same trigger
// names for the replicated tables and replaces this text with its own form where the two differ.
std::string stamp_trigger_sql(std::string_view table, bool conditional, bool if_not_exists) {
  return fmt::format(
      "CREATE TRIGGER {}trg_{}_updated AFTER UPDATE ON {}{}\n"
      "BEGIN\n"
      "    UPDATE {} SET updated_at = datetime('now') WHERE id = NEW.id;\n"
      "END;\n",
      if_not_exists ? "IF NOT EXISTS " : "", table, table,
      conditional ? " WHEN NEW.updated_at IS OLD.updated_at" : "", table);
}

// `when` is the bare condition, without the keyword; it may refer to OLD only, as a delete has no
// NEW row. "OLD.is_demo = 0" on patients gives "AFTER DELETE ON patients WHEN OLD.is_demo = 0". OR
// IGNORE keeps a tombstone that clashes with one already stored from making the delete itself
// fail. Each tombstone really inserted then fires the trigger that ensure_stamp_triggers puts on
// sync_tombstones.
std::string tombstone_trigger_sql(std::string_view table, bool if_not_exists, std::string_view when) {
  return fmt::format(
      "CREATE TRIGGER {}trg_{}_tombstone AFTER DELETE ON {}{}{}\n"
      "BEGIN\n"
      "    INSERT OR IGNORE INTO sync_tombstones (table_name, record_id) VALUES ('{}', OLD.id);\n"
      "END;\n",
      if_not_exists ? "IF NOT EXISTS " : "", table, table, when.empty() ? "" : " WHEN ", when, table);
}

// ---- version 1: the base schema ----

namespace {

// Later steps build on this exact schema, so new columns belong in a new step: with color_label
// added here, step 2 would fail on every new catalog with a duplicate column. In the queue
// triggers, an insert is queued while sync_status is 'pending', but a patient's update only when
// the status goes from 'synced' to 'pending'; editing a row still pending adds nothing. OR REPLACE
// with the unique (table_name, record_id, action) keeps one entry per action, and a replacement
// starts again with 0 attempts. Photos are queued with priority 1, the others with the default 0.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS patients (
    id TEXT PRIMARY KEY,
    external_id TEXT,
    external_system TEXT DEFAULT 'manual',
    nom TEXT NOT NULL,
    prenom TEXT NOT NULL,
    date_naissance TEXT,
    email TEXT,
    telephone TEXT,
    notes TEXT,
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_patients_external ON patients(external_system, external_id);
CREATE INDEX IF NOT EXISTS idx_patients_sync ON patients(sync_status);
CREATE INDEX IF NOT EXISTS idx_patients_nom ON patients(nom, prenom);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    title TEXT,
    notes TEXT,
    captured_at TEXT NOT NULL DEFAULT (datetime('now')),
    status TEXT DEFAULT 'draft' CHECK(status IN ('draft', 'completed', 'archived')),
    treatment_type TEXT,
    treatment_phase TEXT CHECK(treatment_phase IN ('initial', 'progress', 'final', 'retention')),
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sessions_patient ON sessions(patient_id);
CREATE INDEX IF NOT EXISTS idx_sessions_date ON sessions(captured_at);
CREATE INDEX IF NOT EXISTS idx_sessions_sync ON sessions(sync_status);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);

CREATE TABLE IF NOT EXISTS photos (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    raw_path TEXT,
    proxy_path TEXT,
    thumb_path TEXT,
    sha256_proxy TEXT,
    original_filename TEXT,
    mime_type TEXT,
    byte_size INTEGER,
    width INTEGER,
    height INTEGER,
    orientation INTEGER DEFAULT 1,
    captured_at_exif TEXT,
    exif_json TEXT,
    pick_status TEXT DEFAULT 'pending' CHECK(pick_status IN ('pending', 'pick', 'reject')),
    rating INTEGER DEFAULT 0 CHECK(rating >= 0 AND rating <= 5),
    is_duplicate INTEGER DEFAULT 0,
    duplicate_of TEXT REFERENCES photos(id),
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_photos_session ON photos(session_id);
CREATE INDEX IF NOT EXISTS idx_photos_sha256 ON photos(sha256_proxy);
CREATE INDEX IF NOT EXISTS idx_photos_sync ON photos(sync_status);
CREATE INDEX IF NOT EXISTS idx_photos_pick ON photos(pick_status);
CREATE INDEX IF NOT EXISTS idx_photos_rating ON photos(rating);
CREATE INDEX IF NOT EXISTS idx_photos_date ON photos(captured_at_exif);

CREATE TABLE IF NOT EXISTS tags (
    id TEXT PRIMARY KEY,
    parent_id TEXT REFERENCES tags(id) ON DELETE SET NULL,
    category TEXT NOT NULL,
    code TEXT NOT NULL UNIQUE,
    label_fr TEXT NOT NULL,
    label_en TEXT,
    color TEXT,
    icon TEXT,
    is_system INTEGER DEFAULT 0,
    is_ai_detectable INTEGER DEFAULT 0,
    display_order INTEGER DEFAULT 0,
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_tags_category ON tags(category);
CREATE INDEX IF NOT EXISTS idx_tags_parent ON tags(parent_id);
CREATE INDEX IF NOT EXISTS idx_tags_code ON tags(code);

CREATE TABLE IF NOT EXISTS photo_tags (
    id TEXT PRIMARY KEY,
    photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    source TEXT DEFAULT 'manual' CHECK(source IN ('manual', 'ai', 'import')),
    confidence INTEGER CHECK(confidence IS NULL OR (confidence >= 0 AND confidence <= 100)),
    created_by TEXT DEFAULT 'user',
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(photo_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_photo_tags_photo ON photo_tags(photo_id);
CREATE INDEX IF NOT EXISTS idx_photo_tags_tag ON photo_tags(tag_id);

CREATE TABLE IF NOT EXISTS comparisons (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    title TEXT,
    comparison_type TEXT DEFAULT 'before_after' CHECK(comparison_type IN ('before_after', 'series', 'grid')),
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_comparisons_patient ON comparisons(patient_id);

CREATE TABLE IF NOT EXISTS comparison_photos (
    id TEXT PRIMARY KEY,
    comparison_id TEXT NOT NULL REFERENCES comparisons(id) ON DELETE CASCADE,
    photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    role TEXT,
    UNIQUE(comparison_id, photo_id)
);
CREATE INDEX IF NOT EXISTS idx_comparison_photos_comparison ON comparison_photos(comparison_id);

CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY,
    table_name TEXT NOT NULL,
    record_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK(action IN ('insert', 'update', 'delete')),
    payload_json TEXT,
    priority INTEGER DEFAULT 0,
    attempts INTEGER DEFAULT 0,
    max_attempts INTEGER DEFAULT 5,
    last_error TEXT,
    next_retry_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(table_name, record_id, action)
);
CREATE INDEX IF NOT EXISTS idx_sync_queue_retry ON sync_queue(next_retry_at);
CREATE INDEX IF NOT EXISTS idx_sync_queue_priority ON sync_queue(priority DESC, created_at);

CREATE TABLE IF NOT EXISTS sync_log (
    id TEXT PRIMARY KEY,
    direction TEXT NOT NULL CHECK(direction IN ('push', 'pull')),
    table_name TEXT,
    records_count INTEGER DEFAULT 0,
    bytes_transferred INTEGER DEFAULT 0,
    status TEXT NOT NULL CHECK(status IN ('success', 'partial', 'failed')),
    error_message TEXT,
    duration_ms INTEGER,
    synced_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_log_date ON sync_log(synced_at);
CREATE INDEX IF NOT EXISTS idx_sync_log_status ON sync_log(status);

CREATE TRIGGER IF NOT EXISTS trg_patients_updated AFTER UPDATE ON patients
BEGIN
    UPDATE patients SET updated_at = datetime('now') WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_sessions_updated AFTER UPDATE ON sessions
BEGIN
    UPDATE sessions SET updated_at = datetime('now') WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_photos_updated AFTER UPDATE ON photos
BEGIN
    UPDATE photos SET updated_at = datetime('now') WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_comparisons_updated AFTER UPDATE ON comparisons
BEGIN
    UPDATE comparisons SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_patients_sync_insert AFTER INSERT ON patients
WHEN NEW.sync_status = 'pending'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json)
    VALUES (lower(hex(randomblob(16))), 'patients', NEW.id, 'insert',
            json_object('id', NEW.id, 'nom', NEW.nom, 'prenom', NEW.prenom,
                        'date_naissance', NEW.date_naissance, 'external_id', NEW.external_id,
                        'external_system', NEW.external_system));
END;
CREATE TRIGGER IF NOT EXISTS trg_patients_sync_update AFTER UPDATE ON patients
WHEN NEW.sync_status = 'pending' AND OLD.sync_status = 'synced'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json)
    VALUES (lower(hex(randomblob(16))), 'patients', NEW.id, 'update',
            json_object('id', NEW.id, 'nom', NEW.nom, 'prenom', NEW.prenom,
                        'date_naissance', NEW.date_naissance));
END;
CREATE TRIGGER IF NOT EXISTS trg_sessions_sync_insert AFTER INSERT ON sessions
WHEN NEW.sync_status = 'pending'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json)
    VALUES (lower(hex(randomblob(16))), 'sessions', NEW.id, 'insert',
            json_object('id', NEW.id, 'patient_id', NEW.patient_id, 'title', NEW.title,
                        'captured_at', NEW.captured_at, 'status', NEW.status,
                        'treatment_type', NEW.treatment_type, 'treatment_phase', NEW.treatment_phase));
END;
CREATE TRIGGER IF NOT EXISTS trg_photos_sync_insert AFTER INSERT ON photos
WHEN NEW.sync_status = 'pending'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json, priority)
    VALUES (lower(hex(randomblob(16))), 'photos', NEW.id, 'insert',
            json_object('id', NEW.id, 'session_id', NEW.session_id, 'proxy_path', NEW.proxy_path,
                        'thumb_path', NEW.thumb_path, 'sha256_proxy', NEW.sha256_proxy,
                        'width', NEW.width, 'height', NEW.height, 'captured_at_exif', NEW.captured_at_exif,
                        'pick_status', NEW.pick_status, 'rating', NEW.rating),
            1);
END;

INSERT INTO schema_version (version) VALUES (1);
)sql";

}  // namespace

// The script ends with its own plain version insert, so it does without version_row.
Status migrate_v1(Database& db) { return db.execute_batch(kBaseSchema); }

Status migrate_v2(Database& db) {
  // ADD COLUMN has no IF NOT EXISTS in SQLite, so running this twice fails. Committing the column
  // together with the version row is what prevents a second run. Existing photos read 'none'
  // through the default.
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN color_label TEXT DEFAULT 'none'"));
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_photos_color ON photos(color_label)"));
  OSTREL_CHECK(version_row(db, 2));
  // Written before run_step commits, so this line in the log does not prove that the step was
  // kept.
  log::info(kTarget, "Migration v2 appliquée: ajout de color_label aux photos");
  return {};
}

Status migrate_v3(Database& db) {
  // With foreign keys on, SQLite adds a REFERENCES column only if its default is NULL, so none is
  // given here. Deleting a parent photo keeps the photos derived from it and clears their
  // parent_id.
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN parent_id TEXT REFERENCES photos(id) ON DELETE SET NULL"));
  // Also serves the SET NULL action: each deleted photo makes SQLite look for its children by
  // parent_id, which would otherwise scan the whole table.
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_photos_parent ON photos(parent_id)"));
  OSTREL_CHECK(version_row(db, 3));
  log::info(kTarget, "Migration v3 appliquée: ajout de parent_id aux photos pour les dérivées");
  return {};
}

Status migrate_v4(Database& db) {
  // Created before photos gets its reference to it. label_text is unique, so the same text cannot
  // be stored twice, though texts that differ in case count as different. The table has no
  // updated_at at this version, and no stamp trigger is made for it here.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS custom_labels (
    id TEXT PRIMARY KEY,
    label_text TEXT NOT NULL UNIQUE,
    usage_count INTEGER DEFAULT 0,
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))sql"));
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_custom_labels_usage ON custom_labels(usage_count DESC)"));
  // NULL by default, so existing photos start without a label; deleting a label clears it from its
  // photos and keeps the photos.
  OSTREL_CHECK(
      db.execute_batch("ALTER TABLE photos ADD COLUMN label_id TEXT REFERENCES custom_labels(id) ON DELETE SET NULL"));
  // Lets the deletion of a label find its photos without a full scan, as the index on parent_id
  // does for derived photos.
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_photos_label ON photos(label_id)"));
  OSTREL_CHECK(version_row(db, 4));
  log::info(kTarget, "Migration v4 appliquée: ajout des custom_labels et label_id aux photos");
  return {};
}

}  // namespace migration

}  // namespace ostrel::catalog
