#pragma once
// A small RAII layer over the SQLite C API: a connection, prepared
// statements, parameter binding and typed column reads.
//
// Column reads are strict: a column is read only as the type it holds
// (reading an INTEGER column as text, or NULL as a number, is an error
// instead of a silent conversion). Errors are the texts SQLite gives
// ("no such table: x", "UNIQUE constraint failed: t.c", ...), except on a
// full disk: the program's disk-full text for the database's folder
// (core/disk_full.h), "Disque plein : plus de place sur le disque de « … »".
//
// A connection is not safe for use from two threads at once (it is opened
// without SQLite's internal mutex): its owner serialises the calls.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::catalog {

// The error of a query that expected a row and found none.
inline constexpr std::string_view kNoRowsError = "Query returned no rows";

// Open flags: read-write, create, URI file names, no internal mutex
// (SQLITE_OPEN_READWRITE | CREATE | URI | NOMUTEX).
inline constexpr int kDefaultOpenFlags = 0x8046;

enum class ColumnType { Null, Integer, Real, Text, Blob };
std::string_view column_type_name(ColumnType type);
// SQLite's fundamental type code (SQLITE_INTEGER …) as a ColumnType.
ColumnType to_column_type(int sqlite_type);

class Statement;

// One result row of a statement that has just stepped onto it. Valid until
// the statement steps again or is reset.
class Row {
 public:
  int column_count() const;
  std::string column_name(int index) const;
  ColumnType type(int index) const;
  bool is_null(int index) const { return type(index) == ColumnType::Null; }

  // Reads column `index` (0-based) as T. Supported: std::string (TEXT),
  // std::string_view (TEXT, the statement's own bytes: valid until the
  // next step or reset),
  // std::int64_t / int / std::uint32_t and the other integers (INTEGER,
  // range-checked), double (REAL or INTEGER), bool (INTEGER),
  // std::vector<std::uint8_t> (BLOB), and std::optional of any of these
  // (NULL gives an empty optional).
  template <class T>
  Result<T> get(int index) const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  Status check_index(int index) const;
  std::string type_error(int index) const;
  Result<std::int64_t> get_int64(int index) const;
  Result<std::string> get_text(int index) const;
  Result<std::string_view> get_text_view(int index) const;
  Result<double> get_double(int index) const;
  Result<std::vector<std::uint8_t>> get_blob(int index) const;

  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  sqlite3_stmt* stmt_;
};

// A prepared statement. Parameters are numbered from 1 ("?1", "?").
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one parameter: nullptr, bool, integers, floating point, text
  // (std::string, std::string_view, C strings), blobs
  // (std::vector<std::uint8_t>, std::span<const std::uint8_t>) and
  // std::optional of these (empty binds NULL).
  template <class T>
  Status bind(int index, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
      return bind_null(index);
    } else if constexpr (optional_trait<U>::value) {
      if (!value) return bind_null(index);
      return bind(index, *value);
    } else if constexpr (std::is_same_v<U, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<U>) {
      if constexpr (std::is_unsigned_v<U> && sizeof(U) >= sizeof(std::int64_t)) {
        if (value > static_cast<U>(INT64_MAX)) return fail("integer too large for SQLite");
      }
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<U>) {
      return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>> ||
                         std::is_same_v<U, std::span<const std::uint8_t>>) {
      return bind_blob(index, std::span<const std::uint8_t>(value.data(), value.size()));
    } else {
      static_assert(std::is_convertible_v<const T&, std::string_view>, "type cannot be bound");
      return bind_text(index, std::string_view(value));
    }
  }

  // Binds the parameters 1..n in order.
  template <class... P>
  Status bind_all(const P&... params) {
    int index = 0;
    Status status;
    ((status ? (status = bind(++index, params), 0) : 0), ...);
    return status;
  }

  // Steps once: true when a row is available (read it with row()), false
  // when the statement is done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }

  // Runs the statement to its end and answers the number of rows changed.
  Result<std::int64_t> execute();

  // Makes the statement ready to run again; bindings are cleared.
  void reset();

  int column_count() const;
  std::string sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  template <class T>
  struct optional_trait : std::false_type {};
  template <class T>
  struct optional_trait<std::optional<T>> : std::true_type {};

  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  Status bind_result(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// What a connection knows of its writes, for the program's other
// connections to the same file (catalog/database.cpp).
struct ConnectionActivity;

// One connection to a database file. Closing happens on destruction.
//
// A connection that finds the database locked waits: its busy time-out
// (5 s unless set otherwise), and as long as another connection of this
// program is inside a write to the same file (the program's own writers
// always finish). Past that, the call fails with the busy-catalog text,
// which names another program only when no connection of this one held the
// lock.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        serial_(std::exchange(other.serial_, 0)),
        activity_(std::move(other.activity_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  static Result<Database> open(const std::filesystem::path& path, int flags = kDefaultOpenFlags);

  bool is_open() const { return db_ != nullptr; }
  void close();

  Result<Statement> prepare(std::string_view sql);

  // Runs every statement of a text in order; the first failure stops the
  // batch (the statements before it stay done).
  Status execute_batch(std::string_view sql);

  // Runs one statement with its parameters; answers the rows changed.
  template <class... P>
  Result<std::int64_t> execute(std::string_view sql, const P&... params) {
    OSTREL_TRY(auto stmt, prepare(sql));
    OSTREL_CHECK(stmt.bind_all(params...));
    return stmt.execute();
  }

  // Column 0 of the first row; no row is kNoRowsError.
  template <class T, class... P>
  Result<T> query_value(std::string_view sql, const P&... params) {
    OSTREL_TRY(auto value, query_optional<T>(sql, params...));
    if (!value) return fail(std::string(kNoRowsError));
    return std::move(*value);
  }

  // Column 0 of the first row, or none when there is no row.
  template <class T, class... P>
  Result<std::optional<T>> query_optional(std::string_view sql, const P&... params) {
    OSTREL_TRY(auto stmt, prepare(sql));
    OSTREL_CHECK(stmt.bind_all(params...));
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) return std::optional<T>{};
    OSTREL_TRY(T value, stmt.row().template get<T>(0));
    return std::optional<T>(std::move(value));
  }

  // Calls on_row(const Row&) -> Status for every row; the first error of a
  // step or of the callback ends the query.
  template <class F, class... P>
  Status query_each(std::string_view sql, F&& on_row, const P&... params) {
    OSTREL_TRY(auto stmt, prepare(sql));
    OSTREL_CHECK(stmt.bind_all(params...));
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) return {};
      OSTREL_CHECK(on_row(stmt.row()));
    }
  }

  // The wait for another program's lock (the program's own writers are
  // waited for in any case). SQLite's own "PRAGMA busy_timeout" would put
  // its plain wait in place of this one: the program never runs it.
  Status set_busy_timeout(int milliseconds);
  int busy_timeout() const;

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // False in autocommit mode (no transaction open).
  bool in_transaction() const;
  // SQLite's extended result code of the last failed call.
  int error_code() const;
  std::string last_error() const;
  std::filesystem::path filename() const;

  sqlite3* handle() const { return db_; }
  // A number no other connection of this process has had (0 when closed):
  // unlike the handle's address, it is never reused by a later connection.
  std::uint64_t serial() const { return db_ ? serial_ : 0; }

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::uint64_t serial_ = 0;
  std::shared_ptr<ConnectionActivity> activity_;
};

// What the catalog's content is now: the same value twice means that no
// row changed in between, through this connection or another one.
struct FileMark {
  long long size = -1;
  long long mtime_ns = -1;
  long long inode = -1;
  bool operator==(const FileMark&) const = default;
};
struct CatalogVersion {
  std::uint64_t connection = 0;
  std::int64_t total_changes = -1;
  std::int64_t data_version = -1;
  std::int64_t schema_version = -1;
  FileMark database;
  FileMark journal;
  bool operator==(const CatalogVersion&) const = default;
};
Result<CatalogVersion> catalog_version(Database& db);

template <class T>
Result<T> Row::get(int index) const {
  using U = std::remove_cvref_t<T>;
  if constexpr (is_optional<U>::value) {
    OSTREL_CHECK(check_index(index));
    if (is_null(index)) return U{};
    OSTREL_TRY(auto inner, get<typename U::value_type>(index));
    return U(std::move(inner));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return get_text(index);
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return get_text_view(index);
  } else if constexpr (std::is_same_v<U, bool>) {
    OSTREL_TRY(auto v, get_int64(index));
    return v != 0;
  } else if constexpr (std::is_integral_v<U>) {
    OSTREL_TRY(auto v, get_int64(index));
    bool fits;
    if constexpr (std::is_unsigned_v<U>) {
      fits = v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<U>::max());
    } else {
      fits = v >= static_cast<std::int64_t>(std::numeric_limits<U>::min()) &&
             v <= static_cast<std::int64_t>(std::numeric_limits<U>::max());
    }
    if (!fits) return fail("Integer " + std::to_string(v) + " out of range at index " + std::to_string(index));
    return static_cast<U>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    OSTREL_TRY(auto v, get_double(index));
    return static_cast<U>(v);
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    return get_blob(index);
  } else {
    static_assert(sizeof(U) == 0, "type cannot be read from a column");
  }
}

}  // namespace ostrel::catalog
