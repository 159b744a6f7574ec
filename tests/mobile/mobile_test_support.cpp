/*
 * Runs a mobile server inside a test app and plays clients against it: scripted phones and raw
 * sockets through Python, plain requests through curl. A test first starts one of the two servers,
 * which sets the state_ and port_ that the client helpers and pairing calls rely on. Phones run in
 * threads of their own and meet the test through marker files in the sync folder, one kind written
 * by the script and one by the test. The last part is a smaller fixture for the remote viewer,
 * with an app and its event sink but no server.
 */
#include "mobile/mobile_test_support.h"


#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "mobile/mobile.h"

namespace ostrel::mobile::testing {

namespace fs = std::filesystem;
using catalog::testing::q;

std::string source_path(std::string_view rel) { return std::string(OSTREL_SOURCE_DIR) + "/" + std::string(rel); }

// The exit status is handed out only if the caller gives a pointer; null means it is dropped.
std::string sh_out(const std::string& command, int* status) {
  std::string out;
  int rc = catalog::testing::run_shell(command, &out);
  if (status) *status = rc;
  return out;
}

MobileFixture::MobileFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  app_.set_event_sink(events_.sink());
  catalog_ = &app_.state().manage_new<CatalogState>();
  token_ = std::make_shared<capture::token::CaptureTokenState>(capture::token::default_env());
  app_.state().manage(token_);
  uploads_ = app_.folders().app_data / "mobile_uploads";
  sync_ = dir_ / "sync";
  fs::create_directories(sync_);
}

// The order matters. Held phones are released first, because clearing held_ joins their threads
// and a script still waiting at its sync step would block that join. The servers stop next, then
// the runtime, and the event sink is detached last.
MobileFixture::~MobileFixture() {
  for (std::size_t i = 0; i < held_.size(); ++i) release("held-" + std::to_string(i));
  held_.clear();
  if (custom_) custom_->stop();
  shut_down_mobile_server(app_);
  app_.runtime().shutdown();
  app_.set_event_sink({});
}

// Returns a copy made under the lock, so the caller can inspect it without holding anything.
std::set<std::string> MobileFixture::in_flight() {
  std::shared_lock lk(token_->lock);
  return token_->in_flight;
}

void MobileFixture::start_server() {
  start_mobile_server(app_);
  state_ = app_.state().try_get<ServerState>();
  // ASSERT_TRUE leaves only this function; the calling test runs on unless it checks for a fatal
  // failure itself.
  ASSERT_TRUE(state_) << "the server did not register its state";
  port_ = kPort;
}

// Starts a server with its own timings. Port 0 lets the system pick a free port, which is read
// back from the running server at the end.
void MobileFixture::start_custom(std::chrono::milliseconds ping, std::chrono::milliseconds idle,
                                 const std::function<void(MobileServerConfig&)>& more) {
  fs::create_directories(uploads_);
  state_ = std::make_shared<ServerState>();
  state_->app = &app_;
  state_->upload_dir = uploads_;
  app_.state().manage(state_);
  MobileServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.state = state_;
  config.ping_period = ping;
  config.idle_limit = idle;
  // Runs after the defaults are filled in, so a test can override any of them.
  if (more) more(config);
  auto server = MobileServer::start(config);
  ASSERT_TRUE(server) << server.error();
  custom_ = std::move(*server);
  port_ = custom_->port();
}

std::string MobileFixture::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

json MobileFixture::phone(const json& steps, const std::string& source) {
  // The hash separates different scripts, and the address of steps separates equal ones: two
  // threads playing the same steps at once hold two live objects, hence two file names.
  auto script = dir_ / ("phone-" + std::to_string(std::hash<std::string>{}(steps.dump())) + "-" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(&steps)) + ".json");
  {
    // The inner scope closes the stream, so the whole script is on disk before Python opens it.
    std::ofstream out(script);
    out << steps.dump();
  }
  int status = 0;
  std::string out = sh_out("/usr/bin/python3 " + q(source_path("tests/tools/mobile_phone/phone.py")) + " " + q(script) +
                               " --port " + std::to_string(port_) + " --sync " + q(sync_) +
                               (source.empty() ? std::string() : " --source " + q(source)) + " 2>&1",
                           &status);
  // Error output is merged into out, so the result is looked for from the end and anything printed
  // before it is skipped. Nothing but whitespace may follow it, or the parse throws.
  auto nl = out.rfind("{\"steps\"");
  if (status != 0 || nl == std::string::npos) {
    ADD_FAILURE() << "phone simulator failed: " << out;
    return json::array();
  }
  return json::parse(out.substr(nl))["steps"];
}

// The thread owns its copies of steps and source but refers to the fixture and to this object, so
// the fixture must outlive it. result_ is written by the thread and may be read only after a join.
MobileFixture::Phone::Phone(MobileFixture& f, json steps, std::string source)
    : thread_([this, &f, steps = std::move(steps), source = std::move(source)] { result_ = f.phone(steps, source); }) {}
MobileFixture::Phone::~Phone() {
  if (thread_.joinable()) thread_.join();
}
json MobileFixture::Phone::join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

// Opens pairing just long enough for one phone to identify, then puts the earlier setting back.
// The phone stays connected at its sync step until the destructor releases it: the first is
// "held-0", the next "held-1", the same names the destructor builds from the index.
void MobileFixture::identified_phone(const std::string& source, const std::string& id) {
  bool allowed;
  {
    std::shared_lock lk(state_->lock);
    allowed = state_->pairing_allowed;
  }
  set_pairing_allowed(*state_, true);
  std::string name = "held-" + std::to_string(held_.size());
  json steps = {{{"op", "connect"}},
                {{"op", "recv"}},
                {{"op", "identify"}, {"deviceId", id}, {"deviceName", id}, {"model", "P8"}, {"os", "Android 15"}},
                {{"op", "recv"}},
                {{"op", "sync"}, {"name", name}}};
  held_.push_back(std::make_unique<Phone>(*this, steps, source));
  // The marker comes after the reply to identify has been received, so pairing is not put back too
  // early.
  ASSERT_TRUE(reached(name)) << "the phone did not identify";
  set_pairing_allowed(*state_, allowed);
}

MobileFixture::SocketHolders::SocketHolders(MobileFixture& f, int count, int seconds, bool identify)
    : ready_(f.dir_ / ("holders-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".ready")) {
  std::string args = "--ready " + q(ready_) + (identify ? " ws_hold_identify " : " ws_hold ") + std::to_string(count) +
                     " " + std::to_string(seconds);
  for (int host = 2; host < 10; ++host) args += " 127.0.0." + std::to_string(host);
  thread_ = std::thread([this, &f, args] { result_ = f.raw(args); });
}
MobileFixture::SocketHolders::~SocketHolders() {
  if (thread_.joinable()) thread_.join();
}
bool MobileFixture::SocketHolders::ready() {
  return catalog::testing::wait_until([&] { return fs::exists(ready_); }, std::chrono::seconds(30));
}
json MobileFixture::SocketHolders::join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

bool MobileFixture::reached(const std::string& name, std::chrono::milliseconds limit) {
  return catalog::testing::wait_until([&] { return fs::exists(sync_ / (name + ".reached")); }, limit);
}

void MobileFixture::release(const std::string& name) { catalog::testing::write_bytes(sync_ / (name + ".release"), ""); }

// A shared_ptr runs its deleter even for a null pointer, so the names are released when the last
// copy goes, also when a failed ASSERT leaves the test early. Declare it after the Phone it frees:
// it is then destroyed first, before the Phone's destructor joins.
std::shared_ptr<void> MobileFixture::release_at_end(std::vector<std::string> names) {
  return std::shared_ptr<void>(nullptr, [this, names = std::move(names)](void*) {
    for (const auto& name : names) release(name);
  });
}

json MobileFixture::raw(const std::string& args) {
  int status = 0;
  std::string out = sh_out("/usr/bin/python3 " + q(source_path("tests/mobile/raw_client.py")) + " --port " +
                               std::to_string(port_) + " " + args + " 2>&1",
                           &status);
  // Takes the last line that begins with a brace: from "note\n{...}" the text starts at the brace.
  // With no such line the whole output is used, and must itself begin with one.
  auto at = out.rfind("\n{");
  std::string text = at == std::string::npos ? out : out.substr(at + 1);
  if (status != 0 || text.empty() || text[0] != '{') {
    ADD_FAILURE() << "raw client failed: " << out;
    return json::object();
  }
  return json::parse(text);
}

json MobileFixture::curl(const std::string& args) {
  static std::mutex m;
  static int n = 0;
  int k;
  {
    // Numbers the calls across threads, so that parallel requests never share a body or header
    // file.
    std::lock_guard lk(m);
    k = ++n;
  }
  auto body = dir_ / ("curl-body-" + std::to_string(k));
  auto head = dir_ / ("curl-head-" + std::to_string(k));
  int status = 0;
  // Body and headers go to files, which leaves the status code alone on standard output. When no
  // response arrives curl prints 000, so "status" becomes 0 and no failure is recorded here.
  std::string code = sh_out("curl -sS -o " + q(body) + " -D " + q(head) + " -w '%{http_code}' " + args, &status);
  json out = json::object();
  out["status"] = std::atoi(code.c_str());
  out["body"] = fs::exists(body) ? catalog::testing::read_bytes(body) : std::string();
  json headers = json::object();
  std::ifstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // Skips the status line and the blank line that ends the headers.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Names are stored in lower case, so "Content-Type: text/plain" is found under "content-type".
    // A repeated header keeps its last value.
    headers[name] = value;
  }
  out["headers"] = headers;
  return out;
}

// A missing upload folder gives an empty list, since the error code stops the iterator from
// throwing. Sorting is needed because directory order is unspecified.
std::vector<fs::path> MobileFixture::stored_files() const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(uploads_, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ostrel::mobile::testing

namespace ostrel::remote_viewer::testing {

RemoteDevice device(std::string id, std::string token, std::string status, std::string created) {
  RemoteDevice d;
  d.id = std::move(id);
  d.token = std::move(token);
  d.status = std::move(status);
  d.created_at = std::move(created);
  return d;
}

ViewerFixture::ViewerFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  app_.set_event_sink(events_.sink());
}

ViewerFixture::~ViewerFixture() { app_.set_event_sink({}); }

// A failure is recorded without ending the test, and the caller then gets a null pointer.
std::shared_ptr<RemoteInner> ViewerFixture::make() {
  auto s = new_state(&app_, app_.folders().app_data, app_.folders().cache);
  EXPECT_TRUE(s) << s.error();
  return s ? *s : nullptr;
}

}  // namespace ostrel::remote_viewer::testing
