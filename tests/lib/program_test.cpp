// Runs the real program in its headless command mode with a private HOME.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/uuid.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The home folder outlives the run so that a test can read the files written there; the test has
// to remove it.
struct Run {
  std::vector<Json> lines;
  fs::path home;
};

// Sends one request per line on standard input and parses each line of output as JSON. The extra
// arguments go into the shell command unquoted, so they may hold several options.
Run run_program(const std::vector<std::string>& requests, const std::string& extra_args = "--headless") {
  Run r;
  r.home = fs::temp_directory_path() / ("ostrel-home-" + uuid_v4());
  fs::create_directories(r.home);
  std::ofstream in(r.home / "requests.jsonl");
  for (const auto& q : requests) in << q << "\n";
  // Closing flushes the requests to disk before the shell opens the file as the program's input.
  in.close();
  // In a network namespace of its own: the program binds fixed ports at start-up.
  std::string cmd =
      fmt::format("'{}' env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME='{}' '{}' {} < '{}'", OSTREL_NETNS,
                  r.home.string(), OSTREL_BINARY, extra_args, (r.home / "requests.jsonl").string());
  // The XDG variables are unset in the command, otherwise they would win over HOME and lead to the
  // user's real folders. Only standard output is read through the pipe.
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the program to end, which it must do with status 0 once its input is used up.
  EXPECT_EQ(pclose(p), 0);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = parse_json(line);
    EXPECT_TRUE(v) << line;
    if (v) r.lines.push_back(v->value);
  }
  return r;
}

TEST(Program, AnswersCommandsAndLogsStartUp) {
  auto r = run_program({
      R"({"id":1,"cmd":"nope","args":{}})",
      R"({"id":2,"cmd":"log_from_frontend","args":{"level":"warning","message":"bonjour","data":{"a":1}}})",
      R"({"id":3,"cmd":"log_from_frontend","args":{}})",
      R"({"id":4,"cmd":"perf_take"})",
      R"({"id":5,"cmd":"envoi_creer_code","args":{}})",
  });
  // Answers are matched by id, not by position, and lines without an id are passed over.
  std::map<int, Json> by_id;
  for (const auto& l : r.lines)
    if (l.contains("id")) by_id[l["id"].get<int>()] = l;
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id[1]["err"], "Command nope not found");
  EXPECT_EQ(by_id[2]["ok"], nullptr);
  EXPECT_EQ(by_id[3]["err"],
            "invalid args `level` for command `log_from_frontend`: command log_from_frontend missing required key level");
  EXPECT_EQ(by_id[4]["ok"], Json::object());
  EXPECT_EQ(by_id[5]["err"], "invalid args `practitionerId` for command `envoi_creer_code`: command envoi_creer_code "
                            "missing required key practitionerId");

  // With XDG_DATA_HOME unset the data folder is .local/share under the private home.
  auto log = read_file(r.home / ".local/share/io.ostrel.desktop/logs/app.log");
  ASSERT_TRUE(log) << log.error();
  auto started = log->find("[INFO][ostrel_lib] 🚀 Application started - logging system initialized");
  auto dir = log->find("[INFO][ostrel_lib] Log directory: \"");
  auto ready = log->find("Backend prêt, en attente de l'initialisation GPU du frontend...");
  auto js = log->find("[INFO][ostrel_lib] [JS] bonjour | {\"a\":1}");
  // These must stop the test: npos is the largest value, so a missing "ready" line would otherwise
  // pass the order check below.
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(dir, std::string::npos);
  ASSERT_NE(ready, std::string::npos);
  EXPECT_LT(started, dir);
  EXPECT_LT(dir, ready);
  EXPECT_NE(js, std::string::npos);
  fs::remove_all(r.home);
}

}  // namespace
}  // namespace ostrel
