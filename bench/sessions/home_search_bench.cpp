// Home search over a catalog of 10,000 patients and 50,000 sessions (with
// 20,000 photos on scenario steps and 2,000 clinical cases), called through
// the dispatcher as the front end calls it. Each repetition is one call;
// p95 is computed over the repetitions. Goal: p95 < 20 ms once warm.
//
//   build/bench/sessions/bench_sessions_home_search [--benchmark_filter=...]
//
// Making the catalog takes a few minutes on a loaded host: with
// OSTREL_BENCH_CATALOG=<folder> it is made there once, kept after the run
// and opened again by the next runs.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sessions/capture_guide.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/dispatch.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fills one catalog with generated rows and times dispatcher calls against it. shared_catalog
// makes or opens it on first use, and the benchmark functions fetch that same instance, prepare
// their JSON arguments outside the timed part and then call a command by name. search and listing
// only read or change single rows between timings, and search_after_change puts a write before
// each timed search. These writes are not undone, so later cases, and later runs on a kept folder,
// work on the changed rows.
constexpr int kPatients = 10000;
constexpr int kSessions = 50000;
// Must not exceed kSessions: photo i is attached to session i, and the same bound decides which
// sessions get a scenario.
constexpr int kStepPhotos = 20000;
// Must not exceed kStepPhotos, because case i names photo i in its photo_ids.
constexpr int kCases = 2000;

// The names mix accents, apostrophes, spaces and near twins such as Müller and Muller, so that the
// queries meet text that differs from its plain ASCII form. The query "dup" is aimed at Dupont; a
// change to this list changes the match counts.
constexpr std::array kNoms = {"Dupont", "Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit",
                              "Durand", "Leroy", "Moreau", "Simon", "Laurent", "Lefèvre", "Michel", "García",
                              "Fournier", "Girard", "Bonnet", "Müller", "Lambert", "Fontaine", "Rousseau", "Vincent",
                              "Muller", "Lefebvre", "Faure", "André", "Mercier", "Blanc", "Guérin", "Boyer",
                              "N'Diaye", "Le Gall", "Chevalier", "François", "Legrand", "Gauthier", "Perrin", "Morel"};
constexpr std::array kPrenoms = {"Marie", "José", "Jean", "Léa", "Chloé", "Lucas", "Hugo", "Emma", "Zoé", "Noémie",
                                 "Jean-Pierre", "Anaïs", "Éloïse", "Maël", "Inès", "Gaëlle", "Hélène", "Jérôme",
                                 "Clément", "Mathis"};
constexpr std::array kTitles = {"Bilan initial", "Contrôle", "Suivi orthodontique", "Pose implant", "Détartrage",
                                "Empreintes", "Photos fin de traitement", "Urgence", "Consultation", "Retouches"};
constexpr std::array kSpecialties = {"ortho", "implanto", "esthetique", "endo", "paro", "proth", "conserv", "chir"};

// Owns the folder, the application state and the dispatcher for the whole run. The dispatcher is
// built from app, so app has to stay declared before it.
struct Catalog {
  fs::path root;
  bool kept;
  App app;
  Dispatcher dispatcher{app};

  Catalog(fs::path where, bool keep) : root(std::move(where)), kept(keep), app(platform::AppFolders{}) {
    auto& state = app.state().manage_new<CatalogState>();
    app.state().manage_new<CaptureGuideState>();
    register_session_commands(dispatcher);
    const auto config = catalog::CatalogConfig::make(root);
    // The marker file tells a finished catalog from one whose filling was interrupted; the
    // presence of the folder alone proves nothing.
    const fs::path made = root / "bench-catalog-complete";
    if (kept && fs::exists(made)) {
      auto opened = catalog::CatalogManager::open(config);
      if (!opened) throw std::runtime_error(opened.error());
      **state.catalog.lock() = std::move(*opened);
      return;
    }
    std::error_code ec;
    // Reached for a temporary catalog or when the marker is missing. Everything in the folder is
    // removed first, so OSTREL_BENCH_CATALOG should name a folder that holds nothing else.
    fs::remove_all(root, ec);
    auto created = catalog::CatalogManager::create(config);
    if (!created) throw std::runtime_error(created.error());
    // The rows go in before the catalog is handed to the shared state, so no command can see it
    // half filled.
    fill(created->db());
    **state.catalog.lock() = std::move(*created);
    // Written last: an exception in create or fill leaves no marker, and the next run starts again
    // from an empty folder.
    if (kept) std::ofstream(made) << "made\n";
  }
  ~Catalog() {
    if (kept) return;
    // The error_code form of remove_all reports failure through ec, which keeps a filesystem error
    // from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static void run(catalog::Database& db, std::string_view sql) {
    // Setup has no benchmark state to report to, so a failing statement is raised as an exception.
    if (auto r = db.execute_batch(sql); !r) throw std::runtime_error(r.error());
  }

  static void fill(catalog::Database& db) {
    // The fixed seed repeats the same random sequence on each run, which keeps the timings of
    // separate catalogs comparable.
    std::mt19937 rng(42);
    // One transaction spans all 82,000 inserts; without it SQLite would commit after each row, and
    // filling would take far longer.
    run(db, "BEGIN");
    {
      auto stmt = db.prepare("INSERT INTO patients (id, nom, prenom, date_naissance) VALUES (?1, ?2, ?3, ?4)").value();
      for (int i = 0; i < kPatients; ++i) {
        // A prepared statement has to be reset before it can be bound and run again for the next
        // row.
        stmt.reset();
        (void)stmt.bind_all("pat" + std::to_string(i), std::string(kNoms[rng() % kNoms.size()]),
                            std::string(kPrenoms[rng() % kPrenoms.size()]), "1980-01-01");
        (void)stmt.execute();
      }
    }
    {
      auto stmt = db.prepare(
                        "INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, captured_at, "
                        "scenario_id) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)")
                      .value();
      for (int i = 0; i < kSessions; ++i) {
        stmt.reset();
        char when[32];
        // The date parts come from the row number and stay valid in every month, as days end at
        // 28. Row 13 gives 2024-02-14 13:13:00. The text is bound once as ?5 and fills both
        // created_at and captured_at.
        std::snprintf(when, sizeof when, "2024-%02d-%02d %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
        std::optional<std::string> specialty;
        // About one session in ten keeps a null specialty, so the queries also meet unclassified
        // sessions.
        if (rng() % 10 != 0) specialty = kSpecialties[rng() % kSpecialties.size()];
        std::optional<std::string> title;
        // About one session in five has no title; the others end in a digit from 0 to 6, as in
        // "Urgence 3".
        if (rng() % 5 != 0) title = std::string(kTitles[rng() % kTitles.size()]) + " " + std::to_string(i % 7);
        (void)stmt.bind_all("ses" + std::to_string(i), "pat" + std::to_string(rng() % kPatients), title, specialty,
                            std::string(when), i < kStepPhotos ? std::optional<std::string>("scn_ortho_abo")
                                                               : std::nullopt);
        (void)stmt.execute();
      }
    }
    {
      auto stmt = db.prepare(
                        "INSERT INTO photos (id, session_id, scenario_step_id, created_at) VALUES (?1, ?2, ?3, ?4)")
                      .value();
      for (int i = 0; i < kStepPhotos; ++i) {
        stmt.reset();
        // Every third photo, starting with ph0, carries a step id from another scenario than the
        // scn_ortho_abo set on its session; ph1 and ph2 carry a step named after it.
        const char* step = (i % 3 == 0) ? "scn_logosw_9vues_02" : "scn_ortho_abo_01";
        (void)stmt.bind_all("ph" + std::to_string(i), "ses" + std::to_string(i), step, "2024-06-01 10:00:00");
        (void)stmt.execute();
      }
    }
    {
      auto stmt =
          db.prepare("INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES (?1, ?2, ?3, ?4)").value();
      // Titles and specialties rotate with the row number instead of using rng: case 13 gets title
      // 3 and specialty 5, and its photo_ids is the JSON text ["ph13"].
      for (int i = 0; i < kCases; ++i) {
        stmt.reset();
        (void)stmt.bind_all("case" + std::to_string(i), std::string(kTitles[i % kTitles.size()]) + " cas",
                            std::string(kSpecialties[i % kSpecialties.size()]),
                            "[\"ph" + std::to_string(i) + "\"]");
        (void)stmt.execute();
      }
    }
    run(db, "COMMIT");
    // ANALYZE gathers the table statistics that SQLite's query planner uses to choose indexes. It
    // runs after the commit, when the tables have their final sizes.
    run(db, "ANALYZE");
  }
};

Catalog& shared_catalog() {
  // The lambda returns a Catalog built directly in the static, with no move. That matters because
  // dispatcher is tied to the app inside this very object. The static also delays the costly
  // filling until a benchmark first needs it.
  static Catalog catalog = [] {
    // An empty variable counts as unset. The temporary folder carries the process id, so two runs
    // at the same time do not share one.
    if (const char* kept = std::getenv("OSTREL_BENCH_CATALOG"); kept && *kept) return Catalog(kept, true);
    return Catalog(fs::temp_directory_path() / ("ostrel-bench-home-search-" + std::to_string(getpid())), false);
  }();
  return catalog;
}

void search(benchmark::State& state, json args) {
  auto& cat = shared_catalog();
  const std::string text = args.dump();
  auto warm = cat.dispatcher.call_now("home_search", text);  // warm: statements, pages, folded texts
  if (!warm.ok) {
    state.SkipWithError(warm.body.c_str());
    return;
  }
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto answer = cat.dispatcher.call_now("home_search", text);
    benchmark::DoNotOptimize(answer);
    if (!answer.ok) state.SkipWithError(answer.body.c_str());
  }
  auto parsed = json::parse(warm.body);
  // The counter adds up the total of each kind in the untimed answer, so every top-level member of
  // that answer must be an object with a total. It describes the size of the result and costs the
  // timed loop nothing.
  for (const auto& [kind, member] : parsed.items()) total += member["total"].get<std::uint64_t>();
  state.counters["matches"] = static_cast<double>(total);
}

// The first search after a write to the catalog: the kept candidates follow
// the rows the write touched. `write` runs before each timed search (not
// timed); `other` makes it through a second connection to the same file.
struct Write {
  // Run with one text value bound, so the statement needs a ?1. In patient_rename the value "1x"
  // makes the first name Marie1x.
  const char* sql;
  bool other;
};

void search_after_change(benchmark::State& state, json args, Write write) {
  auto& cat = shared_catalog();
  const std::string text = args.dump();
  auto& catalog_state = cat.app.state().get<CatalogState>();
  // Static, so the second connection is opened once and serves the later repetitions and cases as
  // well; opening it is never part of a timed search.
  static std::optional<catalog::Database> second;
  if (!second) {
    auto guard = catalog_state.catalog.lock();
    auto opened = catalog::open_catalog_connection((**guard)->config().db_path);
    if (!opened) throw std::runtime_error(opened.error());
    second = std::move(*opened);
  }
  (void)cat.dispatcher.call_now("home_search", text);
  int n = 0;
  for (auto _ : state) {
    // Covers the write and the wait for the catalog lock; the guard in the branch below is
    // released before timing resumes.
    state.PauseTiming();
    const std::string value = std::to_string(++n % 2) + "x";
    if (write.other) {
      if (auto r = second->execute(write.sql, value); !r) state.SkipWithError(r.error().c_str());
    } else {
      auto guard = catalog_state.catalog.lock();
      if (auto r = (**guard)->db().execute(write.sql, value); !r) state.SkipWithError(r.error().c_str());
    }
    state.ResumeTiming();
    auto answer = cat.dispatcher.call_now("home_search", text);
    benchmark::DoNotOptimize(answer);
    if (!answer.ok) state.SkipWithError(answer.body.c_str());
  }
}

// list_sessions_by_specialty as the home page calls it. Before each call
// (not timed): `Kept` changes nothing (the kept answer is given back);
// `Title` changes a session's title on the catalog's connection and `Other`
// through a second connection to the file (the kept rows follow the change
// notes and read that session again); `Photos` adds 50 photos to a session
// in one transaction; `Whole` changes a title and removes the change notes,
// so that the whole listing is read again (as at the first call after the
// catalog opens).
enum class Before { Kept, Title, Other, Photos, Whole };

void listing(benchmark::State& state, json args, Before before) {
  auto& cat = shared_catalog();
  const std::string text = args.dump();
  auto& catalog_state = cat.app.state().get<CatalogState>();
  auto warm = cat.dispatcher.call_now("list_sessions_by_specialty", text);
  if (!warm.ok) {
    state.SkipWithError(warm.body.c_str());
    return;
  }
  std::optional<catalog::Database> second;
  if (before == Before::Other) {
    // The temporary lock lasts only for this statement; the path is copied out, so the connection
    // can be opened without holding it.
    const auto file = (**catalog_state.catalog.lock())->config().db_path;
    auto opened = catalog::open_catalog_connection(file);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    second.emplace(std::move(*opened));
  }
  // Each repetition enters this function again with a single iteration. A local counter would
  // write the title "1" every time; the static one goes on to 2, 3 and so forth, so each update
  // really changes the row.
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Status changed;
    if (before == Before::Other) {
      if (auto r = second->execute("UPDATE sessions SET title = ?1 WHERE rowid = 2", std::to_string(++n)); !r)
        changed = fail(r.error());
    } else if (before != Before::Kept) {
      auto guard = catalog_state.catalog.lock();
      auto& db = (**guard)->db();
      if (before == Before::Photos) {
        std::string sql = "BEGIN;";
        // Each id is benchphoto plus 16 random hex digits, so repeated batches do not collide.
        // With 100 repetitions ses11 gains 5,000 photos over the case.
        for (int i = 0; i < 50; ++i)
          sql += "INSERT INTO photos (id, session_id, created_at, original_filename) VALUES ('benchphoto' || "
                 "lower(hex(randomblob(8))), 'ses11', datetime('now'), 'b.jpg');";
        changed = db.execute_batch(sql + "COMMIT;");
      } else {
        if (auto r = db.execute("UPDATE sessions SET title = ?1 WHERE rowid = 1", std::to_string(++n)); !r)
          changed = fail(r.error());
        // The delete follows the update so that the note left by this very change goes too; it is
        // skipped when the update failed, which keeps the first error.
        if (changed && before == Before::Whole) changed = db.execute_batch("DELETE FROM specialty_listing_changes");
      }
    }
    state.ResumeTiming();
    if (!changed) {
      state.SkipWithError(changed.error().c_str());
      break;
    }
    auto answer = cat.dispatcher.call_now("list_sessions_by_specialty", text);
    benchmark::DoNotOptimize(answer);
    if (!answer.ok) state.SkipWithError(answer.body.c_str());
  }
  // Counts the top-level items of the untimed first answer, before the loop changed anything.
  state.counters["entries"] = static_cast<double>(json::parse(warm.body).size());
}

// session_list_by_patient as the home page's enrichment calls it, once per
// patient: each repetition lists the sessions of 1,000 patients in turn.
void by_patient(benchmark::State& state) {
  auto& cat = shared_catalog();
  std::vector<std::string> args;
  // The step of 7 spreads the calls over the catalog: pat0, pat7 and on to pat6993, without
  // repeating a patient. The argument texts are built here to keep JSON writing out of the timing.
  for (int i = 0; i < 1000; ++i) args.push_back(json{{"patientId", "pat" + std::to_string(i * 7 % kPatients)}}.dump());
  for (auto _ : state) {
    for (const auto& text : args) {
      auto answer = cat.dispatcher.call_now("session_list_by_patient", text);
      benchmark::DoNotOptimize(answer);
      if (!answer.ok) state.SkipWithError(answer.body.c_str());
    }
  }
}

double p95(const std::vector<double>& v) {
  auto copy = v;
  std::sort(copy.begin(), copy.end());
  if (copy.empty()) return 0;
  // For 100 samples the index is 95, the 96th smallest value; for the 20 of by_patient it is 19,
  // the largest. The min keeps the index inside the vector whatever the size.
  return copy[std::min(copy.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(copy.size())))];
}

void configure(benchmark::internal::Benchmark* b) {
  // One iteration per repetition makes each sample a single call. With more iterations the library
  // would average them first, and p95 would hide the slow calls.
  b->Iterations(1)->Repetitions(100)->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(search, common_name, json{{"query", "dup"}})->Apply(configure);
BENCHMARK_CAPTURE(search, two_tokens_accents, json{{"query", "jose martin"}})->Apply(configure);
BENCHMARK_CAPTURE(search, no_match, json{{"query", "zzzz"}})->Apply(configure);
BENCHMARK_CAPTURE(search, specialty_only, json{{"query", ""}, {"specialtyId", "ortho"}})->Apply(configure);
BENCHMARK_CAPTURE(search_after_change, patient_notes, json{{"query", "dup"}},
                  Write{"UPDATE patients SET notes = ?1 WHERE id = 'pat1'", false})
    ->Apply(configure);
BENCHMARK_CAPTURE(search_after_change, patient_rename, json{{"query", "dup"}},
                  Write{"UPDATE patients SET prenom = 'Marie' || ?1 WHERE id = 'pat1'", false})
    ->Apply(configure);
BENCHMARK_CAPTURE(search_after_change, session_title, json{{"query", "dup"}},
                  Write{"UPDATE sessions SET title = 'Bilan ' || ?1 WHERE id = 'ses7'", false})
    ->Apply(configure);
// Unlike the updates around it, this write adds a session on each repetition; the random id keeps
// the inserts from colliding.
BENCHMARK_CAPTURE(search_after_change, session_insert, json{{"query", "dup"}},
                  Write{"INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, captured_at) "
                        "VALUES (lower(hex(randomblob(8))) || ?1, 'pat2', 'Urgence', 'ortho', datetime('now'), "
                        "datetime('now'))",
                        false})
    ->Apply(configure);
BENCHMARK_CAPTURE(search_after_change, other_connection_rename, json{{"query", "dup"}},
                  Write{"UPDATE patients SET nom = 'Dupont' || ?1 WHERE id = 'pat3'", true})
    ->Apply(configure);
BENCHMARK_CAPTURE(search, sessions_page_5, json{{"query", "e"}, {"kind", "sessions"}, {"offset", 100}})
    ->Apply(configure);
// The whole re-read comes first among the listings; registration order is the order in which the
// cases run by default.
BENCHMARK_CAPTURE(listing, all_specialties_whole, json::object(), Before::Whole)->Apply(configure);
BENCHMARK_CAPTURE(listing, all_specialties_fresh, json::object(), Before::Title)->Apply(configure);
BENCHMARK_CAPTURE(listing, all_specialties_other_connection, json::object(), Before::Other)->Apply(configure);
BENCHMARK_CAPTURE(listing, all_specialties_photos, json::object(), Before::Photos)->Apply(configure);
BENCHMARK_CAPTURE(listing, all_specialties_kept, json::object(), Before::Kept)->Apply(configure);
BENCHMARK_CAPTURE(listing, one_specialty_fresh, json{{"specialtyId", "ortho"}}, Before::Title)->Apply(configure);
BENCHMARK(by_patient)->Iterations(1)->Repetitions(20)->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMillisecond);


}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
