// Helpers of the RAW decoder tests: a private folder, running the built
// program as a child process, and reading back its decoded-pixel file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/temp_dir.h"
#include "raw_decoder/dng_fixture.h"

namespace raw_decoder_test {

using ostrel::test_support::TempDir;

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs ostrel-raw-decoder with these arguments (not counting the program).
RunResult run_decoder(const std::vector<std::string>& args, std::optional<mode_t> umask_value = std::nullopt);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);

struct Blob {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

// Parses a decoded-pixel file, checking magic, version, samples, reserved
// bytes and exact size; fails the test (ADD_FAILURE) and returns nothing otherwise.
std::optional<Blob> read_blob(const std::filesystem::path& path);

// A 64x48 colour DNG with levels 512/16383, an as-shot neutral and an sRGB
// camera matrix, filled with a uniform camera colour.
dng_fixture::DngFile colour_dng(double r = 0.18, double g = 0.18, double b = 0.18);

}  // namespace raw_decoder_test
