#pragma once
// Sending one message through a stored SMTP account, and the account's
// connection test, over libcurl (implicit TLS or STARTTLS, certificates and
// host names verified, 60 s per network operation).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "mail/accounts.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::mail {

struct EmailAttachment {
  std::string file_path;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct SendEmailInput {
  std::string config_id;
  std::vector<std::string> to;
  std::optional<std::vector<std::string>> cc;
  std::string subject;
  std::string body_html;
  std::optional<std::string> body_text;  // accepted, not used
  std::optional<std::vector<EmailAttachment>> attachments;
};

struct SendEmailResult {
  bool success = false;
  std::optional<std::string> message_id;  // first text line of the server's final reply
  std::optional<std::string> error;
};

// What one SMTP exchange needs of an account.
struct SmtpTransport {
  std::string url;  // smtp://host:port (STARTTLS) or smtps://host:port
  bool starttls = false;
  std::string username;
  std::string password;
};

// "TLS or STARTTLS required" / "SMTP relay error: …".
Result<SmtpTransport> make_transport(const SmtpConfig& account, std::string password);

struct SmtpOutcome {
  bool ok = false;
  std::string error;                // the client's error text when !ok
  std::vector<std::string> reply;   // the final reply's lines (code included)
};
// One exchange: envelope and data.
SmtpOutcome smtp_deliver(const SmtpTransport& transport, const std::string& envelope_from,
                         const std::vector<std::string>& envelope_to, const std::string& message);
// Connection, TLS, greeting, login, then NOOP (whose answer is not looked at).
Status smtp_check(const SmtpTransport& transport);

Result<SendEmailResult> smtp_send_email(const std::filesystem::path& app_data, CatalogState& state,
                                        const SendEmailInput& input);
Result<bool> smtp_config_test(const std::filesystem::path& app_data, CatalogState& state, const std::string& id);

}  // namespace ostrel::mail
