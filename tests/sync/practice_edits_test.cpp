// Every edit a practice makes reaches every workstation, and nothing a
// workstation did not change beats it. Two or three workstations of one
// practice and the office-server double, each case on a path that lost an
// edit: an edit in the second of its row's push, a content hash filled in
// after the push, a workstation that joins later with its seeded rows, a
// case package opened before the pull, writes that change nothing; and the
// date a pulled row keeps, the deletions a workstation received.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "catalog/app_test_support.h"
#include "envoi/case_fixture.h"
#include "envoi/envoi.h"
#include "patients/hash_backfill.h"
#include "patients/patients.h"
#include "sessions/sessions.h"
#include "sync/cycle_fixture.h"
#include "sync/transfer.h"

namespace ostrel::sync::testing {
namespace {

// The date rows made elsewhere carry in these tests: well before the edits.
constexpr std::string_view kEarlier = "2025-06-02 08:00:00";

// Waits into the next second: a write dated "now" after this is not in the
// same second as what came before.
void next_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

class PracticeEdits : public SyncCycle {
 public:
  PracticeEdits() {
    // The workstations as this build creates them, seeded rows and all.
    a_ = std::make_unique<Poste>(dir_ / "A2", "tok-poste-a", edit_journal::device_id(), office_, Seeds::Kept);
    b_ = std::make_unique<Poste>(dir_ / "B2", "tok-poste-b", "POSTE-B-0000", office_, Seeds::Kept);
  }

  // A third workstation that joins the practice now.
  Poste& join_c(Seeds seeds = Seeds::Kept) {
    c_ = std::make_unique<Poste>(dir_ / "C", "tok-poste-c", "POSTE-C-0000", office_, seeds);
    office_.control("/state", {{"token", c_->token}});
    sync_switches({{"devices", {{a_->token, a_->device}, {b_->token, b_->device}, {c_->token, c_->device}}}});
    return *c_;
  }

  // The rows `p` pushed from request `from` of the double's log on.
  std::vector<std::pair<std::string, std::string>> pushed_by(const Poste& p, std::size_t from = 0) {
    std::vector<std::pair<std::string, std::string>> out;
    auto log = office_.requests();
    for (std::size_t i = from; i < log.size(); ++i) {
      const auto& r = log[i];
      if (r["method"] != "POST" || r["path"] != "/sync/push") continue;
      if (r["headers"].value("Authorization", "") != "Bearer " + p.token) continue;
      for (const auto& row : nlohmann::json::parse(r["body"].get<std::string>())["rows"])
        out.emplace_back(row["table_name"], row["record_id"]);
    }
    return out;
  }

  // The row the server holds for (table, id), null when none.
  nlohmann::json held_row(std::string_view table, std::string_view id) {
    const auto rows = server_rows();
    for (const auto& r : rows["rows"])
      if (r["table_name"].get<std::string>() == table && r["record_id"].get<std::string>() == id) return r;
    return nullptr;
  }
  nlohmann::json held(std::string_view table, std::string_view id) {
    auto r = held_row(table, id);
    return r.is_null() ? r : nlohmann::json::parse(r["payload_json"].get<std::string>());
  }

  std::vector<Poste*> all() {
    std::vector<Poste*> out{a_.get(), b_.get()};
    if (c_) out.push_back(c_.get());
    return out;
  }

  std::unique_ptr<Poste> c_;
};

// The correction of a name in the second the first name was pushed
// gets the same date as the pushed row; it still travels, dated one second
// after it, and the workstation holds the date it pushed.
TEST_F(PracticeEdits, AnEditInTheSecondOfItsPushTravels) {
  a_->ws.add_patient("P1", kEarlier);
  a_->sync_ok();
  b_->sync_ok();
  exec(a_->ws.db(), "UPDATE patients SET nom = 'Martin' WHERE id = 'P1'");
  a_->sync_ok();
  const std::string pushed_at = a_->text("SELECT updated_at FROM patients WHERE id = 'P1'");
  ASSERT_EQ(held_row("patients", "P1")["row_updated_at"], pushed_at);
  // The correction, 0.8 s later: its stamp writes the second of the push.
  exec(a_->ws.db(), "UPDATE patients SET nom = 'Martinez' WHERE id = 'P1'");
  exec(a_->ws.db(), fmt::format("UPDATE patients SET updated_at = '{}' WHERE id = 'P1'", pushed_at));
  a_->sync_ok();
  // Another edit later moves the watermark on.
  next_second();
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom) VALUES ('P2', 'Petit', 'Jean')");
  a_->sync_ok();
  b_->sync_ok();

  EXPECT_EQ(held("patients", "P1")["nom"], "Martinez");
  for (Poste* p : all()) EXPECT_EQ(p->text("SELECT nom FROM patients WHERE id = 'P1'"), "Martinez") << p->token;
  const std::string dated = a_->text("SELECT updated_at FROM patients WHERE id = 'P1'");
  EXPECT_GT(dated, pushed_at);
  EXPECT_EQ(held_row("patients", "P1")["row_updated_at"], dated);
  EXPECT_EQ(b_->text("SELECT updated_at FROM patients WHERE id = 'P1'"), dated);
  // Once travelled, it is not pushed again.
  const auto from = office_.requests().size();
  a_->sync_ok();
  EXPECT_TRUE(pushed_by(*a_, from).empty());
}

// The original's content hash written by the background backfill
// after the photo's row was pushed reaches the server, and the colleague
// fetches the original by it.
TEST_F(PracticeEdits, AHashFilledInAfterThePushReachesColleagues) {
  const auto hashes = shoot(1);
  // An upgraded catalog: the hash is not computed yet, and the photo lies
  // below the watermark of the push (its patient was written later).
  exec(a_->ws.db(), fmt::format("UPDATE photos SET raw_content_hash = NULL, updated_at = '{}'", kEarlier));
  a_->sync_ok();
  b_->sync_ok();
  ASSERT_EQ(b_->count("SELECT COUNT(*) FROM photos WHERE id = 'PH0' AND raw_content_hash IS NULL"), 1);

  auto n = catalog::run_raw_hash_backfill(a_->ws.state(), {}, [](std::function<void()> job) -> Status {
    job();
    return {};
  });
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(*n, 1u);
  a_->sync_ok();
  b_->sync_ok();

  EXPECT_EQ(held("photos", "PH0")["raw_content_hash"], hashes[0]);
  EXPECT_EQ(b_->text("SELECT raw_content_hash FROM photos WHERE id = 'PH0'"), hashes[0]);
  const std::string raw = b_->text("SELECT COALESCE(raw_path, '') FROM photos WHERE id = 'PH0'");
  ASSERT_FALSE(raw.empty()) << "original jamais téléchargé";
  EXPECT_EQ(b3(b_->ws.root() / raw), hashes[0]);
}

// The hash that B filled in survives the colleague's later edit of the
// photo, pulled without it, and reaches A with that edit.
TEST_F(PracticeEdits, AHashKnownHereSurvivesAColleaguesLaterEditWithoutIt) {
  const auto hashes = shoot(1);
  exec(a_->ws.db(), fmt::format("UPDATE photos SET raw_content_hash = NULL, updated_at = '{}'", kEarlier));
  a_->sync_ok();
  b_->sync_ok();
  // B holds the original too (copied by hand): its backfill finds it.
  const std::string raw = a_->text("SELECT raw_path FROM photos WHERE id = 'PH0'");
  fs::create_directories((b_->ws.root() / raw).parent_path());
  fs::copy_file(a_->ws.root() / raw, b_->ws.root() / raw);
  exec(b_->ws.db(), fmt::format("UPDATE photos SET raw_path = '{}' WHERE id = 'PH0'", raw));
  auto n = catalog::run_raw_hash_backfill(b_->ws.state(), {}, [](std::function<void()> job) -> Status {
    job();
    return {};
  });
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(*n, 1u);
  next_second();
  exec(a_->ws.db(), "UPDATE photos SET rating = 3 WHERE id = 'PH0'");
  a_->sync_ok();
  b_->sync_ok();
  b_->sync_ok();
  a_->sync_ok();

  EXPECT_EQ(held("photos", "PH0")["rating"], 3);
  EXPECT_EQ(held("photos", "PH0")["raw_content_hash"], hashes[0]);
  for (Poste* p : all())
    EXPECT_EQ(p->text("SELECT rating || ' ' || raw_content_hash FROM photos WHERE id = 'PH0'"), "3 " + hashes[0])
        << p->token;
}

// A workstation created after A renamed a seeded speciality and a
// predefined label and erased an unused speciality reverts none of it, and
// pushes none of its seeded rows.
TEST_F(PracticeEdits, AWorkstationThatJoinsLaterRevertsNoSeededRow) {
  const std::string label = a_->text("SELECT id FROM custom_labels WHERE is_predefined = 1 ORDER BY id LIMIT 1");
  ASSERT_EQ(a_->count("SELECT COUNT(*) FROM specialities WHERE id IN ('implanto', 'paro')"), 2);
  exec(a_->ws.db(), "UPDATE specialities SET label = 'Implantologie avancée' WHERE id = 'implanto'");
  exec(a_->ws.db(), fmt::format("UPDATE custom_labels SET label_text = 'Vue du cabinet' WHERE id = '{}'", label));
  exec(a_->ws.db(), "DELETE FROM specialities WHERE id = 'paro'");
  a_->sync_ok();
  b_->sync_ok();
  next_second();
  Poste& c = join_c(Seeds::CreatedNow);
  const auto from = office_.requests().size();
  c.sync_ok();
  a_->sync_ok();
  b_->sync_ok();
  c.sync_ok();

  EXPECT_EQ(held("specialities", "implanto")["label"], "Implantologie avancée");
  EXPECT_EQ(held("custom_labels", label)["label_text"], "Vue du cabinet");
  if (auto paro = held_row("specialities", "paro"); !paro.is_null()) {
    auto tomb = held_row("tombstones", "specialities/paro");
    ASSERT_FALSE(tomb.is_null());
    EXPECT_LE(paro["row_updated_at"].get<std::string>(), tomb["row_updated_at"].get<std::string>());
  }
  for (Poste* p : all()) {
    SCOPED_TRACE(p->token);
    EXPECT_EQ(p->text("SELECT label FROM specialities WHERE id = 'implanto'"), "Implantologie avancée");
    EXPECT_EQ(p->text(fmt::format("SELECT label_text FROM custom_labels WHERE id = '{}'", label)), "Vue du cabinet");
    EXPECT_EQ(p->count("SELECT COUNT(*) FROM specialities WHERE id = 'paro'"), 0);
  }
  const std::set<std::string> seeded = {"specialities", "classes", "custom_labels", "shooting_scenarios",
                                        "shooting_scenario_steps"};
  std::size_t seeds_pushed = 0;
  for (const auto& [table, id] : pushed_by(c, from)) seeds_pushed += seeded.contains(table);
  EXPECT_EQ(seeds_pushed, 0u);
  // An edit of a seeded row made on C still travels.
  exec(c.ws.db(), "UPDATE specialities SET color = '#123456' WHERE id = 'ortho'");
  c.sync_ok();
  a_->sync_ok();
  EXPECT_EQ(a_->text("SELECT color FROM specialities WHERE id = 'ortho'"), "#123456");
}

// C opens a case package before it has pulled the case that A
// opened, synced and edited since: the edits stay. The case's rows, new to
// the practice when A opened it, travelled although A had synced before.
TEST_F(PracticeEdits, APackageOpenedBeforeThePullRevertsNothing) {
  CatalogState sender;
  ASSERT_TRUE(catalog::testing::open_new_catalog(sender, dir_ / "S"));
  (void)envoi::testing::seed_case(sender, dir_ / "S", 400, 300);
  {
    auto open = lock_open_catalog(sender);
    for (auto table : {"patients", "sessions", "photos", "clinical_cases"})
      exec(open->db(), fmt::format("UPDATE {} SET updated_at = '{}'", table, kEarlier));
  }
  const fs::path package = dir_ / "cas.ostrel";
  auto demande = envoi::demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), true);
  ASSERT_TRUE(demande);
  ASSERT_TRUE(envoi::ecrire_envoi(sender, *demande, package, std::nullopt, "1.0.0", [](auto, auto) {}));

  a_->ws.add_patient("P0");
  a_->sync_ok();
  auto opened = envoi::importer(a_->ws.state(), package, 800, 80);
  ASSERT_TRUE(opened) << opened.error();
  // The package names its rows after the case: the same ids wherever it is opened.
  const std::string pat = a_->text("SELECT id FROM patients WHERE nom = 'Dupont'");
  const std::string ses = a_->text("SELECT id FROM sessions WHERE title = 'Contrôle'");
  const std::string ph0 = a_->text("SELECT id FROM photos WHERE original_filename = 'IMG_0000.JPG'");
  const std::string ph2 = a_->text("SELECT id FROM photos WHERE original_filename = 'IMG_0002.JPG'");  a_->sync_ok();
  for (auto [table, id] : {std::pair<std::string, std::string>{"patients", pat}, {"sessions", ses},
                           {"photos", ph0}, {"photos", ph2}, {"clinical_cases", "case1"}})
    EXPECT_TRUE(held(table, id).is_object()) << table << "/" << id;

  exec(a_->ws.db(), fmt::format("UPDATE photos SET rating = 4 WHERE id = '{}'", ph0));
  exec(a_->ws.db(), fmt::format("UPDATE patients SET notes = 'Allergie à la pénicilline' WHERE id = '{}'", pat));
  exec(a_->ws.db(), fmt::format("UPDATE photos SET deleted_at = datetime('now'), deleted_root = id WHERE id = '{}'", ph2));
  a_->sync_ok();
  next_second();
  Poste& c = join_c();
  auto again = envoi::importer(c.ws.state(), package, 800, 80);
  ASSERT_TRUE(again) << again.error();
  c.sync_ok();
  a_->sync_ok();
  c.sync_ok();

  EXPECT_EQ(held("photos", ph0)["rating"], 4);
  EXPECT_EQ(held("patients", pat)["notes"], "Allergie à la pénicilline");
  EXPECT_FALSE(held("photos", ph2)["deleted_at"].is_null());
  for (Poste* p : {a_.get(), &c}) {
    SCOPED_TRACE(p->token);
    EXPECT_EQ(p->count(fmt::format("SELECT rating FROM photos WHERE id = '{}'", ph0)), 4);
    EXPECT_EQ(p->text(fmt::format("SELECT notes FROM patients WHERE id = '{}'", pat)), "Allergie à la pénicilline");
    EXPECT_EQ(p->count(fmt::format("SELECT COUNT(*) FROM photos WHERE id = '{}' AND deleted_at IS NOT NULL", ph2)), 1);
  }
}

// On a catalog upgraded from an earlier build (rows pulled without
// an exchange record), choosing the speciality a session already has and
// saving a patient unchanged date nothing, and push nothing over the
// colleague's later edits.
TEST_F(PracticeEdits, AWriteThatChangesNothingDatesNoRow) {
  a_->ws.add_patient("P1", kEarlier);
  exec(a_->ws.db(), fmt::format("INSERT INTO sessions (id, patient_id, title, specialty_id, updated_at) "
                                "VALUES ('S1', 'P1', 'Bilan', 'ortho', '{}')",
                                kEarlier));
  a_->sync_ok();
  b_->sync_ok();
  exec(b_->ws.db(), "DELETE FROM sync_row_exchanged");
  exec(b_->ws.db(), "DELETE FROM sync_row_digest");
  exec(a_->ws.db(), "UPDATE sessions SET title = 'Bilan initial' WHERE id = 'S1'");
  exec(a_->ws.db(), "UPDATE patients SET notes = 'Voir la radio' WHERE id = 'P1'");
  a_->sync_ok();
  next_second();
  {
    auto open = lock_open_catalog(b_->ws.state());
    ASSERT_TRUE(open);
    ASSERT_TRUE(catalog::session_set_specialty(open->db(), "S1", std::string("ortho")));
    catalog::UpdatePatientParams same;
    same.id = "P1";
    same.nom = "Durand";
    same.prenom = "Léa";
    ASSERT_TRUE(catalog::patient_update(**open, same));
  }
  EXPECT_EQ(b_->text("SELECT updated_at FROM sessions WHERE id = 'S1'"), kEarlier);
  EXPECT_EQ(b_->text("SELECT updated_at FROM patients WHERE id = 'P1'"), kEarlier);
  const auto from = office_.requests().size();
  b_->sync_ok();
  a_->sync_ok();
  EXPECT_TRUE(pushed_by(*b_, from).empty());
  EXPECT_EQ(held("sessions", "S1")["title"], "Bilan initial");
  EXPECT_EQ(held("patients", "P1")["notes"], "Voir la radio");
  for (Poste* p : all()) {
    EXPECT_EQ(p->text("SELECT title FROM sessions WHERE id = 'S1'"), "Bilan initial") << p->token;
    EXPECT_EQ(p->text("SELECT notes FROM patients WHERE id = 'P1'"), "Voir la radio") << p->token;
  }
}

// A pulled label keeps the date it came with (its stamp trigger took the
// pull's own write for an edit); a deletion received is not pushed back.
TEST_F(PracticeEdits, PulledRowsKeepTheirDateAndDeletionsDoNotGoBack) {
  exec(a_->ws.db(),
       fmt::format("INSERT INTO custom_labels (id, label_text, updated_at) VALUES ('LBL9', 'Contrôle', '{}')", kEarlier));
  a_->ws.add_patient("P9", kEarlier);
  a_->sync_ok();
  b_->sync_ok();
  exec(a_->ws.db(), "UPDATE custom_labels SET label_text = 'Contrôle à 6 mois' WHERE id = 'LBL9'");
  exec(a_->ws.db(), "DELETE FROM patients WHERE id = 'P9'");
  a_->sync_ok();
  const std::string dated = a_->text("SELECT updated_at FROM custom_labels WHERE id = 'LBL9'");
  next_second();
  const auto from = office_.requests().size();
  b_->sync_ok();
  EXPECT_EQ(b_->text("SELECT label_text || ' ' || updated_at FROM custom_labels WHERE id = 'LBL9'"),
            "Contrôle à 6 mois " + dated);
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM patients WHERE id = 'P9'"), 0);
  b_->sync_ok();
  EXPECT_TRUE(pushed_by(*b_, from).empty());
}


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
