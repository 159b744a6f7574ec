#pragma once
// Helpers of the analysis tests: detector models built at test time with
// python3-onnx, images drawn in memory or with ImageMagick, a real temporary
// catalog behind the managed state with the analysis commands bound.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "analysis/face_detection.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "render/render.h"

namespace ostrel::analysis::testing {

using catalog::testing::LogCapture;
using catalog::testing::TempDir;

// Writes a detector model from a spec (see make_face_model.py).
void make_model(const std::filesystem::path& out, const nlohmann::json& spec);

// A detector that looks only at the given files.
FaceDetector detector_at(std::vector<std::filesystem::path> candidates);

// A W x H RGBA image of one colour.
render::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
void fill_rect(render::Image& img, int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Runs a shell command (ImageMagick) and fails the test on error.
void run(const std::string& command);

// Decodes an image file to RGBA.
render::Image load(const std::filesystem::path& path);

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
  std::string body;  // raw text as answered
};

class CatalogFixture : public ::testing::Test {
 protected:
  CatalogFixture();
  Answer call(std::string_view name, const nlohmann::json& args);
  catalog::Database& db();
  catalog::CatalogManager& catalog();
  void exec(std::string_view sql);
  std::filesystem::path root() { return catalog().config().root_path; }

  TempDir dir_;
  App app_;
  Dispatcher dispatcher_{app_};
  CatalogState* state_ = nullptr;
};

// Keys of a JSON object text in written order.
std::vector<std::string> keys_in_order(const std::string& object_text);

}  // namespace ostrel::analysis::testing
