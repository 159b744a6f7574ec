/*
 * Holds the built-in shooting scenarios as constant tables and writes the missing ones into a
 * catalog. Each scenario row is inserted first, and the result of that insert decides whether its
 * steps follow. Place in the tables carries meaning: it becomes the sort order of a scenario and
 * the position of a step. The ids are what a later run recognises, so they have to stay the same
 * from one run to the next.
 */
#include "catalog/predefined_scenarios.h"

#include "catalog/local_columns.h"

#include "catalog/database.h"

namespace ostrel::catalog {

namespace {

// Positions count from 0, so the id ending in 01 is stored at position 0 and the one ending in 10
// at position 9. Reordering the rows changes the stored positions, and the scenario's description
// says the import relies on them.
constexpr PredefinedStep kOlDebut[] = {
    {"scn_ortho_ol_debut_01", "Intra-orale Face"},  {"scn_ortho_ol_debut_02", "Intra-orale Droit"},
    {"scn_ortho_ol_debut_03", "Intra-orale Gauche"}, {"scn_ortho_ol_debut_04", "Intra-orale Inf"},
    {"scn_ortho_ol_debut_05", "Intra-orale Sup"},    {"scn_ortho_ol_debut_06", "Visage Nez"},
    {"scn_ortho_ol_debut_07", "Visage Face"},        {"scn_ortho_ol_debut_08", "Visage Sourire"},
    {"scn_ortho_ol_debut_09", "Visage Profil"},      {"scn_ortho_ol_debut_10", "Visage Profil + Sourire"},
};

// Grouped as the scenario's description announces: positions 0 to 2 are extra-oral, 3 and 4
// occlusal, 5 to 7 intra-oral.
constexpr PredefinedStep kAbo[] = {
    {"scn_ortho_abo_01", "Profil droit, lèvres au repos"},
    {"scn_ortho_abo_02", "Visage de face, lèvres au repos"},
    {"scn_ortho_abo_03", "Visage de face, sourire"},
    {"scn_ortho_abo_04", "Occlusale maxillaire"},
    {"scn_ortho_abo_05", "Occlusale mandibulaire"},
    {"scn_ortho_abo_06", "Intra-orale droite"},
    {"scn_ortho_abo_07", "Intra-orale de face"},
    {"scn_ortho_abo_08", "Intra-orale gauche"},
};

// Follows the cells of the import grid, left to right and top to bottom; the fifth cell,
// "Intra-orale de face", gets position 4.
constexpr PredefinedStep kLogosw[] = {
    {"scn_logosw_9vues_01", "Profil droit"},         {"scn_logosw_9vues_02", "Visage de face"},
    {"scn_logosw_9vues_03", "Profil gauche"},        {"scn_logosw_9vues_04", "Intra-orale droite"},
    {"scn_logosw_9vues_05", "Intra-orale de face"},  {"scn_logosw_9vues_06", "Intra-orale gauche"},
    {"scn_logosw_9vues_07", "Occlusale maxillaire"}, {"scn_logosw_9vues_08", "Bouche ouverte"},
    {"scn_logosw_9vues_09", "Occlusale mandibulaire"},
};

// The view numbered n on the sheet is stored at position n - 1, so "Occlusale inférieure", number
// 12, gets 11.
constexpr PredefinedStep k12Vues[] = {
    {"scn_ortho_12vues_01", "Face - repos"},
    {"scn_ortho_12vues_02", "Face - sourire"},
    {"scn_ortho_12vues_03", "Profil - repos"},
    {"scn_ortho_12vues_04", "Profil - sourire"},
    {"scn_ortho_12vues_05", "Trois-quarts - repos"},
    {"scn_ortho_12vues_06", "Trois-quarts - sourire"},
    {"scn_ortho_12vues_07", "Côté droit - dents serrées"},
    {"scn_ortho_12vues_08", "Côté gauche - dents serrées"},
    {"scn_ortho_12vues_09", "Face - dents serrées"},
    {"scn_ortho_12vues_10", "Face - dents entrouvertes"},
    {"scn_ortho_12vues_11", "Occlusale supérieure"},
    {"scn_ortho_12vues_12", "Occlusale inférieure"},
};

// Names use an em dash (U+2014) and French guillemets with plain spaces.
constexpr PredefinedScenario kScenarios[] = {
    {"scn_ortho_ol_debut", "Ortho \u2014 Bilan (Ortholeader \u00ab D\u00e9but \u00bb)", "ortho",
     "Les 10 vues du sc\u00e9nario \u00ab D\u00e9but \u00bb d'Ortholeader, dans son ordre : l'import y range les "
     "photos par position.",
     kOlDebut},
    {"scn_ortho_abo", "Ortho \u2014 S\u00e9rie ABO (8 vues)", "ortho",
     "S\u00e9rie orthodontique standard ABO / ADA 1100 (VS-01) : 3 extra-orales, 2 occlusales, 3 intra-orales.", kAbo},
    {"scn_logosw_9vues", "LOGOSw \u2014 9 vues", "ortho",
     "Les 9 cases de la grille d'import LOGOSw, de gauche \u00e0 droite et de haut en bas.", kLogosw},
    {"scn_ortho_12vues", "Ortho \u2014 Photographies orthodontiques (12 vues)", "ortho",
     "Les 12 vues de la fiche \u00ab Photographies orthodontiques \u00bb, dans l'ordre technique de prise de vue "
     "(num\u00e9ros 1 \u00e0 12 de la fiche).",
     k12Vues},
};

}  // namespace

// The span points at constant tables with static storage, so it stays valid for the whole run.
std::span<const PredefinedScenario> predefined_scenarios() { return kScenarios; }

// Rows already present are not updated: a name or description edited in the tables reaches only
// catalogs where that scenario is still missing.
Status seed_predefined_scenarios(Database& db) {
  int sort_order = 0;
  for (const auto& scenario : kScenarios) {
    OSTREL_TRY(auto inserted,
               // Dated as seeds: they never beat a scenario of the practice.
               db.execute("INSERT OR IGNORE INTO shooting_scenarios (id, name, specialty_id, description, "
                          "is_predefined, sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?6)",
                          scenario.id, scenario.name, scenario.specialty_id, scenario.description, sort_order,
                          kSeedDate));
    // Advances for skipped scenarios too, so the number depends on the table alone: if the second
    // scenario exists already, the third still gets 2.
    ++sort_order;
    // Anything but one inserted row means the scenario was there. Its steps are then not touched,
    // so a step the user deleted or renamed does not come back.
    if (inserted != 1) continue;
    int position = 0;
    for (const auto& step : scenario.steps) {
      OSTREL_CHECK(db.execute("INSERT OR IGNORE INTO shooting_scenario_steps (id, scenario_id, name, position, "
                              "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                              step.id, scenario.id, step.name, position, kSeedDate));
      // Counts ignored inserts as well, which keeps each position equal to the step's place in its
      // list.
      ++position;
    }
  }
  return {};
}

}  // namespace ostrel::catalog
