// Photos prepared for e-mail on a real catalog: rendered through the export
// job into a folder of their own per preparation.
#include <gtest/gtest.h>

#include <chrono>

#include "catalog/database.h"
#include "core/json.h"
#include "imaging/imaging.h"
#include "lib/runtime.h"
#include "mail/prepare.h"
#include "render/render_test_support.h"

namespace ostrel::mail {
namespace {

namespace fs = std::filesystem;
using render::testing::TempDir;

class Prepare : public ::testing::Test {
 protected:
  TempDir dir;
  CatalogState state;
  fs::path root() { return dir / "tmp" / "ostrel_email"; }

  void SetUp() override { render::testing::open_into(state, dir / "catalog"); }
  catalog::Database& db() { return (*lock_open_catalog(state))->db(); }

  // A photo whose proxy is a JPEG of width x height (relative to the catalog root).
  void photo(const std::string& id, const std::string& original, std::uint32_t w, std::uint32_t h) {
    render::testing::add_photo(db(), id, w, h, original);
    const std::string rel = "proxies/" + id + ".jpg";
    fs::create_directories(dir / "catalog" / "proxies");
    render::testing::write_jpeg(render::testing::pattern(w, h), dir / "catalog" / rel);
    ASSERT_TRUE(db().execute("UPDATE photos SET proxy_path = ?2 WHERE id = ?1", id, rel));
  }
};

TEST_F(Prepare, FullIdsAndOneFolderPerPreparation) {
  EXPECT_EQ(prepare_email_photos(state, {}, root()).value().size(), 0u);
  EXPECT_FALSE(fs::exists(root()));

  // Two ids with the same first 8 characters and the same attachment name.
  photo("3f2a9c1e-0000-4000-8000-000000000001", "IMG_0001.CR3", 3840, 2160);
  photo("3f2a9c1e-0000-4000-8000-000000000002", "IMG_0001.CR3", 1500, 1000);
  photo("p-scan", "dossier/scan", 64, 48);
  auto first = prepare_email_photos(state,
                                    {"3f2a9c1e-0000-4000-8000-000000000001", "3f2a9c1e-0000-4000-8000-000000000002",
                                     "p-scan"},
                                    root());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].filename, "IMG_0001.jpg");
  EXPECT_EQ((*first)[1].filename, "IMG_0001.jpg");
  EXPECT_EQ((*first)[2].filename, "scan.jpg");
  EXPECT_NE((*first)[0].file_path, (*first)[1].file_path);
  EXPECT_EQ(fs::path((*first)[0].file_path).filename(), "3f2a9c1e-0000-4000-8000-000000000001_IMG_0001.jpg");
  EXPECT_EQ(fs::path((*first)[0].file_path).parent_path().parent_path(), root());
  EXPECT_EQ(fs::status(fs::path((*first)[0].file_path).parent_path()).permissions(), fs::perms::owner_all);
  auto big = imaging::get_image_dimensions((*first)[0].file_path);
  auto small = imaging::get_image_dimensions((*first)[1].file_path);
  ASSERT_TRUE(big && small);
  EXPECT_EQ(*big, std::make_pair(2048u, 1152u));
  EXPECT_EQ(*small, std::make_pair(1500u, 1000u));

  // A second preparation leaves the files of the first in place.
  auto second = prepare_email_photos(state, {"p-scan", "p-scan"}, root());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)[0].file_path, (*second)[1].file_path);
  for (const auto& p : *first) EXPECT_TRUE(fs::exists(p.file_path)) << p.file_path;
  EXPECT_NE(fs::path((*second)[0].file_path).parent_path(), fs::path((*first)[0].file_path).parent_path());

  // Folders of old preparations go when a new one starts.
  const fs::path old = fs::path((*first)[0].file_path).parent_path();
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(prepare_email_photos(state, {"p-scan"}, root()));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists((*second)[0].file_path));
}

TEST_F(Prepare, Failures) {
  photo("ok", "IMG_1.JPG", 40, 30);
  auto before = prepare_email_photos(state, {"ok"}, root());
  ASSERT_TRUE(before) << before.error();

  auto missing = prepare_email_photos(state, {"ok", "nope"}, root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Photo nope non trouvée: Query returned no rows");
  EXPECT_TRUE(fs::exists((*before)[0].file_path));

  // The proxy is recorded but gone: no fall-back to the original copy.
  photo("gone", "IMG_2.JPG", 40, 30);
  render::testing::write_jpeg(render::testing::pattern(40, 30), dir / "original.jpg");
  ASSERT_TRUE(db().execute("UPDATE photos SET raw_path = ?1 WHERE id = 'gone'", (dir / "original.jpg").string()));
  fs::remove(dir / "catalog" / "proxies" / "gone.jpg");
  auto gone = prepare_email_photos(state, {"ok", "gone"}, root());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Fichier source introuvable: " + (dir / "catalog" / "proxies" / "gone.jpg").string());

  // Neither path (an empty text counts as none).
  render::testing::add_photo(db(), "bare", 40, 30, "x.jpg");
  ASSERT_TRUE(db().execute("UPDATE photos SET proxy_path = '' WHERE id = 'bare'"));
  auto bare = prepare_email_photos(state, {"ok", "bare"}, root());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Aucun fichier source pour la photo bare");

  // Failed preparations leave no folder behind; the answered one stays.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(root())) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);

  // An unreadable history is no failure: default settings.
  ASSERT_TRUE(db().execute_batch("DROP TABLE photo_adjustments_history"));
  auto defaults = prepare_email_photos(state, {"ok"}, root());
  EXPECT_TRUE(defaults) << (defaults ? "" : defaults.error());

  auto guard = state.catalog.lock();
  (*guard)->reset();
  guard->release();
  EXPECT_EQ(prepare_email_photos(state, {"ok"}, root()).error(), "Catalogue non ouvert");
}

TEST_F(Prepare, OnTheBlockingPool) {
  // As the command runs it: the renders on the runtime's blocking pool, the
  // preparation waiting for their end.
  photo("ok", "IMG_1.JPG", 40, 30);
  Runtime runtime;
  auto on_pool = [&runtime](std::function<void()> job) { return runtime.run_blocking(std::move(job)); };
  auto done = prepare_email_photos(state, {"ok"}, root(), on_pool);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(imaging::get_image_dimensions((*done)[0].file_path)->first, 40u);

  // A job failing on the pool fails the preparation and leaves no folder.
  auto failed = prepare_email_photos(state, {"ok"}, root(), [&runtime](std::function<void()>) {
    return runtime.run_blocking([] { throw std::runtime_error("plus de mémoire"); });
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Erreur thread traitement: Tâche de fond interrompue: plus de mémoire");
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(root())) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);
  runtime.shutdown();
}

}  // namespace
}  // namespace ostrel::mail
