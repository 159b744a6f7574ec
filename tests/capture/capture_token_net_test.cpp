// Two stations over real UDP broadcast on port 9002. The test program runs
// in a network namespace of its own (own_network.cpp); station B lives in a
// second namespace, held by a thread of its own (a network namespace belongs
// to a thread: sockets and the tasks that thread starts stay in it), joined
// to the first by a veth pair. Nothing can leave the two namespaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "capture/capture_token.h"

namespace ostrel::capture::token {
namespace {

using namespace std::chrono_literals;

// A thread in a network namespace of its own that runs the jobs given to it.
class NamespaceThread {
 public:
  NamespaceThread() {
    std::promise<long> ready;
    auto got = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ready.set_value(-1);
        return;
      }
      ready.set_value(::syscall(SYS_gettid));
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mutex_);
          cv_.wait(lk, [&] { return done_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
    tid_ = got.get();
  }
  ~NamespaceThread() {
    {
      std::lock_guard lk(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  long tid() const { return tid_; }

  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lk(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  std::thread thread_;
  long tid_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
};

struct Station {
  Station(std::string id, std::string name) {
    dir = fs::temp_directory_path() / ("ostrel-token-net-" + std::to_string(::getpid()) + "-" + id);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto env = default_env();
    env.config_dir = dir;
    env.emit = [this](std::string_view e, const OrderedJson& p) {
      std::lock_guard lk(mutex);
      events.emplace_back(std::string(e), p.dump());
    };
    state = new_network_state(std::move(env), Identity{[id] { return Result<std::string>(id); },
                                                       [] { return Result<std::string>("machine"); }});
    state->device_name = name;
  }
  ~Station() {
    stop_capture_token(state);
    fs::remove_all(dir);
  }
  bool saw(const std::string& event, const std::string& payload_part = "") {
    std::lock_guard lk(mutex);
    for (const auto& [e, p] : events)
      if (e == event && p.find(payload_part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> journal_kinds() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "capture_token_log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line)["kind"]);
    return out;
  }
  TokenRole role() const {
    std::shared_lock lk(state->lock);
    return state->role;
  }

  fs::path dir;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  TokenHandle state;
};

// Waits (generously) for a condition the stations reach by themselves.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Joins this namespace (x.1/24 on `here`) to the thread's (x.2/24 on `there`).
void link_pair(NamespaceThread& other, const std::string& here, const std::string& there, const std::string& net) {
  ASSERT_GT(other.tid(), 0) << "no network namespace for the second station";
  ASSERT_EQ(std::system(("ip link add " + here + " type veth peer name " + there + " netns " +
                         std::to_string(other.tid()) + " && ip addr add " + net + ".1/24 brd + dev " + here +
                         " && ip link set " + here + " up")
                            .c_str()),
            0);
  ASSERT_EQ(other.run([&] {
    return std::system(("ip link set lo up && ip addr add " + net + ".2/24 brd + dev " + there + " && ip link set " +
                        there + " up")
                           .c_str());
  }),
            0);
}

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buf[4096];
      for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::lock_guard lk(mutex_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  // The first line containing `part`, or the empty text.
  std::string line_with(const std::string& part) {
    std::lock_guard lk(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return l;
    return {};
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(CaptureTokenNetwork, TwoStationsShareTheToken) {
  NamespaceThread other;
  ASSERT_NO_FATAL_FAILURE(link_pair(other, "tokA", "tokB", "10.77.0"));

  Station a("dev-a", "Poste A");
  Station b("dev-b", "Poste B");
  start(a.state);
  other.run([&] { start(b.state); });
  ASSERT_FALSE(a.state->degraded);
  ASSERT_FALSE(b.state->degraded);
  capture_token_configure(a.state, "cabinet");
  other.run([&] { capture_token_configure(b.state, "cabinet"); });

  // A claims and holds; B hears it and names it.
  EXPECT_EQ(capture_token_acquire(a.state), (AcquireResult{true, std::nullopt}));
  EXPECT_TRUE(eventually([&] { return b.saw("capture-token:state", R"("holderName":"Poste A")"); }));
  EXPECT_EQ(other.run([&] { return capture_token_acquire(b.state); }), (AcquireResult{false, "Poste A"}));

  // B asks A to hand over: A drains, releases and names B.
  EXPECT_EQ(other.run([&] { return capture_token_takeover(b.state, false); }), (AcquireResult{true, std::nullopt}));
  EXPECT_EQ(b.role(), TokenRole::Holder);
  EXPECT_TRUE(eventually([&] { return a.saw("capture-token:released", R"({"byDeviceName":"Poste B"})"); }));
  EXPECT_TRUE(a.saw("capture-token:takeover-requested", R"({"byDeviceName":"Poste B"})"));
  EXPECT_EQ(a.role(), TokenRole::Blocked);
  EXPECT_EQ(capture_token_status(a.state).holder_name, "Poste B");
  EXPECT_EQ(a.journal_kinds(), (std::vector<std::string>{"takeover_out"}));
  EXPECT_EQ(b.journal_kinds(), (std::vector<std::string>{"takeover_in"}));

  // A takes it by force: both hold until their heartbeats meet, then the
  // smaller (nonce, device id) pair keeps it and the other names it.
  EXPECT_EQ(capture_token_takeover(a.state, true), (AcquireResult{true, std::nullopt}));
  EXPECT_TRUE(eventually([&] { return a.role() == TokenRole::Blocked || b.role() == TokenRole::Blocked; }));
  bool a_holds = a.role() == TokenRole::Holder;
  EXPECT_NE(a_holds, b.role() == TokenRole::Holder);
  auto& loser = a_holds ? b : a;
  EXPECT_EQ(capture_token_status(loser.state).holder_name, a_holds ? "Poste A" : "Poste B");
  EXPECT_EQ(a.journal_kinds(), (std::vector<std::string>{"takeover_out", "forced"}));

  // A third program on this namespace finds the port taken: degraded, and
  // capture stays allowed without a datagram.
  Station c("dev-c", "Poste C");
  start(c.state);
  EXPECT_TRUE(c.state->degraded);
  EXPECT_FALSE(c.state->socket);
  capture_token_configure(c.state, "cabinet");
  EXPECT_EQ(capture_token_acquire(c.state), (AcquireResult{true, std::nullopt}));
  EXPECT_EQ(to_json(capture_token_status(c.state))["degraded"], true);
  EXPECT_EQ(c.role(), TokenRole::Idle);

  other.run([&] { stop_capture_token(b.state); });
}

// Against the station of tests/tools, written apart from the program from
// the datagram format: it holds, hears our takeover request and releases;
// our first heartbeat reaches it byte for byte as the format says.
TEST(CaptureTokenNetwork, TakesOverFromThePythonStation) {
  NamespaceThread other;
  ASSERT_NO_FATAL_FAILURE(link_pair(other, "tokP", "tokQ", "10.78.0"));
  Child python({"nsenter", "--net=/proc/" + std::to_string(other.tid()) + "/ns/net", "python3",
                OSTREL_SOURCE_DIR "/tests/tools/capture_token_station/station.py", "--role", "holder", "--scope",
                "cabinet", "--device-id", "py-1", "--device-name", "Poste Python", "--broadcast", "10.78.0.255"});
  Station a("dev-a", "Poste A");
  start(a.state);
  capture_token_configure(a.state, "cabinet");
  ASSERT_TRUE(eventually([&] { return capture_token_status(a.state).holder_name == "Poste Python"; }));
  EXPECT_EQ(capture_token_acquire(a.state), (AcquireResult{false, "Poste Python"}));

  EXPECT_EQ(capture_token_takeover(a.state, false), (AcquireResult{true, std::nullopt}));
  auto request = nlohmann::json::parse(python.line_with("takeoverRequest"))["raw"].get<std::string>();
  EXPECT_TRUE(request.starts_with(R"({"type":"takeoverRequest","proto":"ostrel-capture-token","scope":"cabinet",)"
                                  R"("device_id":"dev-a","device_name":"Poste A","nonce":")"))
      << request;
  EXPECT_TRUE(eventually([&] { return !python.line_with("heartbeat").empty(); }));
  auto beat = nlohmann::json::parse(python.line_with("heartbeat"))["raw"].get<std::string>();
  EXPECT_TRUE(beat.starts_with(R"({"type":"heartbeat","proto":"ostrel-capture-token","v":1,"scope":"cabinet",)"
                               R"("deviceId":"dev-a","deviceName":"Poste A","nonce":")"))
      << beat;
  EXPECT_TRUE(beat.ends_with(R"(","seq":1,"state":"holder","ttlMs":10000})")) << beat;
  std::ifstream in(a.dir / "capture_token_log.jsonl");
  std::string line;
  std::getline(in, line);
  auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["kind"], "takeover_in");
  EXPECT_EQ(entry["peer"], "Poste Python");
}

}  // namespace
}  // namespace ostrel::capture::token
