// Every edit a practice makes reaches every workstation, and nothing a
// workstation did not change beats it. Two or three workstations of one
// practice and the office-server double, each case on a path that lost an
// edit: an edit in the second of its row's push, a content hash filled in
// after the push, a workstation that joins later with its seeded rows, a
// case package opened before the pull, writes that change nothing; and the
// date a pulled row keeps, the deletions a workstation received. Then the
// paths that lost one since: rows written while a push is in flight, writes
// that change nothing of a seeded row, edits within the second of their
// exchange, failed pushes and a package from a practice whose clock is ahead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "browse/classes.h"
#include "browse/photos.h"
#include "catalog/app_test_support.h"
#include "patients/hash_backfill.h"
#include "patients/patients.h"
#include "patients/trash.h"
#include "sessions/scenarios.h"
#include "sessions/sessions.h"
#include "sessions/specialties.h"
#include "sync/practice_fixture.h"
#include "sync/transfer.h"

namespace ostrel::sync::testing {
namespace {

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
  // The photo as B holds it now (A's rating, B's hash) goes dated after A's
  // edit: once that second is over.
  next_second();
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
  const fs::path package = write_case_package(dir_ / "envoi", fmt::format("'{}'", kEarlier));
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

// ---- what a write, a failure or another clock does to what travels --------

// The office server holds A's push while the case package opens on A
// (rows new to the practice, dated before everything A pushed) and the
// backfill fills in a photo's content hash: after A's next syncs all of it
// has reached the server and B, whatever the held push answered.
TEST_F(PracticeEdits, RowsWrittenWhileAPushIsInFlightTravel) {
  const auto hashes = shoot(1);
  // An upgraded catalog: the hash not computed yet, the photo below
  // everything A pushes.
  exec(a_->ws.db(), fmt::format("UPDATE photos SET raw_content_hash = NULL, updated_at = '{}'", kEarlier));
  a_->sync_ok();
  b_->sync_ok();
  const auto package = write_case_package(dir_ / "envoi", fmt::format("'{}'", kEarlier));
  // An edit after the second of the patient's push, which goes at once.
  next_second();
  exec(a_->ws.db(), "UPDATE patients SET notes = 'Voir la radio' WHERE id = 'PAT1'");
  auto held_push = sync_while_push_held(*a_, [&] {
    auto opened = envoi::importer(a_->ws.state(), package, 800, 80);
    ASSERT_TRUE(opened) << opened.error();
    auto n = catalog::run_raw_hash_backfill(a_->ws.state(), {}, [](std::function<void()> job) -> Status {
      job();
      return {};
    });
    ASSERT_TRUE(n) << n.error();
    ASSERT_EQ(*n, 1u);
  });
  ASSERT_TRUE(held_push) << held_push.error();
  a_->sync_ok();
  a_->sync_ok();
  b_->sync_ok();

  EXPECT_EQ(held("photos", "PH0")["raw_content_hash"], hashes[0]);
  EXPECT_EQ(b_->text("SELECT COALESCE(raw_content_hash, '') FROM photos WHERE id = 'PH0'"), hashes[0]);
  const std::string pat = a_->text("SELECT id FROM patients WHERE nom = 'Dupont'");
  std::vector<std::pair<std::string, std::string>> rows = {{"patients", pat}, {"clinical_cases", "case1"}};
  rows.emplace_back("sessions", a_->text("SELECT id FROM sessions WHERE title = 'Contrôle'"));
  for (int i = 0; i < 3; ++i)
    rows.emplace_back("photos", a_->text(fmt::format("SELECT id FROM photos WHERE original_filename = 'IMG_{:04}.JPG' "
                                                     "AND session_id <> 'SES1'",
                                                     i)));
  for (const auto& [table, id] : rows) {
    EXPECT_TRUE(held(table, id).is_object()) << table << "/" << id;
    EXPECT_EQ(b_->count(fmt::format("SELECT COUNT(*) FROM {} WHERE id = '{}'", table, id)), 1) << table << "/" << id;
  }
  EXPECT_EQ(b_->text("SELECT COALESCE(notes, '') FROM patients WHERE id = 'PAT1'"), "Voir la radio");
}

// A write that changes nothing of what travels beats no colleague's edit:
// B replaces the steps of a predefined scenario renaming another step than
// A did, renames a class, a speciality and the scenario to their current
// names, before it pulled A's renames of them.
TEST_F(PracticeEdits, AWriteThatChangesNothingBeatsNoColleaguesEdit) {
  a_->sync_ok();
  b_->sync_ok();
  const std::string klass = a_->text("SELECT id FROM classes ORDER BY id LIMIT 1");
  const std::string klass_label = a_->text(fmt::format("SELECT label FROM classes WHERE id = '{}'", klass));
  const std::string scenario = "scn_ortho_abo";
  auto steps_renaming = [&](Poste& p, int index, const std::string& name) {
    std::vector<catalog::StepInput> steps;
    auto open = lock_open_catalog(p.ws.state());
    EXPECT_TRUE(open);
    EXPECT_TRUE(open->db().query_each(
        "SELECT id, name FROM shooting_scenario_steps WHERE scenario_id = ?1 ORDER BY position, id",
        [&](const catalog::Row& r) -> Status {
          OSTREL_TRY(auto id, r.get<std::string>(0));
          OSTREL_TRY(auto n, r.get<std::string>(1));
          steps.push_back({id, static_cast<int>(steps.size()) == index ? name : n, std::nullopt});
          return {};
        },
        scenario));
    auto replaced = catalog::scenario_steps_replace(open->db(), scenario, steps);
    EXPECT_TRUE(replaced) << replaced.error();
  };
  steps_renaming(*a_, 2, "Profil droit (A)");
  {
    auto open = lock_open_catalog(a_->ws.state());
    ASSERT_TRUE(browse::class_rename(open->db(), klass, "Classe renommée par A"));
    ASSERT_TRUE(catalog::specialty_rename(open->db(), "implanto", "Implantologie (A)"));
    catalog::ScenarioChanges renamed;
    renamed.id = scenario;
    renamed.name = "Série ABO du cabinet";
    ASSERT_TRUE(catalog::scenario_update(open->db(), renamed));
  }
  a_->sync_ok();
  next_second();
  const std::string step5_before = b_->text(
      fmt::format("SELECT name FROM shooting_scenario_steps WHERE scenario_id = '{}' AND position = 4", scenario));
  steps_renaming(*b_, 4, "Occlusale (B)");
  const std::string specialty_label = b_->text("SELECT label FROM specialities WHERE id = 'implanto'");
  catalog::ScenarioChanges same;
  same.id = scenario;
  same.name = b_->text(fmt::format("SELECT name FROM shooting_scenarios WHERE id = '{}'", scenario));
  {
    auto open = lock_open_catalog(b_->ws.state());
    ASSERT_TRUE(browse::class_rename(open->db(), klass, klass_label));
    ASSERT_TRUE(catalog::specialty_rename(open->db(), "implanto", specialty_label));
    ASSERT_TRUE(catalog::scenario_update(open->db(), same));
  }
  b_->sync_ok();
  a_->sync_ok();
  b_->sync_ok();

  for (Poste* p : all()) {
    SCOPED_TRACE(p->token);
    EXPECT_EQ(p->text(fmt::format("SELECT group_concat(name, ' | ') FROM (SELECT name FROM shooting_scenario_steps "
                                  "WHERE scenario_id = '{}' AND position IN (2, 4) ORDER BY position)",
                                  scenario)),
              "Profil droit (A) | Occlusale (B)");
    EXPECT_EQ(p->text(fmt::format("SELECT label FROM classes WHERE id = '{}'", klass)), "Classe renommée par A");
    EXPECT_EQ(p->text("SELECT label FROM specialities WHERE id = 'implanto'"), "Implantologie (A)");
    EXPECT_EQ(p->text(fmt::format("SELECT name FROM shooting_scenarios WHERE id = '{}'", scenario)),
              "Série ABO du cabinet");
  }
  EXPECT_NE(step5_before, "Occlusale (B)");
  EXPECT_EQ(held("classes", klass)["label"], "Classe renommée par A");
}

// Ten edits and syncs of one row within a second or two date it no later
// than the clock, on B and on the server, and A's edit made a second after
// B's last one wins everywhere.
TEST_F(PracticeEdits, EditsAndSyncsWithinASecondNeverDateARowAheadOfTheClock) {
  a_->ws.add_patient("P1", kEarlier);
  a_->sync_ok();
  b_->sync_ok();
  for (int i = 0; i < 10; ++i) {
    exec(b_->ws.db(), fmt::format("UPDATE patients SET notes = 'B-{}' WHERE id = 'P1'", i));
    b_->sync_ok();
    const std::string now = catalog_now();
    EXPECT_LE(b_->text("SELECT updated_at FROM patients WHERE id = 'P1'"), now) << i;
    if (auto row = held_row("patients", "P1"); !row.is_null()) {
      EXPECT_LE(row["row_updated_at"].get<std::string>(), now) << i;
    }
  }
  next_second();
  exec(a_->ws.db(), "UPDATE patients SET notes = 'A, après B' WHERE id = 'P1'");
  a_->sync_ok();
  b_->sync_ok();
  a_->sync_ok();
  b_->sync_ok();
  const std::string now = catalog_now();
  EXPECT_EQ(held("patients", "P1")["notes"], "A, après B");
  EXPECT_LE(held_row("patients", "P1")["row_updated_at"].get<std::string>(), now);
  for (Poste* p : all()) {
    SCOPED_TRACE(p->token);
    EXPECT_EQ(p->text("SELECT notes FROM patients WHERE id = 'P1'"), "A, après B");
    EXPECT_LE(p->text("SELECT updated_at FROM patients WHERE id = 'P1'"), now);
  }
}

// A push that the server refuses, or whose answer is cut (before or after
// the server took its rows), writes nothing on the workstation: not the
// date a change made in the second of its push goes with, not its
// exchange, not the push's position. The next sync sends it all the same.
TEST_F(PracticeEdits, APushThatFailsWritesNothing) {
  struct Failure {
    const char* name;
    std::function<void(PracticeEdits&)> set, clear;
  };
  const Failure failures[] = {
      {"500", [](PracticeEdits& t) { t.office_.override_route("/sync/push", 500, R"({"error":"panne"})"); },
       [](PracticeEdits& t) { t.office_.control("/override", {{"path", "/sync/push"}, {"status", nullptr}}); }},
      {"coupé avant", [](PracticeEdits& t) { t.sync_switches({{"cut_push", "before"}}); },
       [](PracticeEdits& t) { t.sync_switches({{"cut_push", nullptr}}); }},
      {"coupé après", [](PracticeEdits& t) { t.sync_switches({{"cut_push", "after"}}); },
       [](PracticeEdits& t) { t.sync_switches({{"cut_push", nullptr}}); }},
  };
  int n = 0;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    const std::string id = fmt::format("P{}", ++n);
    a_->ws.add_patient(id, kEarlier);
    a_->sync_ok();
    exec(a_->ws.db(), fmt::format("UPDATE patients SET nom = 'Martin' WHERE id = '{}'", id));
    a_->sync_ok();
    const std::string pushed_at = a_->text(fmt::format("SELECT updated_at FROM patients WHERE id = '{}'", id));
    // The correction, in the second of the push.
    exec(a_->ws.db(), fmt::format("UPDATE patients SET nom = 'Martinez' WHERE id = '{}'", id));
    exec(a_->ws.db(), fmt::format("UPDATE patients SET updated_at = '{}' WHERE id = '{}'", pushed_at, id));
    auto state = [&] {
      return a_->text(fmt::format("SELECT updated_at FROM patients WHERE id = '{}'", id)) + " | " +
             a_->text("SELECT group_concat(table_name || record_id || digest || updated_at) FROM sync_row_exchanged") +
             " | " + a_->text("SELECT push_watermark || last_sync_at FROM receiver_sync_state");
    };
    const std::string before = state();
    next_second();
    failure.set(*this);
    EXPECT_FALSE(a_->sync());
    EXPECT_EQ(state(), before);
    failure.clear(*this);
    a_->sync_ok();
    b_->sync_ok();
    EXPECT_EQ(b_->text(fmt::format("SELECT nom FROM patients WHERE id = '{}'", id)), "Martinez");
    EXPECT_EQ(held("patients", id)["nom"], "Martinez");
    EXPECT_LE(a_->text(fmt::format("SELECT updated_at FROM patients WHERE id = '{}'", id)), catalog_now());
  }
}

// A case package from a practice whose clock is ten minutes ahead: A opens
// it and, before its first sync, rates a photo, writes the patient's notes
// and puts a photo in the trash; C opens the same package before it pulled
// anything. The edits stand everywhere, no row is dated ahead of the clock,
// and C pushes none of the package's rows the server holds.
TEST_F(PracticeEdits, APackageFromAPracticeAheadBeatsNoEditOfThisOne) {
  const auto package = write_case_package(dir_ / "envoi", "datetime('now', '+10 minutes')");
  a_->sync_ok();
  b_->sync_ok();
  auto opened = envoi::importer(a_->ws.state(), package, 800, 80);
  ASSERT_TRUE(opened) << opened.error();
  const std::string pat = a_->text("SELECT id FROM patients WHERE nom = 'Dupont'");
  const std::string ph0 = a_->text("SELECT id FROM photos WHERE original_filename = 'IMG_0000.JPG'");
  const std::string ph2 = a_->text("SELECT id FROM photos WHERE original_filename = 'IMG_0002.JPG'");
  {
    auto open = lock_open_catalog(a_->ws.state());
    ASSERT_TRUE(browse::photo_set_rating(open->db(), ph0, 4));
    catalog::UpdatePatientParams notes;
    notes.id = pat;
    notes.notes = "Allergie à la pénicilline";
    ASSERT_TRUE(catalog::patient_update(**open, notes));
    ASSERT_TRUE(catalog::photo_delete(**open, ph2));
  }
  a_->sync_ok();
  Poste& c = join_c();
  auto again = envoi::importer(c.ws.state(), package, 800, 80);
  ASSERT_TRUE(again) << again.error();
  const auto from = office_.requests().size();
  c.sync_ok();
  const auto c_pushed = pushed_by(c, from);
  a_->sync_ok();
  c.sync_ok();
  b_->sync_ok();

  EXPECT_EQ(held("photos", ph0)["rating"], 4);
  EXPECT_EQ(held("patients", pat)["notes"], "Allergie à la pénicilline");
  EXPECT_FALSE(held("photos", ph2)["deleted_at"].is_null());
  const std::string now = catalog_now();
  for (Poste* p : all()) {
    SCOPED_TRACE(p->token);
    EXPECT_EQ(p->count(fmt::format("SELECT rating FROM photos WHERE id = '{}'", ph0)), 4);
    EXPECT_EQ(p->text(fmt::format("SELECT COALESCE(notes, '') FROM patients WHERE id = '{}'", pat)),
              "Allergie à la pénicilline");
    EXPECT_EQ(p->count(fmt::format("SELECT COUNT(*) FROM photos WHERE id = '{}' AND deleted_at IS NOT NULL", ph2)), 1);
    for (auto table : {"patients", "sessions", "photos", "clinical_cases"})
      EXPECT_EQ(p->count(fmt::format("SELECT COUNT(*) FROM {} WHERE updated_at > '{}'", table, now)), 0) << table;
  }
  for (const auto& [table, id] : c_pushed)
    EXPECT_FALSE(table == "patients" || table == "sessions" || table == "photos" || table == "clinical_cases")
        << "C pousse " << table << "/" << id << " que le serveur a déjà";
}

// A photo of a case package that A put in the trash and took out again (so
// holding the package's version once more, but not the one it exchanged)
// is an edit like any other: B's earlier edit of the photo, pulled while
// the server takes no push from A, does not replace it, and A's restore
// stands everywhere once the server takes pushes again.
TEST_F(PracticeEdits, AnEditBackToThePackagesVersionBeatsAnEarlierOne) {
  const auto package = write_case_package(dir_ / "envoi", fmt::format("'{}'", kEarlier));
  auto opened = envoi::importer(a_->ws.state(), package, 800, 80);
  ASSERT_TRUE(opened) << opened.error();
  const std::string ph2 = a_->text("SELECT id FROM photos WHERE original_filename = 'IMG_0002.JPG'");
  a_->sync_ok();
  b_->sync_ok();
  next_second();
  {
    auto open = lock_open_catalog(a_->ws.state());
    ASSERT_TRUE(catalog::photo_delete(**open, ph2));
  }
  a_->sync_ok();
  b_->sync_ok();
  next_second();
  {
    auto open = lock_open_catalog(b_->ws.state());
    ASSERT_TRUE(browse::photo_set_rating(open->db(), ph2, 5));
  }
  b_->sync_ok();
  next_second();
  {
    auto open = lock_open_catalog(a_->ws.state());
    ASSERT_TRUE(catalog::trash_restore(**open, ph2));
  }
  sync_switches({{"refuse_writes", true}});
  (void)a_->sync();
  sync_switches({{"refuse_writes", false}});
  EXPECT_EQ(a_->count(fmt::format("SELECT COUNT(*) FROM photos WHERE id = '{}' AND deleted_at IS NULL", ph2)), 1);
  a_->sync_ok();
  b_->sync_ok();

  EXPECT_TRUE(held("photos", ph2)["deleted_at"].is_null());
  for (Poste* p : all()) {
    SCOPED_TRACE(p->token);
    EXPECT_EQ(p->count(fmt::format("SELECT COUNT(*) FROM photos WHERE id = '{}' AND deleted_at IS NULL", ph2)), 1);
    EXPECT_EQ(p->count(fmt::format("SELECT rating FROM photos WHERE id = '{}'", ph2)), 0);
  }
}

// A's push of a note is cut after the server took it; A then clears the
// note again, back to the version it exchanged before: that edit stands
// everywhere, not the note A's own push brings back.
TEST_F(PracticeEdits, AnEditBackAfterACutPushStands) {
  a_->ws.add_patient("P1", kEarlier);
  a_->sync_ok();
  b_->sync_ok();
  next_second();
  exec(a_->ws.db(), "UPDATE patients SET notes = 'quatre' WHERE id = 'P1'");
  sync_switches({{"cut_push", "after"}});
  EXPECT_FALSE(a_->sync());
  sync_switches({{"cut_push", nullptr}});
  next_second();
  exec(a_->ws.db(), "UPDATE patients SET notes = NULL WHERE id = 'P1'");
  a_->sync_ok();
  b_->sync_ok();
  a_->sync_ok();
  EXPECT_TRUE(held("patients", "P1")["notes"].is_null());
  for (Poste* p : all()) EXPECT_EQ(p->text("SELECT COALESCE(notes, '-') FROM patients WHERE id = 'P1'"), "-") << p->token;
}

}  // namespace
}  // namespace ostrel::sync::testing
