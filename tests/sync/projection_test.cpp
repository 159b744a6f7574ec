// The projection of catalog rows, its canonical text and its digest, checked
// against an independent writer (python3's json and hashlib).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "core/json.h"
#include "sync/sync_fixture.h"

namespace ostrel::sync::testing {
namespace {

// Returns what the command writes to standard output, or an empty string if the pipe cannot be
// opened. The exit status is dropped, so a failing script shows up as missing lines in the caller.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Both sides read the same case file. The script must print one line per case, in the same order:
// canonical text, a tab, the digest.
TEST(SyncProjection, CanonicalTextAndDigestMatchPython) {
  const std::string dir = OSTREL_SOURCE_DIR "/tests/sync/";
  std::ifstream in(dir + "canonical_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto cases = parse_json(text.str());
  ASSERT_TRUE(cases) << cases.error();
  std::istringstream golden(run("/usr/bin/python3 " + dir + "canonical_golden.py " + dir + "canonical_cases.json"));
  std::size_t checked = 0;
  for (const auto& value : cases->value) {
    std::string line;
    ASSERT_TRUE(std::getline(golden, line)) << "python3 gave too few lines";
    // Searching from the right works whatever the text contains, because a hex digest holds no
    // tab.
    auto tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(canonical_json(value), line.substr(0, tab));
    EXPECT_EQ(digest(value), line.substr(tab + 1)) << line;
    ++checked;
  }
  // The exact count keeps an emptied or shortened case file from passing; it has to change with
  // the number of cases.
  EXPECT_EQ(checked, 13u);
}

TEST(SyncProjection, DigestRule) {
  // An empty object adds nothing to the hash, which leaves the prefix alone: nine characters and
  // the 0x1e byte make 10.
  EXPECT_EQ(digest(Json::object()), sha256_hex(std::string_view("digest-v7\x1e", 10)));
  // Against a, b differs only in updated_at and must digest the same; c adds a null member, which
  // must not count as absent; d changes a value.
  auto a = parse_json(R"({"id":"1","updated_at":"2020-01-01 00:00:00","x":1})")->value;
  auto b = parse_json(R"({"id":"1","updated_at":"2024-05-05 05:05:05.555","x":1})")->value;
  auto c = parse_json(R"({"id":"1","updated_at":"2020-01-01 00:00:00","x":1,"y":null})")->value;
  auto d = parse_json(R"({"id":"1","updated_at":"2020-01-01 00:00:00","x":2})")->value;
  EXPECT_EQ(digest(a), digest(b));
  EXPECT_NE(digest(a), digest(c));
  EXPECT_NE(digest(a), digest(d));
  EXPECT_EQ(digest(a).size(), 64u);
}

TEST(SyncProjection, ColumnsLeaveOutWhatStaysHere) {
  Workstation w;
  auto photos = columns(w.db(), "photos");
  ASSERT_TRUE(photos) << photos.error();
  auto all = query_int(w.db(), "SELECT COUNT(*) FROM pragma_table_info('photos')");
  // Nine columns of photos stay local. A new replicated column keeps this difference, a new local
  // one alters it.
  EXPECT_EQ(static_cast<std::int64_t>(photos->size()), all - 9);
  EXPECT_EQ(photos->front(), "id");
  for (auto local : local_only_columns("photos"))
    EXPECT_EQ(std::find(photos->begin(), photos->end(), local), photos->end()) << local;
  auto patients = columns(w.db(), "patients");
  ASSERT_TRUE(patients);
  EXPECT_EQ(std::find(patients->begin(), patients->end(), "profil_picture"), patients->end());
  EXPECT_NE(std::find(patients->begin(), patients->end(), "profil_picture_hash"), patients->end());
  auto classes = columns(w.db(), "classes");
  ASSERT_TRUE(classes);
  EXPECT_EQ(static_cast<std::int64_t>(classes->size()), query_int(w.db(), "SELECT COUNT(*) FROM pragma_table_info('classes')"));
  // An unknown table gives an empty list rather than an error.
  auto none = columns(w.db(), "no_such_table");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SyncProjection, CellsByStorageClass) {
  Workstation w;
  auto& db = w.db();
  exec(db, "CREATE TABLE cells (id TEXT, updated_at TEXT, r REAL, i INTEGER, b BLOB, e BLOB, t TEXT, inf REAL, n TEXT)");
  // 9e999 overflows to infinity, which JSON cannot write, so null is expected. The bytes 00 ff 10
  // are AP8Q in base64, and the lone ff in the text becomes U+FFFD.
  exec(db, "INSERT INTO cells VALUES ('c1', 'u', 2.0, -2, x'00ff10', x'', CAST(x'61ff622f63' AS TEXT), 9e999, NULL)");
  std::vector<std::string> names = {"id", "updated_at", "r", "i", "b", "e", "t", "inf", "n"};
  auto stmt = db.prepare("SELECT id, updated_at, r, i, b, e, t, inf, n FROM cells");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  auto projected = row_to_json(*stmt, names);
  ASSERT_TRUE(projected) << projected.error();
  EXPECT_EQ(canonical_json(*projected),
            R"({"b":"AP8Q","e":"","i":-2,"id":"c1","inf":null,"n":null,"r":2.0,"t":"a�b/c","updated_at":"u"})");

  // More result columns than names: only the named ones; fewer: an error.
  // The row form reads the same cells, except text that is not UTF-8.
  EXPECT_FALSE(row_to_json(stmt->row(), names));
  std::vector<std::string> two = {"id", "updated_at"};
  // Names pair with columns from the left, so t is not reached here and its invalid byte causes no
  // error.
  auto fewer = row_to_json(stmt->row(), two);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(canonical_json(*fewer), R"({"id":"c1","updated_at":"u"})");
  auto narrow = db.prepare("SELECT id FROM cells");
  ASSERT_TRUE(*narrow->step());
  EXPECT_FALSE(row_to_json(narrow->row(), two));
}

}  // namespace
}  // namespace ostrel::sync::testing
