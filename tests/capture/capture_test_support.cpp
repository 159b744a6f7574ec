/*
 * Gives the capture tests a whole application over one temporary folder, and outside programs to
 * act on it. A test starts the server through FtpFixture, then runs a Python client against the
 * port held in the server's state, and compares the catalog's rows with hashes of the files it
 * sent. Test and outside process meet through empty marker files that one side creates and the
 * other polls for. The sqlite3 shell that holds the database is steered the same way.
 */
#include "capture/capture_test_support.h"

#include "capture/ftp_credentials.h"
#include "core/hash.h"
#include "sessions/capture_guide.h"

namespace ostrel::capture::testing {

namespace fs = std::filesystem;

// The body cycles through A to Z, so no FF byte occurs between the two markers: a body of 3 gives
// FF D8 41 42 43 FF D9, seven bytes.
std::string tiny_jpeg(std::size_t body) {
  std::string s = "\xFF\xD8";
  for (std::size_t i = 0; i < body; ++i) s.push_back(static_cast<char>('A' + i % 26));
  s += "\xFF\xD9";
  return s;
}

std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> out;
  // With the error code a missing folder yields the end iterator, so the answer is an empty list
  // and not an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), folder).string());
  // Directory order is unspecified; sorting lets a test compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

CatalogHeldElsewhere::CatalogHeldElsewhere(const fs::path& database, const fs::path& work) {
  // Each object gets its own marker names, so a second holder in the same work folder can't
  // mistake the first one's files for its own.
  static std::atomic<int> n{0};
  const fs::path base = work / ("held-" + std::to_string(++n));
  go_ = base.string() + ".go";
  const fs::path held = base.string() + ".held";
  const fs::path out = base.string() + ".out";
  // The shell takes the write lock at once and says so (it stops at the
  // first error, before saying anything); it commits once told to (a file
  // appears), as a person typing COMMIT would.
  const std::string command = "(echo 'BEGIN EXCLUSIVE;'; echo \".shell touch " + q(held) + "\"; while [ ! -e " +
                              q(go_) + " ]; do sleep 0.02; done; echo 'COMMIT;') | sqlite3 -bail -batch " +
                              q(database) + " > " + q(out) + " 2>&1";
  // The command is captured by value because the thread outlives this constructor's locals.
  shell_ = std::thread([command] { run_shell(command); });
  // Output without the held marker means sqlite3 stopped on an error, which ends the wait early.
  // The marker alone then decides whether the lock counts as held.
  holding_ = wait_until([&] { return fs::exists(held) || !read_bytes(out).empty(); }, std::chrono::seconds(20)) &&
             fs::exists(held);
  EXPECT_TRUE(holding_) << "sqlite3: " << read_bytes(out);
}

CatalogHeldElsewhere::~CatalogHeldElsewhere() { release(); }

void CatalogHeldElsewhere::release() {
  // A second call, or the destructor after an explicit release, finds the thread already joined
  // and does nothing.
  if (!shell_.joinable()) return;
  // The marker must be written before the join: the shell loops until it exists, so the other
  // order would wait forever.
  write_bytes(go_, "");
  shell_.join();
  holding_ = false;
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
  // A fixed address keeps results independent of the machine's interfaces, unless the test brings
  // its own function.
  if (!options.local_ip) options.local_ip = [] { return Result<std::string>("192.0.2.10"); };
  state_ = std::make_shared<FtpServerState>(app_, app_.folders().app_data / "upload", std::move(options));
  app_.state().manage<FtpServerState>(state_);
  if (!catalog::testing::open_new_catalog(*catalog_, dir_ / "catalog")) return;
  catalog::testing::add_two_patients(*catalog_);
  auto c = load_or_create_ftp_credentials(app_.folders().config);
  EXPECT_TRUE(c) << c.error();
  if (c) credentials_ = {c->username, c->password};
}

FtpFixture::~FtpFixture() {
  // Server first, then the runtime, and the sink last: events_ is declared after app_ and so
  // destroyed before it, and app_ must not keep a sink into it.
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
  // Only the last line that begins with a bracket is parsed, so output printed before the results
  // does no harm.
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

// The thread works on this object and on the fixture, so it has to end before either goes.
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
  catalog::testing::make_jpeg(p, color, w, h);
  return p;
}

fs::path FtpFixture::dng(const std::string& name, int w, int h) {
  fs::path p = files_ / name;
  sh(q(OSTREL_MAKE_DNG) + " " + q(p) + " " + std::to_string(w) + " " + std::to_string(h));
  return p;
}

std::int64_t FtpFixture::photos_in(std::string_view session) { return catalog::testing::photos_in(*catalog_, session); }

std::vector<std::string> FtpFixture::raw_hashes(std::string_view patient, std::string_view session) {
  return catalog::testing::raw_hashes(*catalog_, patient, session);
}

// A row without a hash gives an empty string, so it still counts and shows up in a comparison. The
// catalog stays locked until the rows are read.
std::vector<std::string> FtpFixture::originals_in(std::string_view session) {
  std::vector<std::string> out;
  auto guard = catalog_->catalog.lock();
  auto stmt = (**guard)->db().prepare("SELECT raw_content_hash FROM photos WHERE session_id = ?1 ORDER BY 1");
  EXPECT_TRUE(stmt);
  if (!stmt || !stmt->bind_all(std::string(session))) return out;
  while (auto row = stmt->step()) {
    if (!*row) break;
    out.push_back(stmt->row().get<std::string>(0).value_or(""));
  }
  return out;
}

// Duplicates are kept: two identical files give two equal hashes, to be matched by two rows.
std::vector<std::string> FtpFixture::blake3_of(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(blake3_file_hex(f).value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

fs::path FtpFixture::database() const {
  auto guard = catalog_->catalog.lock();
  return (**guard)->config().db_path;
}

bool FtpFixture::queue_idle(std::chrono::milliseconds limit) {
  return wait_until([&] { return state_->transfers->pending().ingesting == 0; }, limit);
}

}  // namespace ostrel::capture::testing
