/*
 * Builds a real temporary catalog seeded with one patient and one session, and gives the tests
 * helpers to plant rows and image files, run commands and read the tables back. Commands go
 * through the dispatcher as JSON text, and their thumbnail requests and events come back through
 * the managed hook and the event sink. Operations called directly use host() instead, which fills
 * the same recorded lists, so both routes are checked alike. Construction opens the catalog only
 * after the state, hook, sink and commands are in place, and the database helpers need that
 * catalog to be open.
 */
#include "history/history_fixture.h"

#include <fmt/core.h>

#include <cstdlib>

#include "catalog/catalog_manager.h"
#include "catalog/thumbnail_regen.h"
#include "core/json.h"
#include "catalog/catalog_test_support.h"
#include "lib/commands.h"
#include "settings/proxy_settings.h"

namespace ostrel::history::testing {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, bool>> Recorded::take_thumbnails() {
  std::lock_guard lock(mutex);
  // The exchange empties the list, so a second take answers only what was recorded since the
  // first.
  return std::exchange(thumbnails, {});
}

std::vector<std::pair<std::string, nlohmann::json>> Recorded::take_events() {
  std::lock_guard lock(mutex);
  return std::exchange(events, {});
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Entry's namespace; failed
// comparisons then print the fields.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.type << ", " << e.path << ", " << e.value << ", " << e.sequence << "}";
}

// app_ is built from dir_.path(), which relies on dir_ being declared before app_ in the class.
HistoryFixture::HistoryFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  state_ = &app_.state().manage_new<CatalogState>();
  auto& hook = app_.state().manage_new<ThumbnailRegenHook>();
  hook.enqueue = [this](std::string_view id, bool forced) {
    std::lock_guard lock(recorded_.mutex);
    // The id is copied because the view need not outlive the call, while the record does.
    recorded_.thumbnails.emplace_back(std::string(id), forced);
  };
  app_.set_event_sink([this](std::string_view event, const std::string& payload) {
    std::lock_guard lock(recorded_.mutex);
    // Payloads are parsed so that tests compare values and not the spelling or key order of the
    // text.
    recorded_.events.emplace_back(std::string(event), nlohmann::json::parse(payload));
  });
  register_history_commands(dispatcher_);
  set_proxy_settings(1920);
  // db() dereferences the open catalog, so the seed rows are only tried once there is one.
  if (!catalog::testing::open_new_catalog(*state_, dir_ / "catalog")) return;
  auto r = db().execute("INSERT INTO patients (id, nom, prenom) VALUES ('pat1', 'Dupont', 'Marie')");
  // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
  EXPECT_TRUE(r) << r.error();
  r = db().execute("INSERT INTO sessions (id, patient_id, created_at, captured_at) "
                   "VALUES ('ses1', 'pat1', '2024-01-01 10:00:00', '2024-01-01 10:00:00')");
  EXPECT_TRUE(r) << r.error();
}

// Runs before any member is destroyed. The hook and the sink write to recorded_ through this, and
// recorded_ is the first member to go.
HistoryFixture::~HistoryFixture() { app_.runtime().shutdown(); }

Answer HistoryFixture::call(std::string_view name, const nlohmann::json& args) {
  auto answer = dispatcher_.call_now(name, args.dump());
  Answer a;
  a.ok = answer.ok;
  // The body is JSON only on success; on failure it is the plain message and must not be parsed.
  if (answer.ok) a.value = nlohmann::json::parse(answer.body);
  else a.error = answer.body;
  return a;
}

// A refused command fails the test but still returns, with a null value, so the caller carries on.
nlohmann::json HistoryFixture::ok(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_TRUE(a.ok) << name << " " << args.dump() << " -> " << a.error;
  return a.value;
}

std::string HistoryFixture::err(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " " << args.dump() << " -> " << a.value.dump();
  return a.error;
}

// The lock ends on return while the reference lives on. The catalog must be open, since the last
// dereference reaches into it.
catalog::Database& HistoryFixture::db() {
  auto guard = state_->catalog.lock();
  return (***guard).db();  // the tests touch the database between calls only
}

const catalog::CatalogConfig& HistoryFixture::config() {
  auto guard = state_->catalog.lock();
  return (***guard).config();
}

// The callbacks capture this, so the host must not outlive the fixture.
HistoryHost HistoryFixture::host() {
  HistoryHost h;
  h.enqueue_thumbnail = [this](std::string_view id, bool forced) {
    std::lock_guard lock(recorded_.mutex);
    recorded_.thumbnails.emplace_back(std::string(id), forced);
  };
  h.emit = [this](std::string_view event, const OrderedJson& payload) {
    std::lock_guard lock(recorded_.mutex);
    // Going through text turns the ordered payload into the same sorted JSON type that the event
    // sink records.
    recorded_.events.emplace_back(std::string(event), nlohmann::json::parse(payload.dump()));
  };
  // Looked up at each call, not captured when the host is built.
  h.proxy_config = [this] { return settings::get_proxy_config(app_.folders().config); };
  return h;
}

void HistoryFixture::set_proxy_settings(std::uint32_t long_edge, std::uint8_t quality) {
  auto cfg = settings::fixed_proxy_defaults();
  cfg.preset = settings::ProxyPreset::Custom;
  cfg.proxy_max_size = long_edge;
  cfg.proxy_quality = quality;
  auto saved = settings::save_proxy_config(app_.folders().config, cfg);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(saved) << saved.error();
}

void HistoryFixture::add_photo(std::string_view id, std::int64_t width, std::int64_t height,
                               std::int32_t orientation) {
  // ?1 is used three times: id "c0" gives proxy path media/pat1/ses1/proxy/c0.jpg and file name
  // c0.jpg.
  auto r = db().execute(
      "INSERT INTO photos (id, session_id, proxy_path, width, height, orientation, original_filename) "
      "VALUES (?1, 'ses1', 'media/pat1/ses1/proxy/' || ?1 || '.jpg', ?2, ?3, ?4, ?1 || '.jpg')",
      id, width, height, orientation);
  ASSERT_TRUE(r) << r.error();
}

// The assignments are spliced in as SQL, so text values need their own quotes. An id without a row
// changes nothing and still succeeds.
void HistoryFixture::set(std::string_view photo_id, std::string_view assignments) {
  auto r = db().execute("UPDATE photos SET " + std::string(assignments) + " WHERE id = ?", photo_id);
  ASSERT_TRUE(r) << r.error();
}

// Bypasses the commands, so no journal event is written. Sequences start at 0 on each call, and
// the cursor may lie below or above the last entry.
void HistoryFixture::add_entries(std::string_view photo_id, const std::vector<std::string>& types,
                                 std::int64_t cursor_value) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Only adjustments and presets get a path; other types store NULL.
    const bool geometry = types[i] != "adjustment" && types[i] != "preset";
    auto category = edit_category_of(types[i]).value_or("destructive");
    // Except for crops, the value is the entry's index as text, so two adjustments hold "0" and
    // "1".
    auto r = db().execute(
        "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, sequence, edit_type, "
        "edit_category) VALUES (?, ?, ?, ?, ?, ?)",
        photo_id, geometry ? std::optional<std::string>() : std::optional<std::string>("exposure"),
        types[i] == "crop" ? std::string(R"({"x":10,"y":20,"width":300,"height":200,"refWidth":1920,"refHeight":1080})")
                           : std::to_string(i),
        static_cast<std::int64_t>(i), types[i], category);
    ASSERT_TRUE(r) << r.error();
  }
  set(photo_id, "current_sequence = " + std::to_string(cursor_value));
}

fs::path HistoryFixture::proxy_file(std::string_view photo_id) {
  auto stored = db().query_value<std::string>("SELECT proxy_path FROM photos WHERE id = ?", photo_id);
  return stored ? config().resolve(*stored) : fs::path();
}

// The photo row must exist first, because the file's place is read from it.
fs::path HistoryFixture::write_proxy(std::string_view photo_id, std::uint32_t width, std::uint32_t height,
                                     std::string_view extra_args) {
  fs::path path = proxy_file(photo_id);
  make_jpeg(path, width, height, extra_args);
  return path;
}

fs::path HistoryFixture::write_original(std::string_view photo_id, std::uint32_t width, std::uint32_t height,
                                        std::string_view extra_args) {
  const std::string relative = "media/pat1/ses1/raw/" + std::string(photo_id) + ".jpg";
  fs::path path = config().resolve(relative);
  make_jpeg(path, width, height, extra_args);
  set(photo_id, "raw_path = '" + relative + "'");
  return path;
}

// -1 stands for a NULL cursor as well as a stored -1; -99 means the lookup itself gave nothing.
std::int64_t HistoryFixture::cursor(std::string_view photo_id) {
  return db().query_value<std::int64_t>("SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?", photo_id)
      .value_or(-99);
}

std::vector<Entry> HistoryFixture::entries(std::string_view photo_id) {
  std::vector<Entry> out;
  auto r = db().query_each(
      "SELECT COALESCE(edit_type, '<null>'), COALESCE(parameter_path, '<null>'), parameter_value, sequence "
      "FROM photo_adjustments_history WHERE photo_id = ? ORDER BY sequence",
      [&](const catalog::Row& row) -> Status {
        out.push_back({row.get<std::string>(0).value(), row.get<std::string>(1).value(),
                       row.get<std::string>(2).value(), row.get<std::int64_t>(3).value()});
        return {};
      },
      photo_id);
  EXPECT_TRUE(r) << r.error();
  return out;
}

std::vector<std::string> HistoryFixture::types(std::string_view photo_id) {
  std::vector<std::string> out;
  for (const auto& e : entries(photo_id)) out.push_back(e.type);
  return out;
}

// Rowid order is the order of insertion, even when events share a time.
std::vector<std::pair<std::string, std::string>> HistoryFixture::journal(std::string_view photo_id) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = db().query_each(
      "SELECT kind, COALESCE(parameter_value, '<null>') FROM photo_edit_events WHERE photo_id = ? ORDER BY rowid",
      [&](const catalog::Row& row) -> Status {
        out.emplace_back(row.get<std::string>(0).value(), row.get<std::string>(1).value());
        return {};
      },
      photo_id);
  EXPECT_TRUE(r) << r.error();
  return out;
}

// Errors, missing rows and NULL each become a marker text, so a failed comparison shows what
// happened.
std::string HistoryFixture::text(std::string_view sql) {
  auto stmt = db().prepare(sql);
  if (!stmt) return "<error " + stmt.error() + ">";
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return "<no row>";
  auto row = stmt->row();
  if (row.is_null(0)) return "<null>";
  switch (row.type(0)) {
    case catalog::ColumnType::Integer: return std::to_string(row.get<std::int64_t>(0).value());
    case catalog::ColumnType::Real: return fmt::format("{}", row.get<double>(0).value());
    default: return row.get<std::string>(0).value_or("<blob>");
  }
}

std::optional<double> HistoryFixture::real(std::string_view sql) {
  // The outer result covers a failed query and the inner optional a NULL; both end as nullopt.
  auto v = db().query_value<std::optional<double>>(sql);
  return v ? *v : std::nullopt;
}

void run(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

void make_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height, std::string_view extra_args) {
  fs::create_directories(path.parent_path());
  // The extra arguments stand between input and output, so they act on the gradient before it is
  // written.
  run(fmt::format("convert -size {}x{} gradient:red-blue {} '{}'", width, height, extra_args, path.string()));
}

}  // namespace ostrel::history::testing
