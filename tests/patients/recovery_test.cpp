// Recovery of originals into a folder outside the catalog.
#include <gtest/gtest.h>

#include "patients/patients_fixture.h"
#include "patients/recovery.h"

namespace ostrel::catalog::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Rules for the folder names used in a recovery. Characters such as ':' and '*' become '-', a
// control character becomes a space, and blanks and dots at the end are cut, while accented
// letters stay. If nothing is left, as with "...", the fallback is used. Dates are read year first
// and written day first; anything else, even "2024-03", gives "sans-date".
TEST(RecoveryNames, SafeComponentAndSessionDate) {
  EXPECT_EQ(safe_component("a:b/c*d", "x"), "a-b-c-d");
  EXPECT_EQ(safe_component(" \u00e9t\u00e9\t. ", "x"), "\u00e9t\u00e9");
  EXPECT_EQ(safe_component("...", "fallback"), "fallback");
  EXPECT_EQ(safe_component("a\u0085b", "x"), "a b");
  EXPECT_EQ(session_folder_date(std::string("2024-03-15 10:20:30")), "15-03-2024");
  EXPECT_EQ(session_folder_date(std::string("15/03/2024")), "sans-date");
  EXPECT_EQ(session_folder_date(std::nullopt), "sans-date");
  EXPECT_EQ(session_folder_date(std::string("2024-03")), "sans-date");
  EXPECT_EQ(patient_export_folder_name(std::string("Marie"), std::string("Dupont")), "Marie Dupont");
  EXPECT_EQ(patient_export_folder_name(std::nullopt, std::nullopt), "inconnu");
}

class Recovery : public PatientsFixture {
 protected:
  // Sets up the awkward cases together. S1 and S2 share a date and so one export folder, where
  // three photos ask for the same file name. A2 names A's original, and Z belongs to a demo
  // patient.
  void SetUp() override {
    add_patient("P", "Dupont", "Marie");
    add_patient("D", "Demo", "Demo");
    ASSERT_TRUE(db().execute("UPDATE patients SET is_demo = 1 WHERE id = 'D'"));
    add_session("S1", "P");
    add_session("S2", "P");
    add_session("SD", "D");
    ASSERT_TRUE(db().execute_batch(
        "UPDATE sessions SET captured_at = '2024-03-15 10:00:00' WHERE id IN ('S1', 'S2');"));
    add_photo("A", "P", "S1", "AAAA");
    add_photo("B", "P", "S2", "BBBB");
    add_photo("C", "P", "S2", "CCCC");
    add_photo("Z", "D", "SD");
    ASSERT_TRUE(db().execute_batch(
        "UPDATE photos SET original_filename = 'IMG_0001.JPG' WHERE id IN ('A', 'B', 'C');"
        "INSERT INTO photos (id, session_id, raw_path, original_filename) SELECT 'A2', 'S1', raw_path, 'x.jpg' "
        "FROM photos WHERE id = 'A';"));
    dest_ = (dir_.path() / "Récupération").string();
  }
  std::string dest_;
};

TEST_F(Recovery, CopiesNamesSkipsAndReplacesDifferentContent) {
  auto report = ok("catalog_recover_originals", {{"destDir", dest_}});
  // Five photo rows give a total of 3: A2 adds no second copy of A's original and Z is left out as
  // demo data.
  EXPECT_EQ(report, (json{{"total", 3}, {"copied", 3}, {"skipped", 0}, {"missing", 0}, {"failed", 0}, {"dest", dest_}}));
  fs::path folder = fs::path(dest_) / "Marie Dupont" / "15-03-2024";
  EXPECT_EQ(read_bytes(folder / "IMG_0001.JPG"), "AAAA");
  EXPECT_EQ(read_bytes(folder / "IMG_0001 (2).JPG"), "BBBB");
  EXPECT_EQ(read_bytes(folder / "IMG_0001 (3).JPG"), "CCCC");
  EXPECT_FALSE(fs::exists(fs::path(dest_) / "Demo Demo"));

  // Same size, other bytes: replaced, not counted as already there.
  write_bytes(folder / "IMG_0001 (2).JPG", "XXXX");
  report = ok("catalog_recover_originals", {{"destDir", dest_}});
  EXPECT_EQ(report["copied"], 1);
  // The two untouched files are recognised under the same numbered names as in the first run, so
  // repeating a recovery does not pile up new copies.
  EXPECT_EQ(report["skipped"], 2);
  EXPECT_EQ(read_bytes(folder / "IMG_0001 (2).JPG"), "BBBB");

  fs::remove(root() / raw_rel("P", "S2", "C"));
  report = ok("catalog_recover_originals", {{"destDir", dest_}});
  EXPECT_EQ(report["missing"], 1);
  int progress = 0;
  for (auto& [name, payload] : events())
    if (name == "recover-photos-progress") ++progress;
  // Three runs with two events each; events() accumulates over the whole test.
  EXPECT_EQ(progress, 6);  // done = 1 and done = total, per run
}

TEST_F(Recovery, NothingToRecover) {
  ASSERT_TRUE(db().execute_batch("DELETE FROM photos"));
  auto report = ok("catalog_recover_originals", {{"destDir", dest_}});
  EXPECT_EQ(report["total"], 0);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace ostrel::catalog::testing
