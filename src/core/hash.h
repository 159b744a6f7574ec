#pragma once
// Hashing helpers: SHA-256, MD5, CRC-32 (IEEE) and BLAKE3.
//
// Each algorithm has a one-shot form over bytes (raw digest, or lower-case
// hex) and an incremental hasher (update … finish). finish() answers the
// digest and leaves the hasher ready for a new message. Files are hashed with
// blake3_file_hex / sha256_file_hex, which read in large blocks; BLAKE3 of a
// large file is spread over several threads (same result as b3sum).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel {

using Sha256Digest = std::array<std::byte, 32>;
using Md5Digest = std::array<std::byte, 16>;
using Blake3Digest = std::array<std::byte, 32>;

// Lower-case hexadecimal of bytes ("00ff…").
std::string to_hex(std::span<const std::byte> bytes);

// ---- one-shot -------------------------------------------------------------

Sha256Digest sha256(std::span<const std::byte> data);
Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::span<const std::byte> data);
std::string sha256_hex(std::string_view data);

Md5Digest md5(std::span<const std::byte> data);
Md5Digest md5(std::string_view data);
std::string md5_hex(std::span<const std::byte> data);
std::string md5_hex(std::string_view data);

// CRC-32 as used by zip, PNG and gzip (IEEE 802.3 polynomial). The hex form
// is the value written big-endian, 8 digits ("123456789" gives "cbf43926").
std::uint32_t crc32(std::span<const std::byte> data);
std::uint32_t crc32(std::string_view data);
std::string crc32_hex(std::span<const std::byte> data);
std::string crc32_hex(std::string_view data);
std::string crc32_hex(std::uint32_t value);

Blake3Digest blake3(std::span<const std::byte> data);
Blake3Digest blake3(std::string_view data);
std::string blake3_hex(std::span<const std::byte> data);
std::string blake3_hex(std::string_view data);

// ---- incremental ----------------------------------------------------------

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(Md5Hasher&& other) noexcept;
  Md5Hasher& operator=(Md5Hasher&& other) noexcept;
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  Md5Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

class Crc32Hasher {
 public:
  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  std::uint32_t finish();
  std::string finish_hex();

 private:
  std::uint32_t value_ = 0;
};

class Blake3Hasher {
 public:
  Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = default;
  Blake3Hasher& operator=(const Blake3Hasher&) = default;

  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  Blake3Digest finish();
  std::string finish_hex();

 private:
  // Storage of the C library's blake3_hasher (checked in hash.cpp).
  alignas(8) std::byte state_[1920];
};

// ---- files ----------------------------------------------------------------

// BLAKE3 of a file's contents in hex, as b3sum prints it. Files larger than a
// few MiB are hashed by up to `max_threads` threads (0: one per core; 1: this
// thread only). Errors: "Lecture impossible de {path}: {system error}".
Result<std::string> blake3_file_hex(const std::filesystem::path& path, unsigned max_threads = 0);

// SHA-256 of a file's contents in hex. Same error text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace ostrel
