/*
 * Builds the error texts for typed JSON reading and does the collecting work of the record reader.
 * Opening checks the value's shape and keeps a pointer to it; lookups then give each field's
 * element and position, and failures are stored rather than returned. finish turns what was stored
 * into one answer, so it has to come after the last field. The context functions extend a JSON
 * pointer path as reading goes deeper, which ties a repeated key to its own object.
 */
#include "core/record.h"

#include <algorithm>

#include <fmt/core.h>

namespace ostrel {

namespace {
// One pass over the characters, so the ~ of an escape just written is not escaped again: a/b~
// becomes a~1b~0.
std::string escape_pointer_token(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if (c == '~') r += "~0";
    else if (c == '/') r += "~1";
    else r += c;
  }
  return r;
}
}  // namespace

ReadContext ReadContext::child(std::string_view key) const {
  return ReadContext{duplicates, path + "/" + escape_pointer_token(key)};
}

ReadContext ReadContext::element(std::size_t index) const {
  return ReadContext{duplicates, path + "/" + std::to_string(index)};
}

// Path and key must both match: a key repeated under /a does not make the same key under /b a
// duplicate. Without a duplicate list the answer is false.
bool ReadContext::is_duplicate(std::string_view key) const {
  if (!duplicates) return false;
  return std::any_of(duplicates->begin(), duplicates->end(),
                     [&](const DuplicateKey& d) { return d.object_path == path && d.key == key; });
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Expects at least one name; the callers below answer an empty list themselves.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(names));
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(names));
}

Result<std::size_t> read_variant_name(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_string()) return fail(invalid_type(value, "variant identifier"));
  const auto& s = value.get_ref<const std::string&>();
  // The enum reader casts this index straight to its enumeration, so names must follow the
  // enumerators' values, from 0.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return fail(unknown_variant(s, names));
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record_name,
                                        std::initializer_list<std::string_view> fields, const ReadContext& ctx,
                                        Shape shape) {
  return open(value, record_name, std::span<const std::string_view>(fields.begin(), fields.size()), ctx, shape);
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record_name,
                                        std::span<const std::string_view> fields, const ReadContext& ctx,
                                        Shape shape) {
  std::string expected = fmt::format("struct {}", record_name);
  if (!value.is_object() && !(shape == Shape::ObjectOrArray && value.is_array()))
    return fail(invalid_type(value, expected));
  RecordReader r;
  // Borrowed, as are the characters behind fields_: both have to outlive the reader.
  r.value_ = &value;
  r.is_object_ = value.is_object();
  r.name_ = std::string(record_name);
  r.fields_.assign(fields.begin(), fields.end());
  r.ctx_ = ctx;
  return r;
}

// In an object the position is the key's rank in iteration, in an array the field's rank in
// fields_. With fields x, y, z and the array [1, 2], z has position 2, not below the size 2, so it
// is absent.
const Json* RecordReader::lookup(std::string_view key, std::size_t& position) const {
  if (is_object_) {
    auto it = value_->find(key);
    if (it == value_->end()) return nullptr;
    position = static_cast<std::size_t>(std::distance(value_->begin(), it));
    return &it.value();
  }
  auto f = std::find(fields_.begin(), fields_.end(), key);
  if (f == fields_.end()) return nullptr;
  position = static_cast<std::size_t>(f - fields_.begin());
  if (position >= value_->size()) return nullptr;
  return &(*value_)[position];
}

bool RecordReader::has(std::string_view key) const {
  std::size_t position = 0;
  return lookup(key, position) != nullptr;
}

void RecordReader::record_error(std::size_t position, std::string message) {
  // The lowest position wins whatever the order of the reads: an error at 4, then one at 1, leaves
  // the one at 1. On a tie the first stays.
  if (!first_error_ || position < first_error_->first) first_error_.emplace(position, std::move(message));
}

void RecordReader::record_missing(std::string_view key) {
  if (!is_object_) {
    // In an array an absent element ends the sequence at its position.
    auto f = std::find(fields_.begin(), fields_.end(), key);
    std::size_t position = static_cast<std::size_t>(f - fields_.begin());
    // Stored with a position, so that a bad element before the gap is reported instead.
    record_error(position, invalid_length(value_->size(),
                                          fmt::format("struct {} with {} elements", name_, fields_.size())));
    return;
  }
  if (!first_missing_) first_missing_ = missing_field(key);
}

Status RecordReader::finish() {
  if (is_object_ && deny_unknown_) {
    std::size_t position = 0;
    for (auto it = value_->begin(); it != value_->end(); ++it, ++position) {
      if (std::find(fields_.begin(), fields_.end(), it.key()) == fields_.end() &&
          std::find(also_known_.begin(), also_known_.end(), it.key()) == also_known_.end()) {
        record_error(position, unknown_field(it.key(), fields_));
        // Positions rise along the walk, so no later unknown key could replace this one.
        break;
      }
    }
  }
  if (first_error_) return fail(first_error_->second);
  // A missing key has no position; a stored error goes before it.
  if (first_missing_) return fail(*first_missing_);
  // Surplus elements come last: [1, 2, 3] for two fields gets this message only if both were read
  // without error.
  if (!is_object_ && value_->size() > fields_.size())
    return fail(invalid_length(value_->size(), "fewer elements in array"));
  return {};
}

}  // namespace ostrel
