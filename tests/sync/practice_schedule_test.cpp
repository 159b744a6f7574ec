// Every edit reaches every workstation and nothing beats a later one, on
// seeded random schedules of the program's own commands on three
// workstations and the office-server double.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "patients/patients.h"
#include "sessions/sessions.h"
#include "sync/practice_fixture.h"

namespace ostrel::sync::testing {
namespace {

// ---- the invariant, on a seeded random schedule ------------------------------

// One practice for one schedule: A and B from the start, C created at a
// random step; a case package every workstation may open.
struct Practice final : PracticeEdits {
  void TestBody() override {}
};

// The package of one case, its rows dated well before the schedule.
const fs::path& schedule_package() {
  static catalog::testing::TempDir dir;
  static const fs::path path = [] {
    CatalogState sender;
    EXPECT_TRUE(catalog::testing::open_new_catalog(sender, dir.path() / "S"));
    (void)envoi::testing::seed_case(sender, dir.path() / "S", 320, 240);
    {
      auto open = lock_open_catalog(sender);
      for (auto table : {"patients", "sessions", "photos", "clinical_cases"})
        exec(open->db(), fmt::format("UPDATE {} SET updated_at = '{}'", table, kEarlier));
    }
    const fs::path p = dir.path() / "cas.ostrel";
    auto demande = envoi::demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), true);
    EXPECT_TRUE(demande);
    EXPECT_TRUE(envoi::ecrire_envoi(sender, *demande, p, std::nullopt, "1.0.0", [](auto, auto) {}));
    return p;
  }();
  return path;
}

// A travelling column of one row that the schedule edits.
struct Target {
  std::string table, id, column;
};

struct Edit {
  std::string value;
  std::chrono::steady_clock::time_point at;
  std::string by;
};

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
    std::string list;
    for (const auto& n : *names) list += (list.empty() ? "" : ", ") + n;
    auto stmt = p.ws.db().prepare(fmt::format("SELECT {} FROM {}", list, table));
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

  auto& a = w.a_->ws.db();
  exec(a, "INSERT INTO patients (id, nom, prenom) VALUES ('P1', 'Durand', 'Léa'), ('P2', 'Petit', 'Jean')");
  exec(a, "INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES ('S1', 'P1', 'Bilan', 'ortho')");
  w.a_->sync_ok();
  w.b_->sync_ok();
  const std::string label = w.a_->text("SELECT id FROM custom_labels WHERE is_predefined = 1 ORDER BY id LIMIT 1");
  // The package's patient: its id is known once a workstation opened it.
  std::vector<Target> targets = {{"patients", "P1", "notes"},         {"patients", "P2", "notes"},
                                       {"sessions", "S1", "title"},         {"specialities", "implanto", "label"},
                                       {"custom_labels", label, "label_text"}, {"patients", "", "notes"}};
  std::map<std::size_t, std::vector<Edit>> edits;
  const std::size_t late = 1 + pick(std::max<std::size_t>(1, steps / 2));

  for (std::size_t step = 0; step < steps; ++step) {
    if (step == late) {
      stations.push_back(&w.join_c(chance(0.5) ? Seeds::CreatedNow : Seeds::Kept));
      journal.push_back(fmt::format("{} : C rejoint le cabinet", step));
    }
    Poste& p = *stations[pick(stations.size())];
    const std::string who = p.token.substr(p.token.size() - 1);
    auto& db = p.ws.db();
    const double roll = std::uniform_real_distribution<double>(0, 1)(rng);
    if (roll < 0.36) {
      const std::size_t t = pick(targets.size());
      Target& target = targets[t];
      if (target.id.empty()) {
        auto id = db.query_optional<std::string>("SELECT id FROM patients WHERE nom = 'Dupont'");
        if (!id || !*id) continue;
        target.id = **id;
      }
      if (p.count(fmt::format("SELECT COUNT(*) FROM {} WHERE id = '{}'", target.table, target.id)) == 0) continue;
      const std::string value = fmt::format("{}-{}", who, step);
      exec(db, fmt::format("UPDATE {} SET {} = '{}' WHERE id = '{}'", target.table, target.column, value, target.id));
      edits[t].push_back({value, std::chrono::steady_clock::now(), who});
      journal.push_back(fmt::format("{} : {} {}/{}.{} = {}", step, who, target.table, target.id, target.column, value));
    } else if (roll < 0.44) {
      // This workstation's own columns.
      exec(db, "UPDATE patients SET open_count = COALESCE(open_count, 0) + 1, last_opened_at = datetime('now')");
      exec(db, "UPDATE custom_labels SET usage_count = usage_count + 1 WHERE id IN (SELECT id FROM custom_labels "
               "LIMIT 3)");
      exec(db, "UPDATE sessions SET sync_status = 'synced'");
      journal.push_back(fmt::format("{} : {} écrit ses propres colonnes", step, who));
    } else if (roll < 0.52) {
      // Writes that change nothing.
      auto open = lock_open_catalog(p.ws.state());
      if (!open) return fault(open.error());
      auto specialty =
          open->db().query_optional<std::optional<std::string>>("SELECT specialty_id FROM sessions WHERE id = 'S1'");
      if (specialty && *specialty && **specialty) {
        EXPECT_TRUE(catalog::session_set_specialty(open->db(), "S1", **specialty));
      }
      catalog::UpdatePatientParams same;
      same.id = "P2";
      same.nom = "Petit";
      if (auto has = open->db().query_optional<std::int64_t>("SELECT 1 FROM patients WHERE id = 'P2'"); has && *has) {
        EXPECT_TRUE(catalog::patient_update(**open, same));
      }
      journal.push_back(fmt::format("{} : {} écrit sans rien changer", step, who));
    } else if (roll < 0.57) {
      auto opened = envoi::importer(p.ws.state(), schedule_package(), 320, 80);
      if (!opened) return fault("ouverture de l'envoi : " + opened.error());
      journal.push_back(fmt::format("{} : {} ouvre l'envoi", step, who));
    } else if (roll < 0.62) {
      p.ws.restart();
      journal.push_back(fmt::format("{} : {} redémarre", step, who));
    } else {
      auto r = p.sync();
      if (!r) return fault("synchronisation : " + r.error());
      journal.push_back(fmt::format("{} : {} synchronise ({} poussée(s), {} reçue(s))", step, who, r->pushed, r->pulled));
    }
    if (chance(0.3)) std::this_thread::sleep_for(std::chrono::milliseconds(pick(400)));
  }
  if (stations.size() < 3) stations.push_back(&w.join_c());
  for (int round = 0; round < 2; ++round)
    for (Poste* p : stations)
      if (auto r = p->sync(); !r) return fault("synchronisation finale : " + r.error());

  // Every workstation holds the same rows.
  const auto reference = travelling_rows(*stations[0]);
  for (Poste* p : stations) {
    const auto held = travelling_rows(*p);
    for (const auto& [key, d] : reference)
      if (!held.contains(key) || held.at(key) != d)
        return fault(fmt::format("{} diffère sur {} de {} :\n  {}\n  {}", p->token, key, stations[0]->token, d,
                                 held.contains(key) ? held.at(key) : "(absent)"));
    for (const auto& [key, d] : held)
      if (!reference.contains(key)) return fault(fmt::format("{} seul à avoir {}", p->token, key));
  }
  // Each row holds the last edit made to it anywhere. Dates are whole
  // seconds: edits of one row on two workstations less than two seconds
  // apart are concurrent, and either may stand.
  for (const auto& [t, list] : edits) {
    const Target& target = targets[t];
    const std::string value = stations[0]->text(
        fmt::format("SELECT COALESCE({}, '') FROM {} WHERE id = '{}'", target.column, target.table, target.id));
    const Edit& last = list.back();
    bool fits = false;
    for (const auto& e : list)
      if (e.value == value && (&e == &last || (e.by != last.by && last.at - e.at < std::chrono::milliseconds(2000))))
        fits = true;
    if (!fits)
      return fault(fmt::format("{}/{}.{} vaut « {} », dernière modification « {} »", target.table, target.id,
                               target.column, value, last.value));
  }
  // And nothing is left to push.
  for (Poste* p : stations) {
    auto r = p->sync();
    if (!r) return fault("synchronisation de contrôle : " + r.error());
    if (r->pushed != 0) return fault(fmt::format("{} pousse encore {} ligne(s)", p->token, r->pushed));
  }
  return {};
}

// Three workstations on a seeded random schedule of edits, own-column
// writes, writes that change nothing, a package opened, a workstation
// created late, restarts and syncs in random order (several in one second),
// all synced twice at the end. OSTREL_SYNC_SCHEDULES sets the number of
// schedules (a few by default), OSTREL_SYNC_FIRST_SEED the first seed.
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
