#pragma once
// Typed reading of JSON values into C++ values and records, with the error
// texts the rest of the system shows:
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   missing field `x` / duplicate field `x` / unknown field `x`, expected ...
//   invalid length 4, expected struct CropParams with 10 elements
//   unknown variant `x`, expected one of `a`, `b`, `c`
//
// Include this header only from .cpp files: it pulls in nlohmann/json.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace ostrel {

// Where a value sits in a parsed document, so that a record reader can find
// the keys that were given twice in its own object.
struct ReadContext {
  const std::vector<DuplicateKey>* duplicates = nullptr;
  std::string path;  // JSON pointer of the value

  ReadContext child(std::string_view key) const;
  ReadContext element(std::size_t index) const;
  bool is_duplicate(std::string_view key) const;
};

inline ReadContext context_of(const ParsedJson& doc) { return ReadContext{&doc.duplicates, ""}; }

std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names);
std::string unknown_field(std::string_view field, std::span<const std::string_view> names);

// JsonReader<T>::read(value, ctx) -> Result<T>. Specialised below for the
// plain types; records provide `static Result<T> read(const Json&, const ReadContext&)`.
template <class T, class Enable = void>
struct JsonReader;

template <class T>
concept ReadableRecord = requires(const Json& j, const ReadContext& c) {
  { T::read(j, c) } -> std::same_as<Result<T>>;
};

template <class T>
Result<T> read_json(const Json& value, const ReadContext& ctx = {}) {
  return JsonReader<T>::read(value, ctx);
}

template <>
struct JsonReader<bool> {
  static Result<bool> read(const Json& v, const ReadContext&) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(invalid_type(v, "a boolean"));
  }
};

template <>
struct JsonReader<std::string> {
  static Result<std::string> read(const Json& v, const ReadContext&) {
    if (v.is_string()) return v.get<std::string>();
    return fail(invalid_type(v, "a string"));
  }
};

template <>
struct JsonReader<Json> {
  static Result<Json> read(const Json& v, const ReadContext&) { return v; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, long long>) return "i64";
  else if constexpr (std::is_same_v<T, unsigned long long>) return "u64";
  else return "integer";
}

template <class T>
struct JsonReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& v, const ReadContext&) {
    constexpr std::string_view name = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, name));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, name));
      }
      return static_cast<T>(i);
    }
    return fail(invalid_type(v, name));
  }
};

template <class T>
struct JsonReader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T> read(const Json& v, const ReadContext&) {
    if (v.is_number()) return static_cast<T>(v.get<double>());
    return fail(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
  }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v, const ReadContext& ctx) {
    if (v.is_null()) return std::optional<T>{};
    OSTREL_TRY(T inner, JsonReader<T>::read(v, ctx));
    return std::optional<T>(std::move(inner));
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v, const ReadContext& ctx) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      OSTREL_TRY(T item, JsonReader<T>::read(v[i], ctx.element(i)));
      out.push_back(std::move(item));
    }
    return out;
  }
};

template <class T>
struct JsonReader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v, const ReadContext& ctx) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      OSTREL_TRY(T item, JsonReader<T>::read(it.value(), ctx.child(it.key())));
      out.emplace(it.key(), std::move(item));
    }
    return out;
  }
};

template <ReadableRecord T>
struct JsonReader<T> {
  static Result<T> read(const Json& v, const ReadContext& ctx) { return T::read(v, ctx); }
};

// Reads a unit variant written as its name. Answers the index of the name.
Result<std::size_t> read_variant_name(const Json& value, std::span<const std::string_view> names);

// Reads one record (a struct with named fields). An object is read by key;
// where the record allows it, an array is read by position in declaration
// order. Errors are collected and `finish` answers the one a reader that
// walks the object's keys in order would meet first: a field's own error,
// then missing fields in declaration order.
class RecordReader {
 public:
  enum class Shape { ObjectOnly, ObjectOrArray };

  static Result<RecordReader> open(const Json& value, std::string_view record_name,
                                   std::initializer_list<std::string_view> fields, const ReadContext& ctx = {},
                                   Shape shape = Shape::ObjectOrArray);
  static Result<RecordReader> open(const Json& value, std::string_view record_name,
                                   std::span<const std::string_view> fields, const ReadContext& ctx = {},
                                   Shape shape = Shape::ObjectOrArray);

  // Keys that are read by name only (aliases): known to the unknown-field
  // check, never positional, not listed in its message.
  void also_accept(std::span<const std::string_view> keys) { also_known_.assign(keys.begin(), keys.end()); }

  // A required field. An absent key reads as empty for std::optional fields
  // and fails with "missing field `key`" otherwise.
  template <class T>
  void field(std::string_view key, T& out) {
    read_field<T>(key, out, nullptr);
  }

  // A field with a default used when the key is absent.
  template <class T, class D>
  void field_or(std::string_view key, T& out, D&& default_value) {
    T def = static_cast<T>(std::forward<D>(default_value));
    read_field(key, out, &def);
  }

  // Unknown keys become errors ("unknown field `x`, expected one of ...").
  void deny_unknown_fields() { deny_unknown_ = true; }

  // True when the key was present (not null-checked).
  bool has(std::string_view key) const;

  Status finish();

 private:
  RecordReader() = default;

  const Json* lookup(std::string_view key, std::size_t& position) const;
  void record_error(std::size_t position, std::string message);
  void record_missing(std::string_view key);

  template <class T>
  void read_field(std::string_view key, T& out, T* default_value) {
    std::size_t position = 0;
    const Json* v = lookup(key, position);
    if (!v) {
      if (default_value) out = std::move(*default_value);
      else if constexpr (is_optional<T>::value) out = T{};
      else record_missing(key);
      return;
    }
    if (is_object_ && ctx_.is_duplicate(key)) {
      record_error(position, duplicate_field(key));
      return;
    }
    auto r = JsonReader<T>::read(*v, is_object_ ? ctx_.child(key) : ctx_.element(position));
    if (!r) {
      record_error(position, std::move(r).error());
      return;
    }
    out = std::move(*r);
  }

  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  const Json* value_ = nullptr;
  bool is_object_ = true;
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<std::string_view> also_known_;
  ReadContext ctx_;
  bool deny_unknown_ = false;
  std::optional<std::pair<std::size_t, std::string>> first_error_;
  std::optional<std::string> first_missing_;
};

}  // namespace ostrel
