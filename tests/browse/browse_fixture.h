#pragma once
// A real temporary catalog behind the managed states with the browsing
// commands bound, called through the dispatcher as the front end calls
// them, and helpers that seed patients, sessions and photos directly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::browse::testing {

using catalog::testing::TempDir;

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// Keys of a JSON object in their written order.
std::vector<std::string> keys_in_order(const std::string& object_text);

class BrowseFixture : public ::testing::Test {
 protected:
  BrowseFixture();
  ~BrowseFixture() override;

  Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // The answer's raw JSON text (key order as written).
  std::string call_text(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  std::string err(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  catalog::Database& db();
  catalog::CatalogManager& catalog();
  void close_catalog();
  void exec(std::string_view sql);
  std::int64_t count(std::string_view sql);
  std::string text(std::string_view sql);  // NULL reads as "<null>"

  void add_patient(std::string_view id, std::string_view nom = "Dupont", std::string_view prenom = "Marie",
                   bool demo = false);
  void add_session(std::string_view id, std::string_view patient_id, std::optional<std::string> title = std::nullopt,
                   std::optional<std::string> specialty = std::nullopt,
                   std::optional<std::string> class_ids = std::nullopt);
  void add_photo(std::string_view id, std::string_view session_id, std::string_view created_at = "2024-01-01 10:00:00",
                 std::optional<std::string> captured_exif = std::nullopt);
  // One patient "pat1" with session "s1" and photos "p1".."pN".
  void seed_simple(int photos);

  TempDir dir_;
  App app_;
  Dispatcher dispatcher_{app_};
  CatalogState* state_ = nullptr;
};

}  // namespace ostrel::browse::testing
