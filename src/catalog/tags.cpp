/*
 * Writes two built-in vocabularies into a catalog, each by its own rule. System tags get random
 * ids, so they are seeded only while the catalog holds none, parents before children. Custom
 * labels have fixed ids, so their seeding can run again and again: it inserts what is missing and
 * then corrects the built-in fields of what is there. Both go through prepared statements that are
 * reset and bound again for each entry.
 */
#include "catalog/tags.h"

#include "catalog/local_columns.h"

#include <optional>
#include <string>

#include "catalog/database.h"
#include "core/log.h"
#include "core/uuid.h"

namespace ostrel::catalog {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::catalog::tags";

// The fifth column names the parent by its code, and an empty one marks a root. There are 34 roots
// and 13 children, the children all under "extraoral" or "intraoral". The display order restarts
// under each parent and in each category: "extraoral" and "intraoral" are 1 and 2, and the first
// child of each is 1 again. A parent code must match a code in this table, or the child is stored
// without a parent.
constexpr SystemTag kSystemTags[] = {
    {"view_type", "extraoral", "Extra-oral", "Extraoral", "", 1, true},
    {"view_type", "extraoral.face_front", "Face de face", "Face front", "extraoral", 1, true},
    {"view_type", "extraoral.face_profile_left", "Profil gauche", "Left profile", "extraoral", 2, true},
    {"view_type", "extraoral.face_profile_right", "Profil droit", "Right profile", "extraoral", 3, true},
    {"view_type", "extraoral.face_three_quarter_left", "Trois-quarts gauche", "Left three-quarter", "extraoral", 4, true},
    {"view_type", "extraoral.face_three_quarter_right", "Trois-quarts droit", "Right three-quarter", "extraoral", 5,
     true},
    {"view_type", "extraoral.smile", "Sourire", "Smile", "extraoral", 6, true},
    {"view_type", "intraoral", "Intra-oral", "Intraoral", "", 2, true},
    {"view_type", "intraoral.occlusal_upper", "Occlusal maxillaire", "Upper occlusal", "intraoral", 1, true},
    {"view_type", "intraoral.occlusal_lower", "Occlusal mandibule", "Lower occlusal", "intraoral", 2, true},
    {"view_type", "intraoral.frontal", "Vue frontale dents", "Frontal teeth view", "intraoral", 3, true},
    {"view_type", "intraoral.lateral_left", "Latéral gauche", "Left lateral", "intraoral", 4, true},
    {"view_type", "intraoral.lateral_right", "Latéral droit", "Right lateral", "intraoral", 5, true},
    {"view_type", "intraoral.buccal", "Vue vestibulaire", "Buccal view", "intraoral", 6, true},
    {"view_type", "intraoral.lingual", "Vue linguale", "Lingual view", "intraoral", 7, true},
    {"arch", "arch.upper", "Maxillaire", "Upper arch", "", 1, true},
    {"arch", "arch.lower", "Mandibule", "Lower arch", "", 2, true},
    {"arch", "arch.both", "Les deux arcades", "Both arches", "", 3, true},
    {"region", "region.anterior", "Antérieur", "Anterior", "", 1, true},
    {"region", "region.posterior", "Postérieur", "Posterior", "", 2, true},
    {"region", "region.quadrant_1", "Quadrant 1 (haut droit)", "Quadrant 1 (upper right)", "", 3, true},
    {"region", "region.quadrant_2", "Quadrant 2 (haut gauche)", "Quadrant 2 (upper left)", "", 4, true},
    {"region", "region.quadrant_3", "Quadrant 3 (bas gauche)", "Quadrant 3 (lower left)", "", 5, true},
    {"region", "region.quadrant_4", "Quadrant 4 (bas droit)", "Quadrant 4 (lower right)", "", 6, true},
    {"region", "region.full_arch", "Arcade complète", "Full arch", "", 7, true},
    {"treatment_type", "treatment.orthodontics", "Orthodontie", "Orthodontics", "", 1, false},
    {"treatment_type", "treatment.implant", "Implant", "Implant", "", 2, false},
    {"treatment_type", "treatment.prosthetics", "Prothèse", "Prosthetics", "", 3, false},
    {"treatment_type", "treatment.periodontics", "Parodontie", "Periodontics", "", 4, false},
    {"treatment_type", "treatment.endodontics", "Endodontie", "Endodontics", "", 5, false},
    {"treatment_type", "treatment.surgery", "Chirurgie", "Surgery", "", 6, false},
    {"treatment_type", "treatment.whitening", "Blanchiment", "Whitening", "", 7, false},
    {"treatment_type", "treatment.restoration", "Restauration", "Restoration", "", 8, false},
    {"treatment_phase", "phase.initial", "Initial / Avant", "Initial / Before", "", 1, false},
    {"treatment_phase", "phase.progress", "En cours", "In progress", "", 2, false},
    {"treatment_phase", "phase.final", "Final / Après", "Final / After", "", 3, false},
    {"treatment_phase", "phase.retention", "Contention", "Retention", "", 4, false},
    {"equipment", "equipment.retractor", "Écarteur", "Retractor", "", 1, true},
    {"equipment", "equipment.mirror", "Miroir", "Mirror", "", 2, true},
    {"equipment", "equipment.contraster", "Contrasteur", "Contraster", "", 3, true},
    {"equipment", "equipment.none", "Aucun équipement", "No equipment", "", 4, false},
    {"quality", "quality.focus_sharp", "Net", "Sharp focus", "", 1, true},
    {"quality", "quality.focus_blurry", "Flou", "Blurry", "", 2, true},
    {"quality", "quality.exposure_ok", "Exposition OK", "Proper exposure", "", 3, true},
    {"quality", "quality.exposure_over", "Surexposé", "Overexposed", "", 4, true},
    {"quality", "quality.exposure_under", "Sous-exposé", "Underexposed", "", 5, true},
    {"quality", "quality.composition_ok", "Bien cadré", "Good composition", "", 6, true},
};

// The id ties an entry to its row across runs, so changing one would make the entry look new. The
// image file and the group may change: the next seeding carries them into existing rows. A changed
// text reaches only rows inserted afterwards.
constexpr PredefinedLabel kPredefinedLabels[] = {
    {"lbl_portrait_face", "Portrait face", "portrait_face_sourire.jpg", "portrait"},
    {"lbl_portrait_profil_droit", "Portrait profil droit", "profil_droit_sourire.jpg", "portrait"},
    {"lbl_portrait_profil_gauche", "Portrait profil gauche", "profil_gauche_sourire.jpg", "portrait"},
    {"lbl_portrait_3_4_droite", "Portrait 3/4 face droite", "3_4_face_droite.jpg", "portrait"},
    {"lbl_portrait_3_4_gauche", "Portrait 3/4 face gauche", "3_4_face_gauche.jpg", "portrait"},
    {"lbl_ecarteur_face", "Vue de face écarteur", "occlusion_de_face.jpg", "ecarteur"},
    {"lbl_ecarteur_occlusale_max", "Vue occlusale arcade maxillaire", "vue_maxillaire.jpg", "ecarteur"},
    {"lbl_ecarteur_occlusale_mand", "Vue occlusale arcade mandibulaire", "vue_mandibullaire.jpg", "ecarteur"},
    {"lbl_ecarteur_laterale_droite", "Occlusion latérale droite", "occlusion_laterale_droite.jpg", "ecarteur"},
    {"lbl_ecarteur_laterale_gauche", "Occlusion latérale gauche", "occlusion_laterale_gauche.jpg", "ecarteur"},
    {"lbl_sourire_force", "Sourire forcé", "face_sourire.jpg", "sourire"},
    {"lbl_contrasteur_max_large", "Maxillaire contrasteur plan large", "maxillaire_contrasteur_large.jpg",
     "contrasteur"},
};

// Runs the shared insert once for one tag. Each call draws a new UUID, so running it twice for the
// same tag gives two different ids.
Status insert_tag(Statement& insert, const SystemTag& tag, const std::optional<std::string>& parent_id) {
  // SQLite refuses to bind values to a statement that has been stepped and not reset, so the reset
  // has to come first on each use.
  insert.reset();
  // The order follows ?1 to ?8 of the statement in seed_system_tags. is_system is a literal there,
  // so the detectable flag is ?7 although it is the eighth column listed.
  OSTREL_CHECK(insert.bind_all(uuid_v4(), parent_id, tag.category, tag.code, tag.label_fr, tag.label_en,
                               tag.is_ai_detectable ? 1 : 0, tag.display_order));
  OSTREL_CHECK(insert.execute());
  return {};
}

}  // namespace

std::span<const SystemTag> system_tags() { return kSystemTags; }

std::span<const PredefinedLabel> predefined_labels() { return kPredefinedLabels; }

// The result is both stored and compared by seed_custom_labels, so a change of prefix rewrites the
// stored paths at the next seeding. "face_sourire.jpg" gives
// "reference_images/proxy/face_sourire.jpg".
std::string reference_image_path(const PredefinedLabel& label) {
  return "reference_images/proxy/" + std::string(label.image_file);
}

Status seed_system_tags(Database& db) {
  // One system tag is enough to skip everything. With random ids the insert could not recognise
  // earlier rows by id, so this count is what prevents a second vocabulary. It also means that a
  // tag added to the table does not reach a catalog already seeded.
  OSTREL_TRY(auto count, db.query_value<std::int64_t>("SELECT COUNT(*) FROM tags WHERE is_system = 1"));
  if (count > 0) return {};
  OSTREL_TRY(auto insert,
             db.prepare("INSERT INTO tags (id, parent_id, category, code, label_fr, label_en, is_system, "
                        "is_ai_detectable, display_order, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, "
                        "'synced')"));
  // Roots go in first, since the second pass looks up their generated ids in the database.
  for (const auto& tag : kSystemTags) {
    if (!tag.parent_code.empty()) continue;
    OSTREL_CHECK(insert_tag(insert, tag, std::nullopt));
  }
  for (const auto& tag : kSystemTags) {
    if (tag.parent_code.empty()) continue;
    std::optional<std::string> parent;
    // The parent's id was drawn at random during the first pass, so it has to be read back by
    // code. When the lookup yields nothing, `parent` stays empty and the tag is stored without
    // one.
    if (auto found = db.query_optional<std::string>("SELECT id FROM tags WHERE code = ?", tag.parent_code); found)
      parent = std::move(*found);
    OSTREL_CHECK(insert_tag(insert, tag, parent));
  }
  return {};
}

Status seed_custom_labels(Database& db) {
  // Dated as seeds: they never beat a label of the practice.
  OSTREL_TRY(auto insert, db.prepare("INSERT OR IGNORE INTO custom_labels (id, label_text, usage_count, is_predefined, "
                                     "reference_image_path, label_group, created_at, updated_at) "
                                     "VALUES (?1, ?2, 0, 1, ?3, ?4, ?5, ?5)"));
  // Touches a row only when something differs, so a normal opening changes no label. IS NOT also
  // treats NULL as different from a value, where <> would give NULL and skip the row. The label's
  // text, usage count and dates are left out on purpose of the SET list.
  OSTREL_TRY(auto refresh,
             db.prepare("UPDATE custom_labels SET reference_image_path = ?2, label_group = ?3, is_predefined = 1 "
                        "WHERE id = ?1 AND (reference_image_path IS NOT ?2 OR label_group IS NOT ?3 OR "
                        "is_predefined <> 1)"));
  std::int64_t added = 0;
  for (const auto& label : kPredefinedLabels) {
    std::string path = reference_image_path(label);
    // Looks for the same text under another id, such as a label the user typed before this one was
    // built in. Checking first lets the case be logged, where INSERT OR IGNORE would say nothing
    // about it.
    OSTREL_TRY(auto taken, db.query_value<std::int64_t>(
                               "SELECT EXISTS(SELECT 1 FROM custom_labels WHERE label_text = ?1 AND id <> ?2)",
                               label.label_text, label.id));
    if (taken) {
      log::info(kTarget, "[seed_custom_labels] '{}' déjà présent sous un autre identifiant, laissé tel quel",
                label.label_text);
      // Skips the refresh as well, so a row that has this entry's id but now bears another text is
      // also left as it is.
      continue;
    }
    insert.reset();
    OSTREL_CHECK(insert.bind_all(label.id, label.label_text, path, label.group, kSeedDate));
    // Gives 0 when the row was already there and 1 when it was added, so the sum is the number of
    // new labels.
    OSTREL_TRY(auto inserted, insert.execute());
    added += inserted;
    // Runs after a fresh insert too, where it finds nothing to change. For an older row it is the
    // step that brings the path, group and flag up to date.
    refresh.reset();
    OSTREL_CHECK(refresh.bind_all(label.id, path, label.group));
    OSTREL_CHECK(refresh.execute());
  }
  // The second number is the size of the built-in list, not the number of rows in the table.
  log::info(kTarget, "[seed_custom_labels] {} libellé(s) livré(s) ajouté(s), {} au total dans la liste", added,
            std::size(kPredefinedLabels));
  return {};
}

}  // namespace ostrel::catalog
