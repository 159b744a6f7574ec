#include "catalog/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "core/disk_full.h"
#include "core/text.h"

namespace ostrel::catalog {

ColumnType to_column_type(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

namespace {

// SQLite's words for a database another connection holds locked, when a
// call gives them under another code (a statement's step that failed on
// its commit).
bool says_locked(std::string_view text) { return text == "database is locked" || text == "database table is locked"; }

using Clock = std::chrono::steady_clock;

// What the program's connections to one database file are doing.
struct FileActivity {
  // Connections inside a write transaction.
  std::atomic<int> writers{0};
  // When one of them last committed.
  std::atomic<Clock::rep> last_commit{0};
};

// The activity of every database file the program has opened, by path.
std::shared_ptr<FileActivity> activity_of(const char* file) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<FileActivity>, std::less<>> files;
  std::lock_guard lock(mutex);
  auto& slot = files[file ? std::string(file) : std::string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<FileActivity>();
    slot = held;
  }
  return held;
}

// How long a connection waits, past its busy time-out, while another
// connection of the program is writing to the same file.
constexpr auto kOwnWriterWait = std::chrono::seconds(120);
// A commit of the program's own made this recently explains a snapshot
// another connection could not write from.
constexpr auto kRecentCommit = std::chrono::seconds(10);

// Whether the last wait of this thread gave up while one of the program's
// own connections held the lock.
thread_local bool last_wait_met_own_writer = false;

}  // namespace

struct ConnectionActivity {
  std::shared_ptr<FileActivity> file;
  bool writing = false;
  int timeout_ms = 5000;
  Clock::time_point waiting_since;
  bool met_own_writer = false;

  void begin_write() {
    if (writing) return;
    writing = true;
    file->writers.fetch_add(1);
  }
  void end_write(bool committed) {
    if (!writing) return;
    writing = false;
    file->writers.fetch_sub(1);
    if (committed) file->last_commit.store(Clock::now().time_since_epoch().count());
  }
  // Another connection of the program writes to the file now.
  bool other_writer() const { return file->writers.load() > (writing ? 1 : 0); }
};

namespace {

void on_row_change(void* activity, int, const char*, const char*, sqlite3_int64) {
  static_cast<ConnectionActivity*>(activity)->begin_write();
}
int on_commit(void* activity) {
  static_cast<ConnectionActivity*>(activity)->end_write(true);
  return 0;
}
void on_rollback(void* activity) { static_cast<ConnectionActivity*>(activity)->end_write(false); }

// SQLite's waits, then as long as the program's own writer holds the file.
int on_busy(void* data, int count) {
  auto* a = static_cast<ConnectionActivity*>(data);
  const auto now = Clock::now();
  if (count == 0) {
    a->waiting_since = now;
    a->met_own_writer = false;
  }
  const bool own = a->other_writer();
  a->met_own_writer = a->met_own_writer || own;
  const auto waited = now - a->waiting_since;
  if (waited < std::chrono::milliseconds(a->timeout_ms) || (own && waited < kOwnWriterWait)) {
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    std::this_thread::sleep_for(std::chrono::milliseconds(kSteps[std::min<std::size_t>(count, std::size(kSteps) - 1)]));
    return 1;
  }
  last_wait_met_own_writer = a->met_own_writer;
  return 0;
}

// Whether a lock that stopped a call of `db` was the program's own: a wait
// given up while one of its connections was writing, one writing now, or a
// commit of its own just made (a snapshot that can no longer write).
bool held_by_own_connection(sqlite3* db, int rc) {
  if (std::exchange(last_wait_met_own_writer, false)) return true;
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return false;
  auto activity = activity_of(file);
  if (activity->writers.load() > (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE ? 1 : 0)) return true;
  if (rc != SQLITE_BUSY_SNAPSHOT) return false;
  const auto last = Clock::time_point(Clock::duration(activity->last_commit.load()));
  return last.time_since_epoch().count() != 0 && Clock::now() - last < kRecentCommit;
}

// The text of a failed call: SQLite's own; the disk-full text for the
// database's folder when the disk under it is full or the user's quota used
// up (SQLite says SQLITE_FULL for the first, a write's I/O error for the
// second); the busy-catalog text when another program or task held the
// database locked past the busy time-out (SQLITE_BUSY, SQLITE_LOCKED).
std::string errmsg(sqlite3* db, int rc) {
  const int primary = rc & 0xFF;
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  const std::filesystem::path folder = file && *file ? std::filesystem::path(file).parent_path() : std::filesystem::path();
  if (!db) {
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return catalog_busy_text(folder);
    return sqlite3_errstr(rc);
  }
  if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && is_disk_full(sqlite3_system_errno(db)))) {
    if (!folder.empty()) return disk_full_text(folder);
  }
  std::string text = sqlite3_errmsg(db);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || says_locked(text))
    return held_by_own_connection(db, rc) ? catalog_busy_own_text(folder) : catalog_busy_text(folder);
  return text;
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null:
      return "Null";
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
  }
  return "Null";
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

ColumnType Row::type(int index) const { return to_column_type(sqlite3_column_type(stmt_, index)); }

Status Row::check_index(int index) const {
  if (index < 0 || index >= column_count()) return fail("Invalid column index: " + std::to_string(index));
  return {};
}

std::string Row::type_error(int index) const {
  return "Invalid column type " + std::string(column_type_name(type(index))) + " at index: " + std::to_string(index) +
         ", name: " + column_name(index);
}

Result<std::int64_t> Row::get_int64(int index) const {
  OSTREL_CHECK(check_index(index));
  if (type(index) != ColumnType::Integer) return fail(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string_view> Row::get_text_view(int index) const {
  OSTREL_CHECK(check_index(index));
  if (type(index) != ColumnType::Text) return fail(type_error(index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  const std::string_view text = p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  if (!is_valid_utf8(text))
    return fail("Conversion error from type Text at index: " + std::to_string(index) + ", invalid utf-8 sequence");
  return text;
}

Result<std::string> Row::get_text(int index) const {
  OSTREL_TRY(auto text, get_text_view(index));
  return std::string(text);
}

Result<double> Row::get_double(int index) const {
  OSTREL_CHECK(check_index(index));
  auto t = type(index);
  if (t == ColumnType::Real) return sqlite3_column_double(stmt_, index);
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return fail(type_error(index));
}

Result<std::vector<std::uint8_t>> Row::get_blob(int index) const {
  OSTREL_CHECK(check_index(index));
  if (type(index) != ColumnType::Blob) return fail(type_error(index));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p || n <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind_result(int rc) {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return fail("Invalid parameter index");
  return fail(errmsg(db_, rc));
}

Status Statement::bind_null(int index) { return bind_result(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
}

Status Statement::bind_double(int index, double value) { return bind_result(sqlite3_bind_double(stmt_, index, value)); }

Status Statement::bind_text(int index, std::string_view value) {
  return bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  return bind_result(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  if (!stmt_) return false;  // an empty statement (only blanks or a comment)
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = errmsg(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(message));
}

Result<std::int64_t> Statement::execute() {
  for (;;) {
    OSTREL_TRY(bool has_row, step());
    if (!has_row) break;
  }
  std::int64_t changes = db_ ? sqlite3_changes64(db_) : 0;
  if (stmt_) sqlite3_reset(stmt_);
  return changes;
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? s : "";
}

// ---- Database ----

Database::Database(sqlite3* db) : db_(db) {
  static std::atomic<std::uint64_t> next{1};
  serial_ = next.fetch_add(1);
  activity_ = std::make_shared<ConnectionActivity>();
  activity_->file = activity_of(sqlite3_db_filename(db, "main"));
  sqlite3_update_hook(db, on_row_change, activity_.get());
  sqlite3_commit_hook(db, on_commit, activity_.get());
  sqlite3_rollback_hook(db, on_rollback, activity_.get());
  sqlite3_busy_handler(db, on_busy, activity_.get());
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    serial_ = std::exchange(other.serial_, 0);
    activity_ = std::move(other.activity_);
  }
  return *this;
}

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = errmsg(db, rc);
    if (db) sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

void Database::close() {
  if (db_) {
    // A connection closed with statements still open lives on until they
    // are finalised: it reports to no one any more.
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_commit_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_busy_handler(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // A transaction left open ends with the connection.
  if (activity_) activity_->end_write(false);
  activity_.reset();
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return fail("connexion fermée");
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("string or blob too big");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(errmsg(db_, rc));
  }
  return Statement(db_, stmt);
}

Status Database::execute_batch(std::string_view sql) {
  if (!db_) return fail("connexion fermée");
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) {
      if (raw) sqlite3_finalize(raw);
      return fail(errmsg(db_, rc));
    }
    Statement stmt(db_, raw);
    if (raw) {
      auto r = stmt.execute();
      if (!r) return fail(std::move(r).error());
      // A transaction begun IMMEDIATE or EXCLUSIVE holds the lock before
      // its first row change.
      if (activity_ && sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE) activity_->begin_write();
    }
    if (!tail || tail <= p) break;
    p = tail;
  }
  return {};
}

Status Database::set_busy_timeout(int milliseconds) {
  if (!db_) return fail("connexion fermée");
  activity_->timeout_ms = std::max(0, milliseconds);
  return {};
}

int Database::busy_timeout() const { return activity_ ? activity_->timeout_ms : 0; }

std::int64_t Database::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t Database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int Database::error_code() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }

std::string Database::last_error() const {
  return db_ ? errmsg(db_, sqlite3_extended_errcode(db_)) : "connexion fermée";
}

std::filesystem::path Database::filename() const {
  const char* f = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return f ? std::filesystem::path(f) : std::filesystem::path();
}

namespace {

FileMark mark_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_ino)};
}

}  // namespace

Result<CatalogVersion> catalog_version(Database& db) {
  CatalogVersion v;
  v.connection = db.serial();
  v.total_changes = sqlite3_total_changes64(db.handle());
  OSTREL_TRY(v.data_version, db.query_value<std::int64_t>("PRAGMA data_version"));
  OSTREL_TRY(v.schema_version, db.query_value<std::int64_t>("PRAGMA schema_version"));
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (file && *file) {
    std::string path(file);
    v.database = mark_of(path);
    v.journal = mark_of(path + "-wal");
  }
  return v;
}

}  // namespace ostrel::catalog
