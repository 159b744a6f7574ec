#pragma once
// The hash of the embedded-file table: FNV-1a over the key, started from the
// table's seed. Shared by the build step and the lookup.
#include <cstdint>
#include <string_view>

namespace ostrel::shell {

constexpr std::uint64_t embedded_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 29;
  return h;
}

}  // namespace ostrel::shell
