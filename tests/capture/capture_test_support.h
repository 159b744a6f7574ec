#pragma once
// Helpers of the capture tests: shell tools, files made byte by byte, an
// event recorder, and FtpFixture: the FTP server's state over a real
// temporary catalog, driven by real clients (ftplib, curl, lftp) on
// loopback inside the test's own network namespace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/ftp_state.h"
#include "catalog/catalog_state.h"
#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"

namespace ostrel::capture::testing {

using catalog::testing::TempDir;
using json = nlohmann::ordered_json;

using catalog::testing::q;
using catalog::testing::read_bytes;
using catalog::testing::run_shell;
using catalog::testing::sh;
using catalog::testing::write_bytes;
inline std::string sha256_of(const std::filesystem::path& p) { return catalog::testing::sha256_file(p); }

// Waits (polling) until `pred` holds; false after `limit`.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return catalog::testing::wait_until(pred, limit);
}

// Little structures made byte by byte.
std::string tiny_jpeg(std::size_t body = 100);  // FF D8, `body` bytes, FF D9

// Steps of the ftplib client (ftp_client.py): one step, steps followed by
// more, the error text of a result (empty when it succeeded).
inline json step(const char* op, json fields = json::object()) {
  fields["op"] = op;
  return fields;
}
inline json with(json steps, std::initializer_list<json> more) {
  for (const auto& s : more) steps.push_back(s);
  return steps;
}
inline std::string err_of(const json& r) { return r.contains("err") ? r["err"].get<std::string>() : std::string(); }

// The files under a folder (at any depth), relative to it, sorted.
std::vector<std::string> files_under(const std::filesystem::path& folder);

// The catalog's database held by another program: the sqlite3 shell in a
// transaction of its own (BEGIN EXCLUSIVE), as a backup tool or a user's
// shell holds it, until release() or the end of the object.
class CatalogHeldElsewhere {
 public:
  CatalogHeldElsewhere(const std::filesystem::path& database, const std::filesystem::path& work);
  ~CatalogHeldElsewhere();
  CatalogHeldElsewhere(const CatalogHeldElsewhere&) = delete;
  CatalogHeldElsewhere& operator=(const CatalogHeldElsewhere&) = delete;
  bool holding() const { return holding_; }
  // Commits the shell's transaction and waits for the shell's end.
  void release();

 private:
  std::filesystem::path go_;
  std::thread shell_;
  bool holding_ = false;
};

// Every event the application sent, in order.
using EventRecorder = catalog::testing::BasicEventRecorder<json>;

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
  // The BLAKE3 the session's rows hold of their originals, and that of
  // files sent: each sorted, so that the two compare.
  std::vector<std::string> originals_in(std::string_view session);
  static std::vector<std::string> blake3_of(const std::vector<std::filesystem::path>& files);
  // Waits until the queue has nothing in hand.
  bool queue_idle(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // The catalog's database file.
  std::filesystem::path database() const;

  TempDir dir_;
  App app_;
  CatalogState* catalog_ = nullptr;
  EventRecorder events_{std::chrono::seconds(90)};
  std::shared_ptr<FtpServerState> state_;
  std::filesystem::path files_;
  std::filesystem::path sync_;
  std::pair<std::string, std::string> credentials_;
};

}  // namespace ostrel::capture::testing
