#pragma once
// SipHash with a 128-bit key: SipHash-1-3 is the hash of the in-memory cache
// keys of the preview (mask rasters, healed sources); the number of rounds is
// a parameter so that the routine can be checked against the published
// SipHash-2-4 vectors too.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::preview {

class SipHasher {
 public:
  SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0, int c_rounds = 1, int d_rounds = 3);

  void write(std::span<const std::uint8_t> bytes);
  void write_u8(std::uint8_t v);
  void write_u32_le(std::uint32_t v);
  void write_f32(float v);  // its bit pattern, little-endian
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
  int c_, d_;
};

// SipHash-1-3 with both key halves 0.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::preview
