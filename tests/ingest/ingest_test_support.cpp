/*
 * Drives outside tools, runs the fake camera as a child process and records events for the tests
 * to query. The camera's constructor writes the plan, forks and waits until the child announces
 * its port; url and hits depend on that port, and the destructor stops the child. hits goes
 * through sh, so a failing curl counts as a test failure. The event readers work on a copy taken
 * under the lock.
 */
#include "ingest/ingest_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>

namespace ostrel::ingest::testing {

namespace fs = std::filesystem;

std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The output is drained before this call, so the child cannot block on a full pipe. The result
  // is a wait status, not an exit code: exit 1 shows as 256.
  int rc = ::pclose(p);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << out;
  return out;
}

// A quote inside the path closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string q(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) {
    if (c == '\'')
      s += "'\\''";
    else
      s += c;
  }
  return s + "'";
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete on return.
  std::ofstream(p, std::ios::binary) << text;
}

// A missing folder gives an empty list, the same as an empty one.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

CameraServer::CameraServer(const nlohmann::json& plan) {
  auto plan_file = dir_ / "plan.json";
  write_text(plan_file, plan.dump());
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/ingest/camera_server.py";
    ::execlp("python3", "python3", script.c_str(), plan_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Blocks until the child prints its line. If the child dies first, the read ends and the check
  // below throws; that needs the parent's own write end closed beforehand.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("camera server did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

// Waiting after the signal reaps the child, and dir_ with the plan is removed only afterwards.
CameraServer::~CameraServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string CameraServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int CameraServer::hits(std::string_view path) const {
  return std::stoi(sh("curl -s " + q(url("/__hits" + std::string(path)))));
}

// The emitter keeps a pointer to this log, so the log must outlive it.
EventEmitter EventLog::emitter() {
  return [this](std::string_view name, const OrderedJson& payload) {
    std::lock_guard lk(mutex_);
    events_.push_back({std::string(name), payload});
  };
}

std::vector<EventLog::Event> EventLog::all() const {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<nlohmann::ordered_json> EventLog::named(std::string_view name) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : all())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::vector<std::string> EventLog::names() const {
  std::vector<std::string> out;
  for (const auto& e : all()) out.push_back(e.name);
  return out;
}

void EventLog::clear() {
  std::lock_guard lk(mutex_);
  events_.clear();
}

RetryPolicy quick_retries() {
  RetryPolicy p;
  p.busy_delay = std::chrono::milliseconds(1);
  p.busy_delay_max = std::chrono::milliseconds(5);
  p.absent_delay = std::chrono::milliseconds(1);
  return p;
}

}  // namespace ostrel::ingest::testing
