#include "capture/capture_test_support.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "capture/ftp_credentials.h"
#include "core/hash.h"
#include "sessions/capture_guide.h"

namespace ostrel::capture::testing {

namespace fs = std::filesystem;

int run_shell(const std::string& command, std::string* out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::size_t n;
  std::string text;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int rc = ::pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sh(const std::string& command) {
  std::string out;
  int rc = run_shell(command, &out);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << out;
  return out;
}

std::string q(const fs::path& p) {
  std::string s = "'";
  for (char c : p.native()) {
    if (c == '\'') s += "'\\''";
    else s += c;
  }
  return s + "'";
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_of(const fs::path& p) { return sha256_hex(read_bytes(p)); }

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string tiny_jpeg(std::size_t body) {
  std::string s = "\xFF\xD8";
  for (std::size_t i = 0; i < body; ++i) s.push_back(static_cast<char>('A' + i % 26));
  s += "\xFF\xD9";
  return s;
}

// ---- events --------------------------------------------------------------------

App::EventSink EventRecorder::sink() {
  return [this](std::string_view name, const std::string& payload) {
    std::lock_guard lk(mutex_);
    events_.push_back({std::string(name), json::parse(payload)});
    cv_.notify_all();
  };
}

std::vector<EventRecorder::Event> EventRecorder::all() const {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<json> EventRecorder::named(std::string_view name) const {
  std::lock_guard lk(mutex_);
  std::vector<json> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::size_t EventRecorder::count(std::string_view name) const { return named(name).size(); }

bool EventRecorder::wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, limit, [&] {
    std::size_t c = 0;
    for (const auto& e : events_) c += e.name == name;
    return c >= n;
  });
}

void EventRecorder::clear() {
  std::lock_guard lk(mutex_);
  events_.clear();
}

// ---- the fixture ---------------------------------------------------------------

FtpFixture::FtpFixture(FtpServerOptions options) : app_(catalog::testing::app_folders_in(dir_.path())) {
  app_.set_event_sink(events_.sink());
  catalog_ = &app_.state().manage_new<CatalogState>();
  app_.state().manage_new<CaptureGuideState>();
  files_ = dir_ / "files";
  sync_ = dir_ / "sync";
  fs::create_directories(files_);
  fs::create_directories(sync_);
  if (!options.local_ip) options.local_ip = [] { return Result<std::string>("192.0.2.10"); };
  state_ = std::make_shared<FtpServerState>(app_, app_.folders().app_data / "upload", std::move(options));
  app_.state().manage<FtpServerState>(state_);
  if (!catalog::testing::open_new_catalog(*catalog_, dir_ / "catalog")) return;
  {
    auto guard = catalog_->catalog.lock();
    auto& db = (**guard)->db();
    EXPECT_TRUE(db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Dupont', 'Marie'), "
                           "('p2', 'Martin', 'Luc')"));
    EXPECT_TRUE(db.execute("INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'Bilan'), "
                           "('s2', 'p2', 'Contrôle')"));
  }
  auto c = load_or_create_ftp_credentials(app_.folders().config);
  EXPECT_TRUE(c) << c.error();
  if (c) credentials_ = {c->username, c->password};
}

FtpFixture::~FtpFixture() {
  shut_down_ftp_server(*state_);
  app_.runtime().shutdown();  // the ingest queue ends with the server
  app_.set_event_sink({});
}

fs::path FtpFixture::upload() const { return dir_ / "catalog" / "upload"; }

FtpServerInfo FtpFixture::start(const std::string& session, const std::string& patient) {
  auto info = ftp_start_server(*state_, session, patient);
  EXPECT_TRUE(info) << info.error();
  return info ? *info : FtpServerInfo{};
}

json FtpFixture::client(const json& steps) {
  static int n = 0;
  fs::path file = dir_ / ("steps" + std::to_string(++n) + ".json");
  write_bytes(file, steps.dump());
  std::string out;
  int rc = run_shell("SYNC_DIR=" + q(sync_) + " python3 " + q(std::string(OSTREL_SOURCE_DIR) + "/tests/capture/ftp_client.py") +
                         " " + std::to_string(state_->port) + " " + q(file),
                     &out);
  EXPECT_EQ(rc, 0) << out;
  auto last = out.rfind("\n[");
  std::string tail = last == std::string::npos ? out : out.substr(last + 1);
  try {
    return json::parse(tail);
  } catch (const std::exception&) {
    ADD_FAILURE() << "client output: " << out;
    return json::array();
  }
}

FtpFixture::Background::Background(FtpFixture& f, json steps)
    : thread_([this, &f, steps = std::move(steps)] { result_ = f.client(steps); }) {}

FtpFixture::Background::~Background() {
  if (thread_.joinable()) thread_.join();
}

json FtpFixture::Background::join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

bool FtpFixture::reached(const std::string& name, std::chrono::milliseconds limit) {
  return wait_until([&] { return fs::exists(sync_ / (name + ".reached")); }, limit);
}

void FtpFixture::release(const std::string& name) { write_bytes(sync_ / (name + ".go"), ""); }

json FtpFixture::login_steps(int conn, const std::string& encoding) const {
  return json::array({{{"op", "connect"}, {"conn", conn}, {"encoding", encoding}},
                      {{"op", "login"}, {"conn", conn}, {"user", user()}, {"password", password()}}});
}

fs::path FtpFixture::jpeg(const std::string& name, const std::string& color, int w, int h) {
  fs::path p = files_ / name;
  sh("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " gradient:" + color +
     "-white -quality 90 jpg:" + q(p));
  return p;
}

fs::path FtpFixture::dng(const std::string& name, int w, int h) {
  fs::path p = files_ / name;
  sh(q(OSTREL_MAKE_DNG) + " " + q(p) + " " + std::to_string(w) + " " + std::to_string(h));
  return p;
}

std::int64_t FtpFixture::photos_in(std::string_view session) {
  auto guard = catalog_->catalog.lock();
  auto n = (**guard)->db().query_value<std::int64_t>("SELECT COUNT(*) FROM photos WHERE session_id = ?1", session);
  return n ? *n : -1;
}

std::vector<std::string> FtpFixture::raw_hashes(std::string_view patient, std::string_view session) {
  fs::path raw;
  {
    auto guard = catalog_->catalog.lock();
    raw = (**guard)->config().raw_path(patient, session);
  }
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(raw, ec)) out.push_back(sha256_of(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

bool FtpFixture::queue_idle(std::chrono::milliseconds limit) {
  return wait_until([&] { return state_->transfers->pending().ingesting == 0; }, limit);
}

}  // namespace ostrel::capture::testing
