/*
 * Supplies catalog tests with databases at a chosen state, short queries, text dumps and a capture
 * of the log. The query helpers record a failed statement as a test failure and answer a marker
 * value, so the test carries on to its next check. The dumps are built on them and list names in
 * sorted order, which lets two databases be compared as text and first_difference point at the
 * line that differs. A seeded database is built once per process and copied for each new catalog,
 * which then goes through the normal opening.
 */
#include "catalog/catalog_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>

#include "catalog/migrations.h"
#include "core/log.h"

namespace ostrel::catalog::testing {

namespace fs = std::filesystem;

// A failed open answers an empty Database, while a failed migration answers the connection as far
// as it got. Both are recorded as failures, but neither stops the calling test.
Database catalog_at_version(const fs::path& db_path, std::uint32_t version) {
  auto db = open_catalog_connection(db_path);
  if (!db) {
    ADD_FAILURE() << "open: " << db.error();
    return {};
  }
  if (auto r = run_migrations_up_to(*db, version); !r) ADD_FAILURE() << "migrate to " << version << ": " << r.error();
  return std::move(*db);
}

void take_to_earlier_59(Database& db) {
  std::ifstream in(fs::path(OSTREL_SOURCE_DIR) / "tests" / "catalog" / "earlier_v59.sql", std::ios::binary);
  std::stringstream sql;
  sql << in.rdbuf();
  // A file that can't be read gives an empty text, which would run as an empty transaction and
  // pass unnoticed. ASSERT leaves this function only; the test that called it goes on.
  ASSERT_FALSE(sql.str().empty()) << "earlier_v59.sql";
  // The script runs inside the transaction opened here and so can't contain a BEGIN of its own:
  // SQLite does not nest them.
  exec(db, "BEGIN IMMEDIATE;" + sql.str() + "COMMIT;");
}

void exec(Database& db, std::string_view sql) {
  if (auto r = db.execute_batch(sql); !r) ADD_FAILURE() << r.error() << "\nin: " << sql;
}

std::int64_t query_int(Database& db, std::string_view sql) {
  auto r = db.query_value<std::int64_t>(sql);
  if (!r) {
    ADD_FAILURE() << r.error() << "\nin: " << sql;
    // A value that no count can have, so the comparison in the test fails as well and shows where
    // the query was used.
    return -999;
  }
  return *r;
}

std::string query_text(Database& db, std::string_view sql) {
  auto r = db.query_value<std::string>(sql);
  if (!r) {
    ADD_FAILURE() << r.error() << "\nin: " << sql;
    return "<error>";
  }
  return *r;
}

std::string query_text_or_null(Database& db, std::string_view sql) {
  // Read as an optional, so that a NULL is an answer, "<null>", while a query that fails is still
  // recorded as a failure.
  auto r = db.query_value<std::optional<std::string>>(sql);
  if (!r) {
    ADD_FAILURE() << r.error() << "\nin: " << sql;
    return "<error>";
  }
  return r->value_or("<null>");
}

std::uint32_t version_of(Database& db) {
  auto v = schema_version(db);
  if (!v) {
    ADD_FAILURE() << v.error();
    return 0;
  }
  return *v;
}

namespace {

// Reduces each run of white space to one space. The space is held back until the next visible
// character, so none is left at either end: "  a \n b " gives "a b". Text inside SQL quotes is
// treated the same way.
std::string collapse(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Changes byte by byte and keeps the length, so a position found in the result is also valid in
// the original text. checks_of and the WHERE search in schema_dump depend on that.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The bodies of the CHECK(...) clauses of a CREATE TABLE text.
std::vector<std::string> checks_of(const std::string& sql) {
  std::vector<std::string> out;
  std::string up = upper(sql);
  std::size_t pos = 0;
  while ((pos = up.find("CHECK", pos)) != std::string::npos) {
    std::size_t open = pos + 5;
    while (open < sql.size() && sql[open] == ' ') ++open;
    // The letters CHECK may also be part of a name. Without an opening parenthesis after them, the
    // search moves on.
    if (open >= sql.size() || sql[open] != '(') {
      pos += 5;
      continue;
    }
    // Counts parentheses outside quotes to find the one that closes the clause. In CHECK (a IN
    // ('x)', 'y')) the one after x is skipped, and the body is a IN ('x)', 'y'). A doubled quote
    // inside a literal toggles the flag twice and so changes nothing.
    int depth = 0;
    bool quoted = false;
    std::size_t end = open;
    for (; end < sql.size(); ++end) {
      char c = sql[end];
      if (c == '\'') quoted = !quoted;
      if (quoted) continue;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
    }
    // Leaves out the outer parentheses: for "(a>0)", open is 0 and end is 4, so 3 characters are
    // taken from position 1.
    out.push_back(collapse(sql.substr(open + 1, end - open - 1)));
    pos = end;
  }
  return out;
}

// Lets callers pass a callback without a result: it always reports success, so a callback can't
// end the walk early. Errors of the query itself become test failures.
template <class F>
void each(Database& db, const std::string& sql, F&& f) {
  auto r = db.query_each(sql, [&](const Row& row) -> Status {
    f(row);
    return {};
  });
  if (!r) ADD_FAILURE() << r.error() << "\nin: " << sql;
}

std::string text_or(const Row& row, int i, std::string_view fallback = "") {
  auto v = row.get<std::optional<std::string>>(i);
  // NULL and a failed read both give the fallback; an empty string is a value and is kept.
  if (!v || !*v) return std::string(fallback);
  return **v;
}

std::int64_t int_of(const Row& row, int i) {
  auto v = row.get<std::int64_t>(i);
  return v ? *v : -1;
}

// Sorting by name makes the dumps independent of the order of creation. Names starting with
// sqlite_ belong to SQLite, such as the automatic indexes behind UNIQUE, and are left out.
std::vector<std::string> names_of(Database& db, std::string_view type) {
  std::vector<std::string> names;
  each(db,
       "SELECT name FROM sqlite_master WHERE type = '" + std::string(type) +
           "' AND name NOT LIKE 'sqlite_%' ORDER BY name",
       [&](const Row& r) { names.push_back(text_or(r, 0)); });
  return names;
}

// Writes the stored type along with the value, so that 1, '1' and NULL stay different in a dump.
std::string value_text(const Row& row, int i) {
  switch (row.type(i)) {
    case ColumnType::Null:
      return "NULL";
    case ColumnType::Integer:
      return std::to_string(int_of(row, i));
    case ColumnType::Real: {
      std::ostringstream s;
      // The stream keeps six significant digits: 1.23456789 is written 1.23457, and numbers that
      // differ further along look the same.
      s << row.get<double>(i).value_or(0);
      return s.str();
    }
    case ColumnType::Text:
      return "'" + text_or(row, i) + "'";
    case ColumnType::Blob:
    {
      std::string hex = "x'";
      for (auto b : row.get<std::vector<std::uint8_t>>(i).value_or(std::vector<std::uint8_t>{})) {
        constexpr char kDigits[] = "0123456789abcdef";
        // High half of the byte first: 0xAF gives 'a' and then 'f'.
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
      }
      return hex + "'";
    }
  }
  return "?";
}

}  // namespace

// Describes the structure and not the SQL as written, so tables that were created by differently
// spelled statements but mean the same give the same text. The order of the columns still counts.
std::string schema_dump(Database& db) {
  std::ostringstream out;
  for (const auto& table : names_of(db, "table")) {
    out << "table " << table << "\n";
    each(db, "PRAGMA table_xinfo(" + table + ")", [&](const Row& r) {
      out << "  column " << text_or(r, 1) << " " << text_or(r, 2, "<none>");
      if (int_of(r, 3)) out << " NOT NULL";
      if (!r.is_null(4)) out << " DEFAULT " << text_or(r, 4);
      // The number is the column's place in the key, from 1, so a key on (a, b) shows PK1 and PK2
      // and differs from one on (b, a).
      if (int_of(r, 5)) out << " PK" << int_of(r, 5);
      out << "\n";
    });
    std::string sql = query_text(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
    for (const auto& check : checks_of(sql)) out << "  check " << check << "\n";
    each(db, "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" + table +
                 "') ORDER BY id, seq",
         [&](const Row& r) {
           // The target column is NULL when the key was declared without one and refers to the
           // parent's primary key.
           out << "  foreign key " << text_or(r, 3) << " -> " << text_or(r, 2) << "(" << text_or(r, 4, "<pk>")
               << ") ON DELETE " << text_or(r, 6) << " ON UPDATE " << text_or(r, 5) << "\n";
         });
    std::vector<std::string> uniques;
    // Origin u marks an index made by a UNIQUE constraint. Its automatic name depends on the order
    // of declaration, so the constraint is described by its columns and the lines are sorted.
    // Indexes from CREATE INDEX are listed further down.
    each(db, "SELECT name, origin FROM pragma_index_list('" + table + "') WHERE origin = 'u'", [&](const Row& r) {
      std::string cols;
      each(db, "SELECT name, coll FROM pragma_index_xinfo('" + text_or(r, 0) + "') WHERE key = 1 ORDER BY seqno",
           [&](const Row& c) {
             if (!cols.empty()) cols += ", ";
             cols += text_or(c, 0);
             if (text_or(c, 1) != "BINARY") cols += " COLLATE " + text_or(c, 1);
           });
      uniques.push_back("  unique (" + cols + ")\n");
    });
    std::sort(uniques.begin(), uniques.end());
    for (const auto& u : uniques) out << u;
  }
  for (const auto& index : names_of(db, "index")) {
    std::string table = query_text(db, "SELECT tbl_name FROM sqlite_master WHERE name = '" + index + "'");
    std::string sql = query_text_or_null(db, "SELECT sql FROM sqlite_master WHERE name = '" + index + "'");
    std::string cols;
    // key = 1 leaves out the columns SQLite appends to reach the row. An indexed expression has no
    // column name and appears as <expr>.
    each(db, "SELECT name, desc, coll FROM pragma_index_xinfo('" + index + "') WHERE key = 1 ORDER BY seqno",
         [&](const Row& r) {
           if (!cols.empty()) cols += ", ";
           cols += text_or(r, 0, "<expr>");
           if (text_or(r, 2) != "BINARY") cols += " COLLATE " + text_or(r, 2);
           if (int_of(r, 1)) cols += " DESC";
         });
    out << "index " << index << " ON " << table << "(" << cols << ")";
    std::string up = upper(sql);
    if (auto w = up.rfind(" WHERE "); w != std::string::npos) out << " WHERE " << collapse(sql.substr(w + 7));
    out << "\n";
  }
  for (const auto& trigger : names_of(db, "trigger")) {
    std::string sql = query_text(db, "SELECT sql FROM sqlite_master WHERE name = '" + trigger + "'");
    // Trigger bodies are available as text only, so a change in case or wording shows as a
    // difference while one in line breaks does not.
    out << "trigger " << trigger << ": " << collapse(sql) << "\n";
  }
  return out.str();
}

std::string content_dump(Database& db) {
  std::ostringstream out;
  for (const auto& table : names_of(db, "table")) {
    out << "table " << table << "\n";
    bool without_rowid =
        upper(query_text(db, "SELECT sql FROM sqlite_master WHERE name = '" + table + "'")).find("WITHOUT ROWID") !=
        std::string::npos;
    // Rowid order makes the dump repeatable. A WITHOUT ROWID table has no such column and naming
    // it would be an error, so its rows come as SQLite reads them.
    each(db, "SELECT * FROM \"" + table + "\"" + (without_rowid ? "" : " ORDER BY rowid"), [&](const Row& r) {
      out << " ";
      for (int i = 0; i < r.column_count(); ++i) out << " " << r.column_name(i) << "=" << value_text(r, i);
      out << "\n";
    });
  }
  return out.str();
}

// Stricter than schema_dump: it keeps the wording of each statement, apart from white space.
std::vector<std::string> master_sql(Database& db) {
  std::vector<std::string> out;
  each(db, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name",
       [&](const Row& r) { out.push_back(text_or(r, 0) + " " + text_or(r, 1) + ": " + collapse(text_or(r, 2))); });
  return out;
}

std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  int line = 1;
  for (;; ++line) {
    bool ga = static_cast<bool>(std::getline(sa, la));
    bool gb = static_cast<bool>(std::getline(sb, lb));
    if (!ga && !gb) return "identical";
    if (!ga) la = "<end>";
    if (!gb) lb = "<end>";
    if (la != lb) return "line " + std::to_string(line) + ":\n  expected: " + la + "\n  actual:   " + lb;
  }
}

LogCapture::LogCapture() {
  // The sink keeps a pointer to this object, so the object must stay where it is until the
  // destructor removes the sink. Lines may arrive from other threads, hence the lock.
  auto r = log::install_sink({dir_.path(), log::kMaxFileBytes, [this](const std::string& line, int) {
                                std::lock_guard lk(mutex_);
                                lines_.push_back(line);
                              }});
  if (!r) ADD_FAILURE() << r.error();
}

LogCapture::~LogCapture() { log::uninstall_sink(); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mutex_);
  return lines_;
}

// Takes no lock itself: count does, and locking the same std::mutex twice in one thread is not
// allowed.
bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line that holds the text twice adds 1.
std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lk(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Names the folders under root without creating them. app_data and local_data are the same folder
// on purpose of this layout, so a file written through one is found through the other.
platform::AppFolders app_folders_in(const std::filesystem::path& root) {
  platform::AppFolders f;
  f.config = root / "config";
  f.app_config = root / "app_config";
  f.app_data = root / "data";
  f.local_data = root / "data";
  f.cache = root / "cache";
  f.log = root / "logs";
  return f;
}

const std::filesystem::path& template_catalog_database() {
  // Static, so the folder lives until the process ends, and declared before db, whose initialiser
  // uses it. The catalog is migrated and seeded on the first call; a failure there is kept too,
  // and later calls get the same empty path.
  static TempDir dir;
  static std::filesystem::path db = [] {
    auto created = CatalogManager::create(CatalogConfig::make(dir / "catalog"));
    if (!created) {
      ADD_FAILURE() << "catalog: " << created.error();
      return std::filesystem::path();
    }
    return created->config().db_path;  // closed on return: the WAL is folded in
  }();
  return db;
}

bool open_new_catalog(CatalogState& state, const std::filesystem::path& folder) {
  auto config = CatalogConfig::make(folder);
  // Making media also makes the catalog folder above it, which the copy below needs.
  std::filesystem::create_directories(config.media_path);
  // copy_file throws when the target exists, so the folder must not hold a catalog yet.
  std::filesystem::copy_file(template_catalog_database(), config.db_path);
  auto opened = CatalogManager::open(config);
  if (!opened) {
    ADD_FAILURE() << "catalog: " << opened.error();
    return false;
  }
  // Locked once the catalog is open, so other users of the state are not held up by the opening.
  // The assignment below replaces whatever catalog the state held before.
  auto guard = state.catalog.lock();
  **guard = std::move(*opened);
  return true;
}

}  // namespace ostrel::catalog::testing
