// What of a catalog row travels to the office server, its canonical text and
// the digest that recognises an unchanged row.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>
#include <sqlite3.h>

#include "core/base64.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "sync/sync.h"

namespace ostrel::sync {
namespace {

// Turns a catalog row into a JSON object, that object into one fixed text, and its members into a
// SHA-256 digest. columns gives the names to select, row_to_json pairs them by position with the
// result cells, and canonical_json and digest both write values through append_canonical_json.
// Equal values must give the same bytes, because digests made at different times are compared; a
// change in escaping, number format or key order therefore changes digests and calls for a new
// kDigestVersion.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and UTF-8
    // text would fall into the control-character case.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Shortest text that reads back to the same double: plain notation with at
// least one fractional digit for decimal exponents -5 to 15, exponent
// notation ("1e16", "1.5e-7") otherwise. Not-finite values are null.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double; 64
  // bytes hold any finite value in this notation.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int point = exponent + 1;  // digits before the decimal point
  if (negative) out += '-';
  // 1234.5 arrives as 1.2345e+03: digits 12345, exponent 3, point 4, written 1234.5. For 0.00015,
  // digits 15 and point -3 give three zeros after "0."; for 1500, digits 15 and point 4 give two
  // zeros, then ".0".
  if (exponent >= -5 && exponent <= 15) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= length) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  // 1.5e-07 leaves here as 1.5e-7: the exponent went through an int, which drops the plus sign and
  // leading zeros that to_chars writes.
  out += digits[0];
  if (length > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exponent);
}

std::string column_list(std::span<const std::string> names) {
  std::string list;
  for (const auto& n : names) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return list;
}

std::span<const std::string_view> replicated_tables() { return catalog::replicated_tables(); }

bool is_replicated_table(std::string_view table) {
  for (auto t : replicated_tables())
    if (t == table) return true;
  return false;
}

Result<std::vector<std::string>> columns(catalog::Database& db, std::string_view table) {
  std::vector<std::string> names;
  auto local = local_only_columns(table);
  OSTREL_CHECK(db.query_each(fmt::format("PRAGMA table_info({})", table), [&](const catalog::Row& row) -> Status {
    // table_info puts the column's name in result column 1.
    OSTREL_TRY(auto name, row.get<std::string>(1));
    for (auto l : local)
      if (l == name) return {};
    names.push_back(std::move(name));
    return {};
  }));
  return names;
}

namespace {

// The text of a cell as stored, valid UTF-8 or not (null without a statement).
using RawText = std::optional<std::string>;

// Cells are matched to names by position, so the statement must select them in that order; fewer
// cells than names is an error. When given, raw must stand on the same row as `row`, since text
// cells are read from it.
Result<Json> project(const catalog::Row& row, std::span<const std::string> names, sqlite3_stmt* raw) {
  Json out = Json::object();
  const int count = row.column_count();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int index = static_cast<int>(i);
    if (index >= count) {
      // The row layer's own invalid-index text.
      auto missing = row.get<std::optional<std::string>>(index);
      return fail(missing ? fmt::format("Invalid column index: {}", index) : missing.error());
    }
    Json value;
    switch (row.type(index)) {
      case catalog::ColumnType::Null: value = nullptr; break;
      case catalog::ColumnType::Integer: {
        OSTREL_TRY(auto n, row.get<std::int64_t>(index));
        value = n;
        break;
      }
      case catalog::ColumnType::Real: {
        OSTREL_TRY(auto d, row.get<double>(index));
        if (std::isfinite(d)) value = d;
        else value = nullptr;
        break;
      }
      case catalog::ColumnType::Text: {
        if (raw) {
          // sqlite3_column_text comes first: it may convert the cell, and sqlite3_column_bytes
          // then gives the length of that UTF-8 text, embedded NULs included.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, index));
          const int n = sqlite3_column_bytes(raw, index);
          value = utf8_lossy(std::string_view(p ? p : "", p ? static_cast<std::size_t>(n) : 0));
        } else {
          OSTREL_TRY(auto s, row.get<std::string>(index));
          value = std::move(s);
        }
        break;
      }
      case catalog::ColumnType::Blob: {
        OSTREL_TRY(auto bytes, row.get<std::vector<std::uint8_t>>(index));
        // JSON has no byte type, so the blob travels as a base64 string.
        value = base64_encode(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
        break;
      }
    }
    out[names[i]] = std::move(value);
  }
  return out;
}

}  // namespace

Result<Json> row_to_json(const catalog::Row& row, std::span<const std::string> names) {
  return project(row, names, nullptr);
}

Result<Json> row_to_json(const catalog::Statement& stmt, std::span<const std::string> names) {
  return project(stmt.row(), names, stmt.handle());
}

void append_canonical_json(std::string& out, const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    // An integer 1 is written 1 and a double 1 is written 1.0, so the stored type of a number
    // shows in the digest.
    case value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case value_t::string:
      append_escaped(out, value.get_ref<const std::string&>());
      return;
    case value_t::binary:
      out += "null";
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_canonical_json(out, element);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      // Json keeps its members in a std::map: byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, key);
        out += ':';
        append_canonical_json(out, member);
      }
      out += '}';
      return;
    }
  }
}

std::string canonical_json(const Json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

std::string digest(const Json& projection) {
  Sha256Hasher hasher;
  hasher.update(kDigestVersion);
  hasher.update(std::string_view("\x1e", 1));
  // Anything but an object hashes as the version and separator alone.
  if (projection.is_object()) {
    std::string text;
    // For a = 1 and updated_at = x, the hash takes the version, 0x1E, then a, 0x1F, 1, 0x1E.
    // Control bytes inside values are escaped, so a value cannot imitate a separator.
    for (const auto& [key, member] : projection.items()) {
      // A new date alone must not look like a changed row. Only the top-level key is left out; one
      // nested deeper still counts.
      if (key == "updated_at") continue;
      text.clear();
      text += key;
      text += '\x1f';
      append_canonical_json(text, member);
      text += '\x1e';
      hasher.update(text);
    }
  }
  return hasher.finish_hex();
}

}  // namespace ostrel::sync
