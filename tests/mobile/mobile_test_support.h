#pragma once
// Helpers of the phone-side tests: an application over a temporary catalog
// with the capture token's state and the real port-9001 server, the phone
// simulator (tests/tools/mobile_phone/phone.py), curl and raw python3
// clients (raw_client.py), and an event recorder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture_token.h"
#include "catalog/app_test_support.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "mobile/http_server.h"
#include "mobile/remote_registry.h"
#include "mobile/server_state.h"

namespace ostrel::mobile::testing {

using json = nlohmann::ordered_json;
using catalog::testing::TempDir;
using EventRecorder = catalog::testing::BasicEventRecorder<json>;

std::string source_path(std::string_view rel);  // in the repository
std::string sh_out(const std::string& command, int* status = nullptr);

// The application, its catalog and capture token state; the server is
// started by start_server (the program's start-up path, port 9001) or
// start_custom (any port, short keep-alive times).
class MobileFixture : public ::testing::Test {
 protected:
  MobileFixture();
  ~MobileFixture() override;

  App& app() { return app_; }
  ServerState& state() { return *state_; }
  const std::filesystem::path& uploads() const { return uploads_; }
  capture::token::CaptureTokenState& token() { return *token_; }
  std::set<std::string> in_flight();

  // The real start-up: start_mobile_server(app) on 0.0.0.0:9001.
  void start_server();
  // A server of its own on 127.0.0.1 with these keep-alive times.
  void start_custom(std::chrono::milliseconds ping, std::chrono::milliseconds idle,
                    const std::function<void(MobileServerConfig&)>& more = {});
  std::uint16_t port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"

  // Runs the phone simulator with these steps (from the local address
  // `source`, 127.0.0.1 when empty); answers its step results.
  json phone(const json& steps, const std::string& source = {});
  class Phone {  // the same in the background
   public:
    Phone(MobileFixture& f, json steps, std::string source = {});
    ~Phone();
    json join();

   private:
    std::thread thread_;
    json result_;
  };
  // A phone of the capture session (capture session on) identified as
  // `id` from `source` (127.0.0.1 when empty), its socket open until the
  // fixture ends: uploads from that address are a phone's. Pairing is
  // allowed for its identification, then put back as it was (locking it
  // again closes the phone unless it is the session's: the first accepted,
  // or one that sent a photo).
  void identified_phone(const std::string& source = {}, const std::string& id = "ph-1");

  // `count` "/ws" sockets from 127.0.0.2 to 127.0.0.9 that never identify
  // (or, with `identify`, identify at once with made-up device ids) and
  // answer every Ping, each one the server closes opened again, for
  // `seconds` (raw_client.py ws_hold, in the background).
  class SocketHolders {
   public:
    SocketHolders(MobileFixture& f, int count, int seconds, bool identify = false);
    ~SocketHolders();
    // Once all were opened (or the holders' settling time is up).
    bool ready();
    // Their answer: "opened", "open_at_end", "open_from" (and "accepted",
    // "most_accepted_at_once", "accepted_open_at_end").
    json join();

   private:
    std::filesystem::path ready_;
    std::thread thread_;
    json result_;
  };
  bool reached(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void release(const std::string& name);
  // Releases these sync points when the holder goes (a test that fails
  // half-way leaves no simulator waiting at one).
  std::shared_ptr<void> release_at_end(std::vector<std::string> names);

  // tests/mobile/raw_client.py with these arguments; its JSON answer.
  json raw(const std::string& args);
  // curl with these arguments; answers {"status", "body", "headers"}.
  json curl(const std::string& args);

  std::vector<std::filesystem::path> stored_files() const;  // in mobile_uploads, sorted

  TempDir dir_;
  EventRecorder events_{std::chrono::seconds(30)};
  App app_;
  CatalogState* catalog_ = nullptr;
  std::shared_ptr<capture::token::CaptureTokenState> token_;
  std::shared_ptr<ServerState> state_;
  std::unique_ptr<MobileServer> custom_;
  std::vector<std::unique_ptr<Phone>> held_;  // identified_phone's
  std::filesystem::path uploads_;
  std::filesystem::path sync_;
  std::uint16_t port_ = kPort;
  bool started_ = false;
};

}  // namespace ostrel::mobile::testing

namespace ostrel::remote_viewer::testing {

// A registry entry with the given id, token, status and creation time.
RemoteDevice device(std::string id, std::string token, std::string status, std::string created);

// The viewer side without network: an application over a temporary folder,
// its events recorded, and a fresh viewer state over its folders.
class ViewerFixture : public ::testing::Test {
 protected:
  ViewerFixture();
  ~ViewerFixture() override;
  // new_state over the application's folders (null, and a failure, if it fails).
  std::shared_ptr<RemoteInner> make();

  catalog::testing::TempDir dir_;
  mobile::testing::EventRecorder events_{std::chrono::seconds(5)};
  App app_;
};

}  // namespace ostrel::remote_viewer::testing
