#pragma once
// Helpers shared by the suites that drive the application over a temporary
// catalog (capture, Nikon): shell tools, files made byte by byte, an event
// recorder, and the catalog's patients, photos and stored originals.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_state.h"
#include "lib/app.h"

namespace ostrel::catalog::testing {

// Runs a shell command; answers its exit status and fills `out`.
int run_shell(const std::string& command, std::string* out = nullptr);
// Runs a shell command that must succeed; answers its output.
std::string sh(const std::string& command);
// The path quoted for the shell.
std::string q(const std::filesystem::path& p);

void write_bytes(const std::filesystem::path& p, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& p);
std::string sha256_file(const std::filesystem::path& p);

// A helper program (a simulator of tests/tools) started with its standard
// output on a pipe, and the first line it wrote, read for at most `limit`.
// `pid` is -1 when it could not start; the caller closes `out_fd` and reaps
// `pid`.
struct StartedTool {
  int pid = -1;
  int out_fd = -1;
  std::string first_line;
};
StartedTool start_tool(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits (polling) until `pred` holds; false after `limit`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// An ImageMagick JPEG at `p` (distinct content per colour and size).
void make_jpeg(const std::filesystem::path& p, const std::string& color, int w, int h);

// Patients "p1" (Dupont Marie) and "p2" (Martin Luc) with sessions "s1"
// and "s2".
void add_two_patients(CatalogState& catalog);
std::int64_t photos_in(CatalogState& catalog, std::string_view session);
// SHA-256 of each original stored for the session, sorted.
std::vector<std::string> raw_hashes(CatalogState& catalog, std::string_view patient, std::string_view session);

// Every event the application sent, in order, payloads parsed as `Json`.
template <class Json>
class BasicEventRecorder {
 public:
  explicit BasicEventRecorder(std::chrono::milliseconds default_wait) : default_wait_(default_wait) {}

  App::EventSink sink() {
    return [this](std::string_view name, const std::string& payload) {
      std::lock_guard lk(mutex_);
      events_.push_back({std::string(name), Json::parse(payload)});
      cv_.notify_all();
    };
  }
  struct Event {
    std::string name;
    Json payload;
  };
  std::vector<Event> all() const {
    std::lock_guard lk(mutex_);
    return events_;
  }
  std::vector<Json> named(std::string_view name) const {
    std::lock_guard lk(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::size_t count(std::string_view name) const { return named(name).size(); }
  // Waits until `count(name) >= n`.
  bool wait_count(std::string_view name, std::size_t n) { return wait_count(name, n, default_wait_); }
  bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t c = 0;
      for (const auto& e : events_) c += e.name == name;
      return c >= n;
    });
  }
  void clear() {
    std::lock_guard lk(mutex_);
    events_.clear();
  }

 private:
  std::chrono::milliseconds default_wait_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace ostrel::catalog::testing
