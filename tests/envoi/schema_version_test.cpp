// The schema version a case package carries: a package written by this
// program opens in a catalog whose schema is exactly 58 (an earlier release
// of the same format), also when the sender's catalog was taken to 59 by an
// earlier build of this release and brought back at its opening.
#include <gtest/gtest.h>

#include "catalog/catalog_manager.h"
#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "case_fixture.h"
#include "envoi/envoi.h"

namespace ostrel::envoi {
namespace {
namespace fs = std::filesystem;
using catalog::testing::query_int;
using catalog::testing::TempDir;

// Opens the catalog folder `root` (its database already there) into `state`.
void open_into(CatalogState& state, const fs::path& root) {
  auto config = catalog::CatalogConfig::make(root);
  fs::create_directories(config.media_path);
  auto opened = catalog::CatalogManager::open(config);
  ASSERT_TRUE(opened) << opened.error();
  auto guard = state.catalog.lock();
  **guard = std::move(*opened);
}

// A catalog folder whose database a release of schema 58 made: migrated to
// 58 and nothing more (no opening extras of this program).
void catalog_of_a_58_release(const fs::path& root) {
  fs::create_directories(root);
  auto db = catalog::testing::catalog_at_version(root / "catalog.db", 58);
  ASSERT_EQ(catalog::testing::version_of(db), 58u);
}

TEST(EnvoiSchemaVersion, PackagesSay58AndOpenInACatalogOf58) {
  for (const bool sender_was_59 : {false, true}) {
    SCOPED_TRACE(sender_was_59 ? "sender taken to 59 by an earlier build" : "new sender");
    TempDir dir;
    CatalogState sender, receiver;
    if (sender_was_59) {
      fs::create_directories(dir / "A");
      auto db = catalog::testing::catalog_at_version(dir / "A" / "catalog.db", 58);
      catalog::testing::take_to_earlier_59(db);
      ASSERT_EQ(catalog::testing::version_of(db), 59u);
    } else {
      catalog_of_a_58_release(dir / "A");
    }
    open_into(sender, dir / "A");
    {
      auto open = lock_open_catalog(sender);
      EXPECT_EQ(catalog::testing::version_of(open->db()), 58u);
    }
    testing::seed_case(sender, dir / "A", 320, 240);
    auto demande = demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), true);
    ASSERT_TRUE(demande);
    const fs::path package = dir / "cas.ostrel";
    auto written = ecrire_envoi(sender, *demande, package, std::nullopt, "1.0.0", [](std::uint64_t, std::uint64_t) {});
    ASSERT_TRUE(written) << written.error();
    auto read = PaquetLu::ouvrir(package);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->manifeste.catalogue, 58u);

    catalog_of_a_58_release(dir / "B");
    open_into(receiver, dir / "B");
    auto imported = importer(receiver, package, 800, 80);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->photos, 3u);
    auto open = lock_open_catalog(receiver);
    EXPECT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM photos"), 3);
    EXPECT_EQ(catalog::testing::version_of(open->db()), 58u);
  }
}

}  // namespace
}  // namespace ostrel::envoi
