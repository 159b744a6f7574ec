#pragma once
// A real temporary catalog behind the managed states, with every session,
// specialty, clinical-case, scenario, guide and home-search command bound,
// called through the dispatcher as the front end calls them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "sessions/capture_guide.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::catalog::testing {

// The answer of one call: the JSON result, or the error text.
struct Answer {
  bool ok = false;
  nlohmann::json value;  // the result when ok
  std::string error;     // the error text otherwise
};

class SessionsFixture : public ::testing::Test {
 protected:
  SessionsFixture();
  ~SessionsFixture() override;

  // Calls a command with a JSON object of arguments.
  Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // Calls and expects success; answers the result.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // Calls and expects failure; answers the error text.
  std::string err(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  Database& db();
  CatalogManager& catalog();
  // Closes the catalog (the state then holds none).
  void close_catalog();

  // Rows made directly in the database.
  void add_patient(std::string_view id, std::string_view nom = "Dupont", std::string_view prenom = "Marie");
  // A session row with a given creation time (ordering tests).
  void add_session(std::string_view id, std::string_view patient_id, std::optional<std::string> title = std::nullopt,
                   std::optional<std::string> specialty = std::nullopt,
                   std::string_view created_at = "2024-01-01 10:00:00");
  void add_photo(std::string_view id, std::string_view session_id, std::string_view created_at = "2024-01-01 10:00:00",
                 std::optional<std::string> captured_exif = std::nullopt);
  // The step the photo stands on, or "<null>".
  std::string step_of(std::string_view photo_id);

  TempDir dir_;
  App app_;
  Dispatcher dispatcher_{app_};
  CatalogState* state_ = nullptr;
  CaptureGuideState* guide_ = nullptr;
};

}  // namespace ostrel::catalog::testing
