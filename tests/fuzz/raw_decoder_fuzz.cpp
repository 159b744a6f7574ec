// libFuzzer target: runs `dimensions`, `exif` and `decode` of
// ostrel-raw-decoder on each input, as the program does, and checks what
// must always hold: no crash, valid one-line JSON, and a decoded-pixel file
// that is either whole or absent. Built and run by fuzz_raw_decoder.sh.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "raw-decoder/commands.h"

namespace {

// Each input is written into one scratch directory and passed by path through three decoder calls;
// what they return or leave on disk is then checked, and a broken property aborts so that the
// fuzzer keeps the input. The directory is made once, before the first input, and its two file
// names are reused by every run, so a run has to clear the previous output first.
std::filesystem::path g_dir;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

void check_json_line(const std::string& line) {
  check(!line.empty() && line.back() == '\n', "JSON ends with a line feed");
  // The first line feed must also be the last byte, so JSON spread over several lines fails here
  // even though it would parse.
  check(line.find('\n') == line.size() - 1, "JSON is one line");
  check(nlohmann::json::accept(line), "JSON is valid");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("FUZZ_SCRATCH");
  // mkdtemp overwrites the six X's in place, so the path is copied to g_dir only after the call.
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/raw-decoder-fuzz-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  g_dir = templ;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = (g_dir / "input.raw").string();
  const std::string output = (g_dir / "output.bin").string();
  {
    // The inner scope closes the stream, which flushes the bytes before the decoder opens the file
    // by name.
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // An output left by an earlier input would make a failed decode look as if it had written a
  // file.
  std::filesystem::remove(output);

  if (auto json = raw_decoder::run_dimensions(input)) check_json_line(*json);
  if (auto json = raw_decoder::run_exif(input)) check_json_line(*json);
  const auto decoded = raw_decoder::run_decode(input, output);
  std::error_code ec;
  if (decoded) {
    const auto bytes = std::filesystem::file_size(output, ec);
    check(!ec && bytes >= 16, "a decoded file has its header");
    std::ifstream in(output, std::ios::binary);
    unsigned char h[16] = {};
    in.read(reinterpret_cast<char*>(h), 16);
    // Little-endian read, widened to 64 bits so that the size product below can pass 32 bits.
    const auto u32 = [&](int at) {
      return static_cast<std::uint64_t>(h[at]) | (static_cast<std::uint64_t>(h[at + 1]) << 8) |
             (static_cast<std::uint64_t>(h[at + 2]) << 16) | (static_cast<std::uint64_t>(h[at + 3]) << 24);
    };
    check(h[0] == 'O' && h[1] == 'R' && h[2] == 'W' && h[3] == 'B' && h[4] == 1 && h[5] == 3, "ORWB header");
    // Fields of 2 and 3 at bytes 8 and 12 require 16 + 2 * 3 * 3 = 34 bytes.
    check(bytes == 16 + u32(8) * u32(12) * 3, "decoded file size matches its header");
  } else {
    check(!std::filesystem::exists(output, ec), "no output file after a failure");
  }
  for (const auto& entry : std::filesystem::directory_iterator(g_dir)) {
    const auto name = entry.path().filename().string();
    check(name == "input.raw" || name == "output.bin", "no temporary file left behind");
  }
  return 0;
}
