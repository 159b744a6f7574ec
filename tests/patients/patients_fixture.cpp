/*
 * Builds a real catalog in a temporary folder and lets tests reach it two ways: through the
 * dispatcher with JSON arguments, and straight through the open database for rows and checks the
 * commands do not offer. The constructor must manage the state and register the commands before it
 * can create the catalog by command. From then on call, ok and err carry each command's answer,
 * while the add_ helpers write rows and matching files directly. Events from commands land in a
 * list guarded by a mutex.
 */
#include "patients/patients_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "lib/commands.h"

namespace ostrel::catalog::testing {

namespace fs = std::filesystem;

// root_ and app_ are built from dir_, so dir_ has to stay declared before them. The event sink is
// set before catalog_create runs, so events sent during creation are kept too. The catalog belongs
// to "prat-1", which the ownership tests count on.
PatientsFixture::PatientsFixture() : root_(dir_.path() / "Catalogue"), app_(app_folders_in(dir_.path())) {
  state_ = &app_.state().manage_new<CatalogState>();
  register_patient_commands(dispatcher_);
  app_.set_event_sink([this](std::string_view event, const std::string& payload) {
    std::lock_guard lk(events_mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload));
  });
  auto created = ok("catalog_create", {{"params", {{"path", root_.string()}, {"practitioner_id", "prat-1"}}}});
  EXPECT_EQ(created, (root_ / "catalog.db").string());
}

// Runs before any member is destroyed: events_ and its mutex, which the sink uses, are declared
// after app_ and so would go first.
PatientsFixture::~PatientsFixture() { app_.runtime().shutdown(); }

// Only a successful body is JSON; an error body is plain text and is handed over unparsed.
PatientsAnswer PatientsFixture::call(std::string_view name, const nlohmann::json& args) {
  auto a = dispatcher_.call_now(name, args.dump());
  PatientsAnswer out;
  out.ok = a.ok;
  if (a.ok) out.value = nlohmann::json::parse(a.body);
  else out.error = a.body;
  return out;
}

// On failure the test is marked failed but goes on, with a JSON null as the value.
nlohmann::json PatientsFixture::ok(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_TRUE(a.ok) << name << ": " << a.error;
  return a.value;
}

std::string PatientsFixture::err(std::string_view name, const nlohmann::json& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
  return a.error;
}

// Needs an open catalog and a lock that is not poisoned, as the value is dereferenced even after a
// failed check. The guard ends on return, so the reference is used without the lock; ask for it
// again after a command that opens a catalog rather than keeping it.
CatalogManager& PatientsFixture::catalog() {
  auto guard = state_->catalog.lock();
  EXPECT_TRUE(guard && (*guard)->has_value());
  return ***guard;  // the fixture's single thread uses it between calls
}

Database& PatientsFixture::db() { return catalog().db(); }

// A failed ASSERT leaves only this helper, not the test that called it. Columns not named here
// take the schema's defaults.
void PatientsFixture::add_patient(std::string_view id, std::string_view nom, std::string_view prenom) {
  ASSERT_TRUE(db().execute("INSERT INTO patients (id, nom, prenom) VALUES (?1, ?2, ?3)", id, nom, prenom));
}

void PatientsFixture::add_session(std::string_view id, std::string_view patient_id, std::string_view title) {
  ASSERT_TRUE(db().execute("INSERT INTO sessions (id, patient_id, title) VALUES (?1, ?2, ?3)", id, patient_id, title));
}

std::string PatientsFixture::raw_rel(std::string_view p, std::string_view s, std::string_view id) {
  return "media/patients/" + std::string(p) + "/sessions/" + std::string(s) + "/raw/" + std::string(id) + ".CR2";
}
std::string PatientsFixture::proxy_rel(std::string_view p, std::string_view s, std::string_view id) {
  return "media/patients/" + std::string(p) + "/sessions/" + std::string(s) + "/proxy/" + std::string(id) + ".jpg";
}
std::string PatientsFixture::thumb_rel(std::string_view p, std::string_view s, std::string_view id) {
  return "media/patients/" + std::string(p) + "/sessions/" + std::string(s) + "/thumbs/" + std::string(id) + ".jpg";
}

// patient_id only shapes the paths, since the row points to the session alone; pass the session's
// own patient, or the files land under another one. Empty raw_bytes become "RAW " and the id, so
// photos differ in content by default.
void PatientsFixture::add_photo(std::string_view id, std::string_view patient_id, std::string_view session_id,
                                std::string_view raw_bytes, std::optional<std::string> raw_hash) {
  std::string raw = raw_rel(patient_id, session_id, id);
  std::string proxy = proxy_rel(patient_id, session_id, id);
  std::string thumb = thumb_rel(patient_id, session_id, id);
  write_bytes(root_ / raw, raw_bytes.empty() ? "RAW " + std::string(id) : std::string(raw_bytes));
  write_bytes(root_ / proxy, "PROXY " + std::string(id));
  write_bytes(root_ / thumb, "THUMB " + std::string(id));
  ASSERT_TRUE(db().execute(
      "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, original_filename, raw_content_hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, session_id, raw, proxy, thumb, std::string(id) + ".CR2", raw_hash));
}

// The error_code form turns a failed lookup into false instead of an exception.
bool PatientsFixture::on_disk(std::string_view relative) const {
  std::error_code ec;
  return fs::exists(root_ / std::string(relative), ec);
}

std::string PatientsFixture::column(std::string_view sql) { return query_text_or_null(db(), sql); }

std::vector<std::pair<std::string, nlohmann::json>> PatientsFixture::events() {
  std::lock_guard lk(events_mutex_);
  return events_;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, the same as an empty file.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Needs the b3sum program on the PATH. An empty result means that no hash was printed, so compare
// it with a known value and not only with another result.
std::string b3sum_of(const fs::path& path) {
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace ostrel::catalog::testing
