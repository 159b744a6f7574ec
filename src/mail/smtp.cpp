#include "mail/smtp.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <curl/curl.h>
#include <fmt/core.h>

#include "catalog/database.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "core/time.h"
#include "mail/curl_tls.h"
#include "mail/lock.h"
#include "mail/mime.h"
#include "mail/vault.h"

namespace ostrel::mail {

namespace {

constexpr long kNetworkTimeoutSecs = 60;

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (char ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
  }
  return true;
}

// Server replies seen by one handle, line by line, grouped into replies.
struct Exchange {
  std::vector<std::vector<std::string>> replies;
  bool open_reply = false;
  const std::string* message = nullptr;
  std::size_t sent = 0;
  bool login_expected = false;
  bool logged_in = false;  // a 235 reply was seen
  bool aborted_no_login = false;
};

// libcurl goes on without a login when the server offers none; with
// credentials configured the message must not leave unauthenticated.
constexpr std::string_view kNoLogin =
    "le serveur ne propose aucune authentification (AUTH) alors qu'un identifiant est configuré";

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!ex->open_reply) ex->replies.emplace_back();
  ex->replies.back().push_back(line);
  if (line.starts_with("235")) ex->logged_in = true;
  // "250-..." continues a reply, "250 ..." ends it.
  ex->open_reply = line.size() >= 4 && line[3] == '-';
  return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->login_expected && !ex->logged_in) {
    ex->aborted_no_login = true;
    return CURL_READFUNC_ABORT;
  }
  size_t room = size * count;
  size_t n = std::min(room, ex->message->size() - ex->sent);
  std::memcpy(buffer, ex->message->data() + ex->sent, n);
  ex->sent += n;
  return n;
}

struct Handle {
  CURL* curl = curl_easy_init();
  curl_slist* rcpt = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    if (rcpt) curl_slist_free_all(rcpt);
  }
};

void setup(Handle& h, const SmtpTransport& t) {
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf);
  if (t.starttls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  apply_tls_verification(c);
  if (!t.username.empty()) {
    h.ex.login_expected = true;
    curl_easy_setopt(c, CURLOPT_USERNAME, t.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, t.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kNetworkTimeoutSecs);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kNetworkTimeoutSecs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kNetworkTimeoutSecs);
  // Server replies are captured through the debug callback (nothing is
  // printed; the outgoing lines, the login among them, are ignored).
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &h.ex);
}

std::string error_text(const Handle& h, CURLcode code) {
  std::string text = h.errbuf[0] ? std::string(h.errbuf) : std::string(curl_easy_strerror(code));
  if (!h.ex.replies.empty() && !h.ex.replies.back().empty()) {
    const std::string& last = h.ex.replies.back().back();
    if (!last.empty() && (last[0] == '4' || last[0] == '5')) text += fmt::format(" ({})", last);
  }
  return utf8_lossy(text);
}

std::string reply_debug(const std::vector<std::string>& reply) {
  std::string code = reply.empty() || reply[0].size() < 3 ? "?" : reply[0].substr(0, 3);
  std::string lines;
  for (const auto& l : reply) {
    if (!lines.empty()) lines += ", ";
    lines += fmt::format("\"{}\"", l.size() > 4 ? l.substr(4) : "");
  }
  return fmt::format("Response {{ code: {}, message: [{}] }}", code, lines);
}

void stdout_line(const std::string& text) {
  const std::string line = text + '\n';  // one write: never split by another thread's line
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<SmtpTransport> make_transport(const SmtpConfig& account, std::string password) {
  SmtpTransport t;
  if (account.use_starttls) {
    t.starttls = true;
  } else if (!account.use_tls) {
    return fail("TLS or STARTTLS required");
  }
  if (!valid_host(account.host)) return fail(fmt::format("SMTP relay error: nom d'hôte invalide « {} »", account.host));
  if (account.port < 1 || account.port > 65535)
    return fail(fmt::format("SMTP relay error: port invalide {}", account.port));
  std::string host = account.host.find(':') != std::string::npos ? "[" + account.host + "]" : account.host;
  t.url = fmt::format("{}://{}:{}", t.starttls ? "smtp" : "smtps", host, account.port);
  t.username = account.username;
  t.password = std::move(password);
  return t;
}

SmtpOutcome smtp_deliver(const SmtpTransport& transport, const std::string& envelope_from,
                         const std::vector<std::string>& envelope_to, const std::string& message) {
  ensure_curl_global();
  SmtpOutcome out;
  Handle h;
  if (!h.curl) {
    out.error = "curl_easy_init failed";
    return out;
  }
  setup(h, transport);
  const std::string from = "<" + envelope_from + ">";
  curl_easy_setopt(h.curl, CURLOPT_MAIL_FROM, from.c_str());
  for (const auto& r : envelope_to) h.rcpt = curl_slist_append(h.rcpt, ("<" + r + ">").c_str());
  curl_easy_setopt(h.curl, CURLOPT_MAIL_RCPT, h.rcpt);
  h.ex.message = &message;
  curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h.curl, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(h.curl, CURLOPT_READDATA, &h.ex);
  curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  CURLcode code = curl_easy_perform(h.curl);
  if (h.ex.aborted_no_login) {
    out.error = std::string(kNoLogin);
    return out;
  }
  if (code != CURLE_OK) {
    out.error = error_text(h, code);
    return out;
  }
  out.ok = true;
  if (!h.ex.replies.empty()) out.reply = h.ex.replies.back();  // before QUIT, sent at clean-up
  return out;
}

Status smtp_check(const SmtpTransport& transport) {
  ensure_curl_global();
  Handle h;
  if (!h.curl) return fail("curl_easy_init failed");
  setup(h, transport);
  // Connection, TLS, greeting, EHLO and login make up libcurl's connect
  // phase for SMTP; the handle stops there.
  curl_easy_setopt(h.curl, CURLOPT_CONNECT_ONLY, 1L);
  CURLcode code = curl_easy_perform(h.curl);
  if (code != CURLE_OK) return fail(error_text(h, code));
  if (h.ex.login_expected && !h.ex.logged_in) return fail(std::string(kNoLogin));
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h.curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return {};
  static constexpr char kNoop[] = "NOOP\r\n";
  std::size_t sent_total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kNetworkTimeoutSecs);
  while (sent_total < sizeof(kNoop) - 1 && std::chrono::steady_clock::now() < deadline) {
    std::size_t n = 0;
    CURLcode rc = curl_easy_send(h.curl, kNoop + sent_total, sizeof(kNoop) - 1 - sent_total, &n);
    if (rc == CURLE_AGAIN) {
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (rc != CURLE_OK) return {};  // the login succeeded: the answer to NOOP does not matter
    sent_total += n;
  }
  // Wait for the answer (its content is not consulted).
  char buffer[512];
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t n = 0;
    CURLcode rc = curl_easy_recv(h.curl, buffer, sizeof(buffer), &n);
    if (rc == CURLE_AGAIN) {
      pollfd p{sock, POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (rc != CURLE_OK || n == 0 || std::memchr(buffer, '\n', n)) break;
  }
  return {};
}

Result<SendEmailResult> smtp_send_email(const std::filesystem::path& app_data, CatalogState& state,
                                        const SendEmailInput& input) {
  SmtpConfig account;
  {
    OSTREL_TRY(auto open, lock_catalog(state));
    OSTREL_TRY(account, load_account(open.db(), input.config_id));
  }
  OSTREL_TRY(auto password, get_password(app_data, state, input.config_id));

  MimeMessage m;
  auto from = parse_mailbox(fmt::format("{} <{}>", account.from_name, account.from_email));
  if (!from) return fail("Invalid from address: " + from.error());
  m.from = std::move(*from);
  const std::int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now_utc().time_since_epoch()).count();
  m.message_id = make_message_id(account.from_email, now_secs);
  m.subject = input.subject;
  std::vector<std::string> envelope_to;
  for (const auto& t : input.to) {
    auto box = parse_mailbox(t);
    if (!box) return fail(fmt::format("Invalid to address {}: {}", t, box.error()));
    envelope_to.push_back(box->address);
    m.to.push_back(std::move(*box));
  }
  if (input.cc) {
    for (const auto& t : *input.cc) {
      auto box = parse_mailbox(t);
      if (!box) return fail(fmt::format("Invalid cc address {}: {}", t, box.error()));
      envelope_to.push_back(box->address);
      m.cc.push_back(std::move(*box));
    }
  }
  if (account.reply_to) {
    auto box = parse_mailbox(*account.reply_to);
    if (!box) return fail("Invalid reply-to address: " + box.error());
    m.reply_to = std::move(*box);
  }
  m.body_html = input.body_html;
  if (input.attachments) {
    for (const auto& a : *input.attachments) {
      MimeAttachment part;
      if (a.filename) {
        part.filename = *a.filename;
      } else {
        std::filesystem::path p(a.file_path);
        part.filename = p.has_filename() ? utf8_lossy(p.filename().string()) : "attachment";
      }
      part.content_type = "application/octet-stream";
      if (a.content_type)
        if (auto parsed = parse_mime_type(*a.content_type)) part.content_type = *parsed;
      auto bytes = read_file(a.file_path);
      if (!bytes) return fail(fmt::format("Failed to read attachment {}: {}", part.filename, bytes.error()));
      part.bytes = std::move(*bytes);
      m.attachments.push_back(std::move(part));
    }
  }
  auto message = build_message(m, now_secs);
  if (!message) return fail("Failed to build email: " + message.error());

  OSTREL_TRY(auto transport, make_transport(account, std::move(password)));
  SmtpOutcome outcome = smtp_deliver(transport, m.from.address, envelope_to, *message);
  SendEmailResult result;
  if (!outcome.ok) {
    stdout_line("[Email] Erreur envoi email: " + outcome.error);
    result.error = outcome.error;
    return result;
  }
  stdout_line("[Email] Email envoyé avec succès: " + reply_debug(outcome.reply));
  result.success = true;
  if (!outcome.reply.empty() && outcome.reply[0].size() > 4) result.message_id = outcome.reply[0].substr(4);
  return result;
}

Result<bool> smtp_config_test(const std::filesystem::path& app_data, CatalogState& state, const std::string& id) {
  SmtpConfig account;
  {
    OSTREL_TRY(auto open, lock_catalog(state));
    OSTREL_TRY(account, load_account(open.db(), id));
  }
  OSTREL_TRY(auto password, get_password(app_data, state, id));
  OSTREL_TRY(auto transport, make_transport(account, std::move(password)));
  if (auto checked = smtp_check(transport); !checked) return fail("Connection test failed: " + checked.error());
  OSTREL_TRY(auto open, lock_catalog(state));
  if (auto done = open.db().execute("UPDATE smtp_configs SET is_verified = 1 WHERE id = ?1", id); !done)
    return fail("Update error: " + done.error());
  return true;
}

}  // namespace ostrel::mail
