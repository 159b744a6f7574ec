// Inputs found by tests/fuzz/fuzz_raw_decoder.sh, kept in fuzz_cases/: each
// one must end with exit code 0 or 1, never by a signal, with a whole
// decoded file or none.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "raw-decoder/isolation.h"
#include "raw_decoder/test_support.h"

namespace raw_decoder_test {
namespace {

// The build has to define OSTREL_SOURCE_DIR as a string literal. It makes the path independent of
// the directory the test is started from.
const std::filesystem::path kCases = std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/raw_decoder/fuzz_cases";

TEST(FuzzCases, EveryInputEndsCleanly) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& e : std::filesystem::directory_iterator(kCases)) inputs.push_back(e.path());
  // Without this an empty directory would pass with nothing tested.
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    const std::string name = input.filename().string();
    for (const char* command : {"dimensions", "exif"}) {
      const auto r = run_decoder({command, "--input", input.string()});
      EXPECT_EQ(r.signal, 0) << name << " " << command;
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << name << " " << command;
      if (r.exit_code == 1) {
        EXPECT_EQ(r.out, "") << name;
        // `rfind` with position 0 matches at the start or not at all, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << name << " " << command << "\n" << r.err;
      }
    }
    // A new directory for each input, so the check for leftovers below sees files of this run
    // alone.
    TempDir out;
    const auto r = run_decoder({"decode", "--input", input.string(), "--output", (out / "out.bin").string()});
    EXPECT_EQ(r.signal, 0) << name;
    if (r.exit_code == 0) {
      EXPECT_TRUE(read_blob(out / "out.bin")) << name;
    } else {
      EXPECT_EQ(r.exit_code, 1) << name;
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << name << "\n" << r.err;
      EXPECT_TRUE(out.entries().empty()) << name;
    }
  }
}

// The guard itself, whatever the libraries do with the files above.
class Isolation : public ::testing::Test {
 protected:
  // Runs `work` under the guard and returns what arrived on the report descriptor, with the exit
  // code in `code`. The file is read after the descriptor is closed. Each call has its own
  // directory, so two runs in one test do not mix.
  std::string run(const std::function<int()>& work, int& code) {
    TempDir dir;
    const auto path = dir / "report.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    code = raw_decoder::run_isolated(work, fd);
    ::close(fd);
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(Isolation, ExitCodeAndStandardErrorOfTheChild) {
  int code = -1;
  const std::string report = run(
      [] {
        std::fputs("Error: something\n", stderr);
        return 1;
      },
      code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(report, "Error: something\n");
  EXPECT_EQ(run([] { return 0; }, code), "");
  EXPECT_EQ(code, 0);
}

// A child ended by a signal must look like an ordinary failure: code 1 and an "Error: " line. What
// it had written to standard error moves under "Caused by:", indented by four spaces.
TEST_F(Isolation, CrashBecomesAnErrorReport) {
  int code = -1;
  const std::string report = run(
      [] {
        std::fputs("*** library gave up ***\n", stderr);
        std::abort();
        // Not reached, but it gives the lambda the int result that `std::function<int()>` needs.
        return 0;
      },
      code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(report, "Error: the decoding process ended on signal " + std::to_string(SIGABRT) +
                        " (Aborted)\n\nCaused by:\n    *** library gave up ***\n");
  // Nothing was printed before this signal, so the report has no "Caused by:" part.
  const std::string segv = run(
      [] {
        std::raise(SIGSEGV);
        return 0;
      },
      code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(segv, "Error: the decoding process ended on signal " + std::to_string(SIGSEGV) +
                      " (Segmentation fault)\n");
}

}  // namespace
}  // namespace raw_decoder_test
