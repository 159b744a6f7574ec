/*
 * Runs the session commands by name against a real catalog in a temporary folder, and puts rows
 * straight into its database when a test needs a state the commands would not make. Arguments go
 * to the dispatcher as JSON text, and the reply comes back as an Answer, which ok and err check
 * before they hand on one half of it. The row helpers and step_of go through db() and so need the
 * catalog open.
 */
#include "sessions/sessions_fixture.h"

#include "catalog/catalog_test_support.h"
#include "lib/commands.h"

namespace ostrel::catalog::testing {

// dir_ is declared before app_ in the class, so its path already exists when the app folders are
// built from it.
SessionsFixture::SessionsFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  state_ = &app_.state().manage_new<CatalogState>();
  guide_ = &app_.state().manage_new<CaptureGuideState>();
  register_session_commands(dispatcher_);
  if (!catalog::testing::open_new_catalog(*state_, dir_ / "catalog")) return;
}

SessionsFixture::~SessionsFixture() = default;

Answer SessionsFixture::call(std::string_view name, const nlohmann::json& args) {
  auto answer = dispatcher_.call_now(name, args.dump());
  Answer a;
  a.ok = answer.ok;
  // Only a successful body is JSON; parsing an error text would throw.
  if (answer.ok) a.value = nlohmann::json::parse(answer.body);
  else a.error = answer.body;  // the error text as it is
  return a;
}

nlohmann::json SessionsFixture::ok(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  // This does not stop the test: after a failed call the caller goes on with a null value.
  EXPECT_TRUE(a.ok) << name << " " << args.dump() << " -> " << a.error;
  return a.value;
}

std::string SessionsFixture::err(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " " << args.dump() << " -> " << a.value.dump();
  return a.error;
}

Database& SessionsFixture::db() { return catalog().db(); }

CatalogManager& SessionsFixture::catalog() {
  auto guard = state_->catalog.lock();
  return ***guard;  // the tests run on one thread
}

void SessionsFixture::close_catalog() {
  // References taken earlier from catalog() or db() must not be used after this.
  auto guard = state_->catalog.lock();
  (*guard)->reset();
}

void SessionsFixture::add_patient(std::string_view id, std::string_view nom, std::string_view prenom) {
  auto r = db().execute("INSERT INTO patients (id, nom, prenom) VALUES (?1, ?2, ?3)", id, nom, prenom);
  ASSERT_TRUE(r) << r.error();
}

void SessionsFixture::add_session(std::string_view id, std::string_view patient_id, std::optional<std::string> title,
                                  std::optional<std::string> specialty, std::string_view created_at) {
  // ?5 is bound once and fills both created_at and captured_at.
  auto r = db().execute(
      "INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, captured_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      id, patient_id, title, specialty, created_at);
  ASSERT_TRUE(r) << r.error();
}

void SessionsFixture::add_photo(std::string_view id, std::string_view session_id, std::string_view created_at,
                                std::optional<std::string> captured_exif) {
  auto r = db().execute(
      "INSERT INTO photos (id, session_id, created_at, updated_at, captured_at_exif, original_filename) "
      "VALUES (?1, ?2, ?3, ?3, ?4, ?1 || '.jpg')",
      id, session_id, created_at, captured_exif);
  ASSERT_TRUE(r) << r.error();
}

std::string SessionsFixture::step_of(std::string_view photo_id) {
  auto r = db().query_value<std::optional<std::string>>("SELECT scenario_step_id FROM photos WHERE id = ?1", photo_id);
  // A failed query comes back as text, so the caller's comparison fails and shows the reason.
  if (!r) return "<error " + r.error() + ">";
  return r->value_or("<null>");
}

}  // namespace ostrel::catalog::testing
