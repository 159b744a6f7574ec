#pragma once
// Helpers of the settings tests: a temporary folder, captured log lines and
// small file utilities.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/temp_dir.h"

namespace ostrel::settings::testing {

namespace fs = std::filesystem;

using ostrel::test_support::TempDir;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Installs the log sink into a temporary folder and keeps every line.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_TRUE(log::install_sink({dir_ / "logs", log::kMaxFileBytes, [this](const std::string& line, int) {
                                     std::lock_guard lk(mutex_);
                                     lines_.push_back(line);
                                   }}));
  }
  ~LogCapture() { log::uninstall_sink(); }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }
  // Number of lines holding `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }

 private:
  TempDir dir_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::settings::testing

#include <csignal>
#include <sys/resource.h>

namespace ostrel::settings::testing {

// Limits the size of files the process may write, so that a write fails with
// "File too large" whatever the user's rights (root included).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace ostrel::settings::testing
