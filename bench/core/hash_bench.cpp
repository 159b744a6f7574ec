// Throughput of the hashing helpers, in memory and on a file in the page
// cache (the file case includes reading and, for BLAKE3, the threads).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hash.h"

namespace {

// The fixed seed gives the same bytes in every run, so results can be compared. One 64-bit draw is
// spent per byte and only its low 8 bits are kept, which is slow for large sizes; callers
// therefore build the data before their timed loop.
std::vector<std::byte> make_data(std::size_t n) {
  std::vector<std::byte> data(n);
  std::mt19937_64 gen(42);
  for (auto& b : data) b = static_cast<std::byte>(gen() & 0xFF);
  return data;
}

template <class F>
void run_memory(benchmark::State& state, F&& hash) {
  const auto data = make_data(static_cast<std::size_t>(state.range(0)));
  // DoNotOptimize makes the result count as used, otherwise the compiler could drop a hash nobody
  // reads.
  for (auto _ : state) benchmark::DoNotOptimize(hash(std::span<const std::byte>(data)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256(benchmark::State& s) { run_memory(s, [](auto d) { return ostrel::sha256(d); }); }
void BM_Md5(benchmark::State& s) { run_memory(s, [](auto d) { return ostrel::md5(d); }); }
void BM_Crc32(benchmark::State& s) { run_memory(s, [](auto d) { return ostrel::crc32(d); }); }
void BM_Blake3(benchmark::State& s) { run_memory(s, [](auto d) { return ostrel::blake3(d); }); }
// The rate counts input bytes, as for the hashes, not the Base64 text, which is about a third
// longer.
void BM_Base64Encode(benchmark::State& s) { run_memory(s, [](auto d) { return ostrel::base64_encode(d); }); }

BENCHMARK(BM_Sha256)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Md5)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Blake3)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Base64Encode)->Arg(4 << 10)->Arg(1 << 20);

// Files of N MiB of random bytes, written on first use and removed at exit.
class BenchFiles {
 public:
  // The error_code overload keeps remove from throwing out of a destructor; a file that is already
  // gone is simply passed over.
  ~BenchFiles() {
    std::error_code ec;
    for (const auto& [mib, path] : files_) std::filesystem::remove(path, ec);
  }
  static const std::filesystem::path& get(std::size_t mib) {
    // Built on the first call and destroyed at normal program exit, which is when the destructor
    // deletes the files. An abort skips that and leaves them in the temporary folder.
    static BenchFiles files;
    // try_emplace inserts an empty path only for a size not seen before, and write() then fills
    // it. Map nodes do not move, so references returned earlier stay valid as sizes are added.
    auto [it, added] = files.files_.try_emplace(mib);
    if (added) it->second = write(mib);
    return it->second;
  }

 private:
  static std::filesystem::path write(std::size_t mib) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    // mkstemp creates the file and replaces the X's inside pattern, so from here on pattern is the
    // real path, used to reopen the file by name.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    const auto block = make_data(1 << 20);
    std::ofstream out(pattern, std::ios::binary);
    // One random MiB is repeated: a size of 256 writes the same block 256 times, so only 1 MiB has
    // to be generated.
    for (std::size_t i = 0; i < mib; ++i) out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    return pattern;
  }
  std::map<std::size_t, std::filesystem::path> files_;
};

void BM_Blake3File(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  // Fetched before the loop, so writing the file is not timed. Files are shared by size: the 256
  // MiB one serves both thread settings here and BM_Sha256File.
  const auto& path = BenchFiles::get(mib);
  for (auto _ : state) {
    auto hex = ostrel::blake3_file_hex(path, threads);
    if (!hex) state.SkipWithError(hex.error().c_str());
    benchmark::DoNotOptimize(hex);
  }
  // The shift binds looser than the products, so it turns the total from MiB into bytes: 3
  // iterations of 32 MiB give 96 << 20 = 100,663,296.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) << 20);
}
void BM_Sha256File(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const auto& path = BenchFiles::get(mib);
  for (auto _ : state) {
    auto hex = ostrel::sha256_file_hex(path);
    if (!hex) state.SkipWithError(hex.error().c_str());
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) << 20);
}

// Wall time is needed because the default CPU time covers the main thread only and would miss work
// done by hashing threads.
BENCHMARK(BM_Blake3File)->ArgNames({"MiB", "threads"})->Args({32, 1})->Args({32, 0})->Args({256, 1})->Args({256, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256File)->ArgNames({"MiB"})->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
