#pragma once
// Helpers of the capture tests: shell tools, files made byte by byte, an
// event recorder, and FtpFixture: the FTP server's state over a real
// temporary catalog, driven by real clients (ftplib, curl, lftp) on
// loopback inside the test's own network namespace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/ftp_state.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"

namespace ostrel::capture::testing {

using catalog::testing::TempDir;
using json = nlohmann::ordered_json;

// Runs a shell command; answers its exit status and fills `out`.
int run_shell(const std::string& command, std::string* out = nullptr);
// Runs a shell command that must succeed; answers its standard output.
std::string sh(const std::string& command);
std::string q(const std::filesystem::path& p);

void write_bytes(const std::filesystem::path& p, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& p);
std::string sha256_of(const std::filesystem::path& p);

// Waits (polling) until `pred` holds; false after `limit`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Little structures made byte by byte.
std::string tiny_jpeg(std::size_t body = 100);  // FF D8, `body` bytes, FF D9

// Every event the application sent, in order.
class EventRecorder {
 public:
  App::EventSink sink();
  struct Event {
    std::string name;
    json payload;
  };
  std::vector<Event> all() const;
  std::vector<json> named(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Waits until `count(name) >= n`.
  bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(90));
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The server's state over a real catalog with patient "p1" and session "s1".
class FtpFixture : public ::testing::Test {
 protected:
  explicit FtpFixture(FtpServerOptions options = {});
  ~FtpFixture() override;

  FtpServerState& state() { return *state_; }
  App& app() { return app_; }
  std::filesystem::path upload() const;
  std::string user() const { return credentials_.first; }
  std::string password() const { return credentials_.second; }

  // ftp_start_server for the session; fails the test on error.
  FtpServerInfo start(const std::string& session = "s1", const std::string& patient = "p1");

  // The ftplib client (ftp_client.py) with these steps; answers its results.
  json client(const json& steps);
  // The same in the background; join() answers the results.
  class Background {
   public:
    Background(FtpFixture& f, json steps);
    ~Background();
    json join();

   private:
    std::thread thread_;
    json result_;
  };
  // A sync point of the client: waits until it is reached, then releases it.
  bool reached(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(60));
  void release(const std::string& name);

  // Steps: connect and log in with the right credentials.
  json login_steps(int conn = 0, const std::string& encoding = "utf-8") const;

  // An ImageMagick JPEG (distinct content per colour and size).
  std::filesystem::path jpeg(const std::string& name, const std::string& color = "red", int w = 64, int h = 48);
  std::filesystem::path dng(const std::string& name, int w = 64, int h = 48);

  std::int64_t photos_in(std::string_view session);
  std::vector<std::string> raw_hashes(std::string_view patient, std::string_view session);
  // Waits until the queue has nothing in hand.
  bool queue_idle(std::chrono::milliseconds limit = std::chrono::seconds(90));

  TempDir dir_;
  App app_;
  CatalogState* catalog_ = nullptr;
  EventRecorder events_;
  std::shared_ptr<FtpServerState> state_;
  std::filesystem::path files_;
  std::filesystem::path sync_;
  std::pair<std::string, std::string> credentials_;
};

}  // namespace ostrel::capture::testing
