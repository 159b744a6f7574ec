// Board sources on a real catalog and the temporary board folder with its
// refusals (links, sub-folders, the folder itself).
#include <gtest/gtest.h>

#include <fstream>

#include "boards/planche.h"
#include "boards_test_support.h"
#include "catalog/catalog_config.h"
#include "catalog/database.h"

namespace ostrel::boards {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class Planche : public ::testing::Test {
 protected:
  TempDir dir;
  CatalogState state;
  void SetUp() override { render::testing::open_into(state, dir / "catalog"); }
  catalog::Database& db() { return (*lock_open_catalog(state))->db(); }
  // A failed query and a NULL column both read as "<null>", which keeps them apart from an empty
  // list, stored as "[]".
  std::string sources_text(const std::string& id) {
    auto v = db().query_value<std::optional<std::string>>("SELECT composition_sources FROM photos WHERE id = ?1", id);
    return v && *v ? **v : "<null>";
  }
  // Flattens the map to one string so that a single comparison covers boards, sources and order. A
  // board with two sources reads "board[a@s1 b@s2 ] ", trailing spaces included.
  std::string listed(const std::string& session) {
    auto map = session_planche_sources(state, session);
    EXPECT_TRUE(map) << map.error();
    std::string out;
    for (const auto& [id, list] : *map) {
      out += id + "[";
      for (const auto& s : list) out += s.id + "@" + s.session_id + " ";
      out += "] ";
    }
    return out;
  }
};

TEST_F(Planche, SourcesStoredAndListed) {
  // s2 is a live session and s3 a deleted one; photos are moved into them below.
  render::testing::exec(db(),
                        "INSERT INTO sessions (id, patient_id, title) VALUES ('s2', 'p1', 'Autre');"
                        "INSERT INTO sessions (id, patient_id, title, deleted_at) VALUES ('s3', 'p1', 'T', 'x');");
  for (const char* id : {"board", "board2", "board3", "a", "b", "c", "d", "trashed", "plain", "blank"})
    render::testing::add_photo(db(), id);
  // Sets up one case per photo: "b" in another live session, "c" in a deleted session, "d" deleted
  // itself. Everything is marked synced so that the later "pending" can only come from storing the
  // sources.
  render::testing::exec(db(), "UPDATE photos SET session_id = 's2' WHERE id = 'b';"
                              "UPDATE photos SET session_id = 's3' WHERE id = 'c';"
                              "UPDATE photos SET deleted_at = 'x' WHERE id IN ('d', 'trashed');"
                              "UPDATE photos SET sync_status = 'synced';");

  // The list is stored as given, with its duplicate, its unknown id and the board itself; sorting
  // out happens when the boards are listed.
  ASSERT_TRUE(photo_set_composition_sources(state, "board", {"a", "b", "c", "d", "a", "nope", "board"}));
  EXPECT_EQ(sources_text("board"), R"(["a","b","c","d","a","nope","board"])");
  EXPECT_EQ(db().query_value<std::string>("SELECT sync_status FROM photos WHERE id = 'board'"), "pending");
  ASSERT_TRUE(photo_set_composition_sources(state, "board2", {}));
  EXPECT_EQ(sources_text("board2"), "[]");
  ASSERT_TRUE(photo_set_composition_sources(state, "trashed", {"a"}));  // the trash is no obstacle
  // Two malformed values that end differently: an object in place of an array still lists board3,
  // without sources, while a blank text does not make its photo a board.
  render::testing::exec(db(), "UPDATE photos SET composition_sources = '{\"a\":1}' WHERE id = 'board3';"
                              "UPDATE photos SET composition_sources = '   ' WHERE id = 'blank';");

  // Of the seven stored ids, "c" drops out for its deleted session, "d" for its own deletion and
  // "nope" for having no row. The second "a" and the board itself stay. The trashed board is not
  // listed.
  EXPECT_EQ(listed("s1"), "board[a@s1 b@s2 a@s1 board@s1 ] board2[] board3[] ");
  // Boards are listed under their own session, not that of their sources: "b" lives in s2 but is
  // no board.
  EXPECT_EQ(listed("s2"), "");

  EXPECT_EQ(photo_set_composition_sources(state, "nope", {"a"}).error(), "Planche introuvable");
  (*state.catalog.lock())->reset();
  EXPECT_EQ(photo_set_composition_sources(state, "board", {}).error(), "Catalogue non ouvert");
  // A poisoned lock is reported with its own message, distinct from a catalog that is merely
  // closed.
  state.catalog.poison();
  EXPECT_EQ(session_planche_sources(state, "s1").error(), "poisoned lock: another task failed inside");
}

TEST_F(Planche, ColumnAddedAtOpeningWhenMissing) {
  const fs::path root = dir / "catalog";
  (*state.catalog.lock())->reset();
  {
    // This connection lives in a block of its own, so it is gone before the second opening, which
    // is the one under test.
    auto conn = catalog::CatalogManager::open(catalog::CatalogConfig::make(root));
    ASSERT_TRUE(conn) << conn.error();
    // As an earlier build left it: no column, and stamp and change-log
    // triggers that do not name it (the opening writes them again with the
    // column).
    render::testing::exec(conn->db(), "DROP TRIGGER trg_photos_updated");
    render::testing::exec(conn->db(), "DROP TRIGGER trg_photos_changed");
    // SQLite refuses to drop a column that a trigger still names, so the triggers have to go
    // first.
    render::testing::exec(conn->db(), "ALTER TABLE photos DROP COLUMN composition_sources");
  }
  auto reopened = catalog::CatalogManager::open(catalog::CatalogConfig::make(root));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->db().query_value<std::int64_t>(
                "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'composition_sources'"),
            1);
  // The LIKE looks into the stored trigger text: a count of 2 means both exist again and both name
  // the column.
  EXPECT_EQ(reopened->db().query_value<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('trg_photos_updated', 'trg_photos_changed') AND "
                "sql LIKE '%composition_sources%'"),
            2);
}

TEST_F(Planche, TemporaryFolderDiscardsOnlyItsOwnFiles) {
  const fs::path cache = dir / "cache";
  auto folder = planche_temp_path(cache);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, cache / "planches-temp");
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(planche_temp_path(cache), folder);  // an existing folder is no error

  // The temporary stream closes at the end of the statement, so the file is complete when touch
  // returns.
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  const fs::path board = *folder / "planche.jpg";
  touch(board);
  const fs::path outside = dir / "precious.jpg";
  touch(outside);
  fs::create_directories(*folder / "sub");
  touch(*folder / "sub" / "inner.jpg");
  // The two links point in opposite directions: link.jpg sits in the folder and leads out,
  // into.jpg sits outside and leads in.
  fs::create_symlink(outside, *folder / "link.jpg");
  fs::create_symlink(board, dir / "into.jpg");

  const std::string refused = "Fichier hors du dossier temporaire des planches";
  // The place a path resolves to decides, not its text: the last one begins with the folder but
  // climbs to dir / "precious.jpg". The file in "sub" is refused because only direct children of
  // the folder count.
  for (const fs::path& p : {outside, *folder / "sub" / "inner.jpg", *folder / "link.jpg", *folder,
                            *folder / ".." / ".." / "precious.jpg"})
    EXPECT_EQ(planche_temp_discard(cache, p.string()).error(), refused) << p;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(*folder / "sub" / "inner.jpg"));
  EXPECT_FALSE(planche_temp_discard(cache, (*folder / "sub").string()));  // a folder is not removed
  EXPECT_TRUE(fs::exists(*folder / "sub"));

  // A file that is already gone counts as discarded, so a repeated call succeeds.
  EXPECT_TRUE(planche_temp_discard(cache, (*folder / "absent.jpg").string()));
  // A link elsewhere that points into the folder removes the board it points to.
  EXPECT_TRUE(planche_temp_discard(cache, (dir / "into.jpg").string()));
  EXPECT_FALSE(fs::exists(board));
}

}  // namespace
}  // namespace ostrel::boards
