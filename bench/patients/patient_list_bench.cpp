// patient_list (and the home-card signatures) over a catalog of 10,000
// patients and 50,000 sessions made by the bench, called through the
// dispatcher as the front end calls them. Each call is timed; the counters
// p50_ms and p95_ms give the spread of warm calls (goal: p95 under 20 ms).
//
// BM_PatientListAllPages and BM_Sqlite3JsonSameRows read the same 10,000
// patients side by side: patient_list (two pages of 5,000) against the
// sqlite3 program printing the same rows and columns as JSON.
//
// usage: build/bench/patients/bench_patients_list [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/dispatch.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

// Fills a temporary catalog once, then times dispatcher commands on it, with the sqlite3 program
// reading the same database file for comparison. Every bench reaches the shared data through
// world(), so the first one to run triggers the filling, before its own timed loop. Each pass is
// also timed by hand, and the sorted durations give the percentiles that the library's average
// does not show.
constexpr int kPatients = 10000;
constexpr int kSessionsPerPatient = 5;

const char* const kNoms[] = {"Dupont", "Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand",
                             "Dubois", "Moreau", "Laurent", "Simon", "Michel", "Lefèvre", "Leroy", "Roux",
                             "David", "Bertrand", "Morel", "Fournier", "Girard", "Bonnet", "Dupuis", "Lambert"};
const char* const kPrenoms[] = {"Marie", "Jean", "Pierre", "Hélène", "Louis", "Chloé", "Élodie", "Paul",
                                "Camille", "Léa", "Hugo", "Inès", "Jules", "Zoé", "Noé", "Anaïs"};

// The application, its dispatcher and the catalog folder, kept for the whole run. The dispatcher
// is built on the application, so it is declared after it and destroyed before it.
struct World {
  fs::path dir;
  std::unique_ptr<App> app;
  std::unique_ptr<Dispatcher> dispatcher;

  World() {
    dir = fs::temp_directory_path() / ("ostrel-bench-patients-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same number may have left, so the catalog starts
    // empty.
    fs::remove_all(dir);
    platform::AppFolders f;
    f.cache = dir / "cache";
    f.log = dir / "logs";
    app = std::make_unique<App>(f);
    // Must come before catalog_create and fill: the state registered here holds the catalog that
    // fill locks.
    app->state().manage_new<CatalogState>();
    dispatcher = std::make_unique<Dispatcher>(*app);
    register_patient_commands(*dispatcher);
    auto created = dispatcher->call_now("catalog_create", R"({"params":{"path":")" + (dir / "cat").string() + R"("}})");
    if (!created.ok) std::fprintf(stderr, "catalog_create: %s\n", created.body.c_str());
    fill();
  }
  ~World() {
    // The runtime is stopped before the folder goes, so work it may still hold does not run on
    // deleted files.
    app->runtime().shutdown();
    fs::remove_all(dir);
  }

  // Inserts all rows under the catalog lock and in one transaction. Without it SQLite would commit
  // each of the 60,000 inserts on its own, which is far slower. Both statements are prepared once
  // and reused.
  void fill() {
    auto guard = app->state().get<CatalogState>().catalog.lock();
    auto& db = (**guard)->db();
    (void)db.execute_batch("BEGIN");
    auto patient = db.prepare(
        "INSERT INTO patients (id, nom, prenom, date_naissance, profil_picture, open_count) VALUES (?1,?2,?3,?4,?5,?6)");
    auto session = db.prepare("INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES (?1, ?2, ?3, 'ortho')");
    const fs::path media = (**guard)->config().media_path;
    for (int i = 0; i < kPatients; ++i) {
      std::string id = uuid_v4();
      // Every seventh patient gets a number after the family name: patient 7 is "Durand-7",
      // patient 8 plain "Dubois". The others repeat the 24 names, so sorting meets many equal
      // keys.
      std::string nom = std::string(kNoms[i % std::size(kNoms)]) + (i % 7 ? "" : "-" + std::to_string(i));
      // Changes every third patient: 0 to 2 are "Marie", 3 to 5 "Jean".
      std::string prenom = kPrenoms[(i / 3) % std::size(kPrenoms)];
      std::optional<std::string> picture;
      // One patient in ten, 1,000 in all, has a picture; the rest pass an empty optional.
      if (i % 10 == 0) {
        picture = "profile.jpg";
        // The row holds the bare file name, while the file lies in a folder named after the
        // patient's id.
        fs::path p = media / "patients" / id / "profil" / "profile.jpg";
        fs::create_directories(p.parent_path());
        // Three letters, not an image: enough for a command that looks for the file, not for one
        // that decodes it.
        std::ofstream(p) << "jpg";
      }
      (void)patient->bind_all(id, nom, prenom, "1980-01-01", picture, i % 13);
      (void)patient->execute();
      // SQLite refuses new bindings on a statement that has run and not been reset.
      patient->reset();
      for (int s = 0; s < kSessionsPerPatient; ++s) {
        (void)session->bind_all(uuid_v4(), id, "Séance " + std::to_string(s));
        (void)session->execute();
        session->reset();
      }
    }
    (void)db.execute_batch("COMMIT");
  }
};

// Built on the first call and destroyed at normal exit, which removes the folder.
World& world() {
  static World w;
  return w;
}

// Runs one command with fixed arguments and reports its median and 95th percentile. The answer's
// text is part of the timed call.
void run_timed(benchmark::State& state, const char* command, const std::string& args) {
  auto& w = world();
  // Five calls outside the loop, so the samples do not include the slower first reads.
  for (int i = 0; i < 5; ++i) (void)w.dispatcher->call_now(command, args);  // warm
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = w.dispatcher->call_now(command, args);
    auto t1 = std::chrono::steady_clock::now();
    if (!answer.ok) state.SkipWithError(answer.body.c_str());
    benchmark::DoNotOptimize(answer.body.data());
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Guards the indexing below, which needs at least one sample.
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // Rounds the position down: 200 samples give index 190, and 30 give 28.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}

void BM_PatientListFirstPage(benchmark::State& state) { run_timed(state, "patient_list", "{}"); }
// Among the family names above, "Dupont" and "Dupuis" contain these letters, apart from case.
void BM_PatientListSearch(benchmark::State& state) { run_timed(state, "patient_list", R"({"search":"dup"})"); }
void BM_PatientListDeepPage(benchmark::State& state) {
  // Passes over 9,000 of the 10,000 patients, for comparison with the first page.
  run_timed(state, "patient_list", R"({"limit":100,"offset":9000})");
}
void BM_PatientHomeSignatures(benchmark::State& state) { run_timed(state, "patient_home_signatures", "{}"); }

// All 10,000 patients as the home page reads them (pages of 5,000), through
// the dispatcher: the answer's text is what the page receives.
void BM_PatientListAllPages(benchmark::State& state) {
  auto& w = world();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    // Offsets 0 and 5000, so one sample is the sum of two calls.
    for (int offset = 0; offset < kPatients; offset += 5000) {
      auto answer = w.dispatcher->call_now("patient_list", R"({"limit":5000,"offset":)" + std::to_string(offset) + "}");
      if (!answer.ok) state.SkipWithError(answer.body.c_str());
      // Starts again from zero in each pass, so the counter shows the size of one full read.
      bytes += answer.body.size();
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.counters["bytes"] = static_cast<double>(bytes);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}

// The same rows and columns read from the same file by `sqlite3 -json`,
// in two pages of 5,000 like the page (the program's start included).
void BM_Sqlite3JsonSameRows(benchmark::State& state) {
  auto& w = world();
  const std::string db = (w.dir / "cat" / "catalog.db").string();
  const std::string out = (w.dir / "sqlite3.json").string();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int offset = 0; offset < kPatients; offset += 5000) {
      // The SQL stands in double quotes for the shell and the paths in single quotes. Output goes
      // to a file, so writing it is timed too.
      const std::string cmd =
          "sqlite3 -json '" + db +
          "' \"SELECT id, nom, prenom, date_naissance, email, telephone, external_id, external_system, sync_status, "
          "created_at, updated_at, profil_picture, COALESCE(open_count, 0), last_specialty_id FROM patients "
          "WHERE deleted_at IS NULL ORDER BY nom, prenom LIMIT 5000 OFFSET " + std::to_string(offset) + "\" > '" + out + "'";
      // Each call starts a shell and a new sqlite3 process, which also has to open the database
      // again.
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}

// Fixed counts set the number of samples behind the percentiles: with 200, nine lie above the p95
// value; with 30, one does.
BENCHMARK(BM_PatientListFirstPage)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PatientListSearch)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PatientListDeepPage)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PatientHomeSignatures)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PatientListAllPages)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_Sqlite3JsonSameRows)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
