/*
 * Keeps a process-wide list of extra steps and runs them against a Database in the order they were
 * added. A failing step is noted with its name and error, and the later ones still run.
 */
#include "catalog/opening_extras.h"

#include <mutex>

#include "catalog/database.h"

namespace ostrel::catalog {

Status ensure_composition_sources_column(Database& db) {
  OSTREL_TRY(auto count, db.query_value<std::int64_t>(
                             "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'composition_sources'"));
  if (count == 0) OSTREL_CHECK(db.execute_batch("ALTER TABLE photos ADD COLUMN composition_sources TEXT"));
  return {};
}

Status ensure_export_settings_schema(Database& db) { return db.execute_batch(kExportSettingsSchema); }

namespace {

struct Extras {
  std::mutex mutex;
  std::vector<std::pair<std::string, OpeningExtra>> steps;
};

Extras& extras() {
  // Created on first use, so registration also works during static initialisation.
  static Extras e;
  return e;
}

}  // namespace

void add_opening_extra(std::string_view name, OpeningExtra extra) {
  auto& e = extras();
  std::lock_guard lock(e.mutex);
  for (const auto& [n, step] : e.steps)
    if (step == extra) return;
  e.steps.emplace_back(std::string(name), extra);
}

std::vector<std::pair<std::string, std::string>> run_opening_extras(Database& db) {
  std::vector<std::pair<std::string, OpeningExtra>> steps;
  {
    auto& e = extras();
    std::lock_guard lock(e.mutex);
    // Steps run on a copy without the lock, so a step may itself call add_opening_extra.
    steps = e.steps;
  }
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& [name, step] : steps)
    if (auto done = step(db); !done) failures.emplace_back(name, done.error());
  return failures;
}

}  // namespace ostrel::catalog
