// The SQLite layer: binding, typed reads that refuse another type, batches,
// errors and the connection's life.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_test_support.h"
#include "catalog/database.h"
#include "catalog/transaction.h"
#include "core/disk_full.h"

namespace ostrel::catalog {
namespace {

using testing::TempDir;

// The path quoted for the shell.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string text_of(const std::filesystem::path& p) {
  std::string out;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

struct DatabaseTest : ::testing::Test {
  TempDir dir;
  Database db;
  void SetUp() override {
    auto r = Database::open(dir / "t.db");
    ASSERT_TRUE(r) << r.error();
    db = std::move(*r);
    ASSERT_TRUE(db.execute_batch("CREATE TABLE v (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, n TEXT);"
                                 "INSERT INTO v VALUES (1, 42, 1.5, 'abc', x'0102ff', NULL);"
                                 "INSERT INTO v VALUES (2, 5000000000, -2.0, '', x'', NULL);"));
  }
};

TEST_F(DatabaseTest, ReadsEachStorageClassAsItsOwnType) {
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = 1").value(), 42);
  EXPECT_EQ(db.query_value<int>("SELECT i FROM v WHERE id = 1").value(), 42);
  EXPECT_EQ(db.query_value<double>("SELECT r FROM v WHERE id = 1").value(), 1.5);
  EXPECT_EQ(db.query_value<double>("SELECT i FROM v WHERE id = 1").value(), 42.0);  // an integer widens to a real
  EXPECT_EQ(db.query_value<std::string>("SELECT t FROM v WHERE id = 1").value(), "abc");
  EXPECT_EQ(db.query_value<std::string>("SELECT t FROM v WHERE id = 2").value(), "");
  EXPECT_EQ(db.query_value<std::vector<std::uint8_t>>("SELECT b FROM v WHERE id = 1").value(),
            (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_TRUE(db.query_value<std::vector<std::uint8_t>>("SELECT b FROM v WHERE id = 2").value().empty());
  EXPECT_TRUE(db.query_value<bool>("SELECT i FROM v WHERE id = 1").value());
  EXPECT_EQ(db.query_value<std::optional<std::string>>("SELECT n FROM v WHERE id = 1").value(), std::nullopt);
  EXPECT_EQ(db.query_value<std::optional<std::int64_t>>("SELECT i FROM v WHERE id = 1").value(), 42);
}

TEST_F(DatabaseTest, RefusesAWrongTypeInsteadOfConverting) {
  struct Case {
    const char* sql;
    std::string error;
  } cases[] = {
      {"SELECT t FROM v WHERE id = 1", "Invalid column type Text at index: 0, name: t"},
      {"SELECT r FROM v WHERE id = 1", "Invalid column type Real at index: 0, name: r"},
      {"SELECT n FROM v WHERE id = 1", "Invalid column type Null at index: 0, name: n"},
      {"SELECT b FROM v WHERE id = 1", "Invalid column type Blob at index: 0, name: b"},
  };
  for (const auto& c : cases) {
    auto r = db.query_value<std::int64_t>(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(db.query_value<std::string>("SELECT i FROM v WHERE id = 1").error(),
            "Invalid column type Integer at index: 0, name: i");
  EXPECT_EQ(db.query_value<std::string>("SELECT n FROM v WHERE id = 1").error(),
            "Invalid column type Null at index: 0, name: n");
  EXPECT_EQ(db.query_value<double>("SELECT t FROM v WHERE id = 1").error(),
            "Invalid column type Text at index: 0, name: t");
  EXPECT_EQ(db.query_value<std::vector<std::uint8_t>>("SELECT t FROM v WHERE id = 1").error(),
            "Invalid column type Text at index: 0, name: t");
  EXPECT_EQ(db.query_value<std::optional<std::string>>("SELECT i FROM v WHERE id = 1").error(),
            "Invalid column type Integer at index: 0, name: i");
  // Range-checked integers.
  EXPECT_EQ(db.query_value<std::int32_t>("SELECT i FROM v WHERE id = 2").error(),
            "Integer 5000000000 out of range at index 0");
  EXPECT_EQ(db.query_value<std::uint32_t>("SELECT -1").error(), "Integer -1 out of range at index 0");
  // Text that is not UTF-8 is refused as text.
  EXPECT_FALSE(db.query_value<std::string>("SELECT CAST(x'ff' AS TEXT)"));
  // Column index outside the row.
  auto stmt = db.prepare("SELECT 1").value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.row().get<std::int64_t>(1).error(), "Invalid column index: 1");
}

TEST_F(DatabaseTest, BindsEveryKindOfParameter) {
  ASSERT_TRUE(db.execute("INSERT INTO v (id, i, r, t, b, n) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", 10, true, 2.25,
                         std::string_view("x'y"), std::vector<std::uint8_t>{7, 8}, std::optional<std::string>{}));
  ASSERT_TRUE(db.execute("INSERT INTO v (id, i, t, n) VALUES (?, ?, ?, ?)", std::int64_t{11},
                         std::optional<int>(3), "c-string", nullptr));
  EXPECT_EQ(db.query_value<std::string>("SELECT t FROM v WHERE id = ?", 10).value(), "x'y");
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = ?", 10).value(), 1);
  EXPECT_EQ(db.query_value<double>("SELECT r FROM v WHERE id = ?", 10).value(), 2.25);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT length(b) FROM v WHERE id = ?", 10).value(), 2);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT n IS NULL FROM v WHERE id = ?", 10).value(), 1);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = ?", 11).value(), 3);
  EXPECT_FALSE(db.execute("SELECT ?1", std::uint64_t{UINT64_MAX}));
  EXPECT_EQ(db.execute("SELECT ?1", 1, 2).error(), "Invalid parameter index");
}

TEST_F(DatabaseTest, QueriesAndErrors) {
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = 99").error(), kNoRowsError);
  EXPECT_EQ(db.query_optional<std::int64_t>("SELECT i FROM v WHERE id = 99").value(), std::nullopt);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT * FROM nowhere").error(), "no such table: nowhere");
  auto dup = db.execute("INSERT INTO v (id) VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: v.id");
  EXPECT_EQ(db.error_code(), SQLITE_CONSTRAINT_PRIMARYKEY);

  std::vector<std::int64_t> ids;
  ASSERT_TRUE(db.query_each("SELECT id FROM v WHERE id >= ?1 ORDER BY id", [&](const Row& r) -> Status {
    OSTREL_TRY(auto id, r.get<std::int64_t>(0));
    ids.push_back(id);
    return {};
  }, 1));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
  // A callback error ends the query with it.
  auto stopped = db.query_each("SELECT id FROM v", [](const Row&) -> Status { return fail("arrêt"); });
  EXPECT_EQ(stopped.error(), "arrêt");

  EXPECT_EQ(db.execute("UPDATE v SET i = i + 1").value(), 2);
  EXPECT_EQ(db.changes(), 2);
}

TEST_F(DatabaseTest, BatchesStopAtTheFirstFailureAndKeepWhatRan) {
  auto r = db.execute_batch("INSERT INTO v (id) VALUES (20); INSERT INTO v (id) VALUES (1); INSERT INTO v (id) VALUES (21);");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: v.id");
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM v WHERE id IN (20, 21)").value(), 1);
  // Blanks and comments alone are an empty batch; a statement that returns rows runs to its end.
  EXPECT_TRUE(db.execute_batch("  -- nothing\n  "));
  EXPECT_TRUE(db.execute_batch("SELECT * FROM v; PRAGMA user_version = 7;"));
  EXPECT_EQ(db.query_value<std::int64_t>("PRAGMA user_version").value(), 7);
  EXPECT_FALSE(db.execute_batch("SELEC 1"));
}

TEST_F(DatabaseTest, StatementsRunAgainAfterReset) {
  auto stmt = db.prepare("SELECT t FROM v WHERE id = ?1").value();
  for (int id : {1, 2, 1}) {
    stmt.reset();
    ASSERT_TRUE(stmt.bind(1, id));
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.row().get<std::string>(0).value(), id == 1 ? "abc" : "");
  }
  EXPECT_EQ(stmt.sql(), "SELECT t FROM v WHERE id = ?1");
  EXPECT_EQ(stmt.row().column_name(0), "t");
}

TEST_F(DatabaseTest, TransactionsAndConnectionLife) {
  EXPECT_FALSE(db.in_transaction());
  ASSERT_TRUE(db.execute_batch("BEGIN"));
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(db.execute_batch("ROLLBACK"));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.filename(), dir / "t.db");

  Database moved = std::move(db);
  EXPECT_FALSE(db.is_open());
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(db.prepare("SELECT 1"));
  moved.close();
  EXPECT_FALSE(moved.is_open());

  // A folder that does not exist cannot hold a new database.
  auto missing = Database::open(dir / "no" / "such" / "t.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  // A file that is not a database opens, and fails at its first statement.
  {
    std::FILE* f = std::fopen((dir / "junk.db").c_str(), "wb");
    std::fputs("this is not a database, just text long enough to fill a header....", f);
    std::fclose(f);
  }
  auto junk = Database::open(dir / "junk.db");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->execute_batch("PRAGMA journal_mode = WAL").error(), "file is not a database");
}

// Another program holding the database (the sqlite3 shell's BEGIN EXCLUSIVE,
// a backup tool) makes every call of this connection fail past its busy
// wait: each says so in the one French text, whichever way SQLite reports
// it, and nothing is written.
TEST_F(DatabaseTest, ADatabaseHeldByAnotherProgramIsToldInFrench) {
  const std::string busy = catalog_busy_text(dir.path());
  EXPECT_EQ(busy, "Catalogue occupé : la base du catalogue « " + dir.path().string() +
                      " » est utilisée par un autre programme, réessayez dans un instant");
  ASSERT_TRUE(db.execute_batch("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(db.set_busy_timeout(20));
  // The sqlite3 shell, holding the database until it is told to let go.
  const auto ready = dir / "pris";
  std::FILE* other = ::popen(("sqlite3 " + quoted(dir / "t.db") + " > " + quoted(ready)).c_str(), "w");
  ASSERT_TRUE(other);
  std::fputs("BEGIN EXCLUSIVE;\nUPDATE v SET i = 7 WHERE id = 2;\n.print pris\n", other);
  std::fflush(other);
  for (int i = 0; i < 500 && text_of(ready).find("pris") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(text_of(ready).find("pris"), std::string::npos);

  auto updated = db.execute("UPDATE v SET i = 1 WHERE id = 1");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), busy);
  EXPECT_EQ(db.error_code() & 0xFF, SQLITE_BUSY);
  EXPECT_EQ(db.last_error(), busy);
  EXPECT_EQ(db.execute_batch("UPDATE v SET t = 'x'; UPDATE v SET n = 'y'").error(), busy);
  Status in_one = run_transaction(db, [&]() -> Status {
    OSTREL_CHECK(db.execute("INSERT INTO v (id) VALUES (30)"));
    return {};
  });
  ASSERT_FALSE(in_one);
  EXPECT_EQ(in_one.error(), busy);
  EXPECT_FALSE(db.in_transaction());
  // Another error keeps its own text meanwhile.
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT * FROM nowhere").error(), "no such table: nowhere");

  std::fputs("ROLLBACK;\n.quit\n", other);
  EXPECT_EQ(::pclose(other), 0);
  EXPECT_EQ(db.execute("UPDATE v SET i = 1 WHERE id = 1").value(), 1);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM v").value(), 2);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = 2").value(), 5000000000);
}

// The program's own connections to one file wait for each other past their
// busy time-out (another task's write always ends), and a refusal that
// comes of one of them says so: not "another program".
TEST_F(DatabaseTest, TheProgramsOwnWritersAreWaitedForAndNamed) {
  ASSERT_TRUE(db.execute_batch("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(db.set_busy_timeout(20));
  auto own = Database::open(dir / "t.db");
  ASSERT_TRUE(own) << own.error();

  // A write of another task, 400 ms long: this connection waits it out.
  // (Timed from before the task starts: a test thread held up past the
  // task's commit finds the lock already free.)
  ASSERT_TRUE(own->execute_batch("BEGIN IMMEDIATE; UPDATE v SET i = 7 WHERE id = 2;"));
  const auto start = std::chrono::steady_clock::now();
  std::thread task([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(own->execute_batch("COMMIT"));
  });
  auto waited = db.execute("UPDATE v SET i = 1 WHERE id = 1");
  task.join();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = 2").value(), 7);

  // A read begun before another task's write can no longer write: the text
  // names the program's own task.
  ASSERT_TRUE(db.execute_batch("BEGIN DEFERRED"));
  ASSERT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = 1").value(), 1);
  ASSERT_TRUE(own->execute("UPDATE v SET i = 8 WHERE id = 2"));
  auto stale = db.execute("UPDATE v SET i = 2 WHERE id = 1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), catalog_busy_own_text(dir.path()));
  EXPECT_EQ(stale.error(), "Catalogue occupé : la base du catalogue « " + dir.path().string() +
                               " » est occupée par une autre tâche d'Ostrel, réessayez dans un instant");
  EXPECT_TRUE(is_catalog_busy_text(stale.error()));
  ASSERT_TRUE(db.execute_batch("ROLLBACK"));
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = 1").value(), 1);
}

}  // namespace
}  // namespace ostrel::catalog
