/*
 * Builds the inputs of the render tests: a catalog filled through SQL, and image files converted
 * by ImageMagick commands. The rows depend on each other, so make_catalog comes first, then
 * add_photo, which uses its session "s1", then add_history, which moves the cursor of that photo.
 * The image helpers go through run(), where a failing command becomes a test failure. Most
 * problems are reported through gtest assertions instead of return values, and an ASSERT ends just
 * the helper, not the test that called it.
 */
#include "render/render_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>

#include "catalog/database.h"
#include "gpu/processor.h"

namespace ostrel::render::testing {
namespace fs = std::filesystem;

catalog::CatalogManager make_catalog(const fs::path& root) {
  auto m = catalog::CatalogManager::create(catalog::CatalogConfig::make(root));
  EXPECT_TRUE(m) << (m ? "" : m.error());
  // The session refers to the patient, so the patient is inserted first.
  exec(m->db(),
       "INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Dupont', 'Jean');"
       "INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'Contrôle');");
  return std::move(*m);
}

void open_into(CatalogState& state, const fs::path& root) {
  // The catalog is built before the lock is taken, so the lock is held just for the assignment.
  auto m = make_catalog(root);
  auto guard = state.catalog.lock();
  ASSERT_TRUE(guard);
  **guard = std::move(m);
}

void exec(catalog::Database& db, std::string_view sql) {
  auto st = db.execute_batch(sql);
  ASSERT_TRUE(st) << st.error() << "\n" << sql;
}

void add_photo(catalog::Database& db, std::string_view id, std::uint32_t width, std::uint32_t height,
               std::string_view original_filename) {
  // The statement leaves current_sequence out; the cursor gets a value when add_history runs or a
  // test sets it.
  auto st = db.execute(
      "INSERT INTO photos (id, session_id, original_filename, width, height, geometry_model, orientation) "
      "VALUES (?1, 's1', ?2, ?3, ?4, 'parametric', 1)",
      std::string(id), std::string(original_filename), static_cast<std::int64_t>(width),
      static_cast<std::int64_t>(height));
  ASSERT_TRUE(st) << st.error();
}

void add_history(catalog::Database& db, std::string_view photo_id, std::optional<std::string> path,
                 std::string value, std::optional<std::string> edit_type) {
  // MAX over no rows is NULL, and NULL + 1 is still NULL, so COALESCE starts a photo at 0. With
  // rows 0 to 2 the next is 3. Photos are numbered independently.
  auto next = db.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(sequence) + 1, 0) FROM photo_adjustments_history WHERE photo_id = ?1",
      std::string(photo_id));
  ASSERT_TRUE(next) << next.error();
  auto st = db.execute(
      "INSERT INTO photo_adjustments_history (photo_id, sequence, parameter_path, parameter_value, edit_type) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      std::string(photo_id), *next, path, value, edit_type);
  ASSERT_TRUE(st) << st.error();
  // A test that wants an earlier cursor must set it after its last add_history call, since each
  // call moves it to the newest row.
  auto cur = db.execute("UPDATE photos SET current_sequence = ?1 WHERE id = ?2", *next, std::string(photo_id));
  ASSERT_TRUE(cur) << cur.error();
}

// Inside single quotes the shell treats every character literally except the quote itself. It is
// written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string run(const std::string& command) {
  std::string out;
  // The command passes through the shell, so callers quote their paths with shell_quote.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  // Output is appended by byte count, not as a C string, because read_rgba receives raw pixels
  // that may contain zero bytes.
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

Image pattern(std::uint32_t w, std::uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // The cast keeps the low byte: column 37 gives 259, stored as 3. As 7 and 11 are odd, red
      // and green repeat only after 256 columns or rows, so pixels stay distinct up to 256 x 256.
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 11);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = 255;
    }
  return img;
}

namespace {
void write_with_magick(const Image& image, const fs::path& path, const std::string& options) {
  const fs::path raw = path.string() + ".rgba";
  {
    // The block closes the stream, and so flushes it, before convert reads the file.
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  }
  // Raw RGBA has no header, so size and depth must stand before the input name. The options go in
  // unquoted because they may be several words.
  run("convert -size " + std::to_string(image.width) + "x" + std::to_string(image.height) + " -depth 8 rgba:" +
      shell_quote(raw.string()) + " -alpha off " + options + " " + shell_quote(path.string()));
  fs::remove(raw);
}
}  // namespace

void write_jpeg(const Image& image, const fs::path& path) {
  // Sampling 1x1 keeps colour at full resolution, which brings the decoded file close to the
  // pattern.
  write_with_magick(image, path, "-quality 100 -sampling-factor 1x1");
}

void write_png(const Image& image, const fs::path& path) { write_with_magick(image, path, ""); }

Image read_rgba(const fs::path& path) {
  Image img;
  std::string size = run("identify -format '%w %h' " + shell_quote(path.string()));
  std::sscanf(size.c_str(), "%u %u", &img.width, &img.height);
  std::string bytes = run("convert " + shell_quote(path.string()) + " -depth 8 rgba:-");
  img.pixels.assign(bytes.begin(), bytes.end());
  return img;
}

bool gpu_available() {
  // The function-local static tries to create a processor once per process; later calls reuse the
  // answer.
  static const bool available = gpu::create_processor().has_value();
  return available;
}

}  // namespace ostrel::render::testing
