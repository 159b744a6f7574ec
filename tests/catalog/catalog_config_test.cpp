// The configuration record: media paths both ways, path builders, its JSON
// form, the default location, and the owner read and claim by folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "catalog/catalog_config.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_test_support.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/app.h"
#include "core/json.h"

namespace ostrel::catalog {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Every path but the root is derived by make, which only joins, so tests may use roots such as
// /home/u/Ostrel that do not exist on disk.
CatalogConfig config_at(const fs::path& root) { return CatalogConfig::make(root); }

TEST(CatalogConfig, MakeJoinsThePathsAndCreatesNothing) {
  TempDir dir;
  auto c = config_at(dir / "Ostrel");
  EXPECT_EQ(c.root_path, dir / "Ostrel");
  EXPECT_EQ(c.db_path, dir / "Ostrel" / "catalog.db");
  EXPECT_EQ(c.media_path, dir / "Ostrel" / "media");
  EXPECT_EQ(c.upload_path, dir / "Ostrel" / "upload");
  EXPECT_FALSE(c.practitioner_id);
  EXPECT_FALSE(c.last_sync_at);
  // make stamps the clock itself, so the test can only ask for a time close to now. One minute
  // leaves room for a slow machine.
  EXPECT_LE(std::chrono::abs(c.created_at - now_utc()), std::chrono::minutes(1));
  EXPECT_FALSE(fs::exists(dir / "Ostrel"));
}

TEST(CatalogConfig, ResolvesStoredPaths) {
  auto c = config_at("/home/u/Ostrel");
  // Values that come back unchanged are the empty text, a leading slash, a leading double
  // backslash and a colon as second character, so "C:" alone already counts as rooted. The others
  // go under the root: in "ab:c" the colon is the third character, and the text is an ordinary
  // relative name.
  struct Case {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"/abs/x.jpg", "/abs/x.jpg"},
      {"\\\\server\\x.jpg", "\\\\server\\x.jpg"},
      {"C:\\Users\\a\\x.jpg", "C:\\Users\\a\\x.jpg"},
      {"C:", "C:"},
      {"é:x", "é:x"},  // the second character, not the second byte
      {"a", "/home/u/Ostrel/a"},
      {"media/patients/p1/x.jpg", "/home/u/Ostrel/media/patients/p1/x.jpg"},
      {"ab:c", "/home/u/Ostrel/ab:c"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.resolve(k.stored).string(), k.expected) << k.stored;
    EXPECT_EQ(c.resolve_text(k.stored), k.expected) << k.stored;
  }
  // The text form joins as the path form does, whatever the root looks like.
  for (const char* root : {"/home/u/Ostrel/", "/", "relative/root", "/home/u//Ostrel"}) {
    // resolve is the reference here, so no expected text is spelled out. These roots are where
    // plain concatenation would go wrong: "/" plus "/" plus "a" gives "//a", while the path join
    // gives "/a".
    auto r = config_at(root);
    for (const auto& k : cases) EXPECT_EQ(r.resolve_text(k.stored), r.resolve(k.stored).string()) << root << k.stored;
  }
}

TEST(CatalogConfig, MakesPathsRelativeToTheRoot) {
  auto c = config_at("/home/u/Ostrel");
  // The root itself gives empty text, which is a success and not nullopt. It does not round-trip,
  // since resolve answers empty text for empty text and not the root.
  EXPECT_EQ(c.to_relative("/home/u/Ostrel"), "");
  EXPECT_EQ(c.to_relative("/home/u/Ostrel/"), "");
  EXPECT_EQ(c.to_relative("/home/u/Ostrel/media/patients/p1/x.jpg"), "media/patients/p1/x.jpg");
  EXPECT_EQ(c.to_relative("/home/u/Ostrel//media/./x.jpg"), "media/x.jpg");
  // The comparison goes by whole path components. "/home/u/Ostrel2" begins with the text of the
  // root but is a sibling folder, so a bare prefix test would answer wrongly here.
  EXPECT_EQ(c.to_relative("/home/u/Ostrel2/x.jpg"), std::nullopt);
  EXPECT_EQ(c.to_relative("/home/u"), std::nullopt);
  EXPECT_EQ(c.to_relative("/elsewhere/x.jpg"), std::nullopt);
  // The relative form uses one separator. A backslash becomes a slash even on a system where it is
  // an ordinary character of a file name.
  EXPECT_EQ(c.to_relative("/home/u/Ostrel/a\\b.jpg"), "a/b.jpg");
  // The byte 0xFF can't occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, so the
  // result is valid text, though it no longer names the file on disk.
  EXPECT_EQ(c.to_relative(fs::path("/home/u/Ostrel/bad\xff.jpg")), "bad\xEF\xBF\xBD.jpg");

  // The text form has no failure answer: what lies outside the root, or is already relative, comes
  // back as given. Callers can't tell from the result alone whether a conversion took place.
  EXPECT_EQ(c.to_relative_str(""), "");
  EXPECT_EQ(c.to_relative_str("/home/u/Ostrel/media/x.jpg"), "media/x.jpg");
  EXPECT_EQ(c.to_relative_str("/elsewhere/x.jpg"), "/elsewhere/x.jpg");
  EXPECT_EQ(c.to_relative_str("media/x.jpg"), "media/x.jpg");
  EXPECT_EQ(c.to_relative_str("C:\\x.jpg"), "C:\\x.jpg");
}

TEST(CatalogConfig, BuildsTheMediaFolders) {
  auto c = config_at("/r");
  EXPECT_EQ(c.session_media_path("p1", "s1"), fs::path("/r/media/patients/p1/sessions/s1"));
  EXPECT_EQ(c.raw_path("p1", "s1"), fs::path("/r/media/patients/p1/sessions/s1/raw"));
  EXPECT_EQ(c.proxy_path("p1", "s1"), fs::path("/r/media/patients/p1/sessions/s1/proxy"));
  EXPECT_EQ(c.thumbs_path("p1", "s1"), fs::path("/r/media/patients/p1/sessions/s1/thumbs"));
  EXPECT_EQ(c.profil_path("p1"), fs::path("/r/media/patients/p1/profil"));
}

TEST(CatalogConfig, JsonFormRoundTrips) {
  auto c = config_at("/r/Cabinet Dupré");
  // A fixed stamp replaces the one from make, so the JSON can be compared as exact text. That
  // comparison also pins the key order, the explicit nulls and the milliseconds.
  c.created_at = parse_rfc3339("2025-03-14T09:05:07.123Z").value();
  EXPECT_EQ(c.to_json().value(),
            R"({"root_path":"/r/Cabinet Dupré","db_path":"/r/Cabinet Dupré/catalog.db",)"
            R"("media_path":"/r/Cabinet Dupré/media","upload_path":"/r/Cabinet Dupré/upload",)"
            R"("practitioner_id":null,"created_at":"2025-03-14T09:05:07.123Z","last_sync_at":null})");
  // The optional fields were null in the text above. Filling them here makes the round trip cover
  // their other form too.
  c.practitioner_id = "pr-1";
  c.last_sync_at = parse_rfc3339("2025-04-01T00:00:00Z").value();
  auto back = CatalogConfig::from_json(c.to_json().value()).value();
  EXPECT_EQ(back.root_path, c.root_path);
  EXPECT_EQ(back.db_path, c.db_path);
  EXPECT_EQ(back.media_path, c.media_path);
  EXPECT_EQ(back.upload_path, c.upload_path);
  EXPECT_EQ(back.practitioner_id, "pr-1");
  EXPECT_EQ(back.created_at, c.created_at);
  EXPECT_EQ(back.last_sync_at, c.last_sync_at);

  // Optional keys may be missing or null; unknown keys are ignored.
  auto minimal = CatalogConfig::from_json(
      R"({"root_path":"/r","db_path":"/r/catalog.db","media_path":"/r/media","upload_path":"/r/upload",)"
      R"("created_at":"2025-01-01T10:00:00+01:00","extra":1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->practitioner_id);
  EXPECT_FALSE(minimal->last_sync_at);
  // The offset is applied on reading: 10:00 at +01:00 is 09:00 UTC. A stamp without a fraction is
  // written without one.
  EXPECT_EQ(format_rfc3339(minimal->created_at), "2025-01-01T09:00:00Z");

  EXPECT_EQ(CatalogConfig::from_json(R"({"root_path":"/r","db_path":"/r/catalog.db","media_path":"/r/media",)"
                                     R"("upload_path":"/r/upload"})")
                .error(),
            "missing field `created_at`");
  EXPECT_FALSE(CatalogConfig::from_json("{not json"));
  // This is well-formed JSON with the required keys present, but root_path is a number. It is
  // refused for its type and not converted to text.
  EXPECT_FALSE(CatalogConfig::from_json(R"({"root_path":1,"db_path":"","media_path":"","upload_path":"",)"
                                        R"("created_at":"2025-01-01T00:00:00Z"})"));

  // Unlike to_relative, which substitutes the bad byte, to_json fails: a configuration whose root
  // had been altered would point at another folder.
  auto bad = config_at(fs::path("/r/bad\xff"));
  EXPECT_EQ(bad.to_json().error(), "path contains invalid UTF-8 characters");
}

// Sets environment variables for the length of a scope. They belong to the whole process, so a
// value left behind would reach the tests that run later in the same program.
struct EnvGuard {
  // Previous values in the order they were set; nullopt means that the variable did not exist,
  // which is not the same as empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    // Newest first, because a variable set twice is saved twice. With HOME set to a and then to b,
    // the entries are the original and a; going backwards restores a and then the original, which
    // stays.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

TEST(CatalogConfig, DefaultLocationIsOstrelInThePicturesFolder) {
  TempDir dir;
  // Declared after dir, so it is destroyed first and the variables no longer name the temporary
  // folder when that is removed.
  EnvGuard env;
  env.set("HOME", (dir / "home").string());
  // Without this, the test would read the user-dirs.dirs of the person running it and depend on
  // their settings.
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_EQ(default_catalog_path(), dir / "home" / "Pictures" / "Ostrel");
  fs::create_directories(dir / "config");
  // $HOME is written literally, so the reader has to expand it. The temporary stream is closed at
  // the end of the statement, which puts the text on disk before the next call reads it.
  std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Images\"\n";
  EXPECT_EQ(default_catalog_path(), dir / "home" / "Images" / "Ostrel");
}

// ---- the record and the owner, read and written by folder ----

struct OwnerTest : ::testing::Test {
  TempDir dir;
  fs::path root;
  void SetUp() override {
    root = dir / "Ostrel";
    // The manager returned by create is a temporary and is gone after this statement, so a test
    // body starts with a catalog on disk and no connection to it.
    ASSERT_TRUE(CatalogManager::create(config_at(root)));
  }
  Database raw() { return Database::open(root / "catalog.db").value(); }
};

TEST_F(OwnerTest, ClaimsOnceAndNamesTheOwnerAfterwards) {
  LogCapture log;
  EXPECT_EQ(catalog_owner_of(root), std::nullopt);
  auto before = load_catalog_config(root).value();

  ASSERT_TRUE(set_catalog_owner(root, "pr1"));
  EXPECT_TRUE(log.contains("[INFO][ostrel_lib::catalog::database] [Catalog] catalogue rattaché au praticien pr1"));
  EXPECT_EQ(catalog_owner_of(root), "pr1");
  auto after = load_catalog_config(root).value();
  // Claiming changes the owner inside the record and leaves its other values as they were when the
  // catalog was made.
  EXPECT_EQ(after.root_path, before.root_path);
  EXPECT_EQ(after.created_at, before.created_at);

  // The same owner again: success, nothing written (the row keeps its rowid).
  Database db = raw();
  auto rowid = query_int(db, "SELECT rowid FROM catalog_meta WHERE key = 'config'");
  ASSERT_TRUE(set_catalog_owner(root, "pr1"));
  EXPECT_EQ(query_int(db, "SELECT rowid FROM catalog_meta WHERE key = 'config'"), rowid);
  // One line for two successful claims: the repeated claim does not log either.
  EXPECT_EQ(log.count("catalogue rattaché"), 1u);

  auto other = set_catalog_owner(root, "pr2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "catalogue déjà rattaché au praticien pr1");
  EXPECT_EQ(catalog_owner_of(root), "pr1");
}

TEST_F(OwnerTest, UnreadableRecordsReadAsNone) {
  // Each update below commits by itself, so the functions that take a folder see it on their next
  // call although this connection stays open.
  Database db = raw();
  // No owner key at all, and practitioner_id null: both read as absent.
  exec(db, R"(UPDATE catalog_meta SET value = '{"root_path":"/r","db_path":"/r/catalog.db","media_path":"/r/media",)"
           R"("upload_path":"/r/upload","practitioner_id":null,"created_at":"2025-01-01T00:00:00Z"}')");
  auto c = load_catalog_config(root);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->practitioner_id);
  EXPECT_FALSE(c->last_sync_at);

  exec(db, R"(UPDATE catalog_meta SET value = '{"root_path":"/r","db_path":"/r/catalog.db","media_path":"/r/media",)"
           R"("upload_path":"/r/upload"}')");
  EXPECT_FALSE(load_catalog_config(root));
  // A record that can't be parsed refuses the claim and is not replaced by a new one, since that
  // would lose whatever it still holds.
  EXPECT_EQ(set_catalog_owner(root, "pr1").error(), "catalogue illisible");

  exec(db, "UPDATE catalog_meta SET value = 'pas du JSON'");
  EXPECT_FALSE(load_catalog_config(root));
  exec(db, "DELETE FROM catalog_meta");
  EXPECT_FALSE(load_catalog_config(root));
  exec(db, "DROP TABLE catalog_meta");
  EXPECT_FALSE(load_catalog_config(root));
  // nullopt covers both a catalog without owner and one that can't be read. Code that must tell
  // them apart needs load_catalog_config or the error of set_catalog_owner.
  EXPECT_EQ(catalog_owner_of(root), std::nullopt);
  EXPECT_EQ(set_catalog_owner(root, "pr1").error(), "catalogue illisible");
}

TEST(CatalogOwner, AFolderWithoutCatalogHasNoOwnerAndStaysEmpty) {
  TempDir dir;
  EXPECT_FALSE(catalog_exists_at(dir.path()));
  EXPECT_EQ(catalog_owner_of(dir.path()), std::nullopt);
  EXPECT_EQ(set_catalog_owner(dir.path(), "pr1").error(), "catalogue illisible");
  EXPECT_EQ(set_catalog_owner(dir / "missing", "pr1").error(), "catalogue illisible");
  // SQLite can create a missing database file when it opens one. Empty here means that none of the
  // calls above left a catalog.db, nor the folder "missing".
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(OwnerTest, TheOwnerWriteWaitsForTheSharedConnection) {
  auto open = CatalogManager::open(config_at(root));
  ASSERT_TRUE(open) << open.error();
  Database& shared = open->db();
  // The shared connection holds the write lock for a while.
  ASSERT_TRUE(shared.execute_batch("BEGIN IMMEDIATE; INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');"));
  // Written by the claiming thread and read after join, which orders the two accesses; it needs no
  // lock of its own.
  Status result;
  std::thread claim([&] { result = set_catalog_owner(root, "pr1"); });
  // Gives the other thread time to run into the write lock that BEGIN IMMEDIATE took. The claim
  // has to wait for the COMMIT below and not fail because the database is busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(shared.execute_batch("COMMIT"));
  claim.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(catalog_owner_of(root), "pr1");
}

TEST_F(OwnerTest, CatalogOwnerCommand) {
  // Empty folders are enough, because the command works on the path in its arguments and needs no
  // catalog opened in the application.
  App app{platform::AppFolders{}};
  Dispatcher d{app};
  register_catalog_store_commands(d);
  auto args = [](const fs::path& p) { return Json{{"path", p.string()}}.dump(); };

  auto none = d.call_now("catalog_owner", args(root));
  EXPECT_TRUE(none.ok);
  // Bodies are JSON text, so no owner is the word null and an owner comes with its quotes. A
  // folder that does not exist also answers null, and counts as a success.
  EXPECT_EQ(none.body, "null");
  ASSERT_TRUE(set_catalog_owner(root, "pr7"));
  auto owner = d.call_now("catalog_owner", args(root));
  EXPECT_TRUE(owner.ok);
  EXPECT_EQ(owner.body, "\"pr7\"");
  auto nothing_there = d.call_now("catalog_owner", args(dir / "nowhere"));
  EXPECT_TRUE(nothing_there.ok);
  EXPECT_EQ(nothing_there.body, "null");
  auto missing = d.call_now("catalog_owner", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, "invalid args `path` for command `catalog_owner`: command catalog_owner missing required key path");
}

}  // namespace
}  // namespace ostrel::catalog
