#pragma once
// Helpers shared by the imaging tests: a private temporary folder per test,
// shell tools (ImageMagick, exiftool, heif-enc) to make fixtures, and
// standard output capture for trace lines.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "raw_decoder/test_support.h"

namespace ostrel::imaging::test {

namespace fs = std::filesystem;

// A folder of its own for one test, removed at the end.
using TempDir = raw_decoder_test::TempDir;

inline std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command; fails the test when it does not exit with 0.
inline std::string sh(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Raw RGB pixels of any image file, as ImageMagick reads it.
inline std::vector<std::uint8_t> magick_rgb(const fs::path& file, std::uint32_t* w = nullptr,
                                            std::uint32_t* h = nullptr) {
  if (w || h) {
    std::string dims = sh("identify -format '%w %h' " + quote(file.string() + "[0]"));
    std::istringstream in(dims);
    std::uint32_t a = 0, b = 0;
    in >> a >> b;
    if (w) *w = a;
    if (h) *h = b;
  }
  std::string out = sh("convert " + quote(file.string() + "[0]") + " -depth 8 rgb:-");
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

inline int max_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// A 64 × 48 DNG shot: orientation 6, ISO 320, f/2.8, 1/250 s, taken
// 2022-07-08 09:10:11.
inline void write_shot_dng(const fs::path& file) {
  dng_fixture::DngFile dng = raw_decoder_test::colour_dng(0.4, 0.4, 0.4);
  dng.orientation = 6;
  dng.photographic_sensitivity = 320;
  dng.f_number = dng_fixture::Rational{28, 10};
  dng.exposure_time = dng_fixture::Rational{1, 250};
  dng.date_time_original = "2022:07:08 09:10:11";
  dng_fixture::write(file, dng);
}

// Captures what the code under test prints on standard output.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  std::string take() { return ::testing::internal::GetCapturedStdout(); }
};

}  // namespace ostrel::imaging::test
