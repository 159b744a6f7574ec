/*
 * Builds a catalog in a temporary folder, fills it with small rows through plain SQL, and turns
 * collected rows into the form of a pull. The constructor puts the open catalog into state_, and
 * db() looks it up there under the lock on each call. A reference from db() belongs to the catalog
 * open at that moment, so fetch it again after restart().
 */
#include "sync/sync_fixture.h"

#include <fmt/core.h>

namespace ostrel::sync::testing {

Workstation::Workstation(Seeds seeds) : root_(dir_.path() / "catalogue") {
  if (seeds == Seeds::CreatedNow) {
    auto created = catalog::CatalogManager::create(catalog::CatalogConfig::make(root_));
    if (!created) {
      // The ASSERT macros do not compile in a constructor, so the failure is recorded this way and
      // construction stops early.
      ADD_FAILURE() << "catalog: " << created.error();
      return;
    }
    **state_.catalog.lock() = std::move(*created);
    return;
  }
  if (!catalog::testing::open_new_catalog(state_, root_)) return;
  if (seeds == Seeds::Kept) return;
  auto& d = db();
  // Children first; the deletes leave tombstones, dropped afterwards.
  for (auto it = replicated_tables().rbegin(); it != replicated_tables().rend(); ++it)
    exec(d, fmt::format("DELETE FROM {}", *it));
  exec(d, "DELETE FROM sync_tombstones");
  exec(d, "DELETE FROM sync_row_digest");
}

void Workstation::restart() {
  // The old catalog is destroyed before its folder is opened again, with the lock held across both
  // steps. If opening fails, ASSERT_TRUE returns and no catalog is left in the state.
  auto guard = state_.catalog.lock();
  (**guard).reset();
  auto opened = catalog::CatalogManager::open(catalog::CatalogConfig::make(root_));
  ASSERT_TRUE(opened) << opened.error();
  **guard = std::move(*opened);
}

catalog::Database& Workstation::db() { return (**state_.catalog.lock())->db(); }

void Workstation::add_patient(std::string_view id, std::string_view updated_at) {
  exec(db(), fmt::format("INSERT INTO patients (id, nom, prenom, updated_at) VALUES ('{}', 'Durand', 'Léa', '{}')", id,
                         updated_at));
}

void Workstation::add_session(std::string_view id, std::string_view patient_id, std::string_view updated_at) {
  exec(db(), fmt::format("INSERT INTO sessions (id, patient_id, updated_at) VALUES ('{}', '{}', '{}')", id, patient_id,
                         updated_at));
}

void Workstation::add_photo(std::string_view id, std::string_view session_id, std::string_view updated_at) {
  exec(db(), fmt::format("INSERT INTO photos (id, session_id, updated_at) VALUES ('{}', '{}', '{}')", id, session_id,
                         updated_at));
}

// Numbers run on from first_seq: three rows starting at 5 get 5, 6 and 7.
std::vector<PulledRow> as_pulled(const std::vector<SyncRow>& rows, std::string_view origin, std::int64_t first_seq) {
  std::vector<PulledRow> out;
  for (const auto& r : rows)
    out.push_back({first_seq++, r.table_name, r.record_id, r.row_updated_at, r.payload_json, std::string(origin)});
  return out;
}

PulledRow pulled(std::string_view table, std::string_view id, std::string_view updated_at, std::string_view payload,
                 std::int64_t seq, std::string_view origin) {
  // seq leads in PulledRow although it is a late parameter here.
  return {seq, std::string(table), std::string(id), std::string(updated_at), std::string(payload), std::string(origin)};
}

}  // namespace ostrel::sync::testing
