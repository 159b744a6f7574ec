// Bad input and unwritable output: exit code 1, the error report on standard
// error, nothing on standard output, and never an output file.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include "raw_decoder/test_support.h"

namespace raw_decoder_test {
namespace {

// The error report must be the whole of standard error.
void expect_failure(const RunResult& r, const std::string& report_prefix, const std::string& what) {
  // A process ended by a signal has no ordinary exit status, so a crash is ruled out separately
  // from the exit code.
  EXPECT_EQ(r.signal, 0) << what;
  EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
  EXPECT_EQ(r.out, "") << what;
  // rfind with start position 0 can only match at the very beginning, which makes this a
  // starts-with test; text printed before the report fails it.
  EXPECT_EQ(r.err.rfind(report_prefix, 0), 0u) << what << "\nexpected start: " << report_prefix << "\ngot: " << r.err;
  EXPECT_EQ(r.err.back(), '\n') << what;
}

// Writes a valid 16 x 16 RGB TIFF of 8-bit samples with none of the DNG tags: a readable image
// that is not RAW. The ASSERT in here returns from this helper only, not from the test that calls
// it.
void write_plain_tiff(const std::filesystem::path& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One chunky row holds 16 pixels of 3 samples, 48 bytes; the same grey row is written 16 times.
  std::vector<std::uint8_t> row(48, 128);
  for (std::uint32_t y = 0; y < 16; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
  TIFFClose(tif);
}

// Googletest builds a new fixture object for each test, so a test may add files to dir_ or change
// their permissions without affecting the next one.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dng_fixture::write(dir_ / "good.dng", colour_dng());
    good_ = read_file(dir_ / "good.dng");
  }

  // Runs the three sub-commands on `input`; `decode` writes into a fresh
  // folder that must stay empty.
  void expect_all_fail(const std::filesystem::path& input, const std::string& load_prefix,
                       const std::string& exif_prefix, const std::string& what) {
    // `dimensions` and `decode` must fail with the same opening words, while `exif` has a prefix
    // of its own; hence the two prefix parameters.
    expect_failure(run_decoder({"dimensions", "--input", input.string()}), load_prefix, what + " (dimensions)");
    expect_failure(run_decoder({"exif", "--input", input.string()}), exif_prefix, what + " (exif)");
    TempDir out;
    expect_failure(run_decoder({"decode", "--input", input.string(), "--output", (out / "out.bin").string()}),
                   load_prefix, what + " (decode)");
    EXPECT_TRUE(out.entries().empty()) << what;
  }

  TempDir dir_;
  // The bytes of good.dng, from which TruncatedFiles cuts its shorter copies in memory.
  std::vector<std::uint8_t> good_;
};

TEST_F(BadInput, MissingFile) {
  const std::string path = (dir_ / "missing.nef").string();
  const std::string report = "Error: read RAW file " + path + "\n\nCaused by:\n    No such file or directory\n";
  // The full text is compared here, cause included; expect_all_fail below only checks how the
  // report starts.
  EXPECT_EQ(run_decoder({"dimensions", "--input", path}).err, report);
  EXPECT_EQ(run_decoder({"decode", "--input", path, "--output", (dir_ / "out.bin").string()}).err, report);
  expect_all_fail(path, "Error: read RAW file " + path + "\n\nCaused by:\n", "Error: decode the RAW file: ", "missing");
  // For `exif` the system's message may stand anywhere in the report, so only its presence is
  // checked.
  const auto exif = run_decoder({"exif", "--input", path});
  EXPECT_NE(exif.err.find("No such file or directory"), std::string::npos) << exif.err;
}

// The path exists, so the cause must be the system's text for a folder rather than the one for a
// missing file.
TEST_F(BadInput, FolderGivenAsInput) {
  const std::string path = dir_.path().string();
  EXPECT_EQ(run_decoder({"dimensions", "--input", path}).err,
            "Error: read RAW file " + path + "\n\nCaused by:\n    Is a directory\n");
  expect_all_fail(path, "Error: read RAW file " + path + "\n", "Error: decode the RAW file: ", "folder");
}

TEST_F(BadInput, FilesThatAreNotRaw) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::string text = "This is not a photograph.\n";
  // None of these holds a picture. The last is a well-formed little-endian TIFF header whose first
  // IFD offset, 8, equals the length of the file, so the directory it points to is not there.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"text", std::vector<std::uint8_t>(text.begin(), text.end())},
      {"png_signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'}},
      {"zeros", std::vector<std::uint8_t>(4096, 0)},
      {"tiff_header_only", {'I', 'I', 42, 0, 8, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Every case is saved with the .dng extension, so the refusal has to come from the content and
    // not from the file name.
    const auto path = dir_ / (std::string(c.name) + ".dng");
    write_file(path, c.bytes);
    expect_all_fail(path, "Error: find a RAW decoder for the data: ", "Error: decode the RAW file: ", c.name);
  }
  write_plain_tiff(dir_ / "plain.tif");
  expect_all_fail(dir_ / "plain.tif", "Error: find a RAW decoder for the data: ", "Error: decode the RAW file: ",
                  "plain tiff");
}

// Relies on dng_fixture::write placing the tags before the pixels: an early cut destroys the
// directory, a late one leaves the tags whole and loses only pixels.
TEST_F(BadInput, TruncatedFiles) {
  const std::size_t pixels_at = dng_fixture::first_strip_offset(dir_ / "good.dng");
  ASSERT_LT(pixels_at, good_.size());
  struct Case {
    std::size_t size;
    std::string load_prefix;
  };
  // The first two cuts fall among the header and tags, so no decoder is found. The other three
  // keep every tag and fail later, in the pixel data. With pixels at 1000 in a file of 7144 bytes,
  // the fourth case would keep 1000 + 6144 / 2 = 4072 bytes; the last one lacks a single byte.
  const std::vector<Case> cases = {
      {4, "Error: find a RAW decoder for the data: "},
      {200, "Error: find a RAW decoder for the data: "},
      {pixels_at + 16, "Error: decode the raw image: "},
      {pixels_at + (good_.size() - pixels_at) / 2, "Error: decode the raw image: "},
      {good_.size() - 1, "Error: decode the raw image: "},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / ("cut" + std::to_string(c.size) + ".dng");
    write_file(path, std::vector<std::uint8_t>(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(c.size)));
    expect_all_fail(path, c.load_prefix, "Error: decode the RAW file: ", "cut at " + std::to_string(c.size));
  }
}

// The input is good, so only the output path can cause the failure, and the program is expected
// not to create the missing folder.
TEST_F(BadInput, OutputInAFolderThatDoesNotExist) {
  const std::string out = (dir_ / "no-such-folder" / "out.bin").string();
  const auto r = run_decoder({"decode", "--input", (dir_ / "good.dng").string(), "--output", out});
  expect_failure(r, "Error: create output blob ", "missing folder");
  EXPECT_EQ(r.err, "Error: create output blob " + out + "\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(BadInput, OutputThatIsAFolder) {
  std::filesystem::create_directory(dir_ / "sub");
  const std::string out = (dir_ / "sub").string();
  const auto r = run_decoder({"decode", "--input", (dir_ / "good.dng").string(), "--output", out});
  expect_failure(r, "Error: create output blob ", "folder");
  EXPECT_EQ(r.err, "Error: create output blob " + out + "\n\nCaused by:\n    Is a directory\n");
  // Nothing may have been written inside the folder under some other name either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "sub"));
}

TEST_F(BadInput, WriteFailureReportsTheSystemErrorAlone) {
  // /dev/full accepts the open and refuses every write.
  const auto r = run_decoder({"decode", "--input", (dir_ / "good.dng").string(), "--output", "/dev/full"});
  // The open succeeds here, so the report carries neither the "create output blob" line nor a
  // "Caused by" part. The comparison below makes sure nothing follows it.
  expect_failure(r, "Error: No space left on device\n", "/dev/full");
  EXPECT_EQ(r.err, "Error: No space left on device\n");
}

TEST_F(BadInput, FolderWithoutWritePermission) {
  // Permission bits do not hold back root, so the decode would succeed and the test would fail for
  // no reason of the program's.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  std::filesystem::create_directory(dir_ / "ro");
  // Read and execute without write: the path can still be looked up inside the folder, but no new
  // entry can be created there.
  std::filesystem::permissions(dir_ / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string out = (dir_ / "ro" / "out.bin").string();
  const auto r = run_decoder({"decode", "--input", (dir_ / "good.dng").string(), "--output", out});
  EXPECT_EQ(r.err, "Error: create output blob " + out + "\n\nCaused by:\n    Permission denied\n");
  EXPECT_EQ(r.exit_code, 1);
}

// Only the file is read-only; its folder stays writable. A program that wrote a temporary file and
// renamed it over the target would succeed here, and this test would catch it.
TEST_F(BadInput, ReadOnlyOutputFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any file";
  const auto out = dir_ / "out.bin";
  write_file(out, std::string("keep"));
  std::filesystem::permissions(out, std::filesystem::perms::owner_read);
  const auto r = run_decoder({"decode", "--input", (dir_ / "good.dng").string(), "--output", out.string()});
  EXPECT_EQ(r.err, "Error: create output blob " + out.string() + "\n\nCaused by:\n    Permission denied\n");
  EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

// Guards the order of work: if the output were opened and truncated before the input had been
// decoded, the previous content would be lost.
TEST_F(BadInput, FailedDecodeLeavesAnExistingOutputAlone) {
  const auto out = dir_ / "out.bin";
  write_file(out, std::string("previous content"));
  write_file(dir_ / "bad.dng", std::string("not raw"));
  const auto r = run_decoder({"decode", "--input", (dir_ / "bad.dng").string(), "--output", out.string()});
  expect_failure(r, "Error: find a RAW decoder for the data: ", "bad input, existing output");
  const auto kept = read_file(out);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous content");
}

}  // namespace
}  // namespace raw_decoder_test
