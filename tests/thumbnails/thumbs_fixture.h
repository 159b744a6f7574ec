#pragma once
// A real temporary catalog behind the managed states with the thumbnail and
// preset commands bound, called through the dispatcher as the front end
// calls them; proxies are JPEG files written by ImageMagick.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::thumbnails::testing {

using catalog::testing::TempDir;

// The catalog's connection, locked until the end of the full expression that
// asked for it: the regeneration queue's worker uses the same connection from
// its own thread, and a connection takes one thread at a time.
class LockedDb {
 public:
  explicit LockedDb(OpenCatalog open) : open_(std::move(open)) {}
  operator catalog::Database&() const { return open_.db(); }
  template <class... P>
  Result<std::int64_t> execute(std::string_view sql, const P&... params) const {
    return open_.db().execute(sql, params...);
  }
  template <class T, class... P>
  Result<T> query_value(std::string_view sql, const P&... params) const {
    return open_.db().template query_value<T>(sql, params...);
  }

 private:
  OpenCatalog open_;
};

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

class ThumbsFixture : public ::testing::Test {
 protected:
  // `with_queue` starts the regeneration queue as the program does.
  explicit ThumbsFixture(bool with_queue = false);
  ~ThumbsFixture() override;

  Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  std::string err(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  LockedDb db();
  CatalogState& state() { return *state_; }
  std::filesystem::path cache_dir() const { return app_.folders().cache / "thumbnails"; }
  void close_catalog();

  // A photo of session "ses1" whose proxy is a width x height JPEG (a
  // gradient); `created_at` orders the session listing.
  std::filesystem::path add_photo(std::string_view id, std::uint32_t width, std::uint32_t height,
                                  std::string_view created_at = "2024-01-01 10:00:00");
  // One history row; the photo's cursor becomes `cursor` when given.
  void add_entry(std::string_view photo_id, std::string_view type, std::optional<std::string_view> path,
                 std::string_view value, std::int64_t sequence);
  void set_cursor(std::string_view photo_id, std::int64_t cursor);
  std::string text(std::string_view sql);

  // Events sent so far (name, payload), and a wait for the n-th of a name.
  std::vector<std::pair<std::string, nlohmann::json>> events();
  bool wait_events(std::string_view name, std::size_t count, int timeout_ms = 60000);
  // A wait for an event of that name about that photo ("photoId").
  bool wait_photo_event(std::string_view name, std::string_view photo_id, int timeout_ms = 60000);

  TempDir dir_;
  App app_;
  Dispatcher dispatcher_{app_};
  CatalogState* state_ = nullptr;
  std::filesystem::path root_;
  std::mutex events_mutex_;
  std::condition_variable events_cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Writes a JPEG with ImageMagick (`spec` is the image: "gradient:red-blue",
// "xc:gray50", …).
void make_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
               std::string_view spec = "gradient:red-blue");
void run(const std::string& command);
// Pixel (x, y) of a JPEG as RGB, through ImageMagick.
std::array<int, 3> pixel_of(const std::filesystem::path& jpeg, std::uint32_t x, std::uint32_t y);
std::pair<std::uint32_t, std::uint32_t> size_of_jpeg_bytes(const std::string& bytes);
// Whether this machine has a GPU adapter (software ones count).
bool have_gpu();

}  // namespace ostrel::thumbnails::testing
