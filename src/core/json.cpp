#include "core/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <optional>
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

Status check_json_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return fail(fmt::format("nesting deeper than {} levels", max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

Result<Json> parse_json_no_duplicates(std::string_view text) {
  OSTREL_TRY(ParsedJson parsed, parse_json(text));
  if (!parsed.duplicates.empty()) return fail(fmt::format("duplicate field `{}`", parsed.duplicates.front().key));
  return std::move(parsed.value);
}

namespace {

// Whether one of eight bytes is not plain printable ASCII: a control
// character, '"', '\\' or a byte of a multi-byte sequence.
constexpr bool needs_care(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
  return ((w & high) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

// Whether a text is written as it is between its quotes: plain printable
// ASCII without '"' or '\\' (ids, dates, paths, most names). Read eight
// bytes at a time (a shorter text laid over eight plain letters).
bool is_plain_text(std::string_view s) {
  const std::size_t n = s.size();
  std::uint64_t word;
  if (n < 8) {
    word = 0x6161616161616161ull;  // "aaaaaaaa", the text laid over it
    if (n != 0) std::memcpy(&word, s.data(), n);
    return !needs_care(word);
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (needs_care(word)) return false;
  }
  std::memcpy(&word, s.data() + n - 8, 8);  // the last bytes, read again with some before them
  return !needs_care(word);
}

// Appends `head`, `text` and `tail` in one growth of `out`.
void append_joined(std::string& out, std::string_view head, std::string_view text, std::string_view tail) {
  const std::size_t at = out.size();
  const std::size_t size = at + head.size() + text.size() + tail.size();
  if (size > out.capacity()) out.reserve(std::max(size, 2 * out.capacity()));
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p += at;
    std::memcpy(p, head.data(), head.size());
    if (!text.empty()) std::memcpy(p + head.size(), text.data(), text.size());
    std::memcpy(p + head.size() + text.size(), tail.data(), tail.size());
    return size;
  });
}

// Compact JSON text written straight into one string: the same text as
// nlohmann's dump(-1, ' ', false, replace), several times faster on large
// answers (a listing of thousands of records). Floating-point numbers,
// binary values and strings that are not valid UTF-8 are handed to
// nlohmann's own serializer, writing into the same string, so that their
// forms (shortest round trip, U+FFFD replacement) stay exactly its own.
template <class J>
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void value(const J& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
        put("null", 4);
        return;
      case value_t::boolean:
        if (v.template get_ref<const typename J::boolean_t&>()) put("true", 4);
        else put("false", 5);
        return;
      case value_t::number_integer:
        integer(v.template get_ref<const typename J::number_integer_t&>());
        return;
      case value_t::number_unsigned:
        integer(v.template get_ref<const typename J::number_unsigned_t&>());
        return;
      case value_t::string:
        string(v.template get_ref<const typename J::string_t&>(), &v);
        return;
      case value_t::array: {
        const auto& array = v.template get_ref<const typename J::array_t&>();
        put('[');
        bool first = true;
        for (const auto& element : array) {
          if (!first) put(',');
          first = false;
          value(element);
        }
        put(']');
        return;
      }
      case value_t::object: {
        const auto& object = v.template get_ref<const typename J::object_t&>();
        put('{');
        bool first = true;
        for (const auto& [key, member] : object) {
          if (!first) put(',');
          first = false;
          string(key, nullptr);
          put(':');
          value(member);
        }
        put('}');
        return;
      }
      default:
        delegate(v);
        return;
    }
  }

  template <class I>
  void integer(I n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    put(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  // Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80),
  // or 0 when it is not one.
  static std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) -> unsigned {
      return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    auto cont = [](unsigned c, unsigned lo = 0x80, unsigned hi = 0xBF) { return c >= lo && c <= hi; };
    const unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (c == 0xE0) return cont(at(1), 0xA0) && cont(at(2)) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(at(1)) && cont(at(2)) ? 3 : 0;
    if (c == 0xED) return cont(at(1), 0x80, 0x9F) && cont(at(2)) ? 3 : 0;
    if (c == 0xF0) return cont(at(1), 0x90) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(at(1)) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    if (c == 0xF4) return cont(at(1), 0x80, 0x8F) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    return 0;
  }

  // `whole` is the value the text belongs to (null for an object key),
  // handed over as it is when the text is not valid UTF-8.
  void string(std::string_view s, const J* whole) {
    if (is_plain_text(s)) {
      append_joined(out_, "\"", s, "\"");
      return;
    }
    const std::size_t start = out_.size();
    put('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
      // Eight bytes at a time while they are plain ASCII that needs no
      // escape: most of an answer's text (ids, dates, paths, names).
      if (s.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (!needs_care(word)) {
          i += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
          out_.resize(start);
          if (whole) delegate(*whole);
          else delegate(J(std::string(s)));
          return;
        }
        i += n;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      put(s.data() + run, i - run);
      switch (c) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          put(esc, 6);
        }
      }
      run = ++i;
    }
    put(s.data() + run, s.size() - run);
    put('"');
  }

 private:
  // Appends (the string grows by doubling; the part not yet written is
  // never touched, which matters for answers of megabytes).
  void put(char c) { out_.push_back(c); }
  void put(const char* p, std::size_t n) { out_.append(p, n); }

  // nlohmann writes into a scratch string of its own, copied after.
  void delegate(const J& v) {
    if (!fallback_)
      fallback_.emplace(nlohmann::detail::output_adapter<char, std::string>(scratch_), ' ',
                        nlohmann::detail::error_handler_t::replace);
    scratch_.clear();
    fallback_->dump(v, false, false, 0);
    put(scratch_.data(), scratch_.size());
  }

  std::string& out_;
  std::string scratch_;
  std::optional<nlohmann::detail::serializer<J>> fallback_;
};

template <class J>
std::string compact_text(const J& value) {
  std::string out;
  CompactWriter<J>(out).value(value);
  return out;
}

}  // namespace

std::string to_json_text(const Json& value) { return compact_text(value); }

void append_json_text(std::string& out, const OrderedJson& value) { CompactWriter<OrderedJson>(out).value(value); }

void append_json_string(std::string& out, std::string_view text) {
  if (is_plain_text(text)) return append_joined(out, "\"", text, "\"");
  CompactWriter<OrderedJson>(out).string(text, nullptr);
}

void append_json_key(std::string& out, std::string_view name, bool comma) {
  if (is_plain_text(name)) return append_joined(out, comma ? ",\"" : "\"", name, "\":");
  if (comma) out += ',';
  append_json_string(out, name);
  out += ':';
}


std::string to_json_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_json_text(const OrderedJson& value) { return compact_text(value); }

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
