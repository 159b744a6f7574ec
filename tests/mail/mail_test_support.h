#pragma once
// Helpers of the e-mail tests: a test certificate authority made with
// openssl, and the loopback SMTP server of tests/tools/mail/smtp_server.py
// (aiosmtpd) run as a child process.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::mail::testing {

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

class SmtpServer {
 public:
  SmtpServer(const TestPki& pki, const std::filesystem::path& spool, SmtpServerOptions options = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;
  int port() const { return port_; }
  // The messages received so far (<n>.eml), in order.
  std::vector<std::filesystem::path> messages() const;

 private:
  std::filesystem::path spool_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// Runs a command line and answers its standard output (fails the test on a
// non-zero exit).
std::string run(const std::string& command);
std::string quote(const std::string& text);

}  // namespace ostrel::mail::testing
