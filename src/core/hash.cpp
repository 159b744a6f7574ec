#include "core/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "blake3.h"

// Two functions of the BLAKE3 C library that its public header does not
// declare (they live in blake3_impl.h, which is C only): they hash many
// chunks or parent nodes at once with the best SIMD variant of the machine,
// and compress one block. They let us hash the subtrees of a large file on
// several threads and join them, as b3sum does.
extern "C" {
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                              uint64_t counter, uint8_t flags);
size_t blake3_simd_degree(void);
}

namespace ostrel {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "ostrel: %s\n", what);
  std::abort();
}

// The library detects the processor's SIMD features on first use and keeps
// them in a plain global; detect them once, under a thread-safe static,
// before any two threads can race on it.
void blake3_ready() {
  static const std::size_t degree = blake3_simd_degree();
  (void)degree;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::span<const std::byte> s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// ---- OpenSSL digests --------------------------------------------------------

// Fetched once: the implicit fetch of EVP_sha256() costs a lookup per call.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fatal("algorithme de hachage indisponible dans OpenSSL");
  return md;
}
const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}
const EVP_MD* md5_md() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}

template <std::size_t N>
std::array<std::byte, N> evp_digest(const EVP_MD* md, const unsigned char* data, std::size_t size) {
  std::array<std::byte, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data, size, reinterpret_cast<unsigned char*>(out.data()), &len, md, nullptr) != 1 || len != N) {
    fatal("échec du calcul d'empreinte OpenSSL");
  }
  return out;
}

EVP_MD_CTX* evp_new(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) fatal("échec de l'initialisation d'une empreinte OpenSSL");
  return ctx;
}

void evp_update(void*& ctx, const EVP_MD* md, const unsigned char* data, std::size_t size) {
  if (ctx == nullptr) ctx = evp_new(md);  // moved-from hasher used again
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, size) != 1) fatal("échec du calcul d'empreinte OpenSSL");
}

template <std::size_t N>
std::array<std::byte, N> evp_finish(void*& ctx, const EVP_MD* md) {
  if (ctx == nullptr) ctx = evp_new(md);
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  std::array<std::byte, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != N ||
      EVP_DigestInit_ex2(c, md, nullptr) != 1) {
    fatal("échec du calcul d'empreinte OpenSSL");
  }
  return out;
}

// ---- files ------------------------------------------------------------------

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

std::string read_error(const std::filesystem::path& path, int err) {
  return fmt::format("Lecture impossible de {}: {}", path.string(), std::system_category().message(err));
}
std::string truncated_error(const std::filesystem::path& path) {
  return fmt::format("Lecture impossible de {}: fichier raccourci pendant la lecture", path.string());
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::unique_ptr<File>> open_file(const std::filesystem::path& path, struct stat& st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(read_error(path, errno));
  auto file = std::make_unique<File>(fd);
  if (::fstat(fd, &st) != 0) return fail(read_error(path, errno));
  return file;
}

// Reads the whole stream and hands each block to `sink`.
template <class Sink>
Status read_stream(const File& file, const std::filesystem::path& path, const struct stat& st, Sink&& sink) {
  std::size_t size = kReadBlock;
  if (S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < kReadBlock) {
    size = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
  }
  if (S_ISREG(st.st_mode)) ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(size);
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(path, errno));
    }
    if (n == 0) return {};
    sink(std::span<const std::byte>(buffer.get(), static_cast<std::size_t>(n)));
  }
}

// Fills buf with `len` bytes at `offset`.
Status read_at(const File& file, const std::filesystem::path& path, std::uint64_t offset, std::byte* buf,
               std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(file.fd(), buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(path, errno));
    }
    if (n == 0) return fail(truncated_error(path));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// ---- BLAKE3 tree over a file ------------------------------------------------
//
// The BLAKE3 tree is left-balanced: a subtree of more than one chunk keeps in
// its left child the largest power-of-two number of chunks that leaves at
// least one byte to the right. Every subtree (except the root) reduces to a
// 32-byte chaining value that depends only on its bytes and on the index of
// its first chunk, so subtrees can be hashed independently and joined.

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kChunkStart = 1 << 0;
constexpr std::uint8_t kChunkEnd = 1 << 1;
constexpr std::uint8_t kParent = 1 << 2;
constexpr std::uint8_t kRoot = 1 << 3;

constexpr std::size_t kChunk = BLAKE3_CHUNK_LEN;
constexpr std::size_t kBlock = BLAKE3_BLOCK_LEN;
constexpr std::size_t kCvLen = BLAKE3_OUT_LEN;
// Largest subtree hashed from one read (a power of two of chunks).
constexpr std::size_t kPiece = kReadBlock;
constexpr std::size_t kPieceChunks = kPiece / kChunk;
// Below this many bytes per thread, another thread costs more than it saves.
constexpr std::uint64_t kMinBytesPerThread = std::uint64_t{4} << 20;

using Cv = std::array<std::uint8_t, kCvLen>;

std::uint64_t left_len(std::uint64_t len) {
  std::uint64_t full_chunks = (len - 1) / kChunk;
  return std::bit_floor(full_chunks) * kChunk;
}

void store_words(const std::uint32_t words[8], std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 0] = static_cast<std::uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
}

Cv parent_cv(const Cv& left, const Cv& right, std::uint8_t flags) {
  std::uint8_t block[kBlock];
  std::memcpy(block, left.data(), kCvLen);
  std::memcpy(block + kCvLen, right.data(), kCvLen);
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  blake3_compress_in_place(cv, block, kBlock, 0, flags);
  Cv out;
  store_words(cv, out.data());
  return out;
}

// Working memory of one thread: the bytes of one piece, then two arrays of
// chaining values (one per chunk of a piece, plus the partial last one).
constexpr std::size_t kCvArray = (kPieceChunks + 1) * kCvLen;
constexpr std::size_t kWorkBytes = kPiece + 2 * kCvArray;
using Buffer = std::unique_ptr<std::byte[]>;
Buffer new_work_buffer() { return std::make_unique_for_overwrite<std::byte[]>(kWorkBytes); }

// Chaining value of a subtree held in memory: 0 < len <= kPiece bytes at the
// start of `work`, never the root, starting at chunk `counter`.
Cv piece_cv(std::byte* work, std::size_t len, std::uint64_t counter) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(work);
  std::uint8_t* cvs[2] = {reinterpret_cast<std::uint8_t*>(work + kPiece),
                          reinterpret_cast<std::uint8_t*>(work + kPiece + kCvArray)};
  const std::uint8_t* inputs[kPieceChunks] = {};
  std::size_t full = len / kChunk;
  for (std::size_t i = 0; i < full; ++i) inputs[i] = data + i * kChunk;
  blake3_hash_many(inputs, full, kChunk / kBlock, kIv, counter, true, 0, kChunkStart, kChunkEnd, cvs[0]);
  std::size_t n = full;
  if (std::size_t rest = len - full * kChunk; rest > 0) {
    // The last, partial chunk: block by block.
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    const std::uint8_t* p = data + full * kChunk;
    std::size_t blocks = (rest + kBlock - 1) / kBlock;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t block[kBlock] = {};
      std::size_t take = std::min(kBlock, rest - b * kBlock);
      std::memcpy(block, p + b * kBlock, take);
      auto flags = static_cast<std::uint8_t>((b == 0 ? kChunkStart : 0) | (b + 1 == blocks ? kChunkEnd : 0));
      blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(take), counter + full, flags);
    }
    store_words(cv, cvs[0] + n * kCvLen);
    ++n;
  }
  // Join pairs level by level; an odd last value goes up unchanged, which is
  // exactly the left-balanced shape.
  int from = 0;
  while (n > 1) {
    std::size_t pairs = n / 2;
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cvs[from] + 2 * i * kCvLen;
    blake3_hash_many(inputs, pairs, 1, kIv, 0, false, kParent, 0, 0, cvs[1 - from]);
    if (n % 2 == 1) std::memcpy(cvs[1 - from] + pairs * kCvLen, cvs[from] + (n - 1) * kCvLen, kCvLen);
    n = pairs + n % 2;
    from = 1 - from;
  }
  Cv out;
  std::memcpy(out.data(), cvs[from], kCvLen);
  return out;
}

struct TreeFile {
  const File& file;
  const std::filesystem::path& path;
};

Result<std::pair<Cv, Cv>> children_cvs(const TreeFile& tf, std::uint64_t offset, std::uint64_t len, unsigned threads,
                                       std::byte* buf);

// Chaining value of the (non-root) subtree of `len` bytes at `offset`.
Result<Cv> subtree_cv(const TreeFile& tf, std::uint64_t offset, std::uint64_t len, unsigned threads, std::byte* buf) {
  if (len <= kPiece) {
    OSTREL_CHECK(read_at(tf.file, tf.path, offset, buf, static_cast<std::size_t>(len)));
    return piece_cv(buf, static_cast<std::size_t>(len), offset / kChunk);
  }
  OSTREL_TRY(auto kids, children_cvs(tf, offset, len, threads, buf));
  return parent_cv(kids.first, kids.second, kParent);
}

// Chaining values of the two children of the subtree of `len` (> 1 chunk)
// bytes at `offset`. The left child goes to another thread while threads are
// left, the threads being shared out in proportion to the bytes.
Result<std::pair<Cv, Cv>> children_cvs(const TreeFile& tf, std::uint64_t offset, std::uint64_t len, unsigned threads,
                                       std::byte* buf) {
  const std::uint64_t left = left_len(len);
  const std::uint64_t right = len - left;
  if (threads > 1) {
    auto share = std::lround(static_cast<double>(threads) * static_cast<double>(left) / static_cast<double>(len));
    const auto left_threads = static_cast<unsigned>(std::clamp<long>(share, 1, threads - 1));
    Result<Cv> left_cv = fail(std::string());
    std::optional<std::jthread> worker;
    try {
      worker.emplace([&, work = new_work_buffer()] { left_cv = subtree_cv(tf, offset, left, left_threads, work.get()); });
    } catch (const std::system_error&) {
      // No thread to be had: carry on in this one.
    } catch (const std::bad_alloc&) {
    }
    if (worker) {
      Result<Cv> right_cv = subtree_cv(tf, offset + left, right, threads - left_threads, buf);
      worker->join();
      if (!left_cv) return fail(std::move(left_cv).error());
      if (!right_cv) return fail(std::move(right_cv).error());
      return std::pair{*left_cv, *right_cv};
    }
  }
  OSTREL_TRY(Cv left_cv, subtree_cv(tf, offset, left, 1, buf));
  OSTREL_TRY(Cv right_cv, subtree_cv(tf, offset + left, right, 1, buf));
  return std::pair{left_cv, right_cv};
}

}  // namespace

// ---- hex --------------------------------------------------------------------

std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto v = std::to_integer<unsigned>(bytes[i]);
    out[2 * i] = digits[v >> 4];
    out[2 * i + 1] = digits[v & 0xF];
  }
  return out;
}

// ---- SHA-256 ----------------------------------------------------------------

Sha256Digest sha256(std::span<const std::byte> data) { return evp_digest<32>(sha256_md(), bytes_of(data), data.size()); }
Sha256Digest sha256(std::string_view data) { return evp_digest<32>(sha256_md(), bytes_of(data), data.size()); }
std::string sha256_hex(std::span<const std::byte> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(evp_new(sha256_md())) {}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
void Sha256Hasher::update(std::span<const std::byte> data) { evp_update(ctx_, sha256_md(), bytes_of(data), data.size()); }
void Sha256Hasher::update(std::string_view data) { evp_update(ctx_, sha256_md(), bytes_of(data), data.size()); }
Sha256Digest Sha256Hasher::finish() { return evp_finish<32>(ctx_, sha256_md()); }
std::string Sha256Hasher::finish_hex() { return to_hex(finish()); }

// ---- MD5 --------------------------------------------------------------------

Md5Digest md5(std::span<const std::byte> data) { return evp_digest<16>(md5_md(), bytes_of(data), data.size()); }
Md5Digest md5(std::string_view data) { return evp_digest<16>(md5_md(), bytes_of(data), data.size()); }
std::string md5_hex(std::span<const std::byte> data) { return to_hex(md5(data)); }
std::string md5_hex(std::string_view data) { return to_hex(md5(data)); }

Md5Hasher::Md5Hasher() : ctx_(evp_new(md5_md())) {}
Md5Hasher::~Md5Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
Md5Hasher::Md5Hasher(Md5Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Md5Hasher& Md5Hasher::operator=(Md5Hasher&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
void Md5Hasher::update(std::span<const std::byte> data) { evp_update(ctx_, md5_md(), bytes_of(data), data.size()); }
void Md5Hasher::update(std::string_view data) { evp_update(ctx_, md5_md(), bytes_of(data), data.size()); }
Md5Digest Md5Hasher::finish() { return evp_finish<16>(ctx_, md5_md()); }
std::string Md5Hasher::finish_hex() { return to_hex(finish()); }

// ---- CRC-32 -----------------------------------------------------------------

std::uint32_t crc32(std::span<const std::byte> data) {
  return static_cast<std::uint32_t>(::crc32_z(0, bytes_of(data), data.size()));
}
std::uint32_t crc32(std::string_view data) { return crc32(as_bytes(data)); }
std::string crc32_hex(std::uint32_t value) { return fmt::format("{:08x}", value); }
std::string crc32_hex(std::span<const std::byte> data) { return crc32_hex(crc32(data)); }
std::string crc32_hex(std::string_view data) { return crc32_hex(crc32(data)); }

void Crc32Hasher::update(std::span<const std::byte> data) {
  value_ = static_cast<std::uint32_t>(::crc32_z(value_, bytes_of(data), data.size()));
}
void Crc32Hasher::update(std::string_view data) { update(as_bytes(data)); }
std::uint32_t Crc32Hasher::finish() { return std::exchange(value_, 0); }
std::string Crc32Hasher::finish_hex() { return crc32_hex(finish()); }

// ---- BLAKE3 -----------------------------------------------------------------

static_assert(sizeof(Blake3Hasher) >= sizeof(blake3_hasher) && alignof(Blake3Hasher) >= alignof(blake3_hasher),
              "Blake3Hasher storage too small for blake3_hasher");

namespace {
blake3_hasher* state_of(std::byte* storage) { return std::launder(reinterpret_cast<blake3_hasher*>(storage)); }
}  // namespace

Blake3Digest blake3(std::span<const std::byte> data) {
  blake3_ready();
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Blake3Digest out;
  blake3_hasher_finalize(&h, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}
Blake3Digest blake3(std::string_view data) { return blake3(as_bytes(data)); }
std::string blake3_hex(std::span<const std::byte> data) { return to_hex(blake3(data)); }
std::string blake3_hex(std::string_view data) { return to_hex(blake3(data)); }

Blake3Hasher::Blake3Hasher() {
  blake3_ready();
  blake3_hasher_init(new (state_) blake3_hasher);
}
void Blake3Hasher::update(std::span<const std::byte> data) {
  blake3_hasher_update(state_of(state_), data.data(), data.size());
}
void Blake3Hasher::update(std::string_view data) { update(as_bytes(data)); }
Blake3Digest Blake3Hasher::finish() {
  Blake3Digest out;
  blake3_hasher_finalize(state_of(state_), reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  blake3_hasher_reset(state_of(state_));
  return out;
}
std::string Blake3Hasher::finish_hex() { return to_hex(finish()); }

// ---- files ------------------------------------------------------------------

Result<std::string> blake3_file_hex(const std::filesystem::path& path, unsigned max_threads) {
  blake3_ready();
  struct stat st {};
  OSTREL_TRY(auto file, open_file(path, st));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size <= kPiece) {
    Blake3Hasher hasher;
    OSTREL_CHECK(read_stream(*file, path, st, [&](std::span<const std::byte> block) { hasher.update(block); }));
    return hasher.finish_hex();
  }
  if (max_threads == 0) max_threads = std::max(1u, std::thread::hardware_concurrency());
  auto threads = static_cast<unsigned>(std::clamp<std::uint64_t>(size / kMinBytesPerThread, 1, max_threads));
  ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Buffer buf = new_work_buffer();
  TreeFile tf{*file, path};
  OSTREL_TRY(auto kids, children_cvs(tf, 0, size, threads, buf.get()));
  Cv root = parent_cv(kids.first, kids.second, kParent | kRoot);
  return to_hex(std::as_bytes(std::span(root)));
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  struct stat st {};
  OSTREL_TRY(auto file, open_file(path, st));
  Sha256Hasher hasher;
  OSTREL_CHECK(read_stream(*file, path, st, [&](std::span<const std::byte> block) { hasher.update(block); }));
  return hasher.finish_hex();
}

}  // namespace ostrel
