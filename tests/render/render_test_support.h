#pragma once
// Helpers of the render and export tests: temporary folders, a real catalog
// with one patient, one session and photos, fixture images made with
// ImageMagick, and running command-line tools.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "core/temp_dir.h"
#include "render/render.h"

namespace ostrel::render::testing {

using ostrel::test_support::TempDir;

// A catalog in `root` with patient "p1" (Jean Dupont) and session "s1".
catalog::CatalogManager make_catalog(const std::filesystem::path& root);
// The same, opened in a CatalogState.
void open_into(CatalogState& state, const std::filesystem::path& root);

void exec(catalog::Database& db, std::string_view sql);

// Adds a photo row (parametric geometry, proxy size width x height).
void add_photo(catalog::Database& db, std::string_view id, std::uint32_t width = 40, std::uint32_t height = 30,
               std::string_view original_filename = "IMG_1.JPG");
// Appends a history row and moves the cursor onto it.
void add_history(catalog::Database& db, std::string_view photo_id, std::optional<std::string> path,
                 std::string value, std::optional<std::string> edit_type = "adjustment");

// Runs a command line; answers its standard output (fails the test on a
// non-zero exit).
std::string run(const std::string& command);
std::string shell_quote(const std::string& text);

// An RGBA image whose every pixel differs: r = x * 7, g = y * 11, b = x + y.
Image pattern(std::uint32_t width, std::uint32_t height);
// Writes `image` as a 4:4:4 JPEG of quality 100 (ImageMagick) or a PNG.
void write_jpeg(const Image& image, const std::filesystem::path& path);
void write_png(const Image& image, const std::filesystem::path& path);
// Decodes any image file to RGBA with ImageMagick.
Image read_rgba(const std::filesystem::path& path);

// True when a GPU processor can be made on this machine.
bool gpu_available();

}  // namespace ostrel::render::testing
