/*
 * Gathers input bytes into little-endian 64-bit words and mixes each full word into a four-word
 * state. The typed writes all end in the byte-wise write, so how the input is split over calls
 * does not change the hash. Finishing works on a copy of the state, so a hash can be read midway
 * and the writing continued.
 */
#include "preview/siphash.h"

#include <bit>
#include <cstring>

namespace ostrel::preview {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_(c_rounds),
      d_(d_rounds) {}

void SipHasher::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  for (int i = 0; i < c_; ++i) s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  for (std::uint8_t b : bytes) {
    // The first byte takes the lowest bits on any host: bytes 01 02 give 0x0201.
    tail_ |= std::uint64_t(b) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

void SipHasher::write_u8(std::uint8_t v) { write(std::span<const std::uint8_t>(&v, 1)); }

void SipHasher::write_u32_le(std::uint32_t v) {
  const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  write(b);
}

void SipHasher::write_f32(float v) { write_u32_le(std::bit_cast<std::uint32_t>(v)); }

std::uint64_t SipHasher::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The top byte is the length modulo 256 and tail_ holds at most seven bytes, so the two cannot
  // overlap: 01 02 03 gives 0x0300000000030201.
  std::uint64_t b = (length_ & 0xff) << 56 | tail_;
  s.v3 ^= b;
  for (int i = 0; i < c_; ++i) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int i = 0; i < d_; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  SipHasher h;
  h.write(bytes);
  return h.finish();
}

}  // namespace ostrel::preview
