/*
 * Runs commands and prepares files and catalog rows for the catalog tests. Shell commands go
 * through run_shell, which sh wraps to turn a non-zero exit into a test failure; paths spliced
 * into a command line pass through q first. start_tool bypasses the shell and leaves its process
 * running for the caller. The catalog helpers take the catalog's lock themselves.
 */
#include "catalog/app_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hash.h"

namespace ostrel::catalog::testing {

namespace fs = std::filesystem;

// Returns the exit code, or -1 if the pipe cannot be opened or the command did not exit normally,
// for instance when killed by a signal. Output is drained to its end before pclose, so a command
// that prints a lot cannot block on a full pipe.
int run_shell(const std::string& command, std::string* out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::size_t n;
  std::string text;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int rc = ::pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// On success the caller owns both the process and out_fd. first_line may hold text past the
// newline, since reads take up to 256 bytes, or lack a newline after a timeout or early end of
// output.
StartedTool start_tool(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  StartedTool out;
  int pipefd[2];
  if (args.empty() || ::pipe2(pipefd, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on descriptor 1, so the child keeps only that copy of the pipe.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return out;
  }
  out.pid = pid;
  out.out_fd = pipefd[0];
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.first_line.find('\n') == std::string::npos) {
    // Recomputed each round so that partial reads share one limit: with 500 ms, a chunk after 200
    // ms leaves 300 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out.out_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out.out_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.first_line.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string sh(const std::string& command) {
  std::string out;
  int rc = run_shell(command, &out);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << out;
  return out;
}

std::string q(const fs::path& p) {
  std::string s = "'";
  for (char c : p.native()) {
    // A single quote cannot be escaped inside single quotes, so the string is closed and reopened:
    // a'b becomes 'a'\''b'.
    if (c == '\'') s += "'\\''";
    else s += c;
  }
  return s + "'";
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_file(const fs::path& p) { return sha256_hex(read_bytes(p)); }

// The predicate is tested before the clock, so it runs at least once even with a zero limit.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void make_jpeg(const fs::path& p, const std::string& color, int w, int h) {
  sh("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " gradient:" + color +
     "-white -quality 90 jpg:" + q(p));
}

void add_two_patients(CatalogState& catalog) {
  auto guard = catalog.catalog.lock();
  auto& db = (**guard)->db();
  EXPECT_TRUE(db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Dupont', 'Marie'), "
                         "('p2', 'Martin', 'Luc')"));
  EXPECT_TRUE(db.execute("INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'Bilan'), "
                         "('s2', 'p2', 'Contrôle')"));
}

std::int64_t photos_in(CatalogState& catalog, std::string_view session) {
  auto guard = catalog.catalog.lock();
  auto n = (**guard)->db().query_value<std::int64_t>("SELECT COUNT(*) FROM photos WHERE session_id = ?1", session);
  // -1 keeps a failed query distinct from an empty session.
  return n ? *n : -1;
}

std::vector<std::string> raw_hashes(CatalogState& catalog, std::string_view patient, std::string_view session) {
  fs::path raw;
  {
    // The lock covers only the path lookup, not the hashing.
    auto guard = catalog.catalog.lock();
    raw = (**guard)->config().raw_path(patient, session);
  }
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened yields an empty list.
  for (const auto& e : fs::directory_iterator(raw, ec)) out.push_back(sha256_file(e.path()));
  // Directory order is unspecified; sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ostrel::catalog::testing
