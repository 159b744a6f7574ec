#pragma once
// One declaration per record.
//
// A record is a plain struct whose JSON form is declared once, as a table of
// (JSON name, member) entries with their options. Reading (with the strict
// texts of core/record.h), writing (keys in declared order), the unknown-field
// check and the list of field names all follow from that table:
//
//   template <> struct ostrel::RecordSpec<Shortcut> {
//     static constexpr std::string_view name = "Shortcut";
//     static constexpr auto fields = std::make_tuple(
//         ostrel::field("id", &Shortcut::id),                    // required
//         ostrel::field("keys", &Shortcut::keys).or_default(),   // absent: member initialiser
//         ostrel::field("note", &Shortcut::note).skip_if_empty());
//     static constexpr ostrel::RecordOptions options{.deny_unknown_fields = true};
//   };
//
//   template <> struct ostrel::EnumSpec<Mode> {
//     static constexpr std::array<std::string_view, 2> names{"auto", "manual"};
//     static constexpr Mode fallback = Mode::Auto;  // optional: unknown names read as this
//   };
//
// read_json<T>(value, ctx) reads any declared record or enum (nested, in
// vectors, optionals and maps too); write_json(value) answers an OrderedJson;
// write_json_text(value) its compact text, written without building the tree.
//
// Include this header only from .cpp files: it pulls in nlohmann/json.
#include <array>
#include <charconv>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/number_text.h"
#include "core/record.h"

namespace ostrel {

// Specialised by each declared record and enumeration.
template <class T>
struct RecordSpec;
template <class E>
struct EnumSpec;

struct RecordOptions {
  // Unknown keys are refused ("unknown field `x`, expected one of …").
  bool deny_unknown_fields = false;
  // The record may also be given as an array, its fields by position.
  bool array_form = true;
  // The array form holds every field: a shorter array is refused too.
  bool full_array = false;
  // A key given twice in the JSON text is no error: the parsed object keeps
  // its last value (the document's duplicate list is not consulted, here
  // and in the records nested inside).
  bool keep_last_duplicate = false;
};

template <class T>
concept DeclaredRecord = requires {
  { RecordSpec<T>::name } -> std::convertible_to<std::string_view>;
  RecordSpec<T>::fields;
};

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires {
  { EnumSpec<E>::names.size() } -> std::convertible_to<std::size_t>;
};

// A value type with its own JSON form: static read(const Json&, const
// ReadContext&) -> Result<V> and static write(const V&) -> OrderedJson.
// A codec may also give its own text, static append_text(std::string&,
// const V&), which write_json_text then uses (a number form of its own, say).
template <class C, class V>
concept JsonCodec = requires(const Json& j, const ReadContext& c, const V& v) {
  { C::read(j, c) } -> std::same_as<Result<V>>;
  { C::write(v) } -> std::convertible_to<OrderedJson>;
};

struct NoCodec {};

namespace record_detail {

enum FieldFlag : unsigned {
  kDefaulted = 1u << 0,    // absent: keep the member initialiser
  kSkipIfEmpty = 1u << 1,  // an empty optional or container is left out when writing
  kReadOnly = 1u << 2,     // read when present, never written, never positional
  kWriteOnly = 1u << 3,    // written, never read
  kFlatten = 1u << 4,      // a nested record whose fields sit at this level
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace record_detail

// One entry of a record's table.
template <class Owner, class Member, class Codec = NoCodec>
struct FieldDesc {
  using owner_type = Owner;
  using member_type = Member;
  using codec_type = Codec;

  std::string_view name;
  Member Owner::*member;
  unsigned flags = 0;
  std::string_view alias_name{};

  constexpr FieldDesc or_default() const { return with_flag(record_detail::kDefaulted); }
  constexpr FieldDesc skip_if_empty() const { return with_flag(record_detail::kSkipIfEmpty); }
  constexpr FieldDesc read_only() const { return with_flag(record_detail::kReadOnly | record_detail::kDefaulted); }
  constexpr FieldDesc write_only() const { return with_flag(record_detail::kWriteOnly); }
  constexpr FieldDesc flatten() const { return with_flag(record_detail::kFlatten); }
  // A second key accepted when reading (when the declared key is absent).
  constexpr FieldDesc alias(std::string_view other) const {
    FieldDesc c = *this;
    c.alias_name = other;
    return c;
  }
  template <class C>
  constexpr FieldDesc<Owner, Member, C> with() const {
    return FieldDesc<Owner, Member, C>{name, member, flags, alias_name};
  }

  constexpr bool has(unsigned f) const { return (flags & f) != 0; }

 private:
  constexpr FieldDesc with_flag(unsigned f) const {
    FieldDesc c = *this;
    c.flags |= f;
    return c;
  }
};

template <class Owner, class Member>
constexpr FieldDesc<Owner, Member> field(std::string_view name, Member Owner::*member) {
  return FieldDesc<Owner, Member>{name, member, 0, {}};
}

// ---- enumerations -------------------------------------------------------------

template <DeclaredEnum E>
constexpr std::string_view enum_name(E value) {
  const auto& names = EnumSpec<E>::names;
  auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view{};
}

template <DeclaredEnum E>
struct JsonReader<E> {
  static Result<E> read(const Json& v, const ReadContext&) {
    const auto& names = EnumSpec<E>::names;
    std::span<const std::string_view> list(names.data(), names.size());
    if constexpr (requires { EnumSpec<E>::fallback; }) {
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        for (std::size_t i = 0; i < list.size(); ++i)
          if (list[i] == s) return static_cast<E>(i);
        return static_cast<E>(EnumSpec<E>::fallback);
      }
    }
    OSTREL_TRY(std::size_t index, read_variant_name(v, list));
    return static_cast<E>(index);
  }
};

// ---- fixed-size arrays and pairs ----------------------------------------------

template <class T, std::size_t N>
struct JsonReader<std::array<T, N>> {
  static Result<std::array<T, N>> read(const Json& v, const ReadContext& ctx) {
    static const std::string expected = "an array of length " + std::to_string(N);
    if (!v.is_array()) return fail(invalid_type(v, expected));
    if (v.size() != N) return fail(invalid_length(v.size(), expected));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      OSTREL_TRY(out[i], JsonReader<T>::read(v[i], ctx.element(i)));
    }
    return out;
  }
};

template <class A, class B>
struct JsonReader<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(const Json& v, const ReadContext& ctx) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_array()) return fail(invalid_type(v, expected));
    if (v.size() != 2) return fail(invalid_length(v.size(), expected));
    OSTREL_TRY(A a, JsonReader<A>::read(v[0], ctx.element(0)));
    OSTREL_TRY(B b, JsonReader<B>::read(v[1], ctx.element(1)));
    return std::pair<A, B>(std::move(a), std::move(b));
  }
};

// ---- writing ------------------------------------------------------------------

template <class T, class Enable = void>
struct JsonWriter;

template <class T>
OrderedJson write_json(const T& value) {
  return JsonWriter<T>::write(value);
}

template <>
struct JsonWriter<bool> {
  static OrderedJson write(bool v) { return OrderedJson(v); }
};

template <class T>
struct JsonWriter<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static OrderedJson write(T v) {
    // A float is written as its shortest decimal (0.1, not 0.10000000149011612).
    if constexpr (std::is_same_v<T, float>) return OrderedJson(f32_json_double(v));
    else return OrderedJson(v);
  }
};

template <>
struct JsonWriter<std::string> {
  static OrderedJson write(const std::string& v) { return OrderedJson(v); }
};

template <>
struct JsonWriter<std::string_view> {
  static OrderedJson write(std::string_view v) { return OrderedJson(std::string(v)); }
};

template <>
struct JsonWriter<Json> {
  static OrderedJson write(const Json& v) { return OrderedJson(v); }
};

template <>
struct JsonWriter<OrderedJson> {
  static OrderedJson write(const OrderedJson& v) { return v; }
};

template <class T>
struct JsonWriter<std::optional<T>> {
  static OrderedJson write(const std::optional<T>& v) { return v ? JsonWriter<T>::write(*v) : OrderedJson(nullptr); }
};

template <class T>
struct JsonWriter<std::vector<T>> {
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(JsonWriter<T>::write(item));
    return a;
  }
};

template <class T, std::size_t N>
struct JsonWriter<std::array<T, N>> {
  static OrderedJson write(const std::array<T, N>& v) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(JsonWriter<T>::write(item));
    return a;
  }
};

template <class A, class B>
struct JsonWriter<std::pair<A, B>> {
  static OrderedJson write(const std::pair<A, B>& v) {
    return OrderedJson::array({JsonWriter<A>::write(v.first), JsonWriter<B>::write(v.second)});
  }
};

template <class T>
struct JsonWriter<std::map<std::string, T>> {
  static OrderedJson write(const std::map<std::string, T>& v) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, item] : v) o[k] = JsonWriter<T>::write(item);
    return o;
  }
};

template <DeclaredEnum E>
struct JsonWriter<E> {
  static OrderedJson write(E v) { return OrderedJson(std::string(enum_name(v))); }
};

// ---- records --------------------------------------------------------------------

namespace record_detail {

// A member read or written through a codec.
template <class C, class V>
struct CodecValue {
  V value{};
  static Result<CodecValue> read(const Json& j, const ReadContext& ctx) {
    OSTREL_TRY(V v, C::read(j, ctx));
    return CodecValue{std::move(v)};
  }
};

template <class F>
constexpr bool is_flatten(const F& f) {
  return f.has(kFlatten);
}

// Names of every key a record reads by position (array form) and by name.
template <class T>
void collect_names(std::vector<std::string_view>& positional, std::vector<std::string_view>& aliases) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& d) {
              using D = std::decay_t<decltype(d)>;
              if (d.has(kFlatten)) {
                if constexpr (DeclaredRecord<typename D::member_type>)
                  collect_names<typename D::member_type>(positional, aliases);
                return;
              }
              if (d.has(kWriteOnly)) return;
              if (d.has(kReadOnly)) aliases.push_back(d.name);
              else positional.push_back(d.name);
              if (!d.alias_name.empty()) aliases.push_back(d.alias_name);
            }(f),
            ...);
      },
      RecordSpec<T>::fields);
}

template <class T>
struct RecordNames {
  std::vector<std::string_view> positional;
  std::vector<std::string_view> aliases;
  static const RecordNames& get() {
    static const RecordNames names = [] {
      RecordNames n;
      collect_names<T>(n.positional, n.aliases);
      return n;
    }();
    return names;
  }
};

template <class D, class M>
void read_one(RecordReader& r, const D& d, M& out) {
  using Codec = typename D::codec_type;
  std::string_view key = d.name;
  if (!d.alias_name.empty() && !r.has(key) && r.has(d.alias_name)) key = d.alias_name;
  if constexpr (std::is_same_v<Codec, NoCodec>) {
    if (d.has(kDefaulted)) {
      if (r.has(key)) r.field(key, out);
    } else {
      r.field(key, out);
    }
  } else {
    CodecValue<Codec, M> tmp;
    if (d.has(kDefaulted)) {
      if (!r.has(key)) return;
      r.field(key, tmp);
    } else if constexpr (is_optional<M>::value) {
      if (!r.has(key)) {
        out = M{};
        return;
      }
      r.field(key, tmp);
    } else {
      r.field(key, tmp);
    }
    if (r.has(key)) out = std::move(tmp.value);
  }
}

template <class T>
void read_fields(RecordReader& r, T& out) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& d) {
              using D = std::decay_t<decltype(d)>;
              using M = typename D::member_type;
              if (d.has(kWriteOnly)) return;
              if (d.has(kFlatten)) {
                if constexpr (DeclaredRecord<M>) read_fields<M>(r, out.*(d.member));
                return;
              }
              read_one(r, d, out.*(d.member));
            }(f),
            ...);
      },
      RecordSpec<T>::fields);
}

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_optional<M>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

// Calls on(desc, member) for each field a record writes, in declared order:
// read-only fields left out, flattened records walked in place, empty
// members of skip_if_empty fields left out.
template <class T, class On>
void for_each_written_field(const T& value, On&& on) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& d) {
              using M = typename std::decay_t<decltype(d)>::member_type;
              if (d.has(kReadOnly)) return;
              const M& member = value.*(d.member);
              if (d.has(kFlatten)) {
                if constexpr (DeclaredRecord<M>) for_each_written_field<M>(member, on);
                return;
              }
              if (d.has(kSkipIfEmpty) && is_empty_value(member)) return;
              on(d, member);
            }(f),
            ...);
      },
      RecordSpec<T>::fields);
}

template <class T>
void write_fields(OrderedJson& o, const T& value) {
  for_each_written_field(value, [&](const auto& d, const auto& member) {
    using D = std::decay_t<decltype(d)>;
    using M = typename D::member_type;
    using Codec = typename D::codec_type;
    if constexpr (std::is_same_v<Codec, NoCodec>) o[std::string(d.name)] = JsonWriter<M>::write(member);
    else o[std::string(d.name)] = OrderedJson(Codec::write(member));
  });
}

}  // namespace record_detail

// Reads a declared record with the system's error texts.
template <DeclaredRecord T>
Result<T> read_record(const Json& value, const ReadContext& ctx = {}) {
  constexpr RecordOptions options = [] {
    if constexpr (requires { RecordSpec<T>::options; }) return RecordSpec<T>::options;
    else return RecordOptions{};
  }();
  const auto& names = record_detail::RecordNames<T>::get();
  if (options.full_array && value.is_array() && value.size() != names.positional.size())
    return fail(invalid_length(value.size(), "struct " + std::string(RecordSpec<T>::name) + " with " +
                                                 std::to_string(names.positional.size()) + " elements"));
  OSTREL_TRY(auto r, RecordReader::open(value, RecordSpec<T>::name, names.positional,
                                        options.keep_last_duplicate ? ReadContext{} : ctx,
                                        options.array_form ? RecordReader::Shape::ObjectOrArray
                                                           : RecordReader::Shape::ObjectOnly));
  if (!names.aliases.empty()) r.also_accept(names.aliases);
  if (options.deny_unknown_fields) r.deny_unknown_fields();
  T out{};
  record_detail::read_fields<T>(r, out);
  OSTREL_CHECK(r.finish());
  return out;
}

template <DeclaredRecord T>
struct JsonReader<T> {
  static Result<T> read(const Json& v, const ReadContext& ctx) { return read_record<T>(v, ctx); }
};

template <DeclaredRecord T>
struct JsonWriter<T> {
  static OrderedJson write(const T& value) {
    OrderedJson o = OrderedJson::object();
    record_detail::write_fields<T>(o, value);
    return o;
  }
};

// The keys a record reads by position, in declared order (flattened records
// included, aliases and write-only fields left out).
template <DeclaredRecord T>
const std::vector<std::string_view>& record_field_names() {
  return record_detail::RecordNames<T>::get().positional;
}

// ---- writing straight into text ----------------------------------------------------
//
// The same text as to_json_text(write_json(value)), appended to a string
// without building the OrderedJson first: an answer of thousands of records
// then costs its text and little else. Forms with nothing to gain (floats,
// codecs, JSON values) go through their OrderedJson.

template <class T, class Enable = void>
struct JsonTextWriter {
  static void append(std::string& out, const T& v) { append_json_text(out, JsonWriter<T>::write(v)); }
};

template <>
struct JsonTextWriter<bool> {
  static void append(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
struct JsonTextWriter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void append(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
};

template <>
struct JsonTextWriter<std::string> {
  static void append(std::string& out, const std::string& v) { append_json_string(out, v); }
};

template <>
struct JsonTextWriter<std::string_view> {
  static void append(std::string& out, std::string_view v) { append_json_string(out, v); }
};

template <class T>
struct JsonTextWriter<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& v) {
    if (v) JsonTextWriter<T>::append(out, *v);
    else out += "null";
  }
};

template <class T>
struct JsonTextWriter<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      JsonTextWriter<T>::append(out, v[i]);
    }
    out += ']';
  }
};

template <class T>
struct JsonTextWriter<std::map<std::string, T>> {
  static void append(std::string& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, k);
      out += ':';
      JsonTextWriter<T>::append(out, item);
    }
    out += '}';
  }
};

template <DeclaredEnum E>
struct JsonTextWriter<E> {
  static void append(std::string& out, E v) { append_json_string(out, enum_name(v)); }
};

namespace record_detail {

template <class T>
void append_fields(std::string& out, const T& value) {
  bool first = true;
  for_each_written_field(value, [&](const auto& d, const auto& member) {
    using D = std::decay_t<decltype(d)>;
    using M = typename D::member_type;
    using Codec = typename D::codec_type;
    append_json_key(out, d.name, !first);
    first = false;
    if constexpr (std::is_same_v<Codec, NoCodec>) JsonTextWriter<M>::append(out, member);
    else if constexpr (requires { Codec::append_text(out, member); }) Codec::append_text(out, member);
    else append_json_text(out, OrderedJson(Codec::write(member)));
  });
}

}  // namespace record_detail

template <DeclaredRecord T>
struct JsonTextWriter<T> {
  static void append(std::string& out, const T& value) {
    out += '{';
    record_detail::append_fields<T>(out, value);
    out += '}';
  }
};

template <class T>
std::string write_json_text(const T& value) {
  std::string out;
  JsonTextWriter<T>::append(out, value);
  return out;
}

}  // namespace ostrel
