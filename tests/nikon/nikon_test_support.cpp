/*
 * Runs a simulated camera as a child process and drives the application's nikon commands against
 * it. A simulator gets its configuration through a temporary file, reports its two ports on its
 * first output line, and then takes one JSON command per line on a control socket, which tests use
 * to inject faults and read the request log. The fixture builds an application in a temporary
 * folder and passes each command through its dispatcher, turning the reply into JSON or an error
 * text. Helpers record failures in GoogleTest instead of throwing, so a test has to check ok()
 * before it relies on a simulator.
 */
#include "nikon/nikon_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "sessions/capture_guide.h"

extern char** environ;

namespace ostrel::nikon::testing {

namespace fs = std::filesystem;

// ---- the simulator -------------------------------------------------------------------

CameraSim::CameraSim(json config, const std::string& netns_prefix) {
  // The process id separates test programs running in parallel, and the counter separates
  // simulators within one program.
  static std::atomic<int> counter{0};
  host_ = config.value("host", std::string("127.0.0.1"));
  std::string control_host = config.value("control_host", std::string("127.0.0.1"));
  fs::path cfg = fs::temp_directory_path() /
                 ("ptpip-camera-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json");
  write_bytes(cfg, config.dump());
  std::vector<std::string> args;
  // Split on white space without any quoting: "nsenter --net=X" gives two arguments, and a path
  // containing a space would break apart.
  if (!netns_prefix.empty()) {
    std::istringstream words(netns_prefix);
    for (std::string w; words >> w;) args.push_back(w);
  }
  // Debian's interpreter: the mDNS announcements use its python3-zeroconf.
  args.push_back(::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3");
  args.push_back(std::string(OSTREL_SOURCE_DIR) + "/tests/tools/ptpip_camera/camera.py");
  args.push_back(cfg.string());
  auto started = catalog::testing::start_tool(args);
  if (started.pid <= 0) {
    ADD_FAILURE() << "cannot start the camera simulator";
    return;
  }
  // Stored before anything else can fail, so the destructor still stops the child after an early
  // return below.
  pid_ = started.pid;
  out_fd_ = started.out_fd;
  // "READY <port> <control port>"
  const std::string& line = started.first_line;
  unsigned port = 0, cport = 0;
  if (std::sscanf(line.c_str(), "READY %u %u", &port, &cport) != 2) {
    ADD_FAILURE() << "camera simulator did not start: " << line;
    return;
  }
  control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(cport));
  ::inet_pton(AF_INET, control_host.c_str(), &sa.sin_addr);
  if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "cannot reach the simulator's control port";
    return;
  }
  // Set only once the control connection stands. ok() tests this port, so it stays false after
  // each of the failures above.
  port_ = static_cast<std::uint16_t>(port);
  std::error_code ec;
  fs::remove(cfg, ec);
}

CameraSim::~CameraSim() {
  if (control_fd_ >= 0) {
    std::string quit = "{\"op\": \"quit\"}\n";
    (void)!::write(control_fd_, quit.data(), quit.size());
    ::close(control_fd_);
  }
  if (pid_ > 0) {
    int status = 0;
    // Asks politely first: up to 100 polls 20 ms apart, about 2 seconds, before SIGKILL. The
    // waitpid after the kill blocks, so no zombie is left behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped; without it the code below would signal a process id that the
        // system may have given to another process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

SocketAddr CameraSim::addr() const {
  SocketAddr a;
  a.ip = host_;
  a.port = port_;
  return a;
}

json CameraSim::call(const json& command) {
  // Held from the write to the end of the read, so that threads sharing a simulator each get the
  // answer to their own command.
  std::lock_guard lk(mutex_);
  std::string line = command.dump() + "\n";
  if (::write(control_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "simulator control write failed";
    return json::object();
  }
  // A read can end in the middle of a line or run past it. Bytes after the newline stay in
  // pending_ for the next call. There is no time limit here: a simulator that never answers blocks
  // the test.
  while (pending_.find('\n') == std::string::npos) {
    char buf[65536];
    ssize_t n = ::read(control_fd_, buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << "simulator control closed";
      return json::object();
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = pending_.find('\n');
  std::string answer = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  auto j = json::parse(answer);
  // The test is marked as failed, but the answer is still returned to the caller.
  if (j.contains("error")) ADD_FAILURE() << "simulator: " << j["error"];
  return j;
}

// Fetches the whole log each time and keeps its order, which the tests on transaction ids depend
// on.
std::vector<json> CameraSim::requests(std::uint16_t opcode) {
  std::vector<json> out;
  json all = log();
  for (const auto& r : all["requests"])
    if (r["op"].get<int>() == opcode) out.push_back(r);
  return out;
}

// ---- the fixture ------------------------------------------------------------------------

NikonFixture::NikonFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  app_.set_event_sink(events_.sink());
  catalog_ = &app_.state().manage_new<CatalogState>();
  app_.state().manage_new<CaptureGuideState>();
  state_ = std::make_shared<NikonState>();
  app_.state().manage<NikonState>(state_);
  dispatcher_ = std::make_unique<Dispatcher>(app_);
  register_nikon_commands(*dispatcher_);
  files_ = dir_ / "files";
  fs::create_directories(files_);
  if (!catalog::testing::open_new_catalog(*catalog_, dir_ / "catalog")) return;
  catalog::testing::add_two_patients(*catalog_);
}

// Nikon work stops first, then the runtime that carries it. The sink is cleared last because
// events_ is declared after app_ and is therefore destroyed before it; a sink left in place would
// point into a dead recorder.
NikonFixture::~NikonFixture() {
  nikon::shut_down(app_);
  app_.runtime().shutdown();
  app_.set_event_sink({});
}

NikonFixture::Answer NikonFixture::call(std::string_view name, const json& args) {
  auto a = dispatcher_->call_now(name, args.dump());
  Answer out;
  out.ok = a.ok;
  // Only a successful body is JSON; an error body is plain text, and parsing it would throw.
  if (a.ok) out.value = json::parse(a.body);
  else out.error = a.body;
  return out;
}

// Does not stop the test: after a failure it returns a JSON null, and the lines that follow run
// with it.
json NikonFixture::ok(std::string_view name, const json& args) {
  auto a = call(name, args);
  EXPECT_TRUE(a.ok) << name << ": " << a.error;
  return a.value;
}

// The reverse of ok(): a command that unexpectedly succeeds is recorded as a failure and gives an
// empty text.
std::string NikonFixture::err(std::string_view name, const json& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
  return a.error;
}

fs::path NikonFixture::profiles_file() const { return dir_ / "data" / "nikon" / "profiles.json"; }
fs::path NikonFixture::client_id_file() const { return dir_ / "data" / "nikon" / "client-id.bin"; }

fs::path NikonFixture::jpeg(const std::string& name, const std::string& color, int w, int h) {
  fs::path p = files_ / name;
  catalog::testing::make_jpeg(p, color, w, h);
  return p;
}

std::int64_t NikonFixture::photos_in(std::string_view session) { return catalog::testing::photos_in(*catalog_, session); }

std::vector<std::string> NikonFixture::raw_hashes(std::string_view patient, std::string_view session) {
  return catalog::testing::raw_hashes(*catalog_, patient, session);
}

void NikonFixture::pair_with(CameraSim& cam, const std::string& session, const std::string& patient) {
  auto started = ok("nikon_start_pairing",
                    {{"addr", cam.addr_text()}, {"sessionId", session}, {"patientId", patient}});
  // ASSERT leaves this helper only, not the calling test. Without a pin the confirmation is not
  // sent, and the test goes on unpaired.
  ASSERT_TRUE(started.contains("pin")) << started.dump();
  ok("nikon_confirm_pairing");
}

}  // namespace ostrel::nikon::testing
