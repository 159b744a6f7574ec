// Steps 46 to 58: media erasures, shooting scenarios, labels and session
// types shared between workstations, the replicable laboratory
// configuration, orthodontic classes and the photo list of clinical cases.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "catalog/classes.h"
#include "catalog/migration_steps.h"
#include "catalog/predefined_scenarios.h"
#include "catalog/tags.h"
#include "core/log.h"

namespace ostrel::catalog::migration {

namespace {

// Both views point at string literals, which live as long as the program, so the constexpr table
// below owns no memory.
struct ShippedClass {
  std::string_view id;
  std::string_view label;
};

// Order matters: step 56 stores the index in this list as sort_order, from 0 for 'Classe I' to 15
// for 'Canines incluses'. The ids are the values that sessions.class_ids refers to, so changing
// one would cut sessions off from their class, while a label is only displayed text.
constexpr ShippedClass kShippedClasses[] = {
    {"cls_classe_1", "Classe I"},
    {"cls_classe_2", "Classe II"},
    {"cls_classe_3", "Classe III"},
    {"cls_c1_malpo_beance_surplomb", "Classe I malpo + béance / surplomb"},
    {"cls_c1_malpo_supra", "Classe I malpo + supra"},
    {"cls_c1_malpo_ddm", "Classe I seulement malpo (D.D.M)"},
    {"cls_c2_1_surplomb_beance", "Classe II/1 surplomb / béance"},
    {"cls_c2_2_supra", "Classe II/2 supra"},
    {"cls_c2_malpo_ddm", "Classe II seulement malpo (D.D.M)"},
    {"cls_c3_malpo_beance", "Classe III malpo + béance"},
    {"cls_c3_malpo_supra", "Classe III malpo + supra"},
    {"cls_c3_articule_inverse", "Classe III articulé inversé"},
    {"cls_deglutition_atypique", "Déglutition atypique"},
    {"cls_respiration_orale", "Respiration orale"},
    {"cls_agenesies", "Agénésies"},
    {"cls_canines_incluses", "Canines incluses"},
};

// The time stamp of a shipped class nobody has edited.
constexpr std::string_view kShippedClassTime = "2026-01-01 00:00:00";

// Replaces the stamp and tombstone triggers of a table, whatever form they had. tombstone_when is
// passed on as a condition for the tombstone trigger; left empty, it adds none. The table must
// already exist when the returned SQL runs.
std::string replace_triggers(std::string_view table, std::string_view tombstone_when = {}) {
  // Each DROP stands directly before the CREATE for the same name, so the batch can be repeated.
  // {0} is the table and serves twice; {1} and {2} are the two complete trigger definitions.
  return fmt::format("DROP TRIGGER IF EXISTS trg_{0}_updated;\n{1}DROP TRIGGER IF EXISTS trg_{0}_tombstone;\n{2}", table,
                     stamp_trigger_sql(table, true, false), tombstone_trigger_sql(table, false, tombstone_when));
}

// Step 49: a label that bears a predefined text takes the stable id.
// Errors of the move itself are tolerated; errors of the look-ups are not.
Status adopt_stable_id(Database& db, std::string_view stable_id, std::string_view text) {
  // The match is on the exact text, and a row that already has the stable id is left out. No hit
  // means there is nothing to move. LIMIT 1 means a call moves at most one row.
  OSTREL_TRY(auto old_id, db.query_optional<std::string>(
                              "SELECT id FROM custom_labels WHERE label_text = ?1 AND id <> ?2 LIMIT 1", text, stable_id));
  if (!old_id) return {};
  // This decides between merging and renaming: an id that is already taken cannot be given to a
  // second row, because it is the primary key.
  OSTREL_TRY(auto stable_exists,
             db.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM custom_labels WHERE id = ?1)", stable_id));
  // The lambda catches the early return of OSTREL_CHECK, so a failure lands in moved and can be
  // logged instead of leaving the whole function. Photos are repointed first: with foreign keys
  // off, nothing else would correct a label_id whose row is deleted or renamed.
  Status moved = [&]() -> Status {
    OSTREL_CHECK(db.execute("UPDATE photos SET label_id = ?1 WHERE label_id = ?2", stable_id, *old_id));
    if (stable_exists == 1) {
      // The stable row exists already and the photos now point to it, so the old row is surplus.
      // The surviving row keeps its own values.
      OSTREL_CHECK(db.execute("DELETE FROM custom_labels WHERE id = ?1", *old_id));
    } else {
      // Without a stable row the old one simply changes its id and keeps its usage count, image
      // and group. The flag is set here because a label typed in by a user may bear a predefined
      // text.
      OSTREL_CHECK(
          db.execute("UPDATE custom_labels SET id = ?1, is_predefined = 1 WHERE id = ?2", stable_id, *old_id));
    }
    return {};
  }();
  if (!moved) log::warn(kTarget, "Migration v49: id stable '{}' non appliqué (non fatal) : {}", stable_id, moved.error());
  return tolerate(db, moved);
}

}  // namespace

Status migrate_v46(Database& db) {
  log::info(kTarget, "Migration v46: file des effacements immédiats (Art. 17)");
  // The hash is the primary key, so a medium is queued once; a second plain INSERT for the same
  // hash fails rather than adding a duplicate.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS pending_media_erasures (
    hash TEXT PRIMARY KEY,
    requested_at TEXT NOT NULL DEFAULT (datetime('now'))
))sql"));
  OSTREL_CHECK(version_row(db, 46));
  log::info(kTarget, "Migration v46 appliquée");
  return {};
}

Status migrate_v47(Database& db) {
  log::info(kTarget, "Migration v47: version d'empreinte de collecte");
  OSTREL_TRY(auto columns, column_list(db, "receiver_sync_state"));
  // NOT NULL with a default lets the column be added to a table that already has receivers, and
  // spares readers a NULL case.
  if (!has_column(columns, "digest_version"))
    OSTREL_CHECK(
        db.execute_batch("ALTER TABLE receiver_sync_state ADD COLUMN digest_version TEXT NOT NULL DEFAULT ''"));
  OSTREL_CHECK(version_row(db, 47));
  log::info(kTarget, "Migration v47 appliquée");
  return {};
}

Status migrate_v48(Database& db) {
  log::info(kTarget, "Migration v48: scénarios de prise de vue");
  // Steps belong to their scenario and go with it by cascade while foreign keys are enforced.
  // (scenario_id, position) is an ordinary index, not a UNIQUE one, so two steps may share a
  // position, for instance halfway through a reordering.
  OSTREL_CHECK(db.execute_batch(std::string(R"sql(
CREATE TABLE IF NOT EXISTS shooting_scenarios (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    specialty_id TEXT,
    description TEXT,
    is_predefined INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS shooting_scenario_steps (
    id TEXT PRIMARY KEY,
    scenario_id TEXT NOT NULL REFERENCES shooting_scenarios(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    hint TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_scenario_steps_order ON shooting_scenario_steps(scenario_id, position);
)sql") + stamp_trigger_sql("shooting_scenarios", true, true) +
                                stamp_trigger_sql("shooting_scenario_steps", true, true) +
                                tombstone_trigger_sql("shooting_scenarios", true) +
                                tombstone_trigger_sql("shooting_scenario_steps", true)));

  // The new links on sessions and photos are plain TEXT without a foreign key. Deleting a scenario
  // or a step therefore leaves the stored id in place, and readers must cope with an id that finds
  // no row.
  OSTREL_TRY(auto session_columns, column_list(db, "sessions"));
  if (!has_column(session_columns, "scenario_id"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE sessions ADD COLUMN scenario_id TEXT"));
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_sessions_scenario ON sessions(scenario_id)"));

  OSTREL_TRY(auto photo_columns, column_list(db, "photos"));
  if (!has_column(photo_columns, "scenario_step_id"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN scenario_step_id TEXT"));
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_photos_scenario_step ON photos(scenario_step_id)"));

  // The seed result is held back rather than checked at once, so that the failure can be logged
  // before tolerate decides what is passed on. The tables and columns above do not depend on the
  // seed.
  Status seeded = seed_predefined_scenarios(db);
  if (!seeded) log::warn(kTarget, "Migration v48: seed des scénarios prédéfinis en échec (non fatal) : {}", seeded.error());
  OSTREL_CHECK(tolerate(db, seeded));

  OSTREL_CHECK(version_row(db, 48));
  log::info(kTarget, "Migration v48 appliquée: scénarios de prise de vue");
  return {};
}

// Labels shared between workstations. Runs with foreign keys off (see the
// runner): dropping the old table must not clear every photo's label_id.
// The runner's transaction makes the rebuild atomic. A table that already
// has is_predefined was rebuilt by an earlier run; deriving the flags again
// from sync_status (now 'pending' everywhere) would lose them, so the
// rebuild is skipped then.
Status migrate_v49(Database& db) {
  log::info(kTarget, "Migration v49: libellés — ids stables, updated_at, tombales, UNIQUE retiré");
  OSTREL_TRY(auto columns, column_list(db, "custom_labels"));
  if (has_column(columns, "is_predefined")) {
    log::info(kTarget, "Migration v49: table custom_labels déjà reconstruite, reconstruction sautée");
  } else {
    // The old sync_status carried two other meanings, which now get columns of their own: 'synced'
    // becomes is_predefined = 1 and 'deleted' becomes a deleted_at. A deleted label created on
    // 2024-02-03 gets that day as deleted_at, since no deletion time was stored. The new CHECK no
    // longer admits 'deleted', so the value has to be translated during the copy. Indexes come
    // after the DROP because their names are shared across the database: while the old ones exist,
    // IF NOT EXISTS would skip the new ones. The old triggers vanish with the old table.
    OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE custom_labels_v49 (
    id TEXT PRIMARY KEY,
    label_text TEXT NOT NULL,
    usage_count INTEGER NOT NULL DEFAULT 0,
    reference_image_path TEXT,
    label_group TEXT,
    is_predefined INTEGER NOT NULL DEFAULT 0,
    sync_status TEXT NOT NULL DEFAULT 'pending' CHECK(sync_status IN ('pending','synced','conflict')),
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO custom_labels_v49 (id, label_text, usage_count, reference_image_path, label_group, is_predefined,
                               sync_status, deleted_at, created_at, updated_at)
    SELECT id, label_text, COALESCE(usage_count, 0), reference_image_path, label_group,
           CASE WHEN sync_status = 'synced' THEN 1 ELSE 0 END,
           'pending',
           CASE WHEN sync_status = 'deleted' THEN COALESCE(created_at, datetime('now')) ELSE NULL END,
           COALESCE(created_at, datetime('now')),
           COALESCE(created_at, datetime('now'))
    FROM custom_labels;
DROP TABLE custom_labels;
ALTER TABLE custom_labels_v49 RENAME TO custom_labels;
CREATE INDEX IF NOT EXISTS idx_custom_labels_usage ON custom_labels(usage_count DESC);
CREATE INDEX IF NOT EXISTS idx_custom_labels_group ON custom_labels(label_group);
CREATE INDEX IF NOT EXISTS idx_custom_labels_text ON custom_labels(label_text);
)sql" + stamp_trigger_sql("custom_labels", false, true) +
                                  tombstone_trigger_sql("custom_labels", true)));
  }

  // The predefined labels, recognised by their texts, take their stable ids.
  for (const auto& label : predefined_labels()) OSTREL_CHECK(adopt_stable_id(db, label.id, label.label_text));

  auto orphans = db.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_foreign_key_check('photos')");
  if (!orphans)
    log::warn(kTarget, "Migration v49: foreign_key_check indisponible : {}", orphans.error());
  else if (*orphans != 0)
    log::warn(kTarget, "Migration v49: {} référence(s) de libellé orpheline(s) après reprise", *orphans);
  // Only a failed query becomes an error here. A count above zero still gives a success, because
  // the reading itself worked.
  OSTREL_CHECK(tolerate(db, orphans ? Status{} : Status(fail(orphans.error()))));

  OSTREL_CHECK(version_row(db, 49));
  log::info(kTarget, "Migration v49 appliquée: libellés partageables entre postes");
  return {};
}

Status migrate_v50(Database& db) {
  log::info(kTarget, "Migration v50: spécialités — UNIQUE retiré, tombales, deleted_at");
  OSTREL_TRY(auto columns, column_list(db, "specialities"));
  // deleted_at doubles as the sign that the rebuild is done, as is_predefined does in step 49.
  if (!has_column(columns, "deleted_at")) {
    // ALTER TABLE cannot drop the UNIQUE that step 33 put in the label's column definition, so the
    // rows are copied to a new table. deleted_at is absent from the column list of the INSERT,
    // which leaves it NULL: no speciality starts out deleted. The label index is an ordinary one,
    // so two workstations can each bring a row with the same label.
    OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE specialities_v50 (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    color TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO specialities_v50 (id, label, color, sort_order, is_archived, created_at, updated_at)
    SELECT id, label, color, sort_order, is_archived, created_at, updated_at FROM specialities;
DROP TABLE specialities;
ALTER TABLE specialities_v50 RENAME TO specialities;
CREATE INDEX IF NOT EXISTS idx_specialities_archived ON specialities(is_archived);
CREATE INDEX IF NOT EXISTS idx_specialities_label ON specialities(label);
)sql"));
  }
  // This stands outside the test so that it also runs when the rebuild was skipped. After a
  // rebuild the old trigger is already gone with its table, and IF EXISTS makes the DROP harmless.
  OSTREL_CHECK(db.execute_batch("DROP TRIGGER IF EXISTS trg_specialities_updated;\n" +
                                stamp_trigger_sql("specialities", true, false) +
                                tombstone_trigger_sql("specialities", true)));
  OSTREL_CHECK(version_row_or_ignore(db, 50));
  log::info(kTarget, "Migration v50 appliquée: spécialités partageables entre postes");
  return {};
}

Status migrate_v51(Database& db) {
  log::info(kTarget, "Migration v51: configuration du laboratoire réplicable entre postes");
  OSTREL_TRY(auto columns, column_list(db, "smtp_configs"));
  // The column is added nullable because SQLite refuses a changing default such as datetime('now')
  // in ADD COLUMN. The UPDATE below fills existing rows, and the insert trigger at the end of the
  // step covers new ones.
  if (!has_column(columns, "updated_at"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE smtp_configs ADD COLUMN updated_at TEXT"));
  if (!has_column(columns, "password"))
    OSTREL_CHECK(db.execute_batch("ALTER TABLE smtp_configs ADD COLUMN password TEXT"));
  // strftime brings created_at into the form datetime('now') produces. It gives NULL for a missing
  // or unreadable time, and COALESCE then takes the current time, so no row is left without a
  // stamp.
  OSTREL_CHECK(db.execute_batch(
      "UPDATE smtp_configs SET updated_at = COALESCE(strftime('%Y-%m-%d %H:%M:%S', created_at), datetime('now')) "
      "WHERE updated_at IS NULL OR updated_at = ''"));
  constexpr std::string_view kTables[] = {"export_templates", "lab_contacts", "export_recipes", "smtp_configs"};
  // Stamps are text, so mixed forms sort wrongly: 'T' comes after the space, and
  // '2024-05-01T08:00:00' would rank above '2024-05-01 23:00:00' though it is earlier. Rows with a
  // T are rewritten to the form with a space; the others are not touched.
  for (std::string_view table : kTables)
    OSTREL_CHECK(db.execute_batch(fmt::format(
        "UPDATE {} SET updated_at = COALESCE(strftime('%Y-%m-%d %H:%M:%S', updated_at), datetime('now')) "
        "WHERE updated_at LIKE '%T%'",
        table)));
  for (std::string_view table : kTables) {
    // For these two tables the tombstone trigger gets a condition on the old row: is_builtin = 1
    // makes it false, so deleting a built-in row leaves no tombstone. A NULL is_builtin counts as
    // 0, a user's row. The other two tables get no condition.
    bool builtin_rows = table == "export_templates" || table == "export_recipes";
    OSTREL_CHECK(db.execute_batch(replace_triggers(table, builtin_rows ? "COALESCE(OLD.is_builtin, 0) = 0" : "")));
  }
  // Stands in for the default that updated_at could not have. The WHEN clause limits it to rows
  // inserted without a time, so a row that arrives with its own updated_at, such as one copied
  // from another workstation, keeps it.
  OSTREL_CHECK(db.execute_batch(R"sql(
DROP TRIGGER IF EXISTS trg_smtp_configs_inserted;
CREATE TRIGGER trg_smtp_configs_inserted AFTER INSERT ON smtp_configs
WHEN NEW.updated_at IS NULL OR NEW.updated_at = ''
BEGIN
    UPDATE smtp_configs SET updated_at = datetime('now') WHERE id = NEW.id;
END;
)sql"));
  OSTREL_CHECK(version_row_or_ignore(db, 51));
  log::info(kTarget, "Migration v51 appliquée: configuration du laboratoire réplicable");
  return {};
}

namespace {

// Shared body of steps 52 to 54. The statement in alter must add exactly the given column to the
// given table, since the test looks only at those two names. The version is recorded whether or
// not the ALTER was needed.
Status add_column_step(Database& db, std::uint32_t version, std::string_view table, std::string_view column,
                       std::string_view alter, std::string_view end_line) {
  OSTREL_TRY(auto count, column_count(db, table, column));
  if (count == 0) OSTREL_CHECK(db.execute_batch(alter));
  OSTREL_CHECK(version_row_or_ignore(db, version));
  // The text is passed as an argument and not as the format string, so braces in it would be
  // printed as they are.
  log::info(kTarget, "{}", end_line);
  return {};
}

}  // namespace

// Step 51 adds this column as well. A database that has just been through it counts 1 here and
// only gets its version row; one that recorded 51 without the column receives it now.
Status migrate_v52(Database& db) {
  return add_column_step(db, 52, "smtp_configs", "password", "ALTER TABLE smtp_configs ADD COLUMN password TEXT",
                         "Migration v52 appliquée: colonne du mot de passe SMTP");
}

// Nullable and without a default, so existing photos read NULL: nothing recorded.
Status migrate_v53(Database& db) {
  return add_column_step(db, 53, "photos", "pvs_sent", "ALTER TABLE photos ADD COLUMN pvs_sent TEXT",
                         "Migration v53 appliquée: envois au logiciel de gestion retenus sur la photo");
}

// The column is plain TEXT without a foreign key, so the id stays on the patient even when the
// photo it names is deleted.
Status migrate_v54(Database& db) {
  return add_column_step(db, 54, "patients", "profil_source_photo_id",
                         "ALTER TABLE patients ADD COLUMN profil_source_photo_id TEXT",
                         "Migration v54 appliquée: photo source de la photo de profil retenue sur le patient");
}

// An existing radio speciality, found by id or by label, is kept and no second one is added.
// radio_speciality skips rows with a deleted_at, so a deleted 'radios' row leads into the INSERT;
// there OR IGNORE meets the taken id and the row stays deleted.
Status migrate_v55(Database& db) {
  if (!radio_speciality(db)) {
    // The new type goes to the end of the list. With sort orders 0 to 7 it gets 8. On an empty
    // table MAX still yields one row, holding NULL, so the result is -1 + 1 = 0.
    OSTREL_CHECK(db.execute_batch(
        "INSERT OR IGNORE INTO specialities (id, label, color, sort_order) "
        "SELECT 'radios', 'Radios', '#60A5FA', COALESCE(MAX(sort_order), -1) + 1 FROM specialities"));
  }
  OSTREL_CHECK(version_row_or_ignore(db, 55));
  log::info(kTarget, "Migration v55 appliquée: type de séance « Radios »");
  return {};
}

Status migrate_v56(Database& db) {
  log::info(kTarget, "Migration v56: classes orthodontiques des séances");
  // The trigger SQL for each table follows its CREATE TABLE in the batch, because SQLite cannot
  // attach a trigger to a table that does not exist.
  OSTREL_CHECK(db.execute_batch(std::string(R"sql(
CREATE TABLE IF NOT EXISTS classes (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql") + replace_triggers("classes") +
                                R"sql(
CREATE TABLE IF NOT EXISTS cabinet_settings (
    id TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    sync_status TEXT DEFAULT 'pending'
);
)sql" + replace_triggers("cabinet_settings")));

  // Two guards protect the user's choices: OR IGNORE keeps a class whose id is already present,
  // with any edited label, and the tombstone test keeps a deleted class from returning. ?4 fills
  // both times with the fixed kShippedClassTime instead of the current time, so the rows are
  // identical on each workstation and step 57 can recognise an unedited one.
  OSTREL_TRY(auto insert,
             db.prepare("INSERT OR IGNORE INTO classes (id, label, sort_order, created_at, updated_at) "
                        "SELECT ?1, ?2, ?3, ?4, ?4 WHERE NOT EXISTS (SELECT 1 FROM sync_tombstones "
                        "WHERE table_name = 'classes' AND record_id = ?1)"));
  int position = 0;
  for (const auto& cls : kShippedClasses) {
    // SQLite refuses new bindings on a statement that has run and was not reset, so this must
    // precede bind_all from the second class on.
    insert.reset();
    OSTREL_CHECK(insert.bind_all(cls.id, cls.label, position, kShippedClassTime));
    OSTREL_CHECK(insert.execute());
    // The counter moves on even when the INSERT was skipped, so a class's sort_order is its index
    // in the list, whichever rows already existed.
    ++position;
  }

  OSTREL_TRY(auto count, column_count(db, "sessions", "class_ids"));
  // Holds the ids of a session's classes as a JSON array in text, the form step 57 reads with
  // json_each. NULL means that none was ever set.
  if (count == 0) OSTREL_CHECK(db.execute_batch("ALTER TABLE sessions ADD COLUMN class_ids TEXT"));
  OSTREL_CHECK(version_row_or_ignore(db, 56));
  log::info(kTarget, "Migration v56 appliquée: classes orthodontiques");
  return {};
}

Status migrate_v57(Database& db) {
  log::info(kTarget, "Migration v57: classes livrées qui étaient des spécialités");
  std::int64_t removed = 0;
  // Where classes are in use the two rows are left alone, removed stays 0, and only the version is
  // recorded.
  if (!classes_enabled(db)) {
    // Neither id is in kShippedClasses, so step 56 does not insert them. The label is compared
    // along with the id, so a renamed class is not taken for the shipped one.
    constexpr std::pair<std::string_view, std::string_view> kRetired[] = {
        {"cls_cas_chirurgical", "Cas chirurgical"},
        {"cls_parodontie", "Parodontie"},
    };
    for (const auto& [id, label] : kRetired) {
      // A row goes only if it is untouched and unused: same label, not archived, still at the
      // shipped time, and named by no session. A session with '["cls_parodontie"]' is enough to
      // keep that class. json_each raises an error on malformed text, so the CASE replaces such a
      // value with an empty array; otherwise one bad session would fail the whole step.
      OSTREL_TRY(auto n, db.execute("DELETE FROM classes WHERE id = ?1 AND label = ?2 AND is_archived = 0 "
                                    "AND updated_at = ?3 AND NOT EXISTS ("
                                    "SELECT 1 FROM sessions s, json_each(CASE WHEN json_valid(s.class_ids) "
                                    "THEN s.class_ids ELSE '[]' END) j "
                                    "WHERE s.class_ids IS NOT NULL AND j.value = ?1)",
                                    id, label, kShippedClassTime));
      removed += n;
    }
  }
  OSTREL_CHECK(version_row_or_ignore(db, 57));
  log::info(kTarget, "Migration v57 appliquée: {} classe(s) livrée(s) retirée(s)", removed);
  return {};
}

// The photo list of a clinical case, held in the case row. When an earlier
// run added the column but stopped before filling it, the cases still at
// "[]" whose links exist are filled now, so no case loses its photos.
Status migrate_v58(Database& db) {
  log::info(kTarget, "Migration v58: cas cliniques partagés entre les postes");
  // An SQL fragment for the SET clause of an UPDATE on clinical_cases, whose current row it refers
  // to by clinical_cases.id. The inner SELECT sorts before json_group_array collects: links to p7
  // at position 1 and p2 at position 0 give '["p2","p7"]'. Equal positions fall back to the link
  // id, that is, the order of insertion. A case without links gets '[]'.
  constexpr std::string_view kPhotoIdsOfCase =
      "COALESCE((SELECT json_group_array(photo_id) FROM (SELECT photo_id FROM clinical_case_photos "
      "WHERE clinical_case_id = clinical_cases.id ORDER BY position, id)), '[]')";
  std::int64_t taken_over = 0;
  OSTREL_TRY(auto present, column_count(db, "clinical_cases", "photo_ids"));
  // The link table may be absent, and a statement that names a missing table fails when it is
  // prepared, so the count decides whether the fragment may be used at all.
  OSTREL_TRY(auto links_table, db.query_value<std::int64_t>(
                                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                   "name = 'clinical_case_photos'"));
  if (present > 0) {
    if (links_table > 0) {
      OSTREL_TRY(taken_over, db.execute(fmt::format(
                                 "UPDATE clinical_cases SET photo_ids = {}, updated_at = datetime('now') "
                                 "WHERE photo_ids = '[]' AND EXISTS (SELECT 1 FROM clinical_case_photos "
                                 "WHERE clinical_case_id = clinical_cases.id)",
                                 kPhotoIdsOfCase)));
    }
  } else {
    // The old stamp trigger is removed before the UPDATE that rewrites each case, so it cannot
    // fire on those writes; the replacement is created once the rows are filled.
    OSTREL_CHECK(db.execute_batch("DROP TRIGGER IF EXISTS trg_clinical_cases_updated;\n"
                                  "ALTER TABLE clinical_cases ADD COLUMN photo_ids TEXT NOT NULL DEFAULT '[]';\n"));
    if (links_table > 0) {
      // There is no WHERE clause: cases without photos also get a fresh updated_at, so each case
      // counts as changed after this step. The branch below does the same when there are no links
      // to read.
      OSTREL_TRY(taken_over, db.execute(fmt::format(
                                 "UPDATE clinical_cases SET photo_ids = {}, updated_at = datetime('now')",
                                 kPhotoIdsOfCase)));
    } else {
      OSTREL_TRY(taken_over, db.execute("UPDATE clinical_cases SET updated_at = datetime('now')"));
    }
  }
  // Both branches meet here, so the triggers end up in the same form whether the column was new or
  // already present.
  OSTREL_CHECK(db.execute_batch(replace_triggers("clinical_cases")));
  OSTREL_CHECK(version_row_or_ignore(db, 58));
  log::info(kTarget, "Migration v58 appliquée: {} cas clinique(s) repris", taken_over);
  return {};
}

}  // namespace ostrel::catalog::migration

namespace ostrel::catalog {

namespace {

// Gives the form in which labels are compared: "  Radios " becomes "radios", and blank text
// becomes an empty string. The casts to unsigned char are needed because isspace and tolower are
// undefined for negative values, which the bytes of accented UTF-8 letters have where char is
// signed.
std::string trimmed_lower(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole label has to match one of the words, not just contain it: "Radiographies" passes,
// "Radio panoramique" does not.
bool is_radio_label(std::string_view label) {
  std::string l = trimmed_lower(label);
  return l == "radio" || l == "radios" || l == "radiographie" || l == "radiographies" || l == "radiologie";
}

}  // namespace

// Finds the speciality that stands for radiographs, preferring an active row, then the id
// 'radios', then the lowest sort_order. It reads deleted_at, so it needs the table as step 50
// leaves it. Step 55 calls it before adding its own row.
std::optional<std::string> radio_speciality(Database& db) {
  struct Candidate {
    std::int64_t is_archived;
    // Stored in the negative because false sorts before true, which puts the row with the id
    // 'radios' first in an ascending comparison.
    bool not_radios_id;
    std::int64_t sort_order;
    std::string id;
  };
  std::vector<Candidate> found;
  auto r = db.query_each(
      "SELECT id, label, is_archived, sort_order FROM specialities WHERE deleted_at IS NULL",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto label, row.get<std::string>(1));
        OSTREL_TRY(auto archived, row.get<std::int64_t>(2));
        OSTREL_TRY(auto sort_order, row.get<std::int64_t>(3));
        // Either sign is enough: the id 'radios' counts even after its label was changed, and a
        // user's own row counts by its label.
        if (id == "radios" || is_radio_label(label)) found.push_back({archived, id != "radios", sort_order, id});
        return {};
      });
  // A failed query gives the same answer as finding nothing, so callers cannot tell the two apart.
  if (!r || found.empty()) return std::nullopt;
  // std::tie compares field by field, and a later field counts only on a tie. An active row
  // labelled "Radio" with sort_order 3 beats an archived 'radios' with sort_order 0, because
  // is_archived is compared first. If all three are equal, min_element keeps the first row, and
  // the query sets no order.
  auto best = std::min_element(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.is_archived, a.not_radios_id, a.sort_order) < std::tie(b.is_archived, b.not_radios_id, b.sort_order);
  });
  return best->id;
}

}  // namespace ostrel::catalog
