// The content-hash backfill against b3sum, with its progress events.
#include <gtest/gtest.h>

#include "patients/hash_backfill.h"
#include "patients/patients_fixture.h"

namespace ostrel::catalog::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fills a catalog with photos, runs the backfill and compares each stored hash with what b3sum
// gives for the same file. The first test goes through the command and reads its progress events;
// the second calls the function directly to see how missing files and absolute paths are handled.
class HashBackfill : public PatientsFixture {
 protected:
  // Collects the events since the test began and clears nothing, so a count that stays the same
  // shows that a later run emitted none.
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& [name, payload] : events())
      if (name == "raw-hash-backfill-progress") out.push_back(payload);
    return out;
  }
};

TEST_F(HashBackfill, HashesEqualB3sumWithThinnedEvents) {
  add_patient("P");
  add_session("S", "P");
  for (int i = 0; i < 60; ++i) {
    // Sizes around BLAKE3's chunk boundaries and one file over a MiB.
    std::string bytes(i == 7 ? (3u << 20) + 5 : static_cast<std::size_t>(i) * 523 + (i % 3 ? 1024 : 0),
                      static_cast<char>(i));
    // File 0 would be empty and gets "x" instead. File 1 has 523 + 1024 = 1547 bytes, file 3 has
    // 1569, and file 7 has 3 MiB and 5 bytes.
    add_photo("F" + std::to_string(100 + i), "P", "S", bytes.empty() ? "x" : bytes);
  }
  ok("photo_delete", {{"photoId", "F105"}});  // the trash is hashed too
  EXPECT_EQ(ok("backfill_raw_hashes"), 60);
  auto ev = progress();
  // One event per 25 photos and one at the end: 25, 50, 60.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (json{{"done", 25}, {"missing", 0}, {"total", 60}}));
  EXPECT_EQ(ev[1]["done"], 50);
  EXPECT_EQ(ev[2]["done"], 60);
  Database& conn = db();
  auto stmt = conn.prepare("SELECT raw_path, raw_content_hash FROM photos");
  ASSERT_TRUE(stmt);
  int checked = 0;
  while (*stmt->step()) {
    std::string path = *stmt->row().get<std::string>(0);
    EXPECT_EQ(*stmt->row().get<std::string>(1), b3sum_of(root() / path)) << path;
    ++checked;
  }
  // The hash comparison sits inside the loop, so without this count a query returning no rows
  // would pass.
  EXPECT_EQ(checked, 60);
  // Nothing left: 0, no event.
  EXPECT_EQ(ok("backfill_raw_hashes"), 0);
  EXPECT_EQ(progress().size(), 3u);
}

TEST_F(HashBackfill, MissingLastFileAndAbsolutePaths) {
  add_patient("P");
  add_session("S", "P");
  for (int i = 0; i < 30; ++i) add_photo("F" + std::to_string(100 + i), "P", "S");
  // An absolute stored path is used as it is.
  write_bytes(dir_.path() / "ailleurs.CR2", "outside");
  // The file lies outside the catalog root, so joining its path to the root would not find it.
  ASSERT_TRUE(db().execute("UPDATE photos SET raw_path = ?1 WHERE id = 'F100'", (dir_.path() / "ailleurs.CR2").string()));
  fs::remove(root() / raw_rel("P", "S", "F129"));
  CatalogState& state = *state_;
  auto r = run_raw_hash_backfill(state, {}, run_inline);
  ASSERT_TRUE(r);
  // Thirty photos less the missing file. A file that cannot be read is left out of the count and
  // does not fail the run.
  EXPECT_EQ(*r, 29u);
  EXPECT_EQ(column("SELECT raw_content_hash FROM photos WHERE id = 'F100'"), b3sum_of(dir_.path() / "ailleurs.CR2"));
  // The missing file's hash stays NULL, which COALESCE turns into a text the test can compare.
  EXPECT_EQ(column("SELECT COALESCE(raw_content_hash, '<none>') FROM photos WHERE id = 'F129'"), "<none>");
}

}  // namespace
}  // namespace ostrel::catalog::testing
