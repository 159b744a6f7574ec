#pragma once
// A real temporary catalog behind the managed states with the history
// commands bound, called through the dispatcher as the front end calls
// them; plus a host that records queued thumbnails and sent events for the
// operations called directly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "history/history.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::history::testing {

using catalog::testing::TempDir;

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// What the operations asked of their host, in order.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> thumbnails;  // photo id, forced
  std::vector<std::pair<std::string, nlohmann::json>> events;

  std::vector<std::pair<std::string, bool>> take_thumbnails();
  std::vector<std::pair<std::string, nlohmann::json>> take_events();
};

// One history row: type, path ("<null>" for NULL), value, sequence.
struct Entry {
  std::string type;
  std::string path;
  std::string value;
  std::int64_t sequence = 0;
  bool operator==(const Entry&) const = default;
};
void PrintTo(const Entry& e, std::ostream* os);

class HistoryFixture : public ::testing::Test {
 protected:
  HistoryFixture();
  ~HistoryFixture() override;

  Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  std::string err(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  catalog::Database& db();
  const catalog::CatalogConfig& config();
  CatalogState& state() { return *state_; }
  // A host whose requests land in `recorded_`; proxy settings come from
  // the fixture's configuration folder.
  HistoryHost host();
  void set_proxy_settings(std::uint32_t long_edge, std::uint8_t quality = 85);

  // A photo of session "ses1" (patient "pat1") with a proxy size and
  // orientation; other columns are set with `set`.
  void add_photo(std::string_view id, std::int64_t width = 1920, std::int64_t height = 1080,
                 std::int32_t orientation = 1);
  void set(std::string_view photo_id, std::string_view assignments);
  // Appends entries straight into the table (sequence 0, 1, ...) and sets
  // the cursor.
  void add_entries(std::string_view photo_id, const std::vector<std::string>& types, std::int64_t cursor);

  // The photo's proxy file (as its row names it), and JPEG files written
  // at its proxy and original places (the original also sets raw_path).
  std::filesystem::path proxy_file(std::string_view photo_id);
  std::filesystem::path write_proxy(std::string_view photo_id, std::uint32_t width, std::uint32_t height,
                                    std::string_view extra_args = "");
  std::filesystem::path write_original(std::string_view photo_id, std::uint32_t width, std::uint32_t height,
                                       std::string_view extra_args = "");

  std::int64_t cursor(std::string_view photo_id);
  std::vector<Entry> entries(std::string_view photo_id);
  std::vector<std::string> types(std::string_view photo_id);
  // (kind, parameter value or "<null>") of the photo's journal, oldest first.
  std::vector<std::pair<std::string, std::string>> journal(std::string_view photo_id);
  std::string text(std::string_view sql);  // first column of the first row, "<null>" for NULL
  std::optional<double> real(std::string_view sql);

  TempDir dir_;
  App app_;
  Dispatcher dispatcher_{app_};
  CatalogState* state_ = nullptr;
  Recorded recorded_;
};

// Writes a JPEG with ImageMagick (a gradient, so that turns are visible).
void make_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
               std::string_view extra_args = "");
// Runs a shell command, failing the test when it fails.
void run(const std::string& command);

}  // namespace ostrel::history::testing
