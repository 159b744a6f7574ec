#pragma once
// A catalog of its own for each test, emptied of the seeded rows of the
// replicated tables so that collections see only what a test writes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "catalog/catalog_test_support.h"
#include "sync/sync.h"

namespace ostrel::sync::testing {

using catalog::testing::exec;
using catalog::testing::query_int;
using catalog::testing::query_text;
using catalog::testing::query_text_or_null;

// What a new workstation's catalog holds of the seeded rows: none, those of
// a catalog made when the test program started, or those of a catalog
// created now (its seeding runs at this moment).
enum class Seeds { Removed, Kept, CreatedNow };

// One workstation: a catalog in a folder of its own.
class Workstation {
 public:
  explicit Workstation(Seeds seeds = Seeds::Removed);
  // Closes the catalog and opens it again, as a new run of the program does.
  void restart();
  CatalogState& state() { return state_; }
  catalog::Database& db();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path media() const { return root_ / "media"; }

  void add_patient(std::string_view id, std::string_view updated_at = "2020-01-01 10:00:00");
  void add_session(std::string_view id, std::string_view patient_id, std::string_view updated_at = "2020-01-01 10:00:00");
  void add_photo(std::string_view id, std::string_view session_id, std::string_view updated_at = "2020-01-01 10:00:00");

 private:
  catalog::testing::TempDir dir_;
  std::filesystem::path root_;
  CatalogState state_;
};

// The rows of a collection as a pull page (what the office server hands on).
std::vector<PulledRow> as_pulled(const std::vector<SyncRow>& rows, std::string_view origin, std::int64_t first_seq = 1);

PulledRow pulled(std::string_view table, std::string_view id, std::string_view updated_at, std::string_view payload,
                 std::int64_t seq = 1, std::string_view origin = "AUTRE-POSTE");

}  // namespace ostrel::sync::testing
