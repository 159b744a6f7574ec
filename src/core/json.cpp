#include "core/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/core.h>

namespace ostrel {

namespace {

// SAX handler that builds the value like nlohmann's DOM parser and records
// duplicate keys per object.
class StrictBuilder {
 public:
  explicit StrictBuilder(ParsedJson& out) : out_(out) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t) {
    Frame f;
    f.value = Json::object();
    f.path = child_path();
    stack_.push_back(std::move(f));
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) out_.duplicates.push_back({f.path, k});
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Frame f;
    f.value = Json::array();
    f.path = child_path();
    stack_.push_back(std::move(f));
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_id_ = ex.id;
    return false;
  }

  std::size_t error_position() const { return error_position_; }

 private:
  struct Frame {
    Json value;
    std::string path;
    std::string pending_key;
    std::set<std::string> keys;
  };

  static std::string escape_pointer(const std::string& s) {
    std::string r;
    for (char c : s) {
      if (c == '~') r += "~0";
      else if (c == '/') r += "~1";
      else r += c;
    }
    return r;
  }

  std::string child_path() const {
    if (stack_.empty()) return "";
    const Frame& parent = stack_.back();
    if (parent.value.is_object()) return parent.path + "/" + escape_pointer(parent.pending_key);
    return parent.path + "/" + std::to_string(parent.value.size());
  }

  bool put(Json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) f.value[f.pending_key] = std::move(v);
    else f.value.push_back(std::move(v));
    return true;
  }

  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  ParsedJson& out_;
  std::vector<Frame> stack_;
  std::size_t error_position_ = 0;
  int error_id_ = 0;
};

std::string syntax_message(std::string_view text, std::size_t position) {
  // nlohmann reports the byte count read so far (1-based position of the
  // offending character). Turn it into a line and column.
  std::size_t upto = std::min(position == 0 ? 0 : position - 1, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  ++column;
  std::string_view what = "expected value";
  bool only_space_left = true;
  for (std::size_t i = upto; i < text.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) {
      only_space_left = false;
      break;
    }
  }
  if (only_space_left) what = "EOF while parsing a value";
  return fmt::format("{} at line {} column {}", what, line, column);
}

}  // namespace

Result<ParsedJson> parse_json(std::string_view text) {
  ParsedJson out;
  StrictBuilder builder(out);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  if (!ok) return fail(syntax_message(text, builder.error_position()));
  return out;
}

Result<Json> parse_json_no_duplicates(std::string_view text) {
  OSTREL_TRY(ParsedJson parsed, parse_json(text));
  if (!parsed.duplicates.empty()) return fail(fmt::format("duplicate field `{}`", parsed.duplicates.front().key));
  return std::move(parsed.value);
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_json_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_json_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string format_float_for_message(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // Shortest fixed form; fall back to the general form for huge exponents.
  if (s.size() > 40) {
    res = std::to_chars(buf, buf + sizeof buf, v);
    s.assign(buf, res.ptr);
  }
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float_for_message(value.get<double>()));
    case Json::value_t::string: {
      // Debug form of the text: quoted, with quotes, backslashes and control
      // characters escaped.
      std::string out = "string \"";
      for (char c : value.get_ref<const std::string&>()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else out += c;
        }
      }
      out += '"';
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

}  // namespace ostrel
