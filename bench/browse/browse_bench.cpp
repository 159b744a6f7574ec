// The session listing over one session of 2,000 photos and the gallery
// search over a catalog of 200,000 photos (4,000 patients, 20,000 sessions,
// hashtags, labels and classes), called through the dispatcher as the front
// end calls them. Each repetition is one call; p95 is computed over the
// repetitions. Goals, warm: listing p95 < 20 ms, filtered search page < 50 ms.
//
//   build/bench/browse/bench_browse [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "browse/gallery.h"
#include "catalog/catalog_manager.h"
#include "sync/sync.h"
#include "core/json.h"
#include "core/memory.h"
#include "catalog/catalog_state.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/dispatch.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPatients = 4000;
constexpr int kSessions = 20000;
constexpr int kPhotos = 200000;
constexpr int kBigSession = 2000;  // photos of the session "big"
// OSTREL_BENCH_REPETITIONS overrides (a longer run to profile).
const int kRepetitions = std::getenv("OSTREL_BENCH_REPETITIONS") ? std::atoi(std::getenv("OSTREL_BENCH_REPETITIONS")) : 50;

constexpr std::array kNoms = {"Dupont", "Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit",
                              "Durand", "Leroy", "Moreau", "Simon", "Laurent", "Lefèvre", "Michel", "García"};
constexpr std::array kPrenoms = {"Marie", "José", "Jean", "Léa", "Chloé", "Lucas", "Hugo", "Emma", "Zoé", "Noémie"};
constexpr std::array kColors = {"none", "none", "none", "red", "green", "blue"};
constexpr std::array kPicks = {"pending", "pending", "pick", "reject"};
constexpr std::array kSpecialties = {"ortho", "implanto", "esthetique", "endo", "paro"};

struct Catalog {
  fs::path root;
  App app;
  Dispatcher dispatcher{app};

  static platform::AppFolders folders_in(const fs::path& root) {
    platform::AppFolders f;
    f.config = root / "config";
    f.cache = root / "cache";
    return f;
  }

  // OSTREL_BENCH_CATALOG=<folder of a catalog kept by an earlier run> opens
  // that catalog instead of filling a new one (a minute), and keeps it.
  static const char* reused() { return std::getenv("OSTREL_BENCH_CATALOG"); }

  explicit Catalog(fs::path where) : root(reused() ? fs::path(reused()) : std::move(where)), app(folders_in(root)) {
    auto& state = app.state().manage_new<CatalogState>();
    register_browse_commands(dispatcher);
    if (reused()) {
      auto opened = catalog::CatalogManager::open(catalog::CatalogConfig::make(root / "catalog"));
      if (!opened) throw std::runtime_error(opened.error());
      **state.catalog.lock() = std::move(*opened);
      return;
    }
    auto created = catalog::CatalogManager::create(catalog::CatalogConfig::make(root / "catalog"));
    if (!created) throw std::runtime_error(created.error());
    fill(created->db());
    auto reopened = catalog::CatalogManager::open(created->config());  // opening adds the query indexes
    if (!reopened) throw std::runtime_error(reopened.error());
    **state.catalog.lock() = std::move(*reopened);
  }
  ~Catalog() {
    // OSTREL_BENCH_KEEP_CATALOG=1 leaves the catalog for sqlite3 (query plans).
    if (reused()) return;
    if (std::getenv("OSTREL_BENCH_KEEP_CATALOG")) {
      std::fprintf(stderr, "catalog kept in %s\n", root.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static void run(catalog::Database& db, std::string_view sql) {
    if (auto r = db.execute_batch(sql); !r) throw std::runtime_error(r.error());
  }

  static void fill(catalog::Database& db) {
    std::mt19937 rng(42);
    run(db, "PRAGMA cache_size = -262144");  // keep the filling transaction in memory
    run(db, "BEGIN");
    run(db, "INSERT INTO classes (id, label) VALUES ('cA', 'Classe A'), ('cB', 'Classe B')");
    for (int h = 0; h < 50; ++h)
      run(db, "INSERT INTO hashtags (id, label) VALUES ('h" + std::to_string(h) + "', 'tag" + std::to_string(h) + "')");
    {
      auto stmt = db.prepare("INSERT INTO patients (id, nom, prenom, is_demo) VALUES (?1, ?2, ?3, ?4)").value();
      for (int i = 0; i < kPatients; ++i) {
        stmt.reset();
        (void)stmt.bind_all("pat" + std::to_string(i), std::string(kNoms[rng() % kNoms.size()]),
                            std::string(kPrenoms[rng() % kPrenoms.size()]), i % 50 == 0 ? 1 : 0);
        (void)stmt.execute();
      }
    }
    {
      auto stmt = db.prepare(
                        "INSERT INTO sessions (id, patient_id, title, specialty_id, class_ids, captured_at) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, '2024-01-01 09:00:00')")
                      .value();
      for (int i = 0; i < kSessions; ++i) {
        stmt.reset();
        std::optional<std::string> classes;
        if (i % 4 == 0) classes = "[\"cA\"]";
        if (i % 12 == 0) classes = "[\"cA\",\"cB\"]";
        std::optional<std::string> title = i % 40 == 0 ? "Planches patient" : "Contrôle";
        (void)stmt.bind_all(i == 0 ? std::string("big") : "ses" + std::to_string(i), "pat" + std::to_string(i % kPatients),
                            title, std::string(kSpecialties[i % kSpecialties.size()]), classes);
        (void)stmt.execute();
      }
      run(db, "UPDATE sessions SET title = 'Contrôle' WHERE id = 'big'");
    }
    {
      auto stmt = db.prepare(
                        "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, original_filename, "
                        "mime_type, byte_size, width, height, created_at, captured_at_exif, rating, pick_status, "
                        "color_label, label_id, original_width, original_height, exif_json, notes) VALUES (?1, ?2, "
                        "?3, ?4, ?5, ?6, 'image/jpeg', 4000000, 1920, 1280, ?7, ?8, ?9, ?10, ?11, ?12, 6000, 4000, "
                        "'{\"iso\":100}', ?13)")
                      .value();
      for (int i = 0; i < kPhotos; ++i) {
        stmt.reset();
        std::string session = i < kBigSession ? "big" : "ses" + std::to_string(1 + rng() % (kSessions - 1));
        std::string id = "ph" + std::to_string(i);
        char when[32];
        std::snprintf(when, sizeof when, "202%d-%02d-%02d %02d:%02d:%02d", 2 + i % 3, 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60, (i / 60) % 60);
        std::optional<std::string> exif;
        if (i % 3) exif = when;
        std::optional<std::string> label;
        if (i % 10 == 0) label = "lbl_portrait_face";
        else if (i % 10 == 1) label = "lbl_sourire_force";
        std::optional<std::string> notes;
        if (i % 20 == 0) notes = "note";
        (void)stmt.bind_all(id, session, "media/raw/" + id + ".jpg", "media/proxy/" + id + ".jpg",
                            "media/thumbs/" + id + ".jpg", "IMG_" + std::to_string(i) + ".JPG", std::string(when),
                            exif, static_cast<int>(rng() % 6), std::string(kPicks[rng() % kPicks.size()]),
                            std::string(kColors[rng() % kColors.size()]), label, notes);
        (void)stmt.execute();
      }
    }
    {
      auto stmt = db.prepare("INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) VALUES (?1, ?2)").value();
      for (int i = 0; i < kPhotos; i += 7) {
        for (int k = 0; k < 2; ++k) {
          stmt.reset();
          (void)stmt.bind_all("ph" + std::to_string(i), "h" + std::to_string(rng() % 50));
          (void)stmt.execute();
        }
      }
    }
    run(db, "COMMIT");
    run(db, "ANALYZE");
  }
};

Catalog& shared_catalog() {
  static Catalog catalog(fs::temp_directory_path() / ("ostrel-bench-browse-" + std::to_string(getpid())));
  return catalog;
}

void call(benchmark::State& state, std::string_view command, json args) {
  auto& cat = shared_catalog();
  const std::string text = args.dump();
  auto warm = cat.dispatcher.call_now(command, text);
  if (!warm.ok) {
    state.SkipWithError(warm.body.c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = cat.dispatcher.call_now(command, text);
    benchmark::DoNotOptimize(answer);
    if (!answer.ok) state.SkipWithError(answer.body.c_str());
  }
  auto parsed = json::parse(warm.body);
  if (parsed.is_array()) state.counters["rows"] = static_cast<double>(parsed.size());
  else if (parsed.contains("totalCount")) state.counters["matches"] = parsed["totalCount"].get<double>();
}

double p95(const std::vector<double>& v) {
  auto copy = v;
  std::sort(copy.begin(), copy.end());
  if (copy.empty()) return 0;
  return copy[std::min(copy.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(copy.size())))];
}

void configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(kRepetitions)->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
}

json search(json params) { return json{{"params", std::move(params)}}; }

BENCHMARK_CAPTURE(call, list_session_2000, "photo_list_by_session", json{{"sessionId", "big"}})->Apply(configure);
BENCHMARK_CAPTURE(call, gallery_first_page, "gallery_search",
                  search({{"limit", 500}, {"sortBy", "date"}, {"sortOrder", "desc"}, {"excludeDemo", true}}))
    ->Apply(configure);
BENCHMARK_CAPTURE(call, gallery_rating_colour, "gallery_search",
                  search({{"limit", 500}, {"ratings", {4, 5}}, {"colorLabels", {"red"}}, {"excludeDemo", true}}))
    ->Apply(configure);
BENCHMARK_CAPTURE(call, gallery_label_pick, "gallery_search",
                  search({{"limit", 500}, {"labelIds", {"lbl_portrait_face"}}, {"pickStatus", {"pick"}}}))
    ->Apply(configure);
BENCHMARK_CAPTURE(call, gallery_one_patient, "gallery_search",
                  search({{"limit", 500}, {"patientIds", {"pat17"}}}))
    ->Apply(configure);
BENCHMARK_CAPTURE(call, gallery_hashtags, "gallery_search", search({{"limit", 100}, {"hashtagIds", {"h3"}}}))
    ->Apply(configure);
BENCHMARK_CAPTURE(call, gallery_class_text, "gallery_search",
                  search({{"limit", 100}, {"classIds", {"cB"}}, {"searchText", "dup"}}))
    ->Apply(configure);
BENCHMARK_CAPTURE(call, gallery_day, "gallery_search",
                  search({{"limit", 100}, {"dateFrom", "2023-03-01"}, {"dateTo", "2023-03-31"}}))
    ->Apply(configure);
// The answer of the 2,000-photo listing (2.4 MB of text) written by the
// compact writer the dispatcher uses, and by nlohmann's dump for comparison.
void serialise_listing(benchmark::State& state, bool library) {
  auto& cat = shared_catalog();
  auto warm = cat.dispatcher.call_now("photo_list_by_session", json{{"sessionId", "big"}}.dump());
  const auto answer = nlohmann::ordered_json::parse(warm.body);
  for (auto _ : state) {
    std::string text = library ? answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                               : to_json_text(answer);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_CAPTURE(serialise_listing, compact_writer, false)->Apply(configure);
BENCHMARK_CAPTURE(serialise_listing, nlohmann_dump, true)->Apply(configure);

BENCHMARK_CAPTURE(call, filter_stats_all, "gallery_get_filter_stats", json{{"excludeDemo", true}})->Apply(configure);
// The same counted in a fixed number of slices: one walk on the caller's
// connection (the form before the walk was cut into slices), or four side by
// side whatever the machine's load, for the figures side by side.
void filter_stats_slices(benchmark::State& state, std::size_t slices) {
  auto& cat = shared_catalog();
  auto& catalog_state = cat.app.state().get<CatalogState>();
  for (auto _ : state) {
    auto guard = catalog_state.catalog.lock();
    auto stats = browse::gallery_get_filter_stats((**guard)->db(), std::nullopt, true, slices);
    if (!stats) state.SkipWithError(stats.error().c_str());
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK_CAPTURE(filter_stats_slices, one_walk, 1)->Apply(configure);
BENCHMARK_CAPTURE(filter_stats_slices, four, 4)->Apply(configure);

// The whole catalog's statistics come from photo counts kept with the
// connection. What the first call costs (the photos counted again), and a
// call after one photo of the 2,000-photo session changed (that session
// counted again).
void filter_stats_kept(benchmark::State& state, bool after_edit) {
  auto& cat = shared_catalog();
  auto& catalog_state = cat.app.state().get<CatalogState>();
  auto guard = catalog_state.catalog.lock();
  catalog::Database& db = (**guard)->db();
  (void)browse::gallery_get_filter_stats(db, std::nullopt, true);
  for (auto _ : state) {
    state.PauseTiming();
    if (after_edit) (void)db.execute("UPDATE photos SET rating = (rating + 1) % 6 WHERE id = 'ph1234'");
    else browse::gallery_forget_filter_counts(db);
    state.ResumeTiming();
    auto stats = browse::gallery_get_filter_stats(db, std::nullopt, true);
    if (!stats) state.SkipWithError(stats.error().c_str());
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK_CAPTURE(filter_stats_kept, counted_again, false)->Apply(configure);
BENCHMARK_CAPTURE(filter_stats_kept, after_edit, true)->Apply(configure);

// What the kept counts cost the writes: `kept` with their triggers in place
// (a whole-catalog call made on the connection), else without them (the
// program before). The rows of an import, 2,000 photos with a hashtag each
// into one session, in one transaction rolled back at the end (the commit's
// own cost does not depend on the triggers)…
void writes_photo_rows(benchmark::State& state, bool kept) {
  auto& cat = shared_catalog();
  auto& catalog_state = cat.app.state().get<CatalogState>();
  auto guard = catalog_state.catalog.lock();
  catalog::Database& db = (**guard)->db();
  // Both after a whole-catalog call (the same pages in SQLite's cache);
  // without the kept counts, their triggers dropped afterwards.
  (void)browse::gallery_get_filter_stats(db, std::nullopt, true);
  if (!kept) browse::gallery_forget_filter_counts(db);
  auto photo = db.prepare(
                     "INSERT INTO photos (id, session_id, raw_path, original_filename, created_at, rating, pick_status, "
                     "color_label) VALUES (?1, 'ses77', ?2, ?3, datetime('now'), 0, 'pending', 'none')")
                   .value();
  auto tag = db.prepare("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES (?1, 'h1')").value();
  for (auto _ : state) {
    Catalog::run(db, "BEGIN");
    for (int i = 0; i < 2000; ++i) {
      const std::string id = "bench-row-" + std::to_string(i);
      photo.reset();
      tag.reset();
      (void)photo.bind_all(id, "media/raw/" + id + ".jpg", id + ".JPG");
      (void)tag.bind_all(id);
      if (!photo.execute() || !tag.execute()) state.SkipWithError("insert failed");
    }
    state.PauseTiming();
    Catalog::run(db, "ROLLBACK");
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(writes_photo_rows, kept, true)->Apply(configure);
BENCHMARK_CAPTURE(writes_photo_rows, plain, false)->Apply(configure);

// … and a sync merge of 2,000 remote photo rows (new rating and pick status)
// spread over the sessions, committed.
void writes_sync_merge(benchmark::State& state, bool kept) {
  auto& cat = shared_catalog();
  auto& catalog_state = cat.app.state().get<CatalogState>();
  std::vector<std::pair<std::string, std::string>> photos;  // id, session
  {
    auto guard = catalog_state.catalog.lock();
    catalog::Database& db = (**guard)->db();
    (void)browse::gallery_get_filter_stats(db, std::nullopt, true);
    if (!kept) browse::gallery_forget_filter_counts(db);
    for (int i = 0; i < 2000; ++i) {
      const std::string id = "ph" + std::to_string(2000 + i * 97);
      photos.emplace_back(id, db.query_value<std::string>("SELECT session_id FROM photos WHERE id = ?1", id).value_or(""));
    }
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Each merge newer than any before it (in this run or an earlier one on
    // the same catalog), so that every row applies.
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "2041-%020lld",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
    std::vector<sync::PulledRow> rows;
    for (int i = 0; i < static_cast<int>(photos.size()); ++i) {
      const auto& [id, session] = photos[static_cast<std::size_t>(i)];
      const json payload = {{"id", id},
                            {"session_id", session},
                            {"rating", (round + i) % 6},
                            {"pick_status", kPicks[static_cast<std::size_t>(round + i) % kPicks.size()]},
                            {"updated_at", stamp}};
      rows.push_back({i + 1, "photos", id, stamp, payload.dump(), "BENCH-A"});
    }
    state.ResumeTiming();
    auto merged = sync::apply_rows(catalog_state, rows, 0, sync::ApplyOptions{"BENCH-B"});
    if (!merged || merged->applied != rows.size()) state.SkipWithError(merged ? "rows not applied" : merged.error().c_str());
  }
}
BENCHMARK_CAPTURE(writes_sync_merge, kept, true)->Apply(configure);
BENCHMARK_CAPTURE(writes_sync_merge, plain, false)->Apply(configure);

}  // namespace
}  // namespace ostrel

// The program tunes its allocator first thing; so does the bench.
int main(int argc, char** argv) {
  ostrel::keep_freed_memory_for_reuse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
