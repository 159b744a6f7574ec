#pragma once
// Helpers of the Nikon tests: the PTP/IP camera simulator
// (tests/tools/ptpip_camera/camera.py) run as a child process on loopback,
// an event recorder, and NikonFixture: the application with a real
// temporary catalog (patient "p1", session "s1"), the managed Nikon state
// and the nikon_* commands bound to a dispatcher.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_state.h"
#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "nikon/nikon.h"
#include "nikon/transport.h"

namespace ostrel::nikon::testing {

using catalog::testing::LogCapture;
using catalog::testing::TempDir;
using nlohmann::json;

using catalog::testing::q;
using catalog::testing::read_bytes;
using catalog::testing::run_shell;
using catalog::testing::sha256_file;
using catalog::testing::write_bytes;
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return catalog::testing::wait_until(pred, limit);
}

// The simulator, started with a configuration (see camera.py), stopped at
// destruction. `host` is where it listens (loopback by default).
class CameraSim {
 public:
  explicit CameraSim(json config = json::object(), const std::string& netns_prefix = "");
  ~CameraSim();
  CameraSim(const CameraSim&) = delete;
  CameraSim& operator=(const CameraSim&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  SocketAddr addr() const;
  std::string addr_text() const { return addr().text(); }
  // One control command; answers its JSON answer.
  json call(const json& command);
  json log() { return call({{"op", "log"}}); }
  // The requests of the log with that opcode.
  std::vector<json> requests(std::uint16_t opcode);

 private:
  std::string host_;
  int pid_ = -1;
  int out_fd_ = -1;
  int control_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
  std::mutex mutex_;
};

// Every event the application sent, in order.
using EventRecorder = catalog::testing::BasicEventRecorder<json>;

class NikonFixture : public ::testing::Test {
 protected:
  NikonFixture();
  ~NikonFixture() override;

  App& app() { return app_; }
  NikonState& state() { return *state_; }
  // Runs a command to completion: (ok, answer as JSON or error text).
  struct Answer {
    bool ok = false;
    json value;       // when ok
    std::string error;  // when not
  };
  Answer call(std::string_view name, const json& args = json::object());
  json ok(std::string_view name, const json& args = json::object());
  std::string err(std::string_view name, const json& args = json::object());

  std::filesystem::path catalog_root() const { return dir_ / "catalog"; }
  std::filesystem::path upload() const { return dir_ / "catalog" / "upload"; }
  std::filesystem::path buffer_folder() const { return dir_ / "catalog" / "nikon_buffer"; }
  std::filesystem::path profiles_file() const;
  std::filesystem::path client_id_file() const;

  // An ImageMagick JPEG in the files folder (distinct per colour and size).
  std::filesystem::path jpeg(const std::string& name, const std::string& color = "red", int w = 64, int h = 48);
  std::int64_t photos_in(std::string_view session);
  // SHA-256 of each original stored for the session.
  std::vector<std::string> raw_hashes(std::string_view patient, std::string_view session);

  // Pairs with the simulator through the commands and confirms.
  void pair_with(CameraSim& cam, const std::string& session = "s1", const std::string& patient = "p1");

  TempDir dir_;
  App app_;
  CatalogState* catalog_ = nullptr;
  std::shared_ptr<NikonState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  EventRecorder events_{std::chrono::seconds(30)};
  std::filesystem::path files_;
};

}  // namespace ostrel::nikon::testing
