// Hashing helpers (core/hash.h) and OS randomness (core/random.h).
#include "core/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/random.h"
#include "core/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The span borrows the string's characters, so `s` must outlive it; the callers here pass a named
// string.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// One draw of the engine per byte, keeping its low 8 bits. The standard fixes the sequence of
// mt19937_64, so the same `n` and `seed` give the same bytes on every run and a failing size can
// be reproduced.
std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

using ostrel::test_support::TempDir;

// Hex digest printed by the real b3sum program.
std::string b3sum(const fs::path& file) {
  // The single quotes keep a path with spaces in one shell argument, and --no-names leaves just
  // the digest in the output.
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // Failures come back as text, here and below. No digest equals such a text, so the caller's
  // EXPECT_EQ fails and prints the reason.
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  // pclose waits for the program and gives its status, which is also non-zero when the shell does
  // not find b3sum.
  int rc = ::pclose(pipe);
  if (rc != 0) return "b3sum failed: " + out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One row of the table below. `hex` is a std::function so that rows of different algorithms fit
// one vector; `name` is printed when the row fails.
struct Vector {
  const char* name;
  std::string input;
  std::function<std::string(const std::string&)> hex;
  const char* expected;
};

}  // namespace

// Fixed digests tie the helpers to the standards, where comparing helpers with one another would
// miss an error they share. The 448-bit message is 56 bytes: with one padding byte and the 8-byte
// length it needs 65, so SHA-256 must spill its padding into a second 64-byte block. A million
// bytes is exactly 15625 blocks, which puts the padding in a block of its own.
TEST(Hash, KnownVectors) {
  const std::string million_a(1'000'000, 'a');
  auto sha = [](const std::string& s) { return ostrel::sha256_hex(s); };
  auto md5 = [](const std::string& s) { return ostrel::md5_hex(s); };
  auto crc = [](const std::string& s) { return ostrel::crc32_hex(s); };
  auto b3 = [](const std::string& s) { return ostrel::blake3_hex(s); };
  const std::vector<Vector> cases = {
      {"sha256 empty", "", sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", "abc", sha, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", sha,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256 million a", million_a, sha, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"md5 empty", "", md5, "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", "abc", md5, "900150983cd24fb0d6963f7d28e17f72"},
      {"md5 message digest", "message digest", md5, "f96b697d7cb7938d525a2f31aaf161d0"},
      {"md5 fox", "The quick brown fox jumps over the lazy dog", md5, "9e107d9d372bb6826bd81d3542a419d6"},
      {"crc32 check", "123456789", crc, "cbf43926"},
      {"crc32 empty", "", crc, "00000000"},
      {"crc32 fox", "The quick brown fox jumps over the lazy dog", crc, "414fa339"},
      {"blake3 empty", "", b3, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"blake3 abc", "abc", b3, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hex(c.input), c.expected) << c.name;
  // The same check value as a number, so that the digits of crc32_hex are known to run from the
  // high byte down.
  EXPECT_EQ(ostrel::crc32("123456789"), 0xCBF43926u);
}

TEST(Hash, RawDigestsMatchHexAndByteOverloads) {
  // 5000 is a multiple of neither 64 nor 1024 (78 * 64 + 8, 4 * 1024 + 904), so the digests end on
  // a partial block.
  const std::string data = pseudo_random(5000, 1);
  EXPECT_EQ(ostrel::to_hex(ostrel::sha256(data)), ostrel::sha256_hex(data));
  EXPECT_EQ(ostrel::to_hex(ostrel::md5(data)), ostrel::md5_hex(data));
  EXPECT_EQ(ostrel::to_hex(ostrel::blake3(data)), ostrel::blake3_hex(data));
  EXPECT_EQ(ostrel::crc32_hex(ostrel::crc32(data)), ostrel::crc32_hex(data));
  EXPECT_EQ(ostrel::sha256(bytes(data)), ostrel::sha256(data));
  EXPECT_EQ(ostrel::md5(bytes(data)), ostrel::md5(data));
  EXPECT_EQ(ostrel::blake3(bytes(data)), ostrel::blake3(data));
  EXPECT_EQ(ostrel::crc32(bytes(data)), ostrel::crc32(data));
  // Each byte gives two lower-case digits: 0x00 and 0x0f must keep their leading zeros.
  EXPECT_EQ(ostrel::to_hex(std::vector<std::byte>{std::byte{0x00}, std::byte{0x0f}, std::byte{0xa0}, std::byte{0xff}}),
            "000fa0ff");
  // Small values are padded to eight digits.
  EXPECT_EQ(ostrel::crc32_hex(0x1u), "00000001");
}

// Feeds `data` in pieces of `step` bytes and checks every incremental hasher
// against the one-shot form; then a second message through the same hasher
// checks that finish() starts afresh.
TEST(Hash, IncrementalEqualsOneShotAcrossChunkSizes) {
  const std::string data = pseudo_random(70'000, 2);
  const std::string second = "second message";
  // The steps lie on both sides of 64, the block of SHA-256 and MD5, and of 1024, the BLAKE3
  // chunk, where buffered bytes are carried over or flushed.
  for (std::size_t step : {1u, 3u, 7u, 63u, 64u, 65u, 1000u, 1023u, 1024u, 1025u, 4097u, 65537u}) {
    ostrel::Sha256Hasher sha;
    ostrel::Md5Hasher md5;
    ostrel::Crc32Hasher crc;
    ostrel::Blake3Hasher b3;
    std::size_t n = step == 1 ? 5000 : data.size();  // byte by byte over a shorter prefix
    for (std::size_t off = 0; off < n; off += step) {
      // The last piece is cut to what remains: with step 65537 the 70000 bytes go in as 65537 and
      // then 4463.
      std::string_view piece = std::string_view(data).substr(off, std::min(step, n - off));
      sha.update(piece);
      // MD5 is fed through its byte overload and the others through text, so both forms of
      // update() are run.
      md5.update(std::as_bytes(std::span(piece.data(), piece.size())));
      crc.update(piece);
      b3.update(piece);
    }
    const std::string whole = data.substr(0, n);
    EXPECT_EQ(sha.finish_hex(), ostrel::sha256_hex(whole)) << "step " << step;
    EXPECT_EQ(md5.finish_hex(), ostrel::md5_hex(whole)) << "step " << step;
    EXPECT_EQ(crc.finish(), ostrel::crc32(whole)) << "step " << step;
    EXPECT_EQ(b3.finish(), ostrel::blake3(whole)) << "step " << step;

    sha.update(second);
    md5.update(second);
    crc.update(second);
    b3.update(second);
    // The finishing forms swap against the first message: SHA-256 and MD5 give raw digests here,
    // CRC-32 and BLAKE3 hex, so each hasher runs both.
    EXPECT_EQ(sha.finish(), ostrel::sha256(second));
    EXPECT_EQ(md5.finish(), ostrel::md5(second));
    EXPECT_EQ(crc.finish_hex(), ostrel::crc32_hex(second));
    EXPECT_EQ(b3.finish_hex(), ostrel::blake3_hex(second));
  }
}

// A move in mid-message must carry the bytes already fed: "ab", the move, then "c" has to give the
// digest of "abc", not that of "c".
TEST(Hash, MovedHashersKeepTheirState) {
  ostrel::Sha256Hasher a;
  a.update("ab");
  ostrel::Sha256Hasher b(std::move(a));
  b.update("c");
  EXPECT_EQ(b.finish_hex(), ostrel::sha256_hex("abc"));
  // `b` was finished above, so `a` takes over an empty message and the digest is that of "abc",
  // not "abcabc".
  a = std::move(b);  // a moved-from hasher can be assigned and used again
  a.update("abc");
  EXPECT_EQ(a.finish_hex(), ostrel::sha256_hex("abc"));
  ostrel::Md5Hasher m;
  m.update("a");
  ostrel::Md5Hasher m2 = std::move(m);
  m2.update("bc");
  EXPECT_EQ(m2.finish_hex(), ostrel::md5_hex("abc"));
  ostrel::Blake3Hasher x;
  x.update("ab");
  ostrel::Blake3Hasher y = x;  // copies fork the state
  x.update("c");
  y.update("d");
  EXPECT_EQ(x.finish_hex(), ostrel::blake3_hex("abc"));
  EXPECT_EQ(y.finish_hex(), ostrel::blake3_hex("abd"));
}

// The file hash must equal b3sum's for the sizes that matter to the BLAKE3
// tree: empty, one byte, one chunk, one read block (1 MiB) on each side, and
// larger files spread over several threads with a ragged last subtree.
TEST(Hash, Blake3FileEqualsB3sum) {
  TempDir dir;
  // The thread count may change how the work is split but not the digest, hence one size run with
  // both 1 and 0.
  struct Case {
    std::size_t size;
    unsigned threads;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1, 0},
      {1024, 0},
      {1025, 0},
      {(1u << 20), 0},
      {(1u << 20) + 1, 1},
      {(1u << 20) + 1, 0},
      {(2u << 20) + 1024, 1},
      {(3u << 20) - 1, 2},
      {(9u << 20) + 513, 3},
      {(16u << 20), 4},
      {(17u << 20) + 65, 0},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    const std::string data = pseudo_random(c.size, seed++);
    // The thread count is part of the name because one size occurs twice: f1048577_1 and
    // f1048577_0.
    const fs::path file = dir.write("f" + std::to_string(c.size) + "_" + std::to_string(c.threads), data);
    auto ours = ostrel::blake3_file_hex(file, c.threads);
    ASSERT_TRUE(ours) << ours.error();
    // Two references: b3sum reads the same file on its own, while blake3_hex hashes the bytes in
    // memory. If just one differs, that shows which side to look at.
    EXPECT_EQ(*ours, b3sum(file)) << "size " << c.size << " threads " << c.threads;
    EXPECT_EQ(*ours, ostrel::blake3_hex(data)) << "size " << c.size << " threads " << c.threads;
    auto sha = ostrel::sha256_file_hex(file);
    ASSERT_TRUE(sha) << sha.error();
    EXPECT_EQ(*sha, ostrel::sha256_hex(data)) << "size " << c.size;
  }
}

// Many sizes around the chunk and read-block edges, checked against the
// BLAKE3 library's own hasher (cheaper than starting b3sum for each).
TEST(Hash, Blake3FileTreeEdges) {
  TempDir dir;
  const std::size_t mib = 1u << 20;
  // As long as the largest size below; the other files are prefixes of it, so they differ in
  // length alone and the generator runs once.
  const std::string data = pseudo_random(6 * mib + 3000, 99);
  const fs::path file = dir.path() / "edges";
  for (std::size_t size : {mib + 1023, mib + 1024, mib + 1025, 2 * mib - 1, 2 * mib, 2 * mib + 1, 3 * mib + 64,
                           4 * mib + 1, 5 * mib + 2047, 6 * mib + 3000}) {
    const std::string part = data.substr(0, size);
    dir.write("edges", part);
    // Eight threads outnumber the 1 MiB blocks of the largest file, which has seven counting the
    // partial one.
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      auto ours = ostrel::blake3_file_hex(file, threads);
      ASSERT_TRUE(ours) << ours.error();
      EXPECT_EQ(*ours, ostrel::blake3_hex(part)) << "size " << size << " threads " << threads;
    }
  }
}

// The whole message is compared: prefix, path, then the system's text for the error. Both file
// hashes must word it alike.
TEST(Hash, FileErrors) {
  TempDir dir;
  const fs::path missing = dir.path() / "absent.jpg";
  auto b3 = ostrel::blake3_file_hex(missing);
  ASSERT_FALSE(b3);
  EXPECT_EQ(b3.error(), "Lecture impossible de " + missing.string() + ": No such file or directory");
  auto sha = ostrel::sha256_file_hex(missing);
  ASSERT_FALSE(sha);
  EXPECT_EQ(sha.error(), b3.error());

  // Linux lets a folder be opened for reading and refuses at the read, so this error has to be
  // caught after a successful open.
  auto folder = ostrel::blake3_file_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Lecture impossible de " + dir.path().string() + ": Is a directory");
}

TEST(Random, BytesAndHex) {
  EXPECT_TRUE(ostrel::random_bytes(0).empty());
  EXPECT_EQ(ostrel::random_bytes(33).size(), 33u);
  // Larger than one getrandom answer of a not-yet-initialised pool.
  auto big = ostrel::random_bytes(1u << 20);
  // A zero byte is expected once in 256, so 2^20 / 256 = 4096 times. The upper bound catches a
  // buffer left partly unfilled, whose tail would stay zero; the lower one a source that never
  // yields zero.
  ASSERT_EQ(big.size(), 1u << 20);
  EXPECT_GT(std::count(big.begin(), big.end(), std::byte{0}), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), std::byte{0}), 8000);  // ~4096 expected

  // The argument counts bytes, so 16 gives 32 digits. Among 50 draws of 128 bits a repeat is too
  // unlikely to meet by chance.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string h = ostrel::random_hex(16);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(ostrel::random_hex(0), "");
}
