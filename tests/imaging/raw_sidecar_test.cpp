// The RAW decoder client against small fake decoders (shell scripts written
// by the tests) and against the real ostrel-raw-decoder on DNG files.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging_test_support.h"
#include "raw_decoder/dng_fixture.h"
#include "raw_decoder/test_support.h"

namespace ostrel::imaging::raw_sidecar {
namespace {

using test::TempDir;

// A fake decoder: a shell script with the given body.
Location fake_decoder(const TempDir& dir, const std::string& body) {
  // The name is fixed, so a second call with the same folder replaces the earlier script. Tests
  // that loop over rows rely on this and run one fake at a time.
  const auto path = dir / "ostrel-raw-decoder";
  // The first line makes the system run the file through sh, and the execute bit set afterwards is
  // needed before it can be started as a program.
  test::write_bytes(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Sets the delay variable for one scope. The environment belongs to the whole process, and the
// destructor removes the variable instead of restoring an earlier value, so two of these must not
// overlap.
class DelayEnv {
 public:
  // A null pointer means the variable is absent, which differs from "", where it is present but
  // empty. The time limit test covers both.
  explicit DelayEnv(const char* value) {
    if (value) ::setenv("OSTREL_SIDECAR_DELAY_MS", value, 1);
    else ::unsetenv("OSTREL_SIDECAR_DELAY_MS");
  }
  ~DelayEnv() { ::unsetenv("OSTREL_SIDECAR_DELAY_MS"); }
};

TEST(RawSidecar, LookUpPrefersTheFolderOfTheProgram) {
  // The steps build on each other: first no decoder exists, then one in Resources, then one in
  // both places. Changing their order changes what each lookup can find.
  TempDir dir;
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directories(dir / "Resources");
  const auto exe = dir / "app" / "ostrel";
  auto missing = locate_from_executable(exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "sidecar binary not found near main executable. Looked at " +
                                 (dir / "app" / "ostrel-raw-decoder").string() +
                                 ". Make sure `ostrel-raw-decoder` is built and present alongside the main app.");

  test::write_bytes(dir / "Resources" / "ostrel-raw-decoder", "x");
  auto in_resources = locate_from_executable(exe);
  ASSERT_TRUE(in_resources);
  // Paths compare element by element without being normalised, so the ".." has to appear in the
  // expected value just as the lookup builds it.
  EXPECT_EQ(*in_resources, dir / "app" / "../Resources" / "ostrel-raw-decoder");

  // Both candidates exist from here on, and the one beside the program must win.
  test::write_bytes(dir / "app" / "ostrel-raw-decoder", "x");
  EXPECT_EQ(*locate_from_executable(exe), dir / "app" / "ostrel-raw-decoder");

  // A bare file name has an empty parent path, which must be reported and not taken to mean the
  // current folder. The next check passes in a failed lookup of the program's own path, whose text
  // gets a prefix.
  EXPECT_EQ(locate_from_executable(std::filesystem::path("ostrel")).error(), "current_exe has no parent dir");
  EXPECT_EQ(locate_from_executable(fail("boom")).error(), "current_exe: boom");

  // The test program finds the real decoder beside it, once per process.
  ASSERT_TRUE(sidecar_path()) << sidecar_path().error();
  // Equal addresses show that the result is stored once and handed out by reference.
  EXPECT_EQ(&sidecar_path(), &sidecar_path());
}

TEST(RawSidecar, TimeLimitFollowsTheDelayVariable) {
  struct Row {
    const char* value;
    std::uint64_t secs;
    long long expected_ms;
  };
  // The delay is subtracted from the limit: 120 s less 1500 ms leaves 118500 ms. Text that is not
  // wholly a non-negative number, or is too large to hold, counts as no delay, while a leading
  // plus is accepted. A delay equal to or above the limit gives 0, not a negative time.
  const Row rows[] = {{nullptr, 30, 30000}, {"abc", 30, 30000},   {"-5", 30, 30000},    {"", 30, 30000},
                      {"0", 120, 120000},   {"1500", 30, 28500},  {"+1500", 120, 118500}, {"30000", 30, 0},
                      {"45000", 30, 0},     {"99999999999999999999999", 30, 30000}, {"12x", 30, 30000}};
  for (const auto& row : rows) {
    DelayEnv env(row.value);
    EXPECT_EQ(effective_timeout(row.secs).count(), row.expected_ms) << (row.value ? row.value : "unset");
  }
  // Whole seconds print without a decimal point and fractions without trailing zeros, so 250 ms
  // reads 0.25s and not 0.250s.
  EXPECT_EQ(format_timeout(std::chrono::milliseconds(30000)), "30s");
  EXPECT_EQ(format_timeout(std::chrono::milliseconds(28500)), "28.5s");
  EXPECT_EQ(format_timeout(std::chrono::milliseconds(119500)), "119.5s");
  EXPECT_EQ(format_timeout(std::chrono::milliseconds(250)), "0.25s");
}

TEST(RawSidecar, FailedRunsGiveTheirExactTexts) {
  TempDir dir;
  struct Row {
    std::string body;
    std::string expected;
  };
  // The decoder's error output follows the exit status with its outer blanks trimmed; a silent
  // decoder leaves the text ending in a colon and a space. In the last row $$ is the shell's own
  // process number, so the script ends by a signal and has no exit code.
  const Row rows[] = {
      {"exit 1", "sidecar exited with exit status: 1: "},
      {"echo '  Error: no decoder for this file  ' >&2; exit 1",
       "sidecar exited with exit status: 1: Error: no decoder for this file"},
      {"kill -9 $$", "sidecar exited with signal: 9 (SIGKILL): "},
  };
  for (const auto& row : rows) {
    auto location = fake_decoder(dir, row.body);
    auto r = run_sidecar_at(location, {"dimensions", "--input", "x.dng"}, 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.expected);
    EXPECT_EQ(r.error().display(), "raw-decoder sidecar: " + row.expected);
  }
  // A failed lookup passes through as the error of the run with its text unchanged, so callers
  // need not check the location first.
  EXPECT_EQ(run_sidecar_at(std::unexpected(std::string("not here")), {}, 30).error().message, "not here");
}

TEST(RawSidecar, AnswersAreReadStrictly) {
  TempDir dir;
  struct Row {
    std::string output;
    bool ok;
    // Compared as a prefix, because some rows give just the start of the message and leave the
    // parser's own wording open.
    std::string error_start;
  };
  // A trailing newline and unknown fields are accepted. Missing, repeated or negative values are
  // refused, and so is text after the object. The raw answer is quoted with its inner quotes
  // escaped, hence the doubled backslashes in the third row.
  const Row rows[] = {
      {R"({"width":6000,"height":4000})" "\n", true, ""},
      {R"({"width":6000,"height":4000,"extra":1})", true, ""},
      {R"({"width":6000})", false, "parse dimensions JSON: missing field `height` (raw: \"{\\\"width\\\":6000}\")"},
      {R"({"width":6000,"height":4000} x)", false, "parse dimensions JSON: "},
      {R"({"width":6000,"width":1,"height":4000})", false, "parse dimensions JSON: duplicate field `width`"},
      {R"({"width":-1,"height":4000})", false, "parse dimensions JSON: "},
  };
  for (const auto& row : rows) {
    test::write_bytes(dir / "answer.txt", row.output);
    // Printing the answer from a file avoids having to quote JSON for the shell.
    auto location = fake_decoder(dir, "cat " + test::quote(dir / "answer.txt"));
    auto r = dimensions_at(location, "x.dng");
    // Stops the test on a mismatch, since the branches below read either the value or the error
    // and the other one would not be there.
    ASSERT_EQ(r.has_value(), row.ok) << row.output << (r ? "" : r.error().message);
    if (row.ok) {
      EXPECT_EQ(r->width, 6000u);
      EXPECT_EQ(r->height, 4000u);
    } else {
      // rfind with position 0 can match at the start alone, which makes this a "starts with" test.
      EXPECT_EQ(r.error().message.rfind(row.error_start, 0), 0u) << r.error().message;
    }
  }

  // Covers both ways a value can be absent: null (the fourth coefficient and f_number) and a field
  // left out entirely (focal_length). Both must come back as empty optionals.
  const std::string exif_ok =
      R"({"width":64,"height":48,"make":"Ostrel","model":"One","orientation":6,"wb_coeffs":[2.1,1.0,1.6,null],)"
      R"("iso":200,"exposure_time":0.004,"f_number":null,"date_time_original":"2024:01:02 03:04:05"})";
  auto e = parse_exif(exif_ok);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->orientation, 6);
  EXPECT_FLOAT_EQ(*e->wb_coeffs[0], 2.1f);
  EXPECT_FALSE(e->wb_coeffs[3]);
  EXPECT_EQ(e->iso, 200u);
  EXPECT_FALSE(e->f_number);
  EXPECT_FALSE(e->focal_length);
  EXPECT_EQ(e->date_time_original, "2024:01:02 03:04:05");
  // Three coefficients where four are required; the next line gives a number where make must be a
  // string.
  EXPECT_FALSE(parse_exif(R"({"width":64,"height":48,"make":"O","model":"M","orientation":1,"wb_coeffs":[1,1,1]})"));
  EXPECT_FALSE(parse_exif(R"({"width":64,"height":48,"make":1,"model":"M","orientation":1,"wb_coeffs":[1,1,1,1]})"));

  test::write_bytes(dir / "answer.txt", "not json");
  auto bad = exif_at(fake_decoder(dir, "cat " + test::quote(dir / "answer.txt")), "x.dng");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("parse exif JSON: ", 0), 0u);
  EXPECT_NE(bad.error().message.find(" (raw: \"not json\")"), std::string::npos) << bad.error().message;
}

TEST(RawSidecar, ATooSlowDecoderIsKilledAtTheDeadline) {
  TempDir dir;
  DelayEnv env("29500");  // 0.5 s left of the 30 s
  const auto pid_file = dir / "pid";
  // The shell stores its process number before it sleeps, so the test can look that process up
  // later. The sleep runs as a child of the shell and inherits its output pipes.
  auto location = fake_decoder(dir, "echo $$ > " + test::quote(pid_file) + "; sleep 30; echo done");
  const auto start = std::chrono::steady_clock::now();
  auto r = exif_at(location, "x.dng");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sidecar timeout after 0.5s (processus tué)");
  // Killing the shell alone can leave the sleep holding the pipes open for 30 s. A client that
  // then waited for the end of the output would exceed this bound.
  EXPECT_LT(took, std::chrono::seconds(10));
  const int pid = std::atoi(test::read_bytes(pid_file).c_str());
  // atoi returns 0 for an empty file, and kill with process 0 addresses the test's own process
  // group, so the number must be positive before it is used.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that nobody
  // has waited for still counts as existing, so ESRCH shows that the client also collected it.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
  EXPECT_EQ(errno, ESRCH);
}

TEST(RawSidecar, ALoudDecoderNeverBlocksOnItsPipes) {
  TempDir dir;
  // Both amounts are far beyond what a pipe normally holds. The script finishes stdout before it
  // starts on stderr, so a client that drained stderr first would wait for ever while the script
  // was stuck writing stdout.
  auto location = fake_decoder(dir, "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 0");
  auto r = run_sidecar_at(location, {}, 30);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes.size(), 3000000u);
  EXPECT_EQ(r->stderr_bytes.size(), 3000000u);
}

// Builds a 16-byte header followed by pixel bytes: four of magic, one of version, one of channels,
// two zeros, then width and height at four bytes each. The pixel count is passed separately so
// that a test can make it disagree with the size.
std::string blob(std::string_view magic, std::uint8_t version, std::uint8_t channels, std::uint32_t w,
                 std::uint32_t h, std::size_t pixel_bytes) {
  std::string b(magic);
  b += char(version);
  b += char(channels);
  b += std::string(2, '\0');
  // Lowest byte first: 100000 is 0x000186A0 and is written as A0 86 01 00.
  for (std::uint32_t v : {w, h})
    for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xff);
  b += std::string(pixel_bytes, '\x7f');
  return b;
}

TEST(RawSidecar, BlobsAreCheckedBeforeTheirPixelsAreTrusted) {
  TempDir dir;
  struct Row {
    std::string bytes;
    std::string error;  // empty: read fine
  };
  // Each refused row breaks one rule. The four-channel row carries 2 * 1 * 4 = 8 bytes, so the
  // channel count is its one fault. An image of width 0 with no pixels is valid. The last row
  // expects 30000000000 bytes, which does not fit in 32 bits, so the product must be computed in a
  // wider type.
  const Row rows[] = {
      {blob("ORWB", 1, 3, 2, 1, 6), ""},
      {blob("ORWB", 1, 3, 0, 5, 0), ""},
      {"ORWB", "sidecar blob too small (4 bytes)"},
      {blob("ORWX", 1, 3, 2, 1, 6), "sidecar blob has wrong magic bytes"},
      {blob("ORWB", 2, 3, 2, 1, 6), "sidecar blob format version 2 unsupported (expected 1)"},
      {blob("ORWB", 1, 4, 2, 1, 8), "sidecar blob channels 4 unsupported (expected 3)"},
      {blob("ORWB", 1, 3, 2, 1, 7), "sidecar blob pixel size mismatch (got 7, expected 6)"},
      {blob("ORWB", 1, 3, 100000, 100000, 0), "sidecar blob pixel size mismatch (got 0, expected 30000000000)"},
  };
  for (const auto& row : rows) {
    test::write_bytes(dir / "blob.bin", row.bytes);
    auto r = read_blob(dir / "blob.bin");
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // One operand is widened first, so the whole product is computed as size_t.
      EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 3);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, row.error);
    }
  }
  EXPECT_EQ(read_blob(dir / "missing.bin").error().message.rfind("open sidecar output: ", 0), 0u);
}

TEST(RawSidecar, TheTemporaryBlobNeverOutlivesTheCall) {
  TempDir dir;
  test::write_bytes(dir / "good.bin", blob("ORWB", 1, 3, 2, 1, 6));
  const auto seen = dir / "seen";
  // The fake records the output path it was given, then answers.
  const std::string record = "while [ $# -gt 0 ]; do if [ \"$1\" = --output ]; then out=$2; fi; shift; done; "
                             "echo \"$out\" > " + test::quote(seen) + "; ";
  struct Row {
    std::string body;
    bool ok;
  };
  // The three rows end a call at different points: a full success, a decoder that succeeds but
  // leaves four bytes where a header is needed, and a decoder that fails. Each runs the recording
  // step first, so the path is known in every case.
  const Row rows[] = {{record + "cp " + test::quote(dir / "good.bin") + " \"$out\"", true},
                      {record + "printf 'ORWB' > \"$out\"", false},
                      {record + "exit 1", false}};
  for (const auto& row : rows) {
    auto r = decode_at(fake_decoder(dir, row.body), "x.dng");
    EXPECT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message);
    // echo ends its line with a newline, which would otherwise become part of the file name and
    // make the checks below look at the wrong path.
    std::string out = test::read_bytes(seen);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::filesystem::path used(out);
    EXPECT_EQ(used.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_EQ(used.filename().string().rfind("ostrel-raw-", 0), 0u);
    EXPECT_EQ(used.extension(), ".bin");
    // The six characters between prefix and extension are not known in advance, so the length is
    // compared and not the name.
    EXPECT_EQ(used.filename().string().size(), std::string("ostrel-raw-XXXXXX.bin").size());
    // Also checked after the successful row: decode_at has to remove the blob once it has read the
    // pixels, not just when something goes wrong.
    EXPECT_FALSE(std::filesystem::exists(used));
  }
}

TEST(RawSidecar, RealDecoderMeasuresDescribesAndDecodesADng) {
  TempDir dir;
  const auto file = dir / "shot.DNG";
  test::write_shot_dng(file);

  auto dims = dimensions(file);
  ASSERT_TRUE(dims) << dims.error().display();
  EXPECT_EQ(dims->width, 64u);
  EXPECT_EQ(dims->height, 48u);

  auto e = exif(file);
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->orientation, 6);
  EXPECT_EQ(e->iso, 320u);
  ASSERT_TRUE(e->exposure_time);
  EXPECT_DOUBLE_EQ(*e->exposure_time, 0.004);

  auto pixels = decode(file);
  ASSERT_TRUE(pixels) << pixels.error().display();
  EXPECT_GT(pixels->width, 0u);
  // The decoded size is not compared with 64 × 48; the test asks just that the size is not empty
  // and agrees with the number of bytes.
  EXPECT_EQ(pixels->pixels.size(), std::size_t{pixels->width} * pixels->height * 3);

  test::write_bytes(dir / "broken.dng", "not a raw file at all");
  // Runs the real program to a failure: its exit status and the start of its error output must
  // arrive in the same form as with the fakes.
  auto broken = decode(dir / "broken.dng");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("sidecar exited with exit status: 1: Error: ", 0), 0u)
      << broken.error().message;
}

}  // namespace
}  // namespace ostrel::imaging::raw_sidecar
