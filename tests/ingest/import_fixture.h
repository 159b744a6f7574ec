#pragma once
// A real temporary catalog behind the managed states, an event recorder and
// the fixture files (JPEG, PNG, HEIC, DNG) an import test needs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sessions/capture_guide.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "ingest/ingest.h"
#include "ingest/ingest_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::ingest::testing {

class ImportFixture : public ::testing::Test {
 protected:
  ImportFixture();
  ~ImportFixture() override;

  ImportContext context();
  Result<std::vector<PhotoDonePayload>> run(std::vector<std::string> paths, std::string patient = "p1",
                                            std::string session = "s1", bool recursive = false,
                                            std::optional<std::string> method = std::nullopt);

  catalog::Database& db();
  catalog::CatalogManager& catalog();
  void close_catalog();
  void exec(std::string_view sql);
  std::int64_t count(std::string_view sql);
  std::string text(std::string_view sql);

  void add_patient(std::string_view id);
  void add_session(std::string_view id, std::string_view patient_id);

  // The session's media folder and the files in its three sub-folders.
  std::filesystem::path session_folder(std::string_view patient = "p1", std::string_view session = "s1");
  std::vector<std::string> media_files(std::string_view patient = "p1", std::string_view session = "s1");

  // Fixture files (ImageMagick, exiftool, the DNG writer of the RAW tests).
  std::filesystem::path jpeg(std::string_view name, int w = 64, int h = 48, std::string_view color = "red",
                             std::string_view exiftool_args = "");
  std::filesystem::path image(std::string_view name, int w = 64, int h = 48, std::string_view color = "blue");
  std::filesystem::path dng(std::string_view name, int w = 64, int h = 48, int orientation = 0);

  TempDir dir_;
  App app_;
  Dispatcher dispatcher_{app_};
  CatalogState* state_ = nullptr;
  CaptureGuideState* guide_ = nullptr;
  EventLog events_;
  RetryPolicy retry_ = quick_retries();
  std::filesystem::path work_;
  std::filesystem::path files_;
};

// Width and height of an image file (ImageMagick's identify).
std::pair<int, int> size_of(const std::filesystem::path& file);
std::string b3sum(const std::filesystem::path& file);
std::string sha256sum(const std::filesystem::path& file);

}  // namespace ostrel::ingest::testing
