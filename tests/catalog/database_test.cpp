// The SQLite layer: binding, typed reads that refuse another type, batches,
// errors and the connection's life.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_test_support.h"
#include "catalog/database.h"
#include "catalog/transaction.h"
#include "core/disk_full.h"

namespace ostrel::catalog {
namespace {

using testing::TempDir;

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
  auto other = Database::open(dir / "t.db");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->execute_batch("BEGIN EXCLUSIVE; UPDATE v SET i = 7 WHERE id = 2;"));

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

  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  EXPECT_EQ(db.execute("UPDATE v SET i = 1 WHERE id = 1").value(), 1);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM v").value(), 2);
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT i FROM v WHERE id = 2").value(), 5000000000);
}

}  // namespace
}  // namespace ostrel::catalog
