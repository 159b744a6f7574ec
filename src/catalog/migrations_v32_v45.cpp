// Steps 32 to 45: preset records, session types, clinical cases, hashtags,
// the geometry model, and the groundwork of office-server replication
// (stamp triggers that respect a written updated_at, sync state, row
// digests, tombstones, the edit journal) and the trash columns.
#include <fmt/core.h>

#include "catalog/migration_steps.h"
#include "core/log.h"

namespace ostrel::catalog::migration {

// Where proxy_presets is missing, the step changes nothing and still records version 32. Where the
// table exists, the column list is read first because SQLite has no "ADD COLUMN IF NOT EXISTS" and
// refuses a duplicate column.
Status migrate_v32(Database& db) {
  log::info(kTarget, "Migration v32: Ajout adjustments_json sur proxy_presets");
  if (table_exists(db, "proxy_presets")) {
    OSTREL_TRY(auto columns, column_list(db, "proxy_presets"));
    if (!has_column(columns, "adjustments_json")) {
      OSTREL_CHECK(db.execute_batch("ALTER TABLE proxy_presets ADD COLUMN adjustments_json TEXT"));
      log::info(kTarget, "Migration v32: Colonne adjustments_json ajoutée");
    }
  }
  // The version row comes last, after the schema work. OSTREL_CHECK returns on the first error, so
  // a failed ALTER leaves the step unrecorded. The other steps keep the same order.
  OSTREL_CHECK(version_row(db, 32));
  log::info(kTarget, "Migration v32 appliquée: adjustments_json sur proxy_presets");
  return {};
}

Status migrate_v33(Database& db) {
  log::info(kTarget, "Migration v33: Spécialités + favoris sessions + open_count patients");
  // The label is UNIQUE here, which also shapes the seed further down. Step 50 rebuilds this table
  // without that constraint.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS specialities (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL UNIQUE,
    color TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_specialities_archived ON specialities(is_archived);
)sql" + stamp_trigger_sql("specialities", false, true)));

  // The list is read once for the three columns below. Each column has its own test, so a database
  // that holds only some of them gets just the rest.
  OSTREL_TRY(auto session_columns, column_list(db, "sessions"));
  if (!has_column(session_columns, "specialty_id"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE sessions ADD COLUMN specialty_id TEXT"));
  // SQLite accepts a NOT NULL column on a filled table only with a non-null default; existing
  // sessions therefore read as 0, not favorite. favorited_at stays nullable, since a session that
  // was never marked has no such time.
  if (!has_column(session_columns, "is_favorite"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE sessions ADD COLUMN is_favorite INTEGER NOT NULL DEFAULT 0"));
  if (!has_column(session_columns, "favorited_at"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE sessions ADD COLUMN favorited_at TEXT"));
  // Both indexes name columns added just above, so they must come after the ALTER statements.
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_sessions_specialty ON sessions(specialty_id)"));
  // With is_favorite first and the time in descending order, a query for favorites, newest first,
  // can read the index in order without sorting.
  OSTREL_CHECK(
      db.execute_batch("CREATE INDEX IF NOT EXISTS idx_sessions_favorite ON sessions(is_favorite, favorited_at DESC)"));

  OSTREL_TRY(auto patient_columns, column_list(db, "patients"));
  if (!has_column(patient_columns, "open_count"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE patients ADD COLUMN open_count INTEGER NOT NULL DEFAULT 0"));
  if (!has_column(patient_columns, "last_specialty_id"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE patients ADD COLUMN last_specialty_id TEXT"));

  // OR IGNORE skips a row that collides on the id or on the UNIQUE label. A table that already
  // holds 'Endodontie' under another id keeps that row and gets no 'endo' row, so code cannot
  // count on all eight ids being present.
  OSTREL_CHECK(db.execute_batch(R"sql(
INSERT OR IGNORE INTO specialities (id, label, color, sort_order) VALUES
    ('ortho', 'Orthodontie', '#7C9CFF', 0),
    ('implanto', 'Implantologie', '#FFB86B', 1),
    ('esthetique', 'Esthétique', '#F5A4D4', 2),
    ('endo', 'Endodontie', '#A78BFA', 3),
    ('paro', 'Parodontie', '#5EEAD4', 4),
    ('proth', 'Prothèse', '#94A3B8', 5),
    ('conserv', 'Dentisterie conservatrice', '#FBBF24', 6),
    ('chir', 'Chirurgie orale', '#FCA5A5', 7);
)sql"));
  OSTREL_CHECK(version_row(db, 33));
  log::info(kTarget, "Migration v33 appliquée: table specialities + colonnes sessions/patients + seed 8 spés");
  return {};
}

Status migrate_v34(Database& db) {
  log::info(kTarget, "Migration v34: Cas cliniques");
  // A photo can appear once per case, through UNIQUE(clinical_case_id, photo_id). Deleting a case
  // or a photo removes the link rows by cascade, not the record at the other end. specialty_id
  // carries no foreign key, so a case keeps its value when that speciality row goes away.
  // Positions may repeat, as the default is 0 for each link; step 58 breaks such ties by the link
  // id.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS clinical_cases (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    specialty_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_clinical_cases_specialty ON clinical_cases(specialty_id);
CREATE INDEX IF NOT EXISTS idx_clinical_cases_created ON clinical_cases(created_at DESC);
)sql" + stamp_trigger_sql("clinical_cases", false, true) +
                                R"sql(
CREATE TABLE IF NOT EXISTS clinical_case_photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    clinical_case_id TEXT NOT NULL,
    photo_id TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(clinical_case_id, photo_id),
    FOREIGN KEY(clinical_case_id) REFERENCES clinical_cases(id) ON DELETE CASCADE,
    FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_clinical_case_photos_case ON clinical_case_photos(clinical_case_id, position);
CREATE INDEX IF NOT EXISTS idx_clinical_case_photos_photo ON clinical_case_photos(photo_id);
)sql"));
  OSTREL_CHECK(version_row(db, 34));
  log::info(kTarget, "Migration v34 appliquée: tables clinical_cases + clinical_case_photos");
  return {};
}

Status migrate_v35(Database& db) {
  log::info(kTarget, "Migration v35: Notes par photo + hashtags partagés");
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN notes TEXT"));
  // NOCASE makes the UNIQUE test ignore ASCII case: 'Endo' and 'endo' are one hashtag, while 'É'
  // and 'é' still count as different. The composite primary key of photo_hashtags stops a photo
  // from bearing the same tag twice, and the cascades remove links along with the photo or the
  // tag.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS hashtags (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL UNIQUE COLLATE NOCASE,
    usage_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_hashtags_usage ON hashtags(usage_count DESC);
)sql" + stamp_trigger_sql("hashtags", false, true) +
                                R"sql(
CREATE TABLE IF NOT EXISTS photo_hashtags (
    photo_id TEXT NOT NULL,
    hashtag_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (photo_id, hashtag_id),
    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE,
    FOREIGN KEY (hashtag_id) REFERENCES hashtags(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_photo_hashtags_photo ON photo_hashtags(photo_id);
CREATE INDEX IF NOT EXISTS idx_photo_hashtags_tag ON photo_hashtags(hashtag_id);
)sql"));
  OSTREL_CHECK(version_row(db, 35));
  log::info(kTarget, "Migration v35 appliquée: colonne notes + tables hashtags + photo_hashtags");
  return {};
}

Status migrate_v36(Database& db) {
  log::info(kTarget, "Migration v36: geometry_model (orientation paramétrique non-destructive)");
  // The default reaches the existing rows too, so after this line each photo reads 'parametric'.
  // The UPDATE that follows has to correct the exceptions.
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN geometry_model TEXT NOT NULL DEFAULT 'parametric'"));
  // A photo with at least one 'orientation90' entry in its history is marked 'legacy_baked'. The
  // count is of photos, not of history entries: a photo turned three times adds 1 to marked.
  OSTREL_TRY(auto marked, db.execute("UPDATE photos SET geometry_model = 'legacy_baked' WHERE id IN "
                                     "(SELECT DISTINCT photo_id FROM photo_adjustments_history "
                                     "WHERE edit_type = 'orientation90')"));
  OSTREL_CHECK(version_row(db, 36));
  log::info(kTarget, "Migration v36 appliquée: colonne geometry_model (+ {} photo(s) marquée(s) legacy_baked)", marked);
  return {};
}

Status migrate_v37(Database& db) {
  log::info(kTarget, "Migration v37: edit_type 'orientation' autorisé dans photo_adjustments_history");
  // The accepted edit types are fixed in the table's definition, so the history table is rebuilt
  // with the list kEditTypesV37 instead of being extended by an ADD COLUMN. The second argument
  // names the table used for the old rows during the rebuild.
  OSTREL_CHECK(rebuild_history(db, "photo_adjustments_history_old37", kEditTypesV37));
  OSTREL_CHECK(version_row(db, 37));
  log::info(kTarget, "Migration v37 appliquée: edit_type 'orientation' autorisé");
  return {};
}

Status migrate_v38(Database& db) {
  log::info(kTarget, "Migration v38: last_opened_at sur patients (dernière consultation)");
  OSTREL_TRY(auto columns, column_list(db, "patients"));
  // The backfill sits inside this test on purpose. Once the column exists it may hold real opening
  // times, and a repeated run leaves them alone.
  if (!has_column(columns, "last_opened_at")) {
    OSTREL_CHECK(db.execute_batch("ALTER TABLE patients ADD COLUMN last_opened_at TEXT"));
    // MAX over no sessions is NULL, so COALESCE falls back to the patient's creation time. A
    // patient with sessions captured on 2024-03-01 and 2024-05-10 gets 2024-05-10; one without
    // sessions gets created_at.
    OSTREL_TRY(auto filled, db.execute("UPDATE patients SET last_opened_at = COALESCE("
                                       "(SELECT MAX(s.captured_at) FROM sessions s WHERE s.patient_id = patients.id), "
                                       "created_at) WHERE last_opened_at IS NULL"));
    log::info(kTarget, "Migration v38: last_opened_at backfillé sur {} patient(s)", filled);
  }
  OSTREL_CHECK(version_row(db, 38));
  log::info(kTarget, "Migration v38 appliquée: last_opened_at");
  return {};
}

Status migrate_v39(Database& db) {
  log::info(kTarget, "Migration v39: raw_content_hash sur photos (identité RAW pour la sync)");
  OSTREL_TRY(auto columns, column_list(db, "photos"));
  // The column is only added here and stays NULL on existing photos, so readers must take NULL as
  // "not computed yet", not as a photo without content.
  if (!has_column(columns, "raw_content_hash")) {
    OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN raw_content_hash TEXT"));
    log::info(kTarget, "Migration v39: colonne raw_content_hash ajoutée (backfill différé en tâche de fond)");
  }
  OSTREL_CHECK(version_row(db, 39));
  log::info(kTarget, "Migration v39 appliquée: raw_content_hash");
  return {};
}

Status migrate_v40(Database& db) {
  log::info(kTarget, "Migration v40: catalogue réplicable (déclencheurs + état de sync)");
  // These tables already bear stamp triggers under the same names. They are dropped ahead of the
  // new definitions, because a name that is still taken would keep the new trigger from being
  // created.
  std::string sql =
      "DROP TRIGGER IF EXISTS trg_patients_updated;\n"
      "DROP TRIGGER IF EXISTS trg_sessions_updated;\n"
      "DROP TRIGGER IF EXISTS trg_photos_updated;\n";
  for (std::string_view table : {"patients", "sessions", "photos"}) sql += stamp_trigger_sql(table, true, false);
  // receiver_sync_state holds one row per receiver fingerprint, so progress with one receiver does
  // not disturb another. In sync_row_digest the key pairs the table with the record, which keeps
  // equal ids from two tables apart.
  sql += R"sql(
CREATE TABLE IF NOT EXISTS receiver_sync_state (
    receiver_fingerprint TEXT PRIMARY KEY,
    push_watermark TEXT NOT NULL DEFAULT '',
    pull_cursor INTEGER NOT NULL DEFAULT 0,
    last_sync_at TEXT,
    last_error TEXT
);
CREATE TABLE IF NOT EXISTS sync_row_digest (
    table_name TEXT NOT NULL,
    record_id TEXT NOT NULL,
    digest TEXT NOT NULL,
    PRIMARY KEY (table_name, record_id)
);
)sql";
  OSTREL_CHECK(db.execute_batch(sql));
  OSTREL_CHECK(version_row(db, 40));
  log::info(kTarget, "Migration v40 appliquée");
  return {};
}

Status migrate_v41(Database& db) {
  log::info(kTarget, "Migration v41: profil_picture_hash sur patients (sync des avatars)");
  OSTREL_TRY(auto columns, column_list(db, "patients"));
  // Existing patients keep NULL here; the step computes no hash for pictures that are already
  // present.
  if (!has_column(columns, "profil_picture_hash"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE patients ADD COLUMN profil_picture_hash TEXT"));
  OSTREL_CHECK(version_row(db, 41));
  log::info(kTarget, "Migration v41 appliquée");
  return {};
}

Status migrate_v42(Database& db) {
  log::info(kTarget, "Migration v42: pierres tombales de synchronisation");
  // The composite key allows one tombstone per record of a table. Step 56 reads this table to
  // avoid bringing back a class that was deleted.
  std::string sql = R"sql(
CREATE TABLE IF NOT EXISTS sync_tombstones (
    table_name TEXT NOT NULL,
    record_id TEXT NOT NULL,
    deleted_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (table_name, record_id)
);
)sql";
  // The trigger SQL is appended to the CREATE TABLE text and runs in the same batch, after the
  // table it depends on.
  for (std::string_view table : {"patients", "sessions", "photos"}) sql += tombstone_trigger_sql(table, true);
  OSTREL_CHECK(db.execute_batch(sql));
  OSTREL_CHECK(version_row(db, 42));
  log::info(kTarget, "Migration v42 appliquée");
  return {};
}

Status migrate_v43(Database& db) {
  log::info(kTarget, "Migration v43: journal d'éditions répliqué");
  // created_at and updated_at have no default, so the writer of an event must supply both. The
  // first index ends in device_id and id to give a total order: two events of one photo with the
  // same created_at are ordered by device, then by id, on whichever workstation reads them.
  // photo_id has no foreign key, so an event can be stored before its photo exists and outlives
  // the photo's deletion.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS photo_edit_events (
    id TEXT PRIMARY KEY,
    photo_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    device_id TEXT NOT NULL,
    kind TEXT NOT NULL CHECK(kind IN ('edit','undo','redo','clear','snapshot')),
    edit_type TEXT,
    parameter_path TEXT,
    parameter_value TEXT,
    target_event_id TEXT,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_edit_events_photo ON photo_edit_events(photo_id, created_at, device_id, id);
CREATE INDEX IF NOT EXISTS idx_edit_events_updated ON photo_edit_events(updated_at);
)sql"));
  // The local history gains a nullable event_id. Entries written before this step keep NULL and
  // thus have no counterpart in photo_edit_events.
  OSTREL_TRY(auto columns, column_list(db, "photo_adjustments_history"));
  if (!has_column(columns, "event_id"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE photo_adjustments_history ADD COLUMN event_id TEXT"));
  OSTREL_CHECK(version_row(db, 43));
  log::info(kTarget, "Migration v43 appliquée");
  return {};
}

Status migrate_v44(Database& db) {
  log::info(kTarget, "Migration v44: suivi des tables connues (compatibilité de versions)");
  OSTREL_TRY(auto columns, column_list(db, "receiver_sync_state"));
  // Existing receiver rows take the default, so the column is never NULL and readers need no NULL
  // case.
  if (!has_column(columns, "known_tables"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE receiver_sync_state ADD COLUMN known_tables TEXT NOT NULL DEFAULT ''"));
  OSTREL_CHECK(version_row(db, 44));
  log::info(kTarget, "Migration v44 appliquée");
  return {};
}

Status migrate_v45(Database& db) {
  log::info(kTarget, "Migration v45: corbeille (deleted_at / deleted_root)");
  // SQL parameters cannot stand for table names, so the name is formatted into the statement. It
  // comes from this fixed list and from no stored data.
  for (std::string_view table : {"patients", "sessions", "photos"}) {
    OSTREL_TRY(auto columns, column_list(db, table));
    if (!has_column(columns, "deleted_at"))
      OSTREL_CHECK(db.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN deleted_at TEXT", table)));
    if (!has_column(columns, "deleted_root"))
      OSTREL_CHECK(db.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN deleted_root TEXT", table)));
  }
  // The index is partial and holds only photos with a deleted_at, which keeps it small while few
  // are in the trash. SQLite uses it only for queries whose WHERE clause implies deleted_at IS NOT
  // NULL.
  OSTREL_CHECK(db.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_photos_deleted ON photos(deleted_at) WHERE deleted_at IS NOT NULL"));
  OSTREL_CHECK(version_row(db, 45));
  log::info(kTarget, "Migration v45 appliquée");
  return {};
}

}  // namespace ostrel::catalog::migration
