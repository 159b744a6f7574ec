/*
 * Builds a fresh catalog in a temporary directory for each test and drives the browse commands
 * through the dispatcher. Commands go in as JSON text and come back as an Answer, which ok() and
 * err() turn into a checked value or a checked refusal. The SQL helpers reach the same catalog
 * through state_, so a test can seed rows, call a command and read the stored columns. Those
 * helpers need an open catalog; after close_catalog() only command calls make sense.
 */
#include "browse_fixture.h"

#include "catalog/catalog_test_support.h"
#include "lib/commands.h"

namespace ostrel::browse::testing {

// Needs the raw answer text: plain nlohmann::json sorts its keys, while ordered_json keeps
// {"b":1,"a":2} as b, a.
std::vector<std::string> keys_in_order(const std::string& object_text) {
  auto ordered = nlohmann::ordered_json::parse(object_text);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  return keys;
}

// dir_ is declared before app_, so the directory exists when its path is used here and is
// destroyed after the app. state_ is a plain pointer to an object held by app_'s state.
BrowseFixture::BrowseFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  state_ = &app_.state().manage_new<CatalogState>();
  register_browse_commands(dispatcher_);
  if (!catalog::testing::open_new_catalog(*state_, dir_ / "catalog")) return;
}

BrowseFixture::~BrowseFixture() = default;

Answer BrowseFixture::call(std::string_view name, const nlohmann::json& args) {
  auto answer = dispatcher_.call_now(name, args.dump());
  Answer a;
  a.ok = answer.ok;
  // Only a successful body is parsed as JSON; a refusal is kept as plain text.
  if (answer.ok) a.value = nlohmann::json::parse(answer.body);
  else a.error = answer.body;
  return a;
}

std::string BrowseFixture::call_text(std::string_view name, const nlohmann::json& args) {
  auto answer = dispatcher_.call_now(name, args.dump());
  EXPECT_TRUE(answer.ok) << name << " -> " << answer.body;
  return answer.body;
}

// On an unexpected refusal this records a failure and returns a null value, and the test carries
// on.
nlohmann::json BrowseFixture::ok(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_TRUE(a.ok) << name << " " << args.dump() << " -> " << a.error;
  return a.value;
}

std::string BrowseFixture::err(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " " << args.dump() << " -> " << a.value.dump();
  return a.error;
}

catalog::Database& BrowseFixture::db() { return catalog().db(); }

catalog::CatalogManager& BrowseFixture::catalog() {
  auto guard = state_->catalog.lock();
  // The guard, the managed handle and the resettable holder are dereferenced in turn, so the
  // holder must not be empty.
  return ***guard;
}

void BrowseFixture::close_catalog() {
  auto guard = state_->catalog.lock();
  (*guard)->reset();
}

void BrowseFixture::exec(std::string_view sql) {
  auto r = db().execute_batch(sql);
  // ASSERT leaves only this helper; the calling test continues after the failure.
  ASSERT_TRUE(r) << sql << ": " << r.error();
}

std::int64_t BrowseFixture::count(std::string_view sql) {
  auto r = db().query_value<std::int64_t>(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error());
  // -1 cannot be mistaken for a real COUNT(*).
  return r ? *r : -1;
}

// Values are compared as text: integer 5 gives "5", while real 2.5 gives "2.500000".
std::string BrowseFixture::text(std::string_view sql) {
  std::string out = "<no row>";
  auto r = db().query_each(sql, [&](const catalog::Row& row) -> Status {
    if (row.is_null(0)) out = "<null>";
    else if (row.type(0) == catalog::ColumnType::Integer) out = std::to_string(*row.get<std::int64_t>(0));
    else if (row.type(0) == catalog::ColumnType::Real) out = std::to_string(*row.get<double>(0));
    else out = row.get<std::string>(0).value_or("<blob>");
    // Failing on purpose stops the query after one row; the check below lets exactly this message
    // through and reports other errors.
    return fail("first row read");
  });
  if (!r && r.error() != "first row read") return "<error " + r.error() + ">";
  return out;
}

void BrowseFixture::add_patient(std::string_view id, std::string_view nom, std::string_view prenom, bool demo) {
  auto r = db().execute("INSERT INTO patients (id, nom, prenom, is_demo) VALUES (?1, ?2, ?3, ?4)", id, nom, prenom,
                        demo ? 1 : 0);
  ASSERT_TRUE(r) << r.error();
}

void BrowseFixture::add_session(std::string_view id, std::string_view patient_id, std::optional<std::string> title,
                                std::optional<std::string> specialty, std::optional<std::string> class_ids) {
  auto r = db().execute(
      "INSERT INTO sessions (id, patient_id, title, specialty_id, class_ids, captured_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, '2024-01-01 09:00:00')",
      id, patient_id, title, specialty, class_ids);
  ASSERT_TRUE(r) << r.error();
}

void BrowseFixture::add_photo(std::string_view id, std::string_view session_id, std::string_view created_at,
                              std::optional<std::string> captured_exif) {
  // ?3 fills both dates, and ?1 also makes the file name, so "p1" gets "p1.jpg".
  auto r = db().execute(
      "INSERT INTO photos (id, session_id, created_at, updated_at, captured_at_exif, original_filename) "
      "VALUES (?1, ?2, ?3, ?3, ?4, ?1 || '.jpg')",
      id, session_id, created_at, captured_exif);
  ASSERT_TRUE(r) << r.error();
}

void BrowseFixture::seed_simple(int photos) {
  add_patient("pat1");
  add_session("s1", "pat1");
  for (int i = 1; i <= photos; ++i) add_photo("p" + std::to_string(i), "s1");
}

}  // namespace ostrel::browse::testing
