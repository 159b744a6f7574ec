// A test's text against the golden file kept beside it: line by line, so
// that a difference names its case. OSTREL_UPDATE_GOLDEN=1 writes the file
// from the text instead (the test is then skipped).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::testing {

inline void expect_golden_text(const std::filesystem::path& golden, const std::string& now) {
  if (const char* update = std::getenv("OSTREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << now;
    GTEST_SKIP() << "written " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::ostringstream expected;
  expected << in.rdbuf();
  std::istringstream want(expected.str()), got(now);
  std::string a, b;
  std::size_t line = 0;
  while (true) {
    const bool more_want = static_cast<bool>(std::getline(want, a));
    const bool more_got = static_cast<bool>(std::getline(got, b));
    if (!more_want && !more_got) break;
    ++line;
    EXPECT_EQ(b, a) << "line " << line;
  }
}

}  // namespace ostrel::testing
