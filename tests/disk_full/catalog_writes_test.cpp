// Writes to a catalog whose disk is full, called as the front end calls
// them: each command of every area answers the one disk-full text for the
// catalog's folder, whatever its handler puts before a failure, and the
// catalog holds what it held before.
#include <gtest/gtest.h>

#include <memory>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "catalog/transaction.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/small_disk.h"
#include "lib/commands.h"
#include "lib/dispatch.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using catalog::testing::exec;
using test_support::SmallDisk;
using test_support::TempDir;

// Runs catalog writes on a small file system that has been filled up, once through the command
// dispatcher and once straight on the database handle, and compares the errors with disk_full_text
// for the catalog's folder. SetUp opens and seeds the catalog while there is still room, empties
// the journal and then takes the rest of the space, so both tests start from the same rows. The
// app's own folders lie in a separate temporary directory, which leaves the catalog as the part
// that runs out of room. Both tests run on each disk kind.
class FullCatalogDisk : public ::testing::TestWithParam<SmallDisk::Kind> {
 protected:
  void SetUp() override {
    // The size is 16 MiB (16u << 20 = 16,777,216 bytes). The disk must exist before folder() is
    // called, since that dereferences disk_.
    disk_ = std::make_unique<SmallDisk>(GetParam(), 16u << 20);
    app_ = std::make_unique<App>(catalog::testing::app_folders_in(dir_ / "app"));
    // app_ owns the state; state_ only points into it and is valid as long as app_ lives.
    state_ = &app_->state().manage_new<CatalogState>();
    ASSERT_TRUE(catalog::testing::open_new_catalog(*state_, folder()));
    catalog::testing::add_two_patients(*state_);
    auto open = lock_open_catalog(*state_);
    // The rating starts at 2, a value none of the later writes use (5, 4 and 3), so a write that
    // got through shows in the reads.
    exec(open->db(),
         "INSERT INTO photos (id, session_id, original_filename, rating) VALUES ('ph1', 's1', 'IMG_0001.JPG', 2);"
         "INSERT INTO specialities (id, label, color) VALUES ('sp1', 'Parodontie bis', '#123456');"
         // Every page the journal will need must be new: none left from these writes.
         "PRAGMA wal_checkpoint(TRUNCATE);");
    // Filling comes last because everything above needs room of its own.
    disk_->fill_leaving(0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so app_ may still be null here.
    if (app_) app_->runtime().shutdown();
  }
  fs::path folder() const { return *disk_ / "catalog"; }
  std::string dump() {
    auto open = lock_open_catalog(*state_);
    return catalog::testing::content_dump(open->db());
  }

  // Members go in reverse order: app_, which holds the open catalog, is destroyed before the disk
  // its database lies on.
  TempDir dir_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<App> app_;
  CatalogState* state_ = nullptr;
};

TEST_P(FullCatalogDisk, EveryWriteSaysTheDiskIsFullAndChangesNothing) {
  Dispatcher d(*app_);
  register_all_commands(d);
  struct Call {
    const char* command;
    Json args;
  };
  // The arguments name seeded rows, so that a command gets as far as its write instead of stopping
  // at a missing row.
  const std::vector<Call> calls = {
      {"photo_set_rating", {{"photoId", "ph1"}, {"rating", 5}}},
      {"photo_set_pick_status", {{"photoId", "ph1"}, {"status", "pick"}}},
      {"photo_set_notes", {{"photoId", "ph1"}, {"notes", "Contrôle à 6 mois"}}},
      {"patient_create", {{"params", {{"nom", "Durand"}, {"prenom", "Paul"}}}}},
      {"patient_update", {{"params", {{"id", "p1"}, {"nom", "Dupond"}, {"prenom", "Marie"}}}}},
      {"patient_delete", {{"patientId", "p2"}}},
      {"session_create", {{"params", {{"patientId", "p1"}, {"title", "Suivi"}}}}},
      {"session_update_title", {{"sessionId", "s1"}, {"title", "Bilan initial"}}},
      {"session_toggle_favorite", {{"sessionId", "s1"}, {"isFavorite", true}}},
      {"specialty_create", {{"params", {{"label", "Pédodontie"}, {"color", "#654321"}}}}},
      {"specialty_rename", {{"params", {{"id", "sp1"}, {"label", "Parodontie ter"}}}}},
      {"clinical_case_create", {{"params", {{"title", "Cas"}, {"specialtyId", "sp1"}, {"photoIds", {"ph1"}}}}}},
      {"custom_label_create", {{"labelText", "Vue occlusale"}}},
      {"hashtag_create", {{"label", "suivi"}}},
      {"class_create", {{"label", "Classe IV"}}},
      {"photo_add_adjustment_to_history",
       {{"photoId", "ph1"}, {"parameterPath", "exposure"}, {"parameterValue", "0.5"}}},
      {"lab_contact_create", {{"input", {{"name", "Labo"}, {"email", "labo@example.org"}}}}},
  };
  const std::string full = disk_full_text(folder());
  // Taken once and never refreshed: a change left by one call would also fail the comparison for
  // the calls after it.
  const std::string before = dump();
  for (const auto& call : calls) {
    SCOPED_TRACE(call.command);
    auto answer = d.call_now(call.command, call.args.dump());
    EXPECT_FALSE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, full);
    EXPECT_EQ(dump(), before);
  }

  // Once there is room again, the same calls write (another error keeps its own text).
  disk_->free_ballast();
  auto rated = d.call_now("photo_set_rating", Json{{"photoId", "ph1"}, {"rating", 5}}.dump());
  EXPECT_TRUE(rated.ok) << rated.body;
  auto created = d.call_now("patient_create", Json{{"params", {{"nom", "Durand"}, {"prenom", "Paul"}}}}.dump());
  EXPECT_TRUE(created.ok) << created.body;
  // The id p1 is already taken, so SQLite refuses the row. This error keeps the handler's prefix,
  // which the disk-full answer above does not carry.
  auto twice = d.call_now("patient_create", Json{{"params", {{"id", "p1"}, {"nom", "X"}, {"prenom", "Y"}}}}.dump());
  EXPECT_EQ(twice.body, "Erreur création patient: UNIQUE constraint failed: patients.id");
  auto open = lock_open_catalog(*state_);
  EXPECT_EQ(catalog::testing::query_int(open->db(), "SELECT rating FROM photos WHERE id = 'ph1'"), 5);
  // The count of 1 comes from the call just made; the Durand refused in the loop left no row that
  // would make it 2.
  EXPECT_EQ(catalog::testing::query_int(open->db(), "SELECT COUNT(*) FROM patients WHERE nom = 'Durand'"), 1);
}

// A transaction whose commit finds no room, and a batch of statements:
// the Database layer itself gives the disk-full text.
TEST_P(FullCatalogDisk, TheCatalogStoreTellsTheFullDisk) {
  const std::string full = disk_full_text(folder());
  auto open = lock_open_catalog(*state_);
  auto& db = open->db();
  auto updated = db.execute("UPDATE photos SET rating = 4 WHERE id = 'ph1'");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), full);
  Status batch = db.execute_batch("UPDATE patients SET nom = 'X'; UPDATE sessions SET title = 'Y'");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), full);
  // An error may come from either statement or from the commit; whichever it is must leave
  // run_transaction as the same text.
  Status in_one = catalog::run_transaction(db, [&]() -> Status {
    OSTREL_CHECK(db.execute("UPDATE photos SET rating = 3 WHERE id = 'ph1'"));
    OSTREL_CHECK(db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('p3', 'Petit', 'Léa')"));
    return {};
  });
  ASSERT_FALSE(in_one);
  EXPECT_EQ(in_one.error(), full);
  // The failed transaction must be closed, or the connection would still be inside it for whoever
  // uses it next.
  EXPECT_FALSE(db.in_transaction());
  // Still the seeded 2: neither the single update to 4 nor the transaction's 3 has stayed.
  EXPECT_EQ(catalog::testing::query_int(db, "SELECT rating FROM photos WHERE id = 'ph1'"), 2);
  EXPECT_EQ(catalog::testing::query_int(db, "SELECT COUNT(*) FROM patients"), 2);
}

INSTANTIATE_TEST_SUITE_P(Disks, FullCatalogDisk, ::testing::Values(SmallDisk::Kind::Ext4, SmallDisk::Kind::Tmpfs),
                         [](const ::testing::TestParamInfo<SmallDisk::Kind>& p) { return SmallDisk::name(p.param); });

}  // namespace
}  // namespace ostrel
