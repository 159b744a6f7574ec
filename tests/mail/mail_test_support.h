#pragma once
// Helpers of the e-mail tests: a test certificate authority made with
// openssl, and the loopback SMTP server of tests/tools/mail/smtp_server.py
// (aiosmtpd) run as a child process.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_state.h"
#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::mail::testing {

// An App with its folders under `dir`, a CatalogState (with a catalog
// opened in dir/catalog when asked) and a dispatcher holding the e-mail
// commands, called as the front end calls them.
class CommandHarness {
 public:
  explicit CommandHarness(const std::filesystem::path& dir, bool open_catalog = true);
  ~CommandHarness();
  App& app() { return *app_; }
  Dispatcher& dispatcher() { return *d_; }
  Json ok(std::string_view name, const Json& args = Json::object());
  std::string err(std::string_view name, const Json& args = Json::object());
  catalog::Database& db();
  void close_catalog();

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> d_;
};

// The test PKI of this test program, made once and trusted through
// SSL_CERT_FILE (verification stays on).
const struct TestPki& shared_pki();

// A CA, a server certificate it signed for 127.0.0.1 and localhost, and a
// self-signed certificate nobody trusts, all in `dir`.
struct TestPki {
  std::filesystem::path ca_cert, server_cert, server_key, rogue_cert, rogue_key;
};
TestPki make_pki(const std::filesystem::path& dir);

struct SmtpServerOptions {
  std::string mode = "starttls";  // starttls, tls, plain
  bool rogue_certificate = false;
  std::string auth = "praticien:s3cret";
  bool noop_error = false;
};

// A child process that prints "PORT <n>" once listening and stops when its
// standard input closes.
class ChildServer {
 public:
  explicit ChildServer(std::vector<std::string> argv);
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

class SmtpServer {
 public:
  SmtpServer(const TestPki& pki, const std::filesystem::path& spool, SmtpServerOptions options = {});
  int port() const { return child_->port(); }
  // The messages received so far (<n>.eml), in order.
  std::vector<std::filesystem::path> messages() const;

 private:
  std::filesystem::path spool_;
  std::unique_ptr<ChildServer> child_;
};

// The HTTPS stand-in of the MJML service (tests/tools/mail/mjml_stub.py):
// answers with `folder`/answer.json, records the request in request.json.
std::unique_ptr<ChildServer> start_mjml_stub(const TestPki& pki, const std::filesystem::path& folder);

// Runs a command line and answers its standard output (fails the test on a
// non-zero exit).
std::string run(const std::string& command);
std::string quote(const std::string& text);

}  // namespace ostrel::mail::testing
