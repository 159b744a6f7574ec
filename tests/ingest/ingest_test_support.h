#pragma once
// Helpers of the import tests: temporary folders, shell tools, the loopback
// camera server and an event recorder.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/temp_dir.h"
#include "ingest/ingest.h"

namespace ostrel::ingest::testing {

using ostrel::test_support::TempDir;

// Runs a shell command; fails the test when it exits non-zero. Answers its
// standard output.
std::string sh(const std::string& command);
// Shell-quotes a path.
std::string q(const std::filesystem::path& p);

void write_text(const std::filesystem::path& p, std::string_view text);
// Every entry below a folder (files and folders), relative, sorted.
std::vector<std::string> tree(const std::filesystem::path& folder);

// The camera server of camera_server.py with a plan (see there).
class CameraServer {
 public:
  explicit CameraServer(const nlohmann::json& plan);
  ~CameraServer();
  CameraServer(const CameraServer&) = delete;
  CameraServer& operator=(const CameraServer&) = delete;
  std::string url(std::string_view path) const;
  int hits(std::string_view path) const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// Records the events an import sends.
class EventLog {
 public:
  EventEmitter emitter();
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  std::vector<Event> all() const;
  std::vector<nlohmann::ordered_json> named(std::string_view name) const;
  std::vector<std::string> names() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A retry policy with the counts of the real one and millisecond waits.
RetryPolicy quick_retries();

}  // namespace ostrel::ingest::testing
