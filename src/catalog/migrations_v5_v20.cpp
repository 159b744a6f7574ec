// Steps 5 to 20: soft-deletable labels, the adjustment history, presets of
// derived images, the cumulative crop and the gallery search.
#include <fmt/core.h>

#include "catalog/migration_steps.h"
#include "core/log.h"

namespace ostrel::catalog::migration {

namespace {

// Brings the catalog schema from one version to the next: each step sends its SQL to the Database,
// records its number with version_row and then logs. The number comes after the changes, so a step
// that returns early on an error does not record it. Order matters: step 7 creates the history
// table, step 8 adds its type columns, and the rebuilds of steps 9, 11 and 19 copy those columns
// and so need them in place. Rebuilds move rows through a second table, because SQLite's ADD
// COLUMN and RENAME cannot change a CHECK or NOT NULL.
constexpr std::string_view kHistoryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_photo_edits ON photo_adjustments_history(photo_id, sequence);
CREATE INDEX IF NOT EXISTS idx_adjustments_history_timestamp ON photo_adjustments_history(timestamp);
CREATE INDEX IF NOT EXISTS idx_edits_history_type ON photo_adjustments_history(photo_id, edit_type, sequence);
)sql";

// Used on both sides of each INSERT ... SELECT, so the copy goes by name and does not depend on
// the column order of either table. A column missing from this list is lost in a rebuild; that is
// how step 11 gets rid of thumbnail_blob. The ids are copied too, so rows keep their identity.
constexpr std::string_view kHistoryColumns =
    "id, photo_id, timestamp, parameter_path, parameter_value, sequence, edit_type, edit_category";

// The history of steps 9 and 11: nullable parameter path, REAL time stamp.
std::string history_v9_table(std::string_view name) {
  // The result ends with a semicolon and a newline, so callers can put more statements straight
  // after it. Step 9 passes the final table name, step 11 a temporary one. The time stamp has no
  // default here, so an insert must supply it.
  return fmt::format(R"sql(
CREATE TABLE {} (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id TEXT NOT NULL,
    timestamp REAL NOT NULL,
    parameter_path TEXT,
    parameter_value TEXT NOT NULL,
    sequence INTEGER DEFAULT 0,
    edit_type TEXT DEFAULT 'adjustment' CHECK(edit_type IN ('adjustment','rotation','flip','zoom','pan','crop')),
    edit_category TEXT DEFAULT 'adjustment' CHECK(edit_category IN ('adjustment','transform','view','destructive')),
    FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
)sql",
                     name);
}

}  // namespace

// Moves the table aside under old_name, creates the new layout, copies the rows and drops the old
// table. old_name must not be in use yet. edit_types goes unchanged into the IN list of the CHECK,
// so it must be a comma-separated list of quoted SQL literals that covers every edit_type already
// stored, or the copy fails.
Status rebuild_history(Database& db, std::string_view old_name, std::string_view edit_types) {
  // The indexes must come after the DROP. SQLite keeps an index attached to a renamed table under
  // its old index name, so an earlier CREATE INDEX IF NOT EXISTS would find the name taken and do
  // nothing, and the DROP would then remove the index with the old table.
  return db.execute_batch(fmt::format(R"sql(
ALTER TABLE photo_adjustments_history RENAME TO {0};
CREATE TABLE photo_adjustments_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id TEXT NOT NULL,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    parameter_path TEXT,
    parameter_value TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    edit_type TEXT DEFAULT 'adjustment' CHECK(edit_type IN ({1})),
    edit_category TEXT DEFAULT 'adjustment' CHECK(edit_category IN ('adjustment','transform','view','destructive')),
    FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
INSERT INTO photo_adjustments_history ({2})
    SELECT {2} FROM {0};
DROP TABLE {0};
{3}
)sql",
                                      old_name, edit_types, kHistoryColumns, kHistoryIndexes));
}

// Labels that can be soft-deleted. Runs with foreign keys off (see the
// runner), so dropping the old table leaves every photo's label_id alone.
Status migrate_v5(Database& db) {
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE custom_labels_new (
    id TEXT PRIMARY KEY,
    label_text TEXT NOT NULL UNIQUE,
    usage_count INTEGER DEFAULT 0,
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict', 'deleted')),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))sql"));
  // SELECT * copies by position: the old table must have five columns in the same order as the new
  // definition, or values land in the wrong column or the statement fails.
  OSTREL_CHECK(db.execute_batch("INSERT INTO custom_labels_new SELECT * FROM custom_labels"));
  OSTREL_CHECK(db.execute_batch("DROP TABLE custom_labels"));
  // The name is free only after the DROP. References in other tables go by table name, so they
  // find the new table once it is called custom_labels.
  OSTREL_CHECK(db.execute_batch("ALTER TABLE custom_labels_new RENAME TO custom_labels"));
  // The DROP removed the old table's indexes with it, so this one has to be created on the new
  // table.
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_custom_labels_usage ON custom_labels(usage_count DESC)"));
  OSTREL_CHECK(version_row(db, 5));
  log::info(kTarget, "Migration v5 appliquée: support du soft delete pour custom_labels");
  return {};
}

// Photos already in the catalog get NULL in the new column, as it has no default.
Status migrate_v6(Database& db) {
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN last_edited_at TEXT"));
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_photos_edited ON photos(last_edited_at)"));
  OSTREL_CHECK(version_row(db, 6));
  log::info(kTarget, "Migration v6 appliquée: ajout de last_edited_at pour le suivi des modifications");
  return {};
}

// History rows belong to a photo: with foreign keys on, deleting the photo deletes them too.
// parameter_path is still mandatory at this version; step 9 lifts that.
Status migrate_v7(Database& db) {
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS photo_adjustments_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    parameter_path TEXT NOT NULL,
    parameter_value TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_adjustments_history_photo ON photo_adjustments_history(photo_id, sequence);
CREATE INDEX IF NOT EXISTS idx_adjustments_history_timestamp ON photo_adjustments_history(timestamp);
)sql"));
  OSTREL_CHECK(version_row(db, 7));
  log::info(kTarget, "Migration v7 appliquée: système d'historique incrémental des ajustements");
  return {};
}

Status migrate_v8(Database& db) {
  // Existing rows take the default 'adjustment' in both columns, which satisfies both checks. The
  // allowed values are the same as in history_v9_table, so rows written after this step also pass
  // the checks when step 9 copies them.
  OSTREL_CHECK(db.execute_batch(R"sql(
ALTER TABLE photo_adjustments_history ADD COLUMN edit_type TEXT DEFAULT 'adjustment' CHECK(edit_type IN ('adjustment','rotation','flip','zoom','pan','crop'));
ALTER TABLE photo_adjustments_history ADD COLUMN edit_category TEXT DEFAULT 'adjustment' CHECK(edit_category IN ('adjustment','transform','view','destructive'));
CREATE INDEX IF NOT EXISTS idx_edits_history_type ON photo_adjustments_history(photo_id, edit_type, sequence);
)sql"));
  OSTREL_CHECK(version_row(db, 8));
  log::info(kTarget, "Migration v8 appliquée: ajout de edit_type et edit_category pour tous les types d'éditions");
  return {};
}

// Rebuilds the history so that parameter_path may be NULL, for edits that have no parameter to
// name.
Status migrate_v9(Database& db) {
  // The old table is renamed first, so the new one can be created under the final name. The
  // indexes come last because their names stay taken until the old table is dropped. The index
  // idx_adjustments_history_photo of step 7 goes with that table; idx_photo_edits covers the same
  // two columns. The time stamp column turns from TEXT to REAL, but SQLite leaves text such as
  // '2024-01-01 10:00:00' as text there, since it does not read as a number.
  OSTREL_CHECK(db.execute_batch(
      fmt::format("ALTER TABLE photo_adjustments_history RENAME TO photo_adjustments_history_old;\n{0}"
                  "INSERT INTO photo_adjustments_history ({1}) SELECT {1} FROM photo_adjustments_history_old;\n"
                  "DROP TABLE photo_adjustments_history_old;\n{2}",
                  history_v9_table("photo_adjustments_history"), kHistoryColumns, kHistoryIndexes)));
  OSTREL_CHECK(version_row(db, 9));
  log::info(kTarget, "Migration v9 appliquée: parameter_path rendu nullable pour rotation/flip/crop");
  return {};
}

// The column lives only until step 11, which rebuilds the table without it.
Status migrate_v10(Database& db) {
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photo_adjustments_history ADD COLUMN thumbnail_blob BLOB"));
  OSTREL_CHECK(version_row(db, 10));
  log::info(kTarget, "Migration v10 appliquée: ajout de thumbnail_blob pour les thumbnails d'édits persistants");
  return {};
}

// Looks at the columns actually present, so it can also run on a catalog that already has
// current_sequence or has no thumbnail_blob.
Status migrate_v11(Database& db) {
  // The Status is kept instead of being checked at once, so that an already existing column can be
  // told from other errors. Existing photos get -1.
  Status added = db.execute_batch("ALTER TABLE photos ADD COLUMN current_sequence INTEGER DEFAULT -1");
  if (added) {
    log::info(kTarget, "Migration v11: Colonne current_sequence créée");
  } else if (added.error().find("duplicate column") != std::string::npos) {
    log::info(kTarget, "Migration v11: Colonne current_sequence existait déjà");
  } else {
    log::error(kTarget, "Migration v11: Erreur lors de l'ajout de current_sequence: {}", added.error());
  }
  // The branches above only log; whether the step goes on is decided here by what tolerate
  // returns.
  OSTREL_CHECK(tolerate(db, added));

  OSTREL_TRY(auto history_columns, column_list(db, "photo_adjustments_history"));
  if (has_column(history_columns, "thumbnail_blob")) {
    // Unlike step 9, the new table is filled under a temporary name and renamed after the old one
    // is dropped. The CREATE INDEX statements have no IF NOT EXISTS, so they must follow the DROP:
    // before it, the old table still holds these index names and the batch would fail.
    OSTREL_CHECK(db.execute_batch(fmt::format(
        "{0}"
        "INSERT INTO photo_adjustments_history_new ({1}) SELECT {1} FROM photo_adjustments_history;\n"
        "DROP TABLE photo_adjustments_history;\n"
        "ALTER TABLE photo_adjustments_history_new RENAME TO photo_adjustments_history;\n"
        "CREATE INDEX idx_photo_edits ON photo_adjustments_history(photo_id, sequence);\n"
        "CREATE INDEX idx_adjustments_history_timestamp ON photo_adjustments_history(timestamp);\n"
        "CREATE INDEX idx_edits_history_type ON photo_adjustments_history(photo_id, edit_type, sequence);\n",
        history_v9_table("photo_adjustments_history_new"), kHistoryColumns)));
    log::info(kTarget, "Migration v11: Colonne thumbnail_blob supprimée de photo_adjustments_history");
  } else {
    log::info(kTarget, "Migration v11: Colonne thumbnail_blob n'existait pas");
  }

  // The columns are read again after the changes. This check only reports: both branches go on to
  // the version row.
  OSTREL_TRY(auto photo_columns, column_list(db, "photos"));
  if (has_column(photo_columns, "current_sequence"))
    log::info(kTarget, "Migration v11: Vérification OK - colonne current_sequence existe");
  else
    log::warn(kTarget, "Migration v11: ERREUR - colonne current_sequence n'existe pas!");

  OSTREL_CHECK(version_row(db, 11));
  log::info(kTarget, "Migration v11 appliquée: current_sequence ajouté, thumbnail_blob supprimé");
  return {};
}

Status migrate_v12(Database& db) {
  log::info(kTarget, "Démarrage migration v12: Table proxy_presets");
  // The new index belongs to proxy_presets and disappears with it in step 13, whereas
  // user_settings is a general key and value table that stays.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS proxy_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    brightness REAL NOT NULL DEFAULT 0,
    contrast REAL NOT NULL DEFAULT 0,
    saturation REAL NOT NULL DEFAULT 0,
    exposure REAL NOT NULL DEFAULT 0,
    curve_json TEXT,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_presets_builtin ON proxy_presets(is_builtin);
CREATE TABLE IF NOT EXISTS user_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql"));
  // OR IGNORE skips a row whose id is already there, so an existing preset keeps its values and no
  // duplicate appears.
  OSTREL_CHECK(db.execute_batch(R"sql(
INSERT OR IGNORE INTO proxy_presets (id, name, description, brightness, contrast, saturation, exposure, curve_json, is_builtin) VALUES
    ('preset_neutre', 'Neutre', 'Aucun réglage', 0, 0, 0, 0, NULL, 1),
    ('preset_eclatant', 'Éclatant', 'Contraste et saturation renforcés', 0, 15, 20, 0, NULL, 1),
    ('preset_doux', 'Doux', 'Contraste adouci', 5, -15, -5, 0, NULL, 1),
    ('preset_lumineux', 'Lumineux', 'Exposition relevée', 10, 0, 0, 0.3, NULL, 1),
    ('preset_contraste', 'Contrasté', 'Contraste marqué', 0, 30, 0, 0, NULL, 1);
)sql"));
  // key is the primary key, so a choice already stored under it wins over this default.
  OSTREL_CHECK(db.execute_batch(
      "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('active_proxy_preset_id', 'preset_neutre')"));
  OSTREL_CHECK(version_row(db, 12));
  log::info(kTarget, "Migration v12 appliquée: Table proxy_presets créée avec 5 presets par défaut");
  return {};
}

// Replaces the preset table instead of extending it. No preset is carried over, neither the five
// of step 12 nor any added since, and the new table starts empty.
Status migrate_v13(Database& db) {
  OSTREL_CHECK(db.execute_batch("DELETE FROM proxy_presets"));
  // The setting holds the id of a preset that is about to vanish, so it is removed as well; other
  // settings stay.
  OSTREL_CHECK(db.execute_batch("DELETE FROM user_settings WHERE key = 'active_proxy_preset_id'"));
  OSTREL_CHECK(db.execute_batch("DROP TABLE IF EXISTS proxy_presets"));
  // CREATE TABLE has no IF NOT EXISTS and relies on the DROP just above. Numeric columns default
  // to 0 but, unlike in step 12, accept NULL.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE proxy_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    brightness REAL DEFAULT 0,
    contrast REAL DEFAULT 0,
    saturation REAL DEFAULT 0,
    exposure REAL DEFAULT 0,
    highlights REAL DEFAULT 0,
    shadows REAL DEFAULT 0,
    whites REAL DEFAULT 0,
    blacks REAL DEFAULT 0,
    temperature REAL DEFAULT 0,
    tint REAL DEFAULT 0,
    vibrance REAL DEFAULT 0,
    clarity REAL DEFAULT 0,
    hue_red REAL DEFAULT 0,
    hue_orange REAL DEFAULT 0,
    hue_yellow REAL DEFAULT 0,
    hue_green REAL DEFAULT 0,
    hue_cyan REAL DEFAULT 0,
    hue_blue REAL DEFAULT 0,
    hue_purple REAL DEFAULT 0,
    hue_magenta REAL DEFAULT 0,
    saturation_red REAL DEFAULT 0,
    saturation_orange REAL DEFAULT 0,
    saturation_yellow REAL DEFAULT 0,
    saturation_green REAL DEFAULT 0,
    saturation_cyan REAL DEFAULT 0,
    saturation_blue REAL DEFAULT 0,
    saturation_purple REAL DEFAULT 0,
    saturation_magenta REAL DEFAULT 0,
    luminance_red REAL DEFAULT 0,
    luminance_orange REAL DEFAULT 0,
    luminance_yellow REAL DEFAULT 0,
    luminance_green REAL DEFAULT 0,
    luminance_cyan REAL DEFAULT 0,
    luminance_blue REAL DEFAULT 0,
    luminance_purple REAL DEFAULT 0,
    luminance_magenta REAL DEFAULT 0,
    sharpness REAL DEFAULT 0,
    noise_reduction REAL DEFAULT 0,
    vignette REAL DEFAULT 0,
    grain REAL DEFAULT 0,
    luma_curve_json TEXT,
    is_default_for_raw_import INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_presets_default_raw ON proxy_presets(is_default_for_raw_import);
)sql"));
  OSTREL_CHECK(version_row(db, 13));
  log::info(kTarget, "Migration v13 appliquée: Table proxy_presets recréée avec ~40 champs pour l'éditeur");
  return {};
}

Status migrate_v14(Database& db) {
  log::info(kTarget, "Démarrage migration v14: Système de crop cumulatif");
  // The SQL does not pass through fmt here, so '{}' reaches SQLite as it stands, an empty JSON
  // object. The index is partial: it holds only photos with a crop width, and SQLite uses it only
  // for queries whose condition rules out NULL in that column.
  OSTREL_CHECK(db.execute_batch(R"sql(
ALTER TABLE photos ADD COLUMN original_width INTEGER;
ALTER TABLE photos ADD COLUMN original_height INTEGER;
ALTER TABLE photos ADD COLUMN cumulative_crop_x REAL;
ALTER TABLE photos ADD COLUMN cumulative_crop_y REAL;
ALTER TABLE photos ADD COLUMN cumulative_crop_width REAL;
ALTER TABLE photos ADD COLUMN cumulative_crop_height REAL;
ALTER TABLE photos ADD COLUMN cumulative_crop_rotation REAL DEFAULT 0;
ALTER TABLE photos ADD COLUMN proxy_generation INTEGER DEFAULT 1;
ALTER TABLE photos ADD COLUMN baked_transforms TEXT DEFAULT '{}';
CREATE INDEX IF NOT EXISTS idx_photos_cropped ON photos(cumulative_crop_width) WHERE cumulative_crop_width IS NOT NULL;
)sql"));
  // Takes the current width and height as the original size. The condition leaves alone photos
  // that already have an original width. Step 15 then replaces these values where the EXIF record
  // gives both dimensions.
  OSTREL_CHECK(db.execute_batch(
      "UPDATE photos SET original_width = width, original_height = height, baked_transforms = '{}' "
      "WHERE original_width IS NULL"));
  OSTREL_CHECK(version_row(db, 14));
  log::info(kTarget, "Migration v14 appliquée: Système de crop cumulatif avec régénération de proxy");
  return {};
}

// Original dimensions from the EXIF record. A record that is not valid JSON
// is left alone (json_extract would raise an error on it and stop the
// catalog from opening).
Status migrate_v15(Database& db) {
  log::info(kTarget, "Démarrage migration v15: Correction dimensions originales depuis EXIF");
  // The CASE turns an invalid record into NULL, for which json_extract gives NULL, so the photo is
  // not selected. A plain AND with json_valid would not do, as SQLite does not promise the order
  // in which AND terms are evaluated. The unguarded calls in SET only see selected rows. Both
  // dimensions are required: a record with imageWidth 6000 and imageHeight 4000 gives 6000 by
  // 4000, one with only imageWidth changes nothing.
  OSTREL_TRY(auto changed, db.execute(R"sql(
UPDATE photos SET
    original_width = CAST(json_extract(exif_json, '$.imageWidth') AS INTEGER),
    original_height = CAST(json_extract(exif_json, '$.imageHeight') AS INTEGER)
WHERE id IN (
    SELECT id FROM photos
    WHERE exif_json IS NOT NULL
      AND json_extract(CASE WHEN json_valid(exif_json) THEN exif_json END, '$.imageWidth') IS NOT NULL
      AND json_extract(CASE WHEN json_valid(exif_json) THEN exif_json END, '$.imageHeight') IS NOT NULL
))sql"));
  log::info(kTarget, "Migration v15: {} photos corrigées avec dimensions EXIF", changed);
  OSTREL_CHECK(version_row(db, 15));
  log::info(kTarget, "Migration v15 appliquée: Dimensions originales corrigées depuis EXIF");
  return {};
}

// Step 14 already adds this column, so here it is created only for a catalog that lacks it.
Status migrate_v16(Database& db) {
  log::info(kTarget, "Démarrage migration v16: Ajout de cumulative_crop_rotation si manquant");
  OSTREL_TRY(auto columns, column_list(db, "photos"));
  if (has_column(columns, "cumulative_crop_rotation")) {
    log::info(kTarget, "Migration v16: Colonne cumulative_crop_rotation existait déjà");
  } else {
    OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN cumulative_crop_rotation REAL DEFAULT 0"));
    // columns was read before the ALTER, which does not matter for crop_rotation. Photos with NULL
    // there keep the default: 2.5 is copied as 2.5, NULL leaves 0.
    if (has_column(columns, "crop_rotation")) {
      OSTREL_CHECK(db.execute_batch(
          "UPDATE photos SET cumulative_crop_rotation = crop_rotation WHERE crop_rotation IS NOT NULL"));
      log::info(kTarget, "Migration v16: Colonne cumulative_crop_rotation ajoutée et données copiées depuis crop_rotation");
    } else {
      log::info(kTarget, "Migration v16: Colonne cumulative_crop_rotation ajoutée");
    }
  }
  OSTREL_CHECK(version_row(db, 16));
  log::info(kTarget, "Migration v16 appliquée: cumulative_crop_rotation disponible");
  return {};
}

Status migrate_v17(Database& db) {
  log::info(kTarget, "Démarrage migration v17: Galerie - index et presets");
  // The trigger runs after each insert and keeps the 50 searches with the latest created_at, so a
  // 51st row pushes out the oldest. datetime('now') counts whole seconds, so among searches of the
  // same second the order is not defined.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_gallery_filter ON photos(pick_status, rating, color_label);
CREATE INDEX IF NOT EXISTS idx_photos_label_filter ON photos(label_id) WHERE label_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_photos_captured_at ON photos(captured_at_exif, created_at);
CREATE INDEX IF NOT EXISTS idx_photos_session_id ON photos(session_id);
CREATE INDEX IF NOT EXISTS idx_photos_filename ON photos(original_filename);

CREATE TABLE IF NOT EXISTS gallery_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    params_json TEXT NOT NULL,
    usage_count INTEGER DEFAULT 0,
    last_used_at TEXT,
    is_pinned INTEGER DEFAULT 0,
    display_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_gallery_presets_order ON gallery_presets(is_pinned DESC, usage_count DESC, display_order);

CREATE TABLE IF NOT EXISTS gallery_recent_searches (
    id TEXT PRIMARY KEY,
    search_text TEXT,
    params_hash TEXT,
    result_count INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_recent_searches_date ON gallery_recent_searches(created_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_recent_searches_cleanup AFTER INSERT ON gallery_recent_searches
BEGIN
    DELETE FROM gallery_recent_searches WHERE id NOT IN (
        SELECT id FROM gallery_recent_searches ORDER BY created_at DESC LIMIT 50
    );
END;
)sql"));
  OSTREL_CHECK(version_row(db, 17));
  log::info(kTarget, "Migration v17 appliquée: Galerie - index de recherche et presets");
  return {};
}

Status migrate_v18(Database& db) {
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN cached_thumbnail_path TEXT"));
  OSTREL_CHECK(version_row(db, 18));
  log::info(kTarget, "Migration v18 appliquée: Ajout de cached_thumbnail_path pour thumbnails édités");
  return {};
}

// Widens the edit_type check by way of a full rebuild. The temporary name is free again because
// step 9 dropped its own table of that name. The time stamp becomes TEXT with a default once more.
Status migrate_v19(Database& db) {
  OSTREL_CHECK(rebuild_history(db, "photo_adjustments_history_old", kEditTypesV19));
  OSTREL_CHECK(version_row(db, 19));
  log::info(kTarget, "Migration v19 appliquée: Ajout du type 'preset' dans edit_type");
  return {};
}

// The corrected label text is written only when no label holds it yet:
// label texts are unique at this version, and a second one would fail the
// step at every opening.
Status migrate_v20(Database& db) {
  // Only the text changes, not the id, so photos that refer to the label keep it. If neither text
  // exists, no row matches and the step goes on.
  OSTREL_CHECK(db.execute_batch(
      "UPDATE custom_labels SET label_text = 'Mordu secteur 2&3' WHERE label_text = 'Mordu secteur 3&6' "
      "AND NOT EXISTS (SELECT 1 FROM custom_labels WHERE label_text = 'Mordu secteur 2&3')"));
  OSTREL_CHECK(db.execute_batch("ALTER TABLE custom_labels ADD COLUMN reference_image_path TEXT"));
  OSTREL_CHECK(version_row(db, 20));
  log::info(kTarget, "Migration v20 appliquée: Renommage libellé + ajout reference_image_path");
  return {};
}

}  // namespace ostrel::catalog::migration
