#pragma once
// A real temporary catalog (database and media tree on disk) behind the
// managed catalog state, with the patient and catalog-lifecycle commands
// bound and called through the dispatcher as the front end calls them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::catalog::testing {

struct PatientsAnswer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

class PatientsFixture : public ::testing::Test {
 protected:
  PatientsFixture();
  ~PatientsFixture() override;

  PatientsAnswer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  std::string err(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  CatalogManager& catalog();
  Database& db();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path media() const { return root_ / "media"; }
  std::filesystem::path thumbnail_cache() const { return dir_.path() / "cache" / "thumbnails"; }

  void add_patient(std::string_view id, std::string_view nom = "Dupont", std::string_view prenom = "Marie");
  void add_session(std::string_view id, std::string_view patient_id, std::string_view title = "Séance");
  // A photo with its three files written in the session's folders:
  // media/patients/<p>/sessions/<s>/{raw/<id>.CR2, proxy/<id>.jpg, thumbs/<id>.jpg}.
  void add_photo(std::string_view id, std::string_view patient_id, std::string_view session_id,
                 std::string_view raw_bytes = "", std::optional<std::string> raw_hash = std::nullopt);
  // Relative stored paths of a photo's files.
  static std::string raw_rel(std::string_view p, std::string_view s, std::string_view id);
  static std::string proxy_rel(std::string_view p, std::string_view s, std::string_view id);
  static std::string thumb_rel(std::string_view p, std::string_view s, std::string_view id);

  bool on_disk(std::string_view relative) const;
  std::string column(std::string_view sql);  // first column of the first row as text, "<null>" for NULL

  // Events sent by the commands, in order.
  std::vector<std::pair<std::string, nlohmann::json>> events();

  TempDir dir_;
  std::filesystem::path root_;
  App app_;
  Dispatcher dispatcher_{app_};
  CatalogState* state_ = nullptr;

 private:
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Writes a whole file (parents made), for fixtures.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);
// The BLAKE3 hash of a file as the b3sum tool prints it.
std::string b3sum_of(const std::filesystem::path& path);

}  // namespace ostrel::catalog::testing
