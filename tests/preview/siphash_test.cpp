// SipHash against the published SipHash-2-4 vectors and, for SipHash-1-3 with
// a zero key, against the interpreter that hashes bytes with it (python3).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "develop/masks.h"
#include "preview/raster.h"
#include "preview/siphash.h"

namespace ostrel::preview {
namespace {

// Checks SipHasher and siphash13 against known answers, then checks that geometry_key reacts to a
// mask's shape and to nothing else that is varied here. The last test also rebuilds the key by
// hand with a default SipHasher, so a change in the order or width of the fields written fails it.
TEST(SipHash, ReferenceVectorsOf24) {
  // Key 00 01 … 0f, message 00 01 … (n-1).
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::size_t n;
    std::uint64_t expected;
  };
  // The lengths try the 8-byte blocks: 0 and 1 fill none, while 15 and 63 fill one and seven and
  // leave the longest possible tail, seven bytes.
  for (Case c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL}, Case{15, 0xa129ca6149be45e5ULL},
                 Case{63, 0x958a324ceb064572ULL}}) {
    std::vector<std::uint8_t> msg(c.n);
    for (std::size_t i = 0; i < c.n; ++i) msg[i] = std::uint8_t(i);
    SipHasher h(k0, k1, 2, 4);
    h.write(msg);
    EXPECT_EQ(h.finish(), c.expected) << c.n;
    // Fed in pieces, the same value.
    SipHasher pieces(k0, k1, 2, 4);
    for (std::uint8_t b : msg) pieces.write_u8(b);
    EXPECT_EQ(pieces.finish(), c.expected) << c.n;
  }
}

std::uint64_t python_siphash13(const std::string& bytes_literal) {
  // PYTHONHASHSEED=0 turns off Python's per-process random seed, and the mask turns its signed
  // hash into the unsigned 64-bit form.
  std::string cmd = "PYTHONHASHSEED=0 python3 -c \"print(hash(" + bytes_literal + ") & 0xffffffffffffffff)\"";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[64] = {};
  // 0 stands for "no answer from python3"; the caller asserts against it before comparing.
  if (!p || !fgets(buf, sizeof buf, p.get())) return 0;
  return std::stoull(buf);
}

TEST(SipHash, OneThreeWithZeroKeyMatchesPython) {
  struct Case {
    std::string literal;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {{"b'abc'", {'a', 'b', 'c'}},
                             {"bytes(range(8))", {0, 1, 2, 3, 4, 5, 6, 7}},
                             {"bytes(range(21))", {}}};
  // 21 bytes make two full blocks and a tail of five.
  for (int i = 0; i < 21; ++i) cases[2].bytes.push_back(std::uint8_t(i));
  for (const auto& c : cases) {
    std::uint64_t expected = python_siphash13(c.literal);
    ASSERT_NE(expected, 0u) << c.literal;
    EXPECT_EQ(siphash13(c.bytes), expected) << c.literal;
  }
  EXPECT_EQ(siphash13(std::vector<std::uint8_t>{'a', 'b', 'c'}), 13851880170939887858ULL);
}

TEST(GeometryKey, OnlyGeometryEntersTheKey) {
  LocalMask m;
  m.strokes.push_back({false, 0.1f, 0.5f, {0.2f, 0.3f, 0.4f, 0.5f}, 0});
  const auto key = local_masks::geometry_key(m);
  LocalMask other = m;
  other.opacity = 20;
  other.visible = false;
  other.adjustments.exposure = 2;
  other.id = "x";
  other.name = "y";
  EXPECT_EQ(local_masks::geometry_key(other), key);
  LocalMask moved = m;
  // The smallest step a float can take, so the key must depend on the exact bits and not on a
  // rounded coordinate.
  moved.strokes[0].pts[3] = std::nextafter(0.5f, 1.0f);
  EXPECT_NE(local_masks::geometry_key(moved), key);
  LocalMask inverted = m;
  inverted.invert = true;
  EXPECT_NE(local_masks::geometry_key(inverted), key);
  // The bytes are exactly kind, invert, erase, r, hardness, tolerance, pts.
  SipHasher h;
  h.write_u8(0);
  h.write_u8(0);
  h.write_u8(0);
  // In order: r 0.1, hardness 0.5, tolerance 0, then the four coordinates. No stroke or point
  // count goes in.
  for (float v : {0.1f, 0.5f, 0.0f, 0.2f, 0.3f, 0.4f, 0.5f}) h.write_f32(v);
  EXPECT_EQ(h.finish(), key);
}

}  // namespace
}  // namespace ostrel::preview
