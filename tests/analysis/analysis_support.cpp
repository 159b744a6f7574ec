/*
 * Builds the inputs of the analysis tests and runs the commands under test: images come from
 * memory or a decoded file, detector models from an external script, and the fixture sends JSON
 * calls through its dispatcher to a catalog in a temporary folder. Failures are reported through
 * gtest from inside the helpers, so a caller goes on after a failed one unless it checks.
 */
#include "analysis_support.h"

#include <cstdlib>
#include <fstream>

#include "lib/commands.h"
#include "render/decode.h"

namespace ostrel::analysis::testing {

void run(const std::string& command) {
  const int rc = std::system(command.c_str());
  // A fatal assertion leaves only this function; the calling test carries on with whatever files
  // exist.
  ASSERT_EQ(rc, 0) << command;
}

void make_model(const std::filesystem::path& out, const nlohmann::json& spec) {
  const auto spec_path = out.string() + ".spec.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // spec before the script reads it.
  std::ofstream(spec_path) << spec.dump();
  run(std::string(ANALYSIS_PYTHON) + " " + OSTREL_SOURCE_DIR + "/tests/analysis/make_face_model.py '" + out.string() +
      "' '" + spec_path + "'");
}

FaceDetector detector_at(std::vector<std::filesystem::path> candidates) {
  return FaceDetector([candidates] { return candidates; });
}

render::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  render::Image img;
  img.width = w;
  img.height = h;
  // Widening before the product keeps large sizes from wrapping in 32 bits.
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    img.pixels[i * 4] = r;
    img.pixels[i * 4 + 1] = g;
    img.pixels[i * 4 + 2] = b;
    img.pixels[i * 4 + 3] = 255;
  }
  return img;
}

void fill_rect(render::Image& img, int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // The right and bottom edges are excluded and the rectangle is clipped to the image: x from 200
  // to 210 fills columns 200 to 209, centred on 204.5.
  for (int y = std::max(0, y0); y < std::min<int>(y1, static_cast<int>(img.height)); ++y)
    for (int x = std::max(0, x0); x < std::min<int>(x1, static_cast<int>(img.width)); ++x) {
      auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
}

render::Image load(const std::filesystem::path& path) {
  auto img = render::decode_file_rgba(path.string());
  EXPECT_TRUE(img) << path << ": " << (img ? "" : img.error());
  // A failed decode yields an empty 0 x 0 image, so later size checks fail too.
  return img ? std::move(*img) : render::Image{};
}

std::vector<std::string> keys_in_order(const std::string& object_text) {
  // The plain json type would sort the keys; ordered_json keeps them as written.
  auto ordered = nlohmann::ordered_json::parse(object_text);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  return keys;
}

CatalogFixture::CatalogFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  // The process-wide face detector looks in this test's own data folder only.
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  state_ = &app_.state().manage_new<CatalogState>();
  register_analysis_commands(dispatcher_);
  if (!catalog::testing::open_new_catalog(*state_, dir_ / "catalog")) return;
}

Answer CatalogFixture::call(std::string_view name, const nlohmann::json& args) {
  auto answer = dispatcher_.call_now(name, args.dump());
  Answer a;
  a.ok = answer.ok;
  a.body = answer.body;
  // Only a successful body is parsed as JSON; a failure's body is kept as plain error text.
  if (answer.ok) a.value = nlohmann::json::parse(answer.body);
  else a.error = answer.body;
  return a;
}

catalog::CatalogManager& CatalogFixture::catalog() {
  auto guard = state_->catalog.lock();
  return ***guard;
}

catalog::Database& CatalogFixture::db() { return catalog().db(); }

void CatalogFixture::exec(std::string_view sql) {
  auto r = db().execute_batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error();
}

}  // namespace ostrel::analysis::testing
