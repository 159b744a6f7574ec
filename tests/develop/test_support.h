#pragma once
// Small helpers shared by the develop tests.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/record.h"
#include "develop/adjustments_json.h"

namespace ostrel::test {

inline Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? parsed->value : Json();
}

// Reads a record from JSON text, with the document's duplicate-key list.
template <class T>
Result<T> read_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail("unparsable test text: " + std::string(text));
  return read_json<T>(parsed->value, context_of(*parsed));
}

template <class T>
T read_ok(std::string_view text) {
  auto r = read_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
  return r ? *r : T{};
}

inline std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}

template <class T>
float f32_at(const T& block, std::size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const char*>(&block) + offset, 4);
  return v;
}

template <class T>
std::uint32_t u32_at(const T& block, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&block) + offset, 4);
  return v;
}

// Every 32-bit word of the block that is not zero, by byte offset.
template <class T>
std::map<std::size_t, std::uint32_t> nonzero_words(const T& block) {
  static_assert(sizeof(T) % 4 == 0);
  std::map<std::size_t, std::uint32_t> out;
  for (std::size_t off = 0; off < sizeof(T); off += 4)
    if (std::uint32_t w = u32_at(block, off)) out[off] = w;
  return out;
}

}  // namespace ostrel::test
