#pragma once
// The running parts of the practice-software bridge, held by the App as a
// managed state (ScenarioMirrorState): the loopback server kept until the
// program ends, and the scenario mirror's watched session, wake-up pair,
// last published status and thread. One App, one of each.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrel::bridge {

// A running bridge: its port, its token and the file that announces them.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  virtual const std::string& token() const = 0;
  virtual std::filesystem::path bridge_file() const = 0;
  // Stops accepting and waits for the connections in hand (tests).
  virtual void stop() = 0;
};

struct MirrorStatus {
  std::string state = "off";
  std::optional<std::string> session_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> current;
  std::optional<std::string> dir;
  std::optional<std::string> error;
  bool operator==(const MirrorStatus&) const = default;
};

struct ScenarioMirrorState {
  // The loopback server, kept from setup until shut_down.
  std::mutex server_mutex;
  std::shared_ptr<Server> server;
  bool ended = false;  // shut_down came first: a late server stops at once

  // One session at most is mirrored.
  std::mutex watch_mutex;
  std::optional<std::string> watched;

  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  bool woken = false;
  bool stopping = false;  // the program ends: the thread leaves its loop
  std::thread thread;

  std::mutex status_mutex;
  std::optional<MirrorStatus> status;

  ScenarioMirrorState() = default;
  ScenarioMirrorState(const ScenarioMirrorState&) = delete;
  ScenarioMirrorState& operator=(const ScenarioMirrorState&) = delete;
  // A thread still running (shut_down never came) is ended and waited for.
  ~ScenarioMirrorState() {
    {
      std::lock_guard lk(wake_mutex);
      stopping = true;
    }
    wake_cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace ostrel::bridge
