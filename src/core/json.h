#pragma once
// Strict JSON reading on top of nlohmann::json.
//
// Include from .cpp files only: it pulls in nlohmann/json.
//
// Texts are parsed into a nlohmann::json value; duplicate keys of an object
// are remembered (with the path of the object) so that typed record readers
// can refuse a known field given twice while ignoring repeated unknown keys.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel {


// A key that appeared more than once in one object. `object_path` is a JSON
// pointer to the object ("" for the root).
struct DuplicateKey {
  std::string object_path;
  std::string key;
};

struct ParsedJson {
  Json value;
  std::vector<DuplicateKey> duplicates;  // the last occurrence of each key is kept in `value`
};

// Parses a whole JSON text. Syntax errors answer a message in the form
// "<what> at line L column C". Duplicate keys are recorded, not refused.
Result<ParsedJson> parse_json(std::string_view text);

// Parses and refuses any duplicate key with "duplicate field `key`".
Result<Json> parse_json_no_duplicates(std::string_view text);

// How deep arrays and objects of a message from outside (a socket, a route)
// may nest: every message the program reads is far shallower, and a text of
// thousands of "[" would otherwise cost memory out of all proportion.
inline constexpr std::size_t kOutsideJsonDepth = 16;

// Scans the text, without parsing it, for arrays and objects nested deeper
// than `max_depth` (brackets inside strings do not count). Cheap: one pass,
// no allocation. Error: "nesting deeper than N levels".
Status check_json_depth(std::string_view text, std::size_t max_depth = kOutsideJsonDepth);

// Compact and pretty serialisations (UTF-8 kept as is, keys in the value's order).
std::string to_json_text(const Json& value);
std::string to_json_pretty(const Json& value);  // two-space indentation
std::string to_json_text(const OrderedJson& value);
std::string to_json_pretty(const OrderedJson& value);

// The same compact text appended to `out`: a value, or one text as a JSON
// string (quoted and escaped; not valid UTF-8 gets U+FFFD as in the above).
void append_json_text(std::string& out, const OrderedJson& value);
void append_json_string(std::string& out, std::string_view text);
// An object member's name and its colon, after a comma when `comma`:
// `,"name":`.
void append_json_key(std::string& out, std::string_view name, bool comma);

// How a JSON value is named in "invalid type" messages: `null`,
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_json_value(const Json& value);

// Formats a double the way the reader's messages show it: shortest text that
// reads back to the same value, with ".0" added to integral values.
std::string format_float_for_message(double v);

}  // namespace ostrel
