// Steps 21 to 30: reference photos, label groups, more edit types, the
// export module with its built-in recipes and templates, laboratory
// contacts, profile pictures and demonstration patients.
#include "catalog/migration_steps.h"
#include "core/log.h"

namespace ostrel::catalog::migration {

namespace {

// The statements run as one batch and each is guarded by IF NOT EXISTS, so a table or index
// already present under that name keeps its existing definition, even where the columns differ.
// Deleting a photo takes its export_queue and export_basket rows with it while foreign keys are
// enforced, and deleting a recipe takes its queue rows. export_history has no foreign key and
// stores recipe_name as plain text, so past exports outlive the recipe and the photos. The UNIQUE
// photo_id lets a photo sit in the basket once at most.
constexpr std::string_view kExportModule = R"sql(
CREATE TABLE IF NOT EXISTS export_recipes (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    format TEXT NOT NULL DEFAULT 'jpeg',
    quality INTEGER DEFAULT 85,
    scale_mode TEXT DEFAULT 'none',
    scale_value INTEGER,
    sharpen_amount INTEGER DEFAULT 0,
    watermark_type TEXT DEFAULT 'none',
    watermark_text TEXT,
    watermark_font_size INTEGER DEFAULT 24,
    watermark_position TEXT DEFAULT 'bottom_right',
    watermark_opacity INTEGER DEFAULT 50,
    watermark_image_path TEXT,
    watermark_scale INTEGER DEFAULT 100,
    include_metadata INTEGER DEFAULT 1,
    strip_gps INTEGER DEFAULT 0,
    naming_template TEXT DEFAULT '{{original_name}}',
    is_builtin INTEGER DEFAULT 0,
    is_enabled INTEGER DEFAULT 1,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_export_recipes_enabled ON export_recipes(is_enabled, sort_order);

CREATE TABLE IF NOT EXISTS contacts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    phone TEXT,
    address TEXT,
    organization TEXT,
    type TEXT NOT NULL DEFAULT 'other',
    specialty TEXT,
    default_template_id TEXT,
    preferred_format TEXT DEFAULT 'jpeg',
    notes TEXT,
    is_favorite INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_contacts_type ON contacts(type);
CREATE INDEX IF NOT EXISTS idx_contacts_favorite ON contacts(is_favorite DESC, name);

CREATE TABLE IF NOT EXISTS export_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    category TEXT NOT NULL,
    subcategory TEXT,
    subject_template TEXT,
    body_template TEXT,
    typst_template TEXT,
    variables_schema TEXT,
    is_builtin INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_export_templates_category ON export_templates(category, subcategory);

CREATE TABLE IF NOT EXISTS smtp_configs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    preset TEXT,
    host TEXT,
    port INTEGER,
    username TEXT,
    use_tls INTEGER DEFAULT 1,
    use_starttls INTEGER DEFAULT 1,
    from_name TEXT,
    from_email TEXT,
    reply_to TEXT,
    is_default INTEGER DEFAULT 0,
    is_verified INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_smtp_configs_default ON smtp_configs(is_default);

CREATE TABLE IF NOT EXISTS cloud_configs (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    account_email TEXT,
    expires_at TEXT,
    default_folder_id TEXT,
    default_folder_name TEXT,
    is_active INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_cloud_configs_provider ON cloud_configs(provider, is_active);

CREATE TABLE IF NOT EXISTS export_queue (
    id TEXT PRIMARY KEY,
    recipe_id TEXT NOT NULL,
    photo_id TEXT NOT NULL,
    status TEXT DEFAULT 'pending',
    progress INTEGER DEFAULT 0,
    error_message TEXT,
    output_path TEXT,
    started_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (recipe_id) REFERENCES export_recipes(id) ON DELETE CASCADE,
    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_export_queue_status ON export_queue(status, created_at);
CREATE INDEX IF NOT EXISTS idx_export_queue_photo ON export_queue(photo_id);

CREATE TABLE IF NOT EXISTS export_history (
    id TEXT PRIMARY KEY,
    recipe_name TEXT,
    destination_type TEXT,
    destination_detail TEXT,
    photos_count INTEGER,
    total_size_bytes INTEGER,
    status TEXT,
    error_message TEXT,
    duration_ms INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_export_history_date ON export_history(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_export_history_type ON export_history(destination_type);

CREATE TABLE IF NOT EXISTS export_basket (
    id TEXT PRIMARY KEY,
    photo_id TEXT NOT NULL UNIQUE,
    sort_order INTEGER DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_export_basket_order ON export_basket(sort_order, added_at);
)sql";

// The fixed ids make the insert repeatable: with OR IGNORE, a row that already has the id
// 'recipe_jpeg_web' stays as it is instead of failing the step. Columns left out of the list take
// the table's defaults, so these recipes start enabled, without watermark and with metadata
// included. The explicit NULL quality of 'recipe_original' matters, because leaving it out would
// store the default of 85. The doubled quote in 'l''original' is SQL's escape for a single one.
constexpr std::string_view kBuiltinRecipes = R"sql(
INSERT OR IGNORE INTO export_recipes (id, name, description, format, quality, scale_mode, scale_value, is_builtin, sort_order) VALUES
    ('recipe_jpeg_web', 'JPEG - Web 2048px', 'Export web optimisé, long edge 2048px', 'jpeg', 85, 'long_edge', 2048, 1, 1),
    ('recipe_jpeg_hq', 'JPEG - Haute Qualité', 'Export haute qualité sans redimensionnement', 'jpeg', 95, 'none', NULL, 1, 2),
    ('recipe_original', 'Original', 'Copie de l''original sans traitement', 'original', NULL, 'none', NULL, 1, 3);
)sql";

// The bodies hold the two characters backslash and n where a line break is
// meant (the raw string keeps them as written).
constexpr std::string_view kBuiltinTemplates = R"sql(
INSERT OR IGNORE INTO export_templates (id, name, category, subcategory, subject_template, body_template, is_builtin) VALUES
    ('tpl_lab_shade', 'Prise de teinte', 'lab', 'shade', 'Prise de teinte - {{patient_name}}',
     'Bonjour,\n\nVeuillez trouver ci-joint les photos pour la prise de teinte du patient {{patient_name}}.\n\n{{notes}}\n\nCordialement,\n{{practitioner_name}}\n{{cabinet_name}}', 1),
    ('tpl_lab_prosthetic', 'Commande prothèse', 'lab', 'prosthetic', 'Commande prothèse - {{patient_name}}',
     'Bonjour,\n\nVeuillez trouver ci-joint les photos pour la commande prothétique du patient {{patient_name}}.\n\nType de travail: {{work_type}}\nMatériau: {{material}}\n\n{{notes}}\n\nCordialement,\n{{practitioner_name}}\n{{cabinet_name}}', 1),
    ('tpl_lab_fitting', 'Contrôle essayage', 'lab', 'fitting', 'Contrôle essayage - {{patient_name}}',
     'Bonjour,\n\nVeuillez trouver ci-joint les photos du contrôle d''essayage pour le patient {{patient_name}}.\n\n{{notes}}\n\nCordialement,\n{{practitioner_name}}\n{{cabinet_name}}', 1),
    ('tpl_lab_general', 'Demande générale', 'lab', 'general', 'Demande - {{patient_name}}',
     'Bonjour,\n\nVeuillez trouver ci-joint les photos concernant le patient {{patient_name}}.\n\n{{notes}}\n\nCordialement,\n{{practitioner_name}}\n{{cabinet_name}}', 1);
)sql";

}  // namespace

// ADD COLUMN has no existence test here, so running the step on a table that already has the
// column is an error. That is acceptable because the column and the version row are committed
// together: a database below 21 does not have the column from an interrupted attempt.
Status migrate_v21(Database& db) {
  // Existing photos read as 0, not NULL, because SQLite applies a constant default to rows written
  // before the column was added.
  OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN is_reference INTEGER DEFAULT 0"));
  // The index is partial and holds just the rows flagged 1, which keeps it small when few photos
  // are references. SQLite uses it for queries whose WHERE clause implies is_reference = 1; a
  // search for 0 gets no help from it. It has to follow the ALTER, since it names the new column.
  OSTREL_CHECK(db.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_photos_is_reference ON photos(is_reference) WHERE is_reference = 1"));
  // The version is written last, after the schema changes have succeeded, and a failure above
  // returns before reaching it.
  OSTREL_CHECK(version_row(db, 21));
  log::info(kTarget, "Migration v21 appliquée: Ajout colonne is_reference sur photos");
  return {};
}

Status migrate_v22(Database& db) {
  // The column is nullable and has no default, so labels that existed before this step have a NULL
  // group. Code reading label_group must accept that.
  OSTREL_CHECK(db.execute_batch("ALTER TABLE custom_labels ADD COLUMN label_group TEXT"));
  OSTREL_CHECK(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_custom_labels_group ON custom_labels(label_group)"));
  OSTREL_CHECK(version_row(db, 22));
  log::info(kTarget, "Migration v22 appliquée: Ajout colonne label_group sur custom_labels");
  return {};
}

// SQLite cannot alter a CHECK constraint in place, so a change to the accepted edit types goes
// through rebuild_history. Steps 23, 27 and 28 share that helper and differ in the list of types
// they pass. Each list belongs to its step: a later type needs a new step with a new list, because
// databases already past this one do not run it again.
Status migrate_v23(Database& db) {
  OSTREL_CHECK(rebuild_history(db, "photo_adjustments_history_old", kEditTypesV23));
  OSTREL_CHECK(version_row(db, 23));
  log::info(kTarget, "Migration v23 appliquée: Ajout du type 'reset' dans edit_type pour undo de réinitialisation");
  return {};
}

// Order matters between the three batches: both sets of built-in rows need the tables made by the
// first. A failure in any of them returns early, so the version row is not written and the tables
// do not remain without their default rows.
Status migrate_v24(Database& db) {
  log::info(kTarget, "Démarrage migration v24: Module Export");
  OSTREL_CHECK(db.execute_batch(kExportModule));
  OSTREL_CHECK(db.execute_batch(kBuiltinRecipes));
  OSTREL_CHECK(db.execute_batch(kBuiltinTemplates));
  OSTREL_CHECK(version_row(db, 24));
  log::info(kTarget, "Migration v24 appliquée: Module Export - 8 tables créées avec données par défaut");
  return {};
}

// In a database that went through step 24, cloud_configs already exists, and IF NOT EXISTS
// compares names, not columns. The older table then stays, with is_active defaulting to 0 and no
// account_name, and the index keeps its two columns (provider, is_active). The definition below
// takes effect where the table is absent. Code that inserts a row should therefore set is_active
// itself and not count on the default.
Status migrate_v25(Database& db) {
  log::info(kTarget, "Migration v25: Création table cloud_configs");
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS cloud_configs (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    account_email TEXT,
    account_name TEXT,
    expires_at TEXT,
    default_folder_id TEXT,
    default_folder_name TEXT,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_cloud_configs_provider ON cloud_configs(provider);
)sql"));
  OSTREL_CHECK(version_row(db, 25));
  log::info(kTarget, "Migration v25 appliquée: Table cloud_configs créée");
  return {};
}

// Two shapes of cloud_configs can arrive here, with or without account_name, depending on whether
// step 24 or step 25 created the table. This step brings both to a table that has the column.
Status migrate_v26(Database& db) {
  log::info(kTarget, "Migration v26: Création table lab_contacts + ajout account_name");
  // lab_contacts stands beside the contacts table of step 24; no rows are copied from one to the
  // other. The favourite index sorts flagged contacts first and then by name, which matches a
  // listing ordered by is_favorite DESC, name.
  OSTREL_CHECK(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS lab_contacts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    lab_name TEXT,
    phone TEXT,
    address TEXT,
    specialty TEXT DEFAULT 'general',
    default_template_id TEXT,
    notes TEXT,
    is_favorite INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_lab_contacts_favorite ON lab_contacts(is_favorite DESC, name);
CREATE INDEX IF NOT EXISTS idx_lab_contacts_specialty ON lab_contacts(specialty);
)sql"));
  OSTREL_TRY(auto columns, column_list(db, "cloud_configs"));
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so the list
  // of present columns decides.
  if (!has_column(columns, "account_name")) {
    OSTREL_CHECK(db.execute_batch("ALTER TABLE cloud_configs ADD COLUMN account_name TEXT"));
    log::info(kTarget, "Migration v26: Colonne account_name ajoutée à cloud_configs");
  }
  OSTREL_CHECK(version_row(db, 26));
  log::info(kTarget, "Migration v26 appliquée: Table lab_contacts créée, account_name ajouté");
  return {};
}

// The rebuild is the whole step: the photos table is untouched and the new type just becomes
// storable in the history.
Status migrate_v27(Database& db) {
  OSTREL_CHECK(rebuild_history(db, "photo_adjustments_history_old", kEditTypesV27));
  OSTREL_CHECK(version_row(db, 27));
  log::info(kTarget, "Migration v27 appliquée: Ajout du type 'orientation90' pour undo/redo des rotations ±90°");
  return {};
}

// The column and the history type are added under one version, so a database at 28 has both. The
// column test covers a photos table that already has baked_fine_rotation; the history is rebuilt
// in either case.
Status migrate_v28(Database& db) {
  log::info(kTarget, "Migration v28: Ajout baked_fine_rotation + type straighten");
  OSTREL_TRY(auto columns, column_list(db, "photos"));
  if (!has_column(columns, "baked_fine_rotation")) {
    // SQLite accepts a NOT NULL column on a table that may hold rows only when the default is not
    // NULL. The 0.0 therefore cannot be dropped, and older photos read as having no baked
    // rotation.
    OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN baked_fine_rotation REAL NOT NULL DEFAULT 0.0"));
    log::info(kTarget, "Migration v28: Colonne baked_fine_rotation ajoutée à photos");
  }
  // The second name differs from the one used by steps 23 and 27.
  OSTREL_CHECK(rebuild_history(db, "photo_adjustments_history_old28", kEditTypesV28));
  OSTREL_CHECK(version_row(db, 28));
  log::info(kTarget, "Migration v28 appliquée: baked_fine_rotation sur photos + type straighten ajoutés");
  return {};
}

Status migrate_v29(Database& db) {
  log::info(kTarget, "Migration v29: Ajout profil_picture sur patients");
  // The columns are read from the live table and not inferred from the version, so a patients
  // table that already has the column passes through and still gets its version row.
  OSTREL_TRY(auto columns, column_list(db, "patients"));
  if (!has_column(columns, "profil_picture")) {
    // Nullable on purpose of use: patients that existed before read NULL here, which readers must
    // treat as no picture set.
    OSTREL_CHECK(db.execute_batch("ALTER TABLE patients ADD COLUMN profil_picture TEXT"));
    log::info(kTarget, "Migration v29: Colonne profil_picture ajoutée à patients");
  }
  OSTREL_CHECK(version_row(db, 29));
  log::info(kTarget, "Migration v29 appliquée: profil_picture sur patients");
  return {};
}

Status migrate_v30(Database& db) {
  log::info(kTarget, "Migration v30: Ajout is_demo sur patients");
  OSTREL_TRY(auto columns, column_list(db, "patients"));
  if (!has_column(columns, "is_demo")) {
    // Patients already in the catalog become 0, that is, not demonstration patients. NOT NULL lets
    // queries test is_demo = 0 without also handling NULL, and it requires the default given here.
    OSTREL_CHECK(db.execute_batch("ALTER TABLE patients ADD COLUMN is_demo INTEGER NOT NULL DEFAULT 0"));
    log::info(kTarget, "Migration v30: Colonne is_demo ajoutée à patients");
  }
  OSTREL_CHECK(version_row(db, 30));
  log::info(kTarget, "Migration v30 appliquée: is_demo sur patients");
  return {};
}

}  // namespace ostrel::catalog::migration
