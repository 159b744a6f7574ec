// The command line of the built program: help, version, and the parser's
// refusals (exit code 2, message and usage on standard error).
#include <gtest/gtest.h>

#include "raw_decoder/test_support.h"

namespace raw_decoder_test {
namespace {

// The same help text goes to standard output with code 0 when it is asked for, as
// HelpOnStandardOutput checks; a missing sub-command counts as an error.
TEST(CommandLine, NoArgumentPrintsHelpOnStandardErrorWithCode2) {
  const auto r = run_decoder({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("RAW decoder sidecar for Ostrel Desktop (LGPL-2.1)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dimensions"), std::string::npos);
}

TEST(CommandLine, VersionOnStandardOutput) {
  // Both spellings must give exactly the same line, and nothing on standard error.
  for (const char* flag : {"-V", "--version"}) {
    const auto r = run_decoder({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "ostrel-raw-decoder 0.6.0\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(CommandLine, HelpOnStandardOutput) {
  // `expected` holds pieces of text that must occur somewhere in standard output; their order and
  // the layout around them are left open.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  // Help can be reached by flag or by the `help` word, at the top level or for one sub-command.
  // The sub-command cases look for the option names and their descriptions.
  const std::vector<Case> cases = {
      {{"--help"},
       {"RAW decoder sidecar for Ostrel Desktop (LGPL-2.1)",
        "Decode a RAW file to RGB8 sRGB pixels, written to a binary file",
        "Print `{\"width\": N, \"height\": M}` to stdout",
        "Print a JSON object with RAW-level EXIF + orientation + wb to stdout"}},
      {{"-h"}, {"RAW decoder sidecar for Ostrel Desktop (LGPL-2.1)"}},
      {{"help"}, {"RAW decoder sidecar for Ostrel Desktop (LGPL-2.1)"}},
      {{"decode", "--help"},
       {"--input", "INPUT", "Path to the RAW input file (CR3, NEF, ARW, etc.)", "--output", "OUTPUT",
        "Path where the decoded blob (header + RGB8 pixels) will be written"}},
      {{"help", "decode"}, {"--output", "Path where the decoded blob (header + RGB8 pixels) will be written"}},
      {{"exif", "-h"}, {"--input", "Path to the RAW input file (CR3, NEF, ARW, etc.)"}},
      {{"dimensions", "--help"}, {"--input"}},
  };
  for (const auto& c : cases) {
    const auto r = run_decoder(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    for (const auto& text : c.expected) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

// The files named here are not created by the test. Exit code 2 instead of 1 shows that the parser
// refused the line before the program tried to read an input.
TEST(CommandLine, RejectedLinesExitWith2AndAUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"convert", "--input", "a"},                       // unknown sub-command
      {"--input", "a.nef"},                              // no sub-command
      {"dimensions"},                                    // missing option
      {"dimensions", "--input"},                         // missing value
      {"decode", "--input", "a.nef"},                    // missing --output
      {"decode", "--output", "a.bin"},                   // missing --input
      {"exif", "--input", "a.nef", "--verbose"},         // unknown option
      {"exif", "--input", "a.nef", "extra"},             // stray argument
      {"exif", "-i", "a.nef"},                           // long options only
      {"dimensions", "--input", "a", "--input", "b"},    // given twice
      {"help", "convert"},                               // help of nothing
  };
  for (const auto& args : cases) {
    const auto r = run_decoder(args);
    std::string line;
    // Joins the arguments again so that a failure message shows which command line it belongs to.
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exit_code, 2) << line << r.err;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_NE(r.err.find("Usage: ostrel-raw-decoder"), std::string::npos) << line << r.err;
  }
}

TEST(CommandLine, UnknownSubCommandIsNamed) {
  const auto r = run_decoder({"convert", "--input", "a.nef"});
  EXPECT_EQ(r.exit_code, 2);
  // The message must open standard error and its first line must end right after the quoted name;
  // the text that follows is not checked here.
  EXPECT_EQ(r.err.rfind("error: unrecognized subcommand 'convert'\n", 0), 0u) << r.err;
}

// Option and value arrive as one argument, `--input=<path>`, where the other tests pass two. A
// real DNG is used, so the exact output proves that the path was split off correctly.
TEST(CommandLine, OptionValueAfterAnEqualsSign) {
  TempDir dir;
  dng_fixture::DngFile dng = colour_dng();
  dng_fixture::write(dir / "a.dng", dng);
  const auto r = run_decoder({"dimensions", "--input=" + (dir / "a.dng").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The JSON is compact, without spaces, and ends with one newline.
  EXPECT_EQ(r.out, "{\"width\":64,\"height\":48}\n");
}

}  // namespace
}  // namespace raw_decoder_test
