/*
 * Gives the e-mail tests an application to call and servers to talk to. `CommandHarness` builds
 * the application in a folder and sends JSON through the dispatcher, while `make_pki` runs openssl
 * for the certificates that the servers present. `ChildServer` starts a process, waits for its
 * port line and holds its standard input open; closing that pipe is the signal to stop.
 * `SmtpServer` and the MJML stub are command lines on top of it. Helpers report trouble as gtest
 * failures and carry on, so a caller may still receive an empty text or port 0.
 */
#include "mail/mail_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "mail/commands.h"
#include "render/render_test_support.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn lets the child inherit
// the current environment.
extern char** environ;

namespace ostrel::mail::testing {

namespace fs = std::filesystem;

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string run(const std::string& command) {
  std::string out;
  // The redirection is appended to the text, so in a chain joined by && it applies to the last
  // command only.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // The output has been read to its end by now, so the command cannot be blocked on a full pipe
  // while pclose waits for it.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << command << "\n" << out;
  return out;
}

CommandHarness::CommandHarness(const fs::path& dir, bool open_catalog) {
  platform::AppFolders f;
  f.config = dir / "config";
  f.app_data = dir / "data";
  f.cache = dir / "cache";
  f.log = dir / "log";
  fs::create_directories(f.app_data);
  app_ = std::make_unique<App>(f);
  // The state must be registered before anything asks for it, as the catalog opening at the end
  // does.
  app_->state().manage_new<CatalogState>();
  d_ = std::make_unique<Dispatcher>(*app_);
  register_mail_commands(*d_);
  if (open_catalog) render::testing::open_into(app_->state().get<CatalogState>(), dir / "catalog");
}

// The runtime stops while both members still exist; the dispatcher, declared after the application
// it was built on, is then destroyed first.
CommandHarness::~CommandHarness() { app_->runtime().shutdown(); }

Json CommandHarness::ok(std::string_view name, const Json& args) {
  auto a = d_->call_now(name, args.dump());
  EXPECT_TRUE(a.ok) << name << ": " << a.body;
  // Parsing without exceptions turns a malformed body into a discarded value, so a bad answer does
  // not throw out of the test.
  return Json::parse(a.body, nullptr, false);
}

std::string CommandHarness::err(std::string_view name, const Json& args) {
  auto a = d_->call_now(name, args.dump());
  EXPECT_FALSE(a.ok) << name << ": " << a.body;
  auto j = Json::parse(a.body, nullptr, false);
  // An error may arrive as a JSON string or as plain text; both end up as the bare message.
  return j.is_string() ? j.get<std::string>() : a.body;
}

catalog::Database& CommandHarness::db() { return (*lock_open_catalog(app_->state().get<CatalogState>()))->db(); }

void CommandHarness::close_catalog() {
  auto guard = app_->state().get<CatalogState>().catalog.lock();
  (*guard)->reset();
}

const TestPki& shared_pki() {
  // Declared before `pki` because the certificates are written into this folder while `pki` is
  // initialised. Both are built on the first call, and the environment variable is set only then.
  static render::testing::TempDir dir;  // removed when the program ends
  static const TestPki pki = [] {
    TestPki k = make_pki(dir.path());
    setenv("SSL_CERT_FILE", k.ca_cert.c_str(), 1);
    return k;
  }();
  return pki;
}

TestPki make_pki(const fs::path& dir) {
  fs::create_directories(dir);
  // The values follow the field order of `TestPki`, so reordering the fields would silently swap
  // paths.
  TestPki k{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "rogue.pem", dir / "rogue.key"};
  const std::string d = quote(dir.string());
  // One && chain, so the first failing step stops the rest and shows up as a non-zero exit. The
  // rogue certificate carries the same address and names as the server's, which leaves the missing
  // CA signature as the reason to reject it.
  run("cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ostrel Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile ext.cnf"
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
  return k;
}

ChildServer::ChildServer(std::vector<std::string> args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  std::vector<char*> argv;
  // These pointers lead into `args`, which must not change before the spawn. The first entry needs
  // a full path, since posix_spawn does not search PATH.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // If the child kept the write end of its own input, it would never see that input close.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With the parent's copy closed, the read loop below ends when the child dies without printing a
  // line.
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[0];
    close(out[0]);
    return;
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // For example, "PORT 2525" gives 2525. The constructor blocks until that line arrives, so the
  // server is listening once it returns.
  if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  else ADD_FAILURE() << "server did not start: " << line;
}

ChildServer::~ChildServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server stops when its input closes
  if (pid_ > 0) {
    int status = 0;
    // Polls 50 times at 100 ms, about five seconds, before killing the child; the last waitpid
    // then collects it so that no zombie remains.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

SmtpServer::SmtpServer(const TestPki& pki, const fs::path& spool, SmtpServerOptions o) : spool_(spool) {
  fs::create_directories(spool);
  std::vector<std::string> args = {"/usr/bin/python3", std::string(OSTREL_SOURCE_DIR) + "/tests/tools/mail/smtp_server.py",
                                   "--mode", o.mode, "--spool", spool.string()};
  // Plain mode gets no certificate options. In the other modes the rogue pair replaces the trusted
  // one when asked.
  if (o.mode != "plain") {
    args.insert(args.end(), {"--cert", (o.rogue_certificate ? pki.rogue_cert : pki.server_cert).string(), "--key",
                             (o.rogue_certificate ? pki.rogue_key : pki.server_key).string()});
  }
  if (!o.auth.empty()) args.insert(args.end(), {"--auth", o.auth});
  if (o.noop_error) args.push_back("--noop-error");
  child_ = std::make_unique<ChildServer>(std::move(args));
}

std::unique_ptr<ChildServer> start_mjml_stub(const TestPki& pki, const fs::path& folder) {
  fs::create_directories(folder);
  return std::make_unique<ChildServer>(std::vector<std::string>{
      "/usr/bin/python3", std::string(OSTREL_SOURCE_DIR) + "/tests/tools/mail/mjml_stub.py", pki.server_cert.string(),
      pki.server_key.string(), folder.string()});
}

std::vector<fs::path> SmtpServer::messages() const {
  std::vector<fs::path> out;
  for (int n = 1;; ++n) {
    fs::path p = spool_ / (std::to_string(n) + ".eml");
    // Numbering starts at 1 and the first gap ends the list: with 1, 2 and 4 present, two paths
    // are returned.
    if (!fs::exists(p)) break;
    out.push_back(p);
  }
  return out;
}

}  // namespace ostrel::mail::testing
