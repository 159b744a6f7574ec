/*
 * Sets up an app on a temporary catalog with one patient and one session, and gives tests the
 * means to fill and question it. Photos and history rows are written straight into the database,
 * while commands go through the dispatcher as JSON text, as a frontend call would. Events the app
 * emits are parsed into a list guarded by a mutex, and the wait functions sleep on a condition
 * variable until that list satisfies them. A photo has to be added before its cursor can be set.
 * The free functions make and measure JPEG files, mostly through ImageMagick's `convert`.
 */
#include "thumbnails/thumbs_fixture.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "catalog/catalog_manager.h"
#include "core/atomic_file.h"
#include "gpu/gpu_state.h"
#include "gpu/processor.h"
#include "lib/commands.h"
#include "thumbnails/queue.h"

namespace ostrel::thumbnails::testing {

namespace fs = std::filesystem;

ThumbsFixture::ThumbsFixture(bool with_queue) : app_(catalog::testing::app_folders_in(dir_.path())) {
  state_ = &app_.state().manage_new<CatalogState>();
  app_.state().manage_new<GpuState>();
  // Set before the queue starts, so that none of its events is missed. The lock is needed because
  // events can come from a thread other than the test's.
  app_.set_event_sink([this](std::string_view event, const std::string& payload) {
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload));
    events_cv_.notify_all();
  });
  register_thumbnails_commands(dispatcher_);
  if (with_queue) ostrel::start_thumbnail_queue(app_);
  root_ = catalog::CatalogConfig::make(dir_ / "catalog").root_path;
  if (!catalog::testing::open_new_catalog(*state_, dir_ / "catalog")) return;
  // add_photo relies on these two ids: it files each photo under 'ses1' and builds its path from
  // both.
  auto r = db().execute("INSERT INTO patients (id, nom, prenom) VALUES ('pat1', 'Dupont', 'Marie')");
  EXPECT_TRUE(r) << r.error();
  r = db().execute("INSERT INTO sessions (id, patient_id, created_at, captured_at) "
                   "VALUES ('ses1', 'pat1', '2024-01-01 10:00:00', '2024-01-01 10:00:00')");
  EXPECT_TRUE(r) << r.error();
}

// The event sink uses members of this object, so the queue and then the runtime are stopped here,
// while those members still exist. The queue is stopped even if the constructor did not start it.
ThumbsFixture::~ThumbsFixture() {
  ostrel::stop_thumbnail_queue(app_);
  app_.runtime().shutdown();
}

Answer ThumbsFixture::call(std::string_view name, const nlohmann::json& args) {
  auto answer = dispatcher_.call_now(name, args.dump());
  Answer a;
  a.ok = answer.ok;
  // Only a successful body is JSON; a failed one is the error text itself and must not be parsed.
  if (answer.ok) a.value = nlohmann::json::parse(answer.body);
  else a.error = answer.body;
  return a;
}

nlohmann::json ThumbsFixture::ok(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_TRUE(a.ok) << name << " " << args.dump().substr(0, 300) << " -> " << a.error;
  return a.value;
}

std::string ThumbsFixture::err(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " " << args.dump().substr(0, 300) << " -> " << a.value.dump().substr(0, 300);
  return a.error;
}

// Throws because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
LockedDb ThumbsFixture::db() {
  auto open = lock_open_catalog(*state_);
  if (!open) throw std::runtime_error(open.error());
  return LockedDb(std::move(*open));
}

void ThumbsFixture::close_catalog() {
  auto guard = state_->catalog.lock();
  (**guard).reset();
}

// The row stores the path relative to the catalog root, while the caller gets the full path. `?1`
// appears twice in the SQL, so the id is bound once and also names the original file.
fs::path ThumbsFixture::add_photo(std::string_view id, std::uint32_t width, std::uint32_t height,
                                  std::string_view created_at) {
  const std::string rel = fmt::format("media/pat1/ses1/proxy/{}.jpg", id);
  make_jpeg(root_ / rel, width, height);
  auto r = db().execute(
      "INSERT INTO photos (id, session_id, proxy_path, width, height, original_filename, created_at) "
      "VALUES (?1, 'ses1', ?2, ?3, ?4, ?1 || '.jpg', ?5)",
      id, rel, width, height, created_at);
  EXPECT_TRUE(r) << r.error();
  return root_ / rel;
}

// Does not move the photo's cursor; set_cursor must follow for the entry to come into force.
void ThumbsFixture::add_entry(std::string_view photo_id, std::string_view type, std::optional<std::string_view> path,
                              std::string_view value, std::int64_t sequence) {
  auto r = db().execute(
      "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, sequence, edit_type) "
      "VALUES (?, ?, ?, ?, ?)",
      photo_id, path, value, sequence, type);
  ASSERT_TRUE(r) << r.error();
}

void ThumbsFixture::set_cursor(std::string_view photo_id, std::int64_t cursor) {
  // An UPDATE that matches no row still succeeds, so a mistyped id passes unnoticed here.
  auto r = db().execute("UPDATE photos SET current_sequence = ? WHERE id = ?", cursor, photo_id);
  ASSERT_TRUE(r) << r.error();
}

std::string ThumbsFixture::text(std::string_view sql) { return catalog::testing::query_text_or_null(db(), sql); }

std::vector<std::pair<std::string, nlohmann::json>> ThumbsFixture::events() {
  std::lock_guard lock(events_mutex_);
  return events_;
}

// Counts events since the fixture was built, not since this call: if one has already arrived, a
// count of 2 waits for just one more. Returns false on timeout.
bool ThumbsFixture::wait_events(std::string_view name, std::size_t count, int timeout_ms) {
  std::unique_lock lock(events_mutex_);
  return events_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n >= count;
  });
}

bool ThumbsFixture::wait_photo_event(std::string_view name, std::string_view photo_id, int timeout_ms) {
  std::unique_lock lock(events_mutex_);
  // The name is compared first, since value() throws on a payload that is not an object.
  return events_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : events_)
      if (e.first == name && e.second.value("photoId", "") == photo_id) return true;
    return false;
  });
}

void run(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

void make_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height, std::string_view spec) {
  fs::create_directories(path.parent_path());
  run(fmt::format("convert -size {}x{} '{}' -quality 95 '{}'", width, height, spec, path.string()));
}

std::array<int, 3> pixel_of(const fs::path& jpeg, std::uint32_t x, std::uint32_t y) {
  // fmt turns doubled braces into single ones, so for x 390 and y 150 the first part reads
  // `p{390,150}.r`. Channels come out as whole numbers from 0 to 255.
  std::string cmd = fmt::format("convert '{}' -format '%[fx:int(255*p{{{},{}}}.r)] %[fx:int(255*p{{{},{}}}.g)] "
                                "%[fx:int(255*p{{{},{}}}.b)]' info:",
                                jpeg.string(), x, y, x, y, x, y);
  // -1 in all three channels means the pixel could not be read.
  std::array<int, 3> rgb{-1, -1, -1};
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%d %d %d", &rgb[0], &rgb[1], &rgb[2]) != 3) rgb = {-1, -1, -1};
    pclose(p);
  }
  return rgb;
}

std::pair<std::uint32_t, std::uint32_t> size_of_jpeg_bytes(const std::string& bytes) {
  // Baseline SOF0 (0xFFC0): height then width, big-endian.
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    const std::size_t len = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    if (marker == 0xC0 || marker == 0xC2) {
      // char may be signed, so bytes pass through unsigned char first. The bytes 0x01 0x90 then
      // give 256 + 144 = 400.
      const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
      return {(b(i + 7) << 8) | b(i + 8), (b(i + 5) << 8) | b(i + 6)};
    }
    i += 2 + len;
  }
  return {0, 0};
}

bool have_gpu() {
  // Static, so the costly probe runs once per process and later calls reuse its answer.
  static const bool available = gpu::create_processor().has_value();
  return available;
}

}  // namespace ostrel::thumbnails::testing
