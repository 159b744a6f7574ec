// Every edit reaches every workstation and nothing beats a later one, on
// seeded random schedules of the program's own commands on three
// workstations and the office-server double: photo rating, colour label and
// notes; patient and session edits; trash, restore and erase; scenario,
// step, class, speciality and label renames; writes that change nothing;
// this workstation's own columns; the content-hash backfill of an upgraded
// catalog; a case package (from a practice whose clock may be ten minutes
// ahead) opened, before or during a push; pushes held, refused and cut;
// several edits and syncs of one row within a second; restarts and a
// workstation that joins late. At the end every cell a schedule edited
// holds its last edit on every workstation, all hold the same rows, no row
// is dated after the clock and nothing is left to push.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "browse/classes.h"
#include "browse/labels.h"
#include "browse/photos.h"
#include "patients/hash_backfill.h"
#include "patients/patients.h"
#include "patients/trash.h"
#include "sessions/scenarios.h"
#include "sessions/sessions.h"
#include "sessions/specialties.h"
#include "sync/practice_fixture.h"

namespace ostrel::sync::testing {
namespace {

// One practice for one schedule: A and B from the start, C created at a
// random step.
struct Practice final : PracticeEdits {
  void TestBody() override {}
};

// The package of one case, its rows dated well before the schedule, or ten
// minutes after the clock of the practice that opens it.
const fs::path& schedule_package(bool ahead) {
  static catalog::testing::TempDir dir;
  static std::map<bool, fs::path> made;
  if (auto it = made.find(ahead); it != made.end()) return it->second;
  return made[ahead] = write_case_package(dir.path() / (ahead ? "en-avance" : "ancien"),
                                          ahead ? "datetime('now', '+10 minutes')" : fmt::format("'{}'", kEarlier));
}

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

// What travels of each row of the tables the schedule touches (less what a
// workstation reads from its own files), by table and id.
std::map<std::string, std::string> travelling_rows(Poste& p) {
  std::map<std::string, std::string> out;
  for (std::string_view table : {"specialities", "classes", "custom_labels", "shooting_scenarios",
                                 "shooting_scenario_steps", "patients", "sessions", "photos", "clinical_cases"}) {
    auto names = columns(p.ws.db(), table);
    EXPECT_TRUE(names);
    auto stmt = p.ws.db().prepare(fmt::format("SELECT {} FROM {}", column_list(*names), table));
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) {
      auto projection = row_to_json(*stmt, *names);
      EXPECT_TRUE(projection);
      // What a workstation reads from its own files may differ.
      for (auto column : {"width", "height", "original_width", "original_height", "exif_json"})
        projection->erase(column);
      projection->erase("updated_at");
      out[fmt::format("{}/{}", table, (*projection)["id"].get<std::string>())] = canonical_json(*projection);
    }
  }
  return out;
}

// One edit of a row: what its cells held on its workstation right after
// (a row travels whole: its last edit, whatever column it changed, stands
// for all of them).
struct Edit {
  std::map<std::string, std::string> cells;
  std::chrono::steady_clock::time_point at;
  std::string by;
};

// A travelling cell the schedule edits through a command of the program.
struct Cell {
  std::string table, id, column;
  // The cell as the workstation holds it; none when it lacks the row.
  std::function<std::optional<std::string>(Poste&)> read;
  // Runs the command with `value` (a text unique to the step), or writes
  // the value it holds again when `same`. An error is the command's refusal.
  std::function<Status(Poste&, const std::string& value, bool same)> write;
  std::string key() const { return fmt::format("{}/{}.{}", table, id, column); }
  std::string row() const { return fmt::format("{}/{}", table, id); }
};

// What the query reads: none without a row, "(null)" for NULL.
constexpr std::string_view kNull = "(null)";
std::optional<std::string> read_text(Poste& p, const std::string& sql) {
  auto open = lock_open_catalog(p.ws.state());
  if (!open) return std::nullopt;
  auto v = open->db().query_optional<std::optional<std::string>>(sql);
  if (!v || !*v) return std::nullopt;
  return (*v)->value_or(std::string(kNull));
}
// The value held again, or none for NULL.
std::optional<std::string> held_value(const std::optional<std::string>& v) {
  if (!v || *v == kNull) return std::nullopt;
  return v;
}

std::function<std::optional<std::string>(Poste&)> reader(std::string table, std::string id, std::string expression) {
  return [=](Poste& p) {
    return read_text(p, fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE id = '{}'", expression, table, id));
  };
}

// Runs `f` on the workstation's open catalog, under its lock.
Status on_catalog(Poste& p, const std::function<Status(catalog::CatalogManager&)>& f) {
  auto open = lock_open_catalog(p.ws.state());
  if (!open) return fail(open.error());
  return f(**open);
}

// A photo's rating, written through the command of the rating stars.
Cell rating_cell(const std::string& id) {
  return {"photos", id, "rating", reader("photos", id, "rating"), [id](Poste& p, const std::string& v, bool same) {
            const auto current = held_value(reader("photos", id, "rating")(p));
            if (same && !current) return Status{};
            const int rating =
                same ? std::atoi(current->c_str()) : static_cast<int>(std::hash<std::string>{}(v) % 6);
            return on_catalog(p, [&](catalog::CatalogManager& m) { return browse::photo_set_rating(m.db(), id, rating); });
          }};
}

// Into the trash and back: the cell holds "T" in the trash, "" out of it.
Cell trash_cell(const std::string& table, const std::string& id) {
  const auto read = reader(table, id, "CASE WHEN deleted_at IS NULL THEN '' ELSE 'T' END");
  return {table, id, "deleted_at", read, [table, id, read](Poste& p, const std::string&, bool same) {
            const bool trashed = read(p) == std::optional<std::string>("T");
            if (same) return Status{};
            return on_catalog(p, [&](catalog::CatalogManager& m) -> Status {
              if (trashed) return catalog::trash_restore(m, id);
              return table == "patients" ? catalog::patient_delete(m, id) : catalog::photo_delete(m, id);
            });
          }};
}

// The cells of the practice's rows, and of the package's once its ids are known.
std::vector<Cell> practice_cells(const std::string& klass, const std::string& label) {
  std::vector<Cell> cells;
  auto patient_field = [&](std::string id, std::string column) {
    cells.push_back({"patients", id, column, reader("patients", id, column),
                     [id, column](Poste& p, const std::string& v, bool same) {
                       const auto current = reader("patients", id, column)(p);
                       return on_catalog(p, [&](catalog::CatalogManager& m) {
                         catalog::UpdatePatientParams u;
                         u.id = id;
                         (column == "nom" ? u.nom : u.notes) = same ? held_value(current) : v;
                         return catalog::patient_update(m, u);
                       });
                     }});
  };
  auto photo_fields = [&](std::string id) {
    cells.push_back(rating_cell(id));
    cells.push_back({"photos", id, "color_label", reader("photos", id, "color_label"),
                     [id](Poste& p, const std::string& v, bool same) {
                       static constexpr const char* kColours[] = {"none", "red", "orange", "yellow",
                                                                  "green", "blue", "purple"};
                       const auto current = held_value(reader("photos", id, "color_label")(p));
                       if (same && !current) return Status{};
                       const std::string colour = same ? *current : kColours[std::hash<std::string>{}(v) % 7];
                       return on_catalog(p, [&](catalog::CatalogManager& m) {
                         return browse::photo_set_color_label(m.db(), id, colour);
                       });
                     }});
    cells.push_back({"photos", id, "notes", reader("photos", id, "notes"),
                     [id](Poste& p, const std::string& v, bool same) {
                       // A blank note is stored as NULL.
                       const auto current = held_value(reader("photos", id, "notes")(p));
                       return on_catalog(p, [&](catalog::CatalogManager& m) {
                         return browse::photo_set_notes(m.db(), id, same ? current.value_or("") : v);
                       });
                     }});
  };
  patient_field("P1", "notes");
  patient_field("P1", "nom");
  patient_field("P2", "notes");
  cells.push_back(trash_cell("patients", "P2"));
  cells.push_back({"sessions", "S1", "title", reader("sessions", "S1", "title"),
                   [](Poste& p, const std::string& v, bool same) {
                     const auto current = held_value(reader("sessions", "S1", "title")(p));
                     if (same && !current) return Status{};
                     return on_catalog(p, [&](catalog::CatalogManager& m) -> Status {
                       OSTREL_TRY(auto answer, catalog::session_update_title(m.db(), "S1", same ? *current : v));
                       (void)answer;
                       return {};
                     });
                   }});
  cells.push_back({"sessions", "S1", "specialty_id", reader("sessions", "S1", "specialty_id"),
                   [](Poste& p, const std::string& v, bool same) {
                     static constexpr const char* kSpecialties[] = {"ortho", "implanto", "paro", "pedo"};
                     const auto current = held_value(reader("sessions", "S1", "specialty_id")(p));
                     std::optional<std::string> wanted =
                         same ? current : std::optional<std::string>(kSpecialties[std::hash<std::string>{}(v) % 4]);
                     return on_catalog(p, [&](catalog::CatalogManager& m) {
                       return catalog::session_set_specialty(m.db(), "S1", wanted);
                     });
                   }});
  for (auto id : {"F1", "F2", "F3"}) photo_fields(id);
  cells.push_back(trash_cell("photos", "F2"));
  cells.push_back(trash_cell("photos", "F3"));
  cells.push_back({"shooting_scenarios", "scn_ortho_abo", "name", reader("shooting_scenarios", "scn_ortho_abo", "name"),
                   [](Poste& p, const std::string& v, bool same) {
                     catalog::ScenarioChanges c;
                     c.id = "scn_ortho_abo";
                     c.name = same ? reader("shooting_scenarios", "scn_ortho_abo", "name")(p).value_or("") : v;
                     return on_catalog(p, [&](catalog::CatalogManager& m) { return catalog::scenario_update(m.db(), c); });
                   }});
  for (int k = 1; k <= 8; ++k) {
    const std::string step = fmt::format("scn_ortho_abo_{:02}", k);
    cells.push_back({"shooting_scenario_steps", step, "name", reader("shooting_scenario_steps", step, "name"),
                     [step](Poste& p, const std::string& v, bool same) {
                       return on_catalog(p, [&](catalog::CatalogManager& m) -> Status {
                         // The whole list as it is here, the step renamed.
                         std::vector<catalog::StepInput> steps;
                         OSTREL_CHECK(m.db().query_each(
                             "SELECT id, name, hint FROM shooting_scenario_steps WHERE scenario_id = 'scn_ortho_abo' "
                             "ORDER BY position, id",
                             [&](const catalog::Row& r) -> Status {
                               OSTREL_TRY(auto id, r.get<std::string>(0));
                               OSTREL_TRY(auto name, r.get<std::string>(1));
                               OSTREL_TRY(auto hint, r.get<std::optional<std::string>>(2));
                               steps.push_back({id, id == step && !same ? v : name, hint});
                               return {};
                             }));
                         OSTREL_TRY(auto answer, catalog::scenario_steps_replace(m.db(), "scn_ortho_abo", steps));
                         (void)answer;
                         return {};
                       });
                     }});
  }
  cells.push_back({"classes", klass, "label", reader("classes", klass, "label"),
                   [klass](Poste& p, const std::string& v, bool same) {
                     const auto current = reader("classes", klass, "label")(p);
                     return on_catalog(p, [&](catalog::CatalogManager& m) {
                       return browse::class_rename(m.db(), klass, same ? current.value_or("") : v);
                     });
                   }});
  cells.push_back({"specialities", "implanto", "label", reader("specialities", "implanto", "label"),
                   [](Poste& p, const std::string& v, bool same) {
                     const auto current = reader("specialities", "implanto", "label")(p);
                     return on_catalog(p, [&](catalog::CatalogManager& m) {
                       return catalog::specialty_rename(m.db(), "implanto", same ? current.value_or("") : v);
                     });
                   }});
  cells.push_back({"custom_labels", label, "label_text", reader("custom_labels", label, "label_text"),
                   [label](Poste& p, const std::string& v, bool same) {
                     const auto current = reader("custom_labels", label, "label_text")(p);
                     return on_catalog(p, [&](catalog::CatalogManager& m) {
                       return browse::custom_label_update(m.db(), label, same ? current.value_or("") : v);
                     });
                   }});
  return cells;
}

// The package's patient notes, a photo's rating and another one's trash.
std::vector<Cell> package_cells(const std::string& patient, const std::string& rated, const std::string& trashed) {
  std::vector<Cell> cells;
  cells.push_back({"patients", patient, "notes", reader("patients", patient, "notes"),
                   [patient](Poste& p, const std::string& v, bool same) {
                     const auto current = held_value(reader("patients", patient, "notes")(p));
                     return on_catalog(p, [&](catalog::CatalogManager& m) {
                       catalog::UpdatePatientParams u;
                       u.id = patient;
                       u.notes = same ? current : v;
                       return catalog::patient_update(m, u);
                     });
                   }});
  cells.push_back(rating_cell(rated));
  cells.push_back(trash_cell("photos", trashed));
  return cells;
}

// A patient, a session and three photos of A with their originals; F1 is
// an upgraded catalog's photo whose content hash is not computed yet.
void shoot_practice(Poste& a) {
  auto& db = a.ws.db();
  exec(db, "INSERT INTO patients (id, nom, prenom) VALUES ('P1', 'Durand', 'Léa'), ('P2', 'Petit', 'Jean')");
  exec(db, "INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES ('S1', 'P1', 'Bilan', 'ortho')");
  const fs::path raw = a.ws.media() / "patients" / "P1" / "sessions" / "S1" / "raw";
  fs::create_directories(raw);
  const char* colours[] = {"blue", "green", "red"};
  for (int i = 1; i <= 3; ++i) {
    const std::string name = fmt::format("IMG_{:04}.JPG", i);
    catalog::testing::make_jpeg(raw / name, colours[i - 1], 300 + i, 200);
    const std::string hash = i == 1 ? "NULL" : "'" + b3(raw / name) + "'";
    exec(db, fmt::format("INSERT INTO photos (id, session_id, original_filename, raw_content_hash, raw_path, byte_size, "
                         "orientation, updated_at) VALUES ('F{}', 'S1', '{}', {}, "
                         "'media/patients/P1/sessions/S1/raw/{}', {}, 1, '{}')",
                         i, name, hash, name, fs::file_size(raw / name), kEarlier));
  }
}

// Runs one schedule; answers what went wrong, empty when nothing did.
std::string run_schedule(std::uint32_t seed, std::size_t steps) {
  std::mt19937 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  Practice w;
  std::vector<Poste*> stations{w.a_.get(), w.b_.get()};
  std::vector<std::string> journal;
  auto fault = [&](const std::string& what) {
    std::string out = fmt::format("graine {} : {}\n", seed, what);
    for (const auto& line : journal) out += "  " + line + "\n";
    return out;
  };
  const bool ahead = chance(0.5);
  const fs::path& package = schedule_package(ahead);
  journal.push_back(ahead ? "envoi d'un cabinet en avance de dix minutes" : "envoi daté d'avant le planning");

  shoot_practice(*w.a_);
  w.a_->sync_ok();
  w.b_->sync_ok();
  const std::string klass = w.a_->text("SELECT id FROM classes ORDER BY id LIMIT 1");
  const std::string label = w.a_->text("SELECT id FROM custom_labels WHERE is_predefined = 1 ORDER BY id LIMIT 1");
  std::vector<Cell> cells = practice_cells(klass, label);
  bool package_known = false;
  std::map<std::string, std::vector<Edit>> edits;  // by row, "table/id"
  // The cells of a row on a workstation before its first edit since it last
  // synced, and when (by "who/table/id"): edits that bring the row back to
  // them before it syncs again changed nothing there, and beat no one.
  std::map<std::string, std::pair<std::map<std::string, std::string>, std::chrono::steady_clock::time_point>>
      unsynced;
  std::set<std::string> erased;                    // "table/id"
  std::vector<std::string> created;                // patients made during the schedule
  bool hashed = false;
  const std::size_t late = 1 + pick(std::max<std::size_t>(1, steps / 2));
  std::size_t step = 0;
  auto who_of = [](const Poste& p) { return p.token.substr(p.token.size() - 1); };

  // Once a workstation opened the package, its rows' cells join the schedule.
  auto learn_package = [&](Poste& p) {
    if (package_known) return;
    auto pat = read_text(p, "SELECT id FROM patients WHERE nom = 'Dupont'");
    auto rated = read_text(p, "SELECT id FROM photos WHERE original_filename = 'IMG_0000.JPG' AND session_id <> 'S1'");
    auto trashed = read_text(p, "SELECT id FROM photos WHERE original_filename = 'IMG_0002.JPG' AND session_id <> 'S1'");
    if (!pat || !rated || !trashed) return;
    for (auto& c : package_cells(*pat, *rated, *trashed)) cells.push_back(std::move(c));
    package_known = true;
  };
  // The cells of a row as `p` holds them.
  auto row_cells = [&](Poste& p, const std::string& row) {
    std::map<std::string, std::string> out;
    for (auto& c : cells)
      if (c.row() == row) out[c.column] = c.read(p).value_or("(absent)");
    return out;
  };
  // One edit of a random cell on `p`: its row's cells after the command,
  // noted when it changed it.
  auto edit = [&](Poste& p, std::optional<std::size_t> which = std::nullopt) -> std::string {
    Cell& cell = cells[which.value_or(pick(cells.size()))];
    if (erased.contains(cell.table + "/" + cell.id)) return {};
    const auto before = cell.read(p);
    if (!before) return {};
    const std::string mine = who_of(p) + "/" + cell.row();
    if (!unsynced.contains(mine)) unsynced[mine] = {row_cells(p, cell.row()), std::chrono::steady_clock::now()};
    const std::string value = fmt::format("{}-{}-{}", who_of(p), step, pick(1000));
    auto done = cell.write(p, value, false);
    const auto after = cell.read(p);
    if (!done) {
      journal.push_back(fmt::format("{} : {} {} refusé : {}", step, who_of(p), cell.key(), done.error()));
      return {};
    }
    if (after && after != before) {
      auto now_cells = row_cells(p, cell.row());
      const auto& since = unsynced[mine];
      if (now_cells == since.first) {
        std::erase_if(edits[cell.row()], [&](const Edit& e) { return e.by == who_of(p) && e.at >= since.second; });
        journal.push_back(fmt::format("{} : {} {} = {} (la ligne revient à ce qu'elle tenait avant)", step, who_of(p),
                                      cell.key(), *after));
      } else {
        edits[cell.row()].push_back({std::move(now_cells), std::chrono::steady_clock::now(), who_of(p)});
        journal.push_back(fmt::format("{} : {} {} = {}", step, who_of(p), cell.key(), *after));
      }
    } else {
      journal.push_back(fmt::format("{} : {} {} inchangé", step, who_of(p), cell.key()));
    }
    return cell.key();
  };
  // `p` synced: its edits since reached the exchange (but those of a table
  // the server refused).
  auto synced = [&](const Poste& p, std::string_view refused = {}) {
    const std::string prefix = who_of(p) + "/";
    const std::string kept = refused.empty() ? std::string() : prefix + std::string(refused) + "/";
    std::erase_if(unsynced, [&](const auto& u) {
      return u.first.starts_with(prefix) && (kept.empty() || !u.first.starts_with(kept));
    });
  };
  // A patient made on `p` (its id known to the end checks).
  auto make_patient = [&](Poste& p, std::string_view name) -> std::string {
    const std::string id = fmt::format("N{}", step);
    auto done = on_catalog(p, [&](catalog::CatalogManager& m) -> Status {
      catalog::CreatePatientParams c;
      c.id = id;
      c.nom = fmt::format("{} {}", name, who_of(p));
      c.prenom = "Patient";
      OSTREL_TRY(auto made, catalog::patient_create(m, c));
      (void)made;
      return {};
    });
    if (!done) return "création de patient : " + done.error();
    created.push_back(id);
    journal.push_back(fmt::format("{} : {} crée le patient {}", step, who_of(p), id));
    return {};
  };
  auto open_package = [&](Poste& p) -> std::string {
    auto opened = envoi::importer(p.ws.state(), package, 320, 80);
    if (!opened) return "ouverture de l'envoi : " + opened.error();
    learn_package(p);
    journal.push_back(fmt::format("{} : {} ouvre l'envoi", step, who_of(p)));
    return {};
  };

  for (; step < steps; ++step) {
    if (step == late) {
      stations.push_back(&w.join_c(chance(0.5) ? Seeds::CreatedNow : Seeds::Kept));
      journal.push_back(fmt::format("{} : C rejoint le cabinet", step));
    }
    Poste& p = *stations[pick(stations.size())];
    const std::string who = who_of(p);
    const double roll = std::uniform_real_distribution<double>(0, 1)(rng);
    if (roll < 0.30) {
      edit(p);
    } else if (roll < 0.35) {
      // Writes that change nothing of what travels.
      for (int i = 0; i < 3; ++i) {
        Cell& cell = cells[pick(cells.size())];
        if (erased.contains(cell.table + "/" + cell.id) || !cell.read(p)) continue;
        if (auto done = cell.write(p, "", true); !done)
          return fault(fmt::format("{} réécrit tel quel : {}", cell.key(), done.error()));
      }
      journal.push_back(fmt::format("{} : {} écrit sans rien changer", step, who));
    } else if (roll < 0.39) {
      // This workstation's own columns.
      (void)on_catalog(p, [&](catalog::CatalogManager& m) -> Status {
        (void)catalog::patient_increment_open(m, "P1");
        return m.db().execute_batch("UPDATE sessions SET sync_status = 'synced'; UPDATE custom_labels SET "
                                    "usage_count = usage_count + 1 WHERE id IN (SELECT id FROM custom_labels LIMIT 3)");
      });
      journal.push_back(fmt::format("{} : {} écrit ses propres colonnes", step, who));
    } else if (roll < 0.42) {
      // Erasing a photo for good: it is gone everywhere.
      if (!erased.contains("photos/F3") && read_text(p, "SELECT id FROM photos WHERE id = 'F3'")) {
        auto done = on_catalog(p, [&](catalog::CatalogManager& m) { return catalog::hard_delete_photo(m, {}, "F3"); });
        if (!done) return fault("effacement de F3 : " + done.error());
        erased.insert("photos/F3");
        journal.push_back(fmt::format("{} : {} efface F3", step, who));
      }
    } else if (roll < 0.45) {
      if (auto made = make_patient(p, "Nouveau"); !made.empty()) return fault(made);
    } else if (roll < 0.48) {
      if (auto failed = open_package(p); !failed.empty()) return fault(failed);
    } else if (roll < 0.51) {
      if (&p != w.a_.get()) continue;
      // The backfill of an upgraded catalog (A holds the originals).
      auto n = catalog::run_raw_hash_backfill(p.ws.state(), {}, [](std::function<void()> job) -> Status {
        job();
        return {};
      });
      if (!n) return fault("calcul des empreintes : " + n.error());
      hashed = hashed || *n > 0;
      journal.push_back(fmt::format("{} : {} calcule {} empreinte(s)", step, who, *n));
    } else if (roll < 0.55) {
      // A push held by the server while a package opens and an edit is made
      // here; a patient made first, so that there is something to push.
      if (auto made = make_patient(p, "Envoyé"); !made.empty()) return fault(made);
      std::string meanwhile;
      auto r = w.sync_while_push_held(p, [&] {
        meanwhile = open_package(p);
        edit(p);
      });
      synced(p);
      if (!meanwhile.empty()) return fault(meanwhile);
      if (!r) return fault("synchronisation retenue : " + r.error());
      journal.push_back(fmt::format("{} : {} synchronise pendant l'envoi retenu ({} poussée(s))", step, who, r->pushed));
    } else if (roll < 0.59) {
      // A push refused or cut.
      static constexpr const char* kWays[] = {"500", "coupé avant", "coupé après", "table refusée"};
      const std::size_t way = pick(4);
      if (way == 0) w.office_.override_route("/sync/push", 500, R"({"error":"panne"})");
      if (way == 1) w.sync_switches({{"cut_push", "before"}});
      if (way == 2) w.sync_switches({{"cut_push", "after"}});
      if (way == 3) w.sync_switches({{"refuse_table", "photos"}});
      auto r = p.sync();
      // A push answered 500 or cut before it arrived exchanged nothing.
      if (way == 2) synced(p);
      if (way == 3) synced(p, "photos");
      w.office_.control("/override", {{"path", "/sync/push"}, {"status", nullptr}});
      w.sync_switches({{"cut_push", nullptr}, {"refuse_table", nullptr}});
      journal.push_back(fmt::format("{} : {} synchronise, envoi {} ({})", step, who, kWays[way],
                                    r ? "sans erreur" : r.error()));
    } else if (roll < 0.63) {
      // Several edits and syncs of one row within a second.
      const std::size_t which = pick(cells.size());
      for (int i = 0; i < 3 + static_cast<int>(pick(3)); ++i) {
        edit(p, which);
        auto r = p.sync();
        synced(p);
        if (!r) return fault("synchronisation rapprochée : " + r.error());
      }
      journal.push_back(fmt::format("{} : {} modifie et synchronise une ligne coup sur coup", step, who));
    } else if (roll < 0.66) {
      p.ws.restart();
      journal.push_back(fmt::format("{} : {} redémarre", step, who));
    } else {
      auto r = p.sync();
      synced(p);
      if (!r) return fault("synchronisation : " + r.error());
      journal.push_back(fmt::format("{} : {} synchronise ({} poussée(s), {} reçue(s))", step, who, r->pushed, r->pulled));
    }
    if (chance(0.3)) std::this_thread::sleep_for(std::chrono::milliseconds(pick(400)));
  }
  if (stations.size() < 3) stations.push_back(&w.join_c());
  // Every workstation syncs until none has anything left to push or pull
  // two rounds in a row (a change made in the second of its exchange waits
  // for that second: it goes with the round after).
  int quiet = 0;
  for (int round = 0; round < 8 && quiet < 2; ++round) {
    next_second();
    bool still = true;
    for (Poste* p : stations) {
      auto r = p->sync();
      if (!r) return fault("synchronisation finale : " + r.error());
      still = still && r->pushed == 0 && r->pulled == 0;
    }
    quiet = still ? quiet + 1 : 0;
  }
  if (quiet < 2) return fault("les postes échangent encore des lignes après huit tours");

  // What each workstation and the server know of a row: its date, its
  // exchanged and package versions, its entry in the log and the position.
  auto story = [&](const std::string& key) {
    const auto slash = key.find('/');
    const std::string table = key.substr(0, slash), id = key.substr(slash + 1);
    std::string out;
    for (Poste* p : stations)
      out += fmt::format(
          "\n  {} : daté {} ; échangé {} ; envoi {} ; journal {} ; position {}", p->token,
          read_text(*p, fmt::format("SELECT updated_at FROM {} WHERE id = '{}'", table, id)).value_or("-"),
          read_text(*p, fmt::format("SELECT substr(digest, 4, 8) || ' ' || updated_at FROM sync_row_exchanged WHERE "
                                    "table_name = '{}' AND record_id = '{}'",
                                    table, id))
              .value_or("-"),
          read_text(*p, fmt::format("SELECT substr(digest, 4, 8) || ' ' || updated_at FROM sync_row_package WHERE "
                                    "table_name = '{}' AND record_id = '{}'",
                                    table, id))
              .value_or("-"),
          read_text(*p, fmt::format("SELECT seq FROM sync_row_changes WHERE table_name = '{}' AND record_id = '{}'",
                                    table, id))
              .value_or("-"),
          read_text(*p, "SELECT group_concat(seq) FROM sync_push_position").value_or("-"));
    // Every push of the row, in order: by whom, dated when, holding what.
    const auto log = w.office_.requests();
    for (const auto& r : log) {
      if (r["method"] != "POST" || r["path"] != "/sync/push") continue;
      const auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
      if (!body.is_object()) continue;
      for (const auto& sent : body["rows"]) {
        if (sent["table_name"] != table || sent["record_id"] != id) continue;
        const auto payload = nlohmann::json::parse(sent["payload_json"].get<std::string>());
        std::string cells_sent;
        for (auto& c : cells)
          if (c.row() == key && payload.contains(c.column)) cells_sent += fmt::format(" {}={}", c.column, payload[c.column].dump());
        out += fmt::format("\n  poussée par {} datée {} :{}", r["headers"].value("Authorization", "").substr(7),
                           sent["row_updated_at"].get<std::string>(), cells_sent);
      }
    }
    auto row = w.held_row(table, id);
    out += "\n  serveur : " + (row.is_null() ? std::string("-")
                                            : fmt::format("{} {}", row["row_updated_at"].get<std::string>(),
                                                          row["origin_device_id"].get<std::string>()));
    return out;
  };

  // Every workstation holds the same rows.
  const auto reference = travelling_rows(*stations[0]);
  for (Poste* p : stations) {
    const auto held = travelling_rows(*p);
    for (const auto& [key, d] : reference)
      if (!held.contains(key) || held.at(key) != d)
        return fault(fmt::format("{} diffère sur {} de {} :\n  {}\n  {}{}", p->token, key, stations[0]->token, d,
                                 held.contains(key) ? held.at(key) : "(absent)", story(key)));
    for (const auto& [key, d] : held)
      if (!reference.contains(key)) return fault(fmt::format("{} seul à avoir {}", p->token, key));
  }
  // A row erased is gone; the patients made are there.
  for (const auto& key : erased)
    if (reference.contains(key)) return fault(fmt::format("{} effacé mais présent", key));
  for (const auto& id : created)
    if (!reference.contains("patients/" + id)) return fault(fmt::format("patient {} perdu", id));
  // The content hash computed here reached everyone.
  if (hashed && read_text(*w.a_, "SELECT raw_content_hash FROM photos WHERE id = 'F1'") == std::string(kNull))
    return fault("l'empreinte calculée de F1 n'est pas arrivée");
  // Each row holds the last edit made to it anywhere. Dates are whole
  // seconds: edits of one row on two workstations less than two seconds
  // apart are concurrent, and either may stand.
  for (const auto& [row, list] : edits) {
    if (erased.contains(row)) continue;
    // A content hash filled in travels with its row whole, dated after the
    // version it was filled into: that version may tie, in the second of an
    // edit made elsewhere, with the edit (the server keeps the first).
    if (hashed && row == "photos/F1") continue;
    if (list.empty()) continue;  // brought back to what it held, never synced between
    const auto held = row_cells(*stations[0], row);
    const Edit& last = list.back();
    bool fits = false;
    for (const auto& e : list)
      if (e.cells == held && (&e == &last || (e.by != last.by && last.at - e.at < std::chrono::milliseconds(2000))))
        fits = true;
    if (!fits) {
      std::string got, wanted;
      for (const auto& [column, value] : held) got += fmt::format(" {}=« {} »", column, value);
      for (const auto& [column, value] : last.cells) wanted += fmt::format(" {}=« {} »", column, value);
      return fault(fmt::format("{} tient{}, dernière modification{}{}", row, got, wanted, story(row)));
    }
  }
  // No row is dated after the clock.
  const std::string now = catalog_now();
  for (Poste* p : stations)
    for (std::string_view table : replicated_tables())
      if (auto n = p->count(fmt::format("SELECT COUNT(*) FROM {} WHERE substr(updated_at, 1, 19) > '{}'", table, now));
          n != 0)
        return fault(fmt::format("{} : {} ligne(s) de {} datée(s) après l'horloge", p->token, n, table));
  return {};
}

// Three workstations on seeded random schedules. OSTREL_SYNC_SCHEDULES sets
// the number of schedules (a few by default), OSTREL_SYNC_FIRST_SEED the
// first seed and OSTREL_SYNC_STEPS their length. A failing schedule prints
// its seed and its steps.
TEST(PracticeSchedule, EveryEditReachesEveryWorkstationAndNothingBeatsALaterOne) {
  const std::size_t count = env_count("OSTREL_SYNC_SCHEDULES", 3);
  const auto first = static_cast<std::uint32_t>(env_count("OSTREL_SYNC_FIRST_SEED", 1));
  const std::size_t steps = env_count("OSTREL_SYNC_STEPS", 36);
  for (std::uint32_t seed = first; seed < first + count; ++seed) {
    const std::string failed = run_schedule(seed, steps);
    ASSERT_TRUE(failed.empty()) << failed;
  }
}

}  // namespace
}  // namespace ostrel::sync::testing
