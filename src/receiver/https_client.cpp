/*
 * Sends HTTPS requests to office servers through libcurl and, for verified clients, replaces the
 * usual chain check by a test of the certificate's SHA-256 fingerprint. The builders fix the trust
 * mode and time limits in shared options; each send borrows a pooled handle, applies those options
 * afresh, runs the transfer and gives the handle back. During the handshake OpenSSL calls the
 * certificate check, which leaves its refusal reason where send can add it to the error. An answer
 * that breaks off after its status is still a response, marked with a body error; a failure before
 * that is a transport error.
 */
#include "receiver/https_client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/base64.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel::receiver {

namespace {

constexpr std::string_view kLog = "ostrel_lib::receiver";

// The result is a view into the argument and lives no longer than it.
std::string_view trim_view(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The static's initialization is thread-safe and runs once, so concurrent first requests do not
// initialize libcurl twice.
void ensure_curl_global() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// The first i2d_X509 call measures, the second writes and advances p, which is why p is a separate
// pointer. A failure gives an empty string, which the certificate check refuses.
std::string der_fingerprint(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != len) return {};
  return sha256_hex(der);
}

}  // namespace

// ---- fingerprints -----------------------------------------------------------

Result<std::string> fingerprint_of_pem(std::string_view pem) {
  // Joins the lines between the dashed markers and hashes the decoded DER, so line length and line
  // endings do not change the fingerprint. The text should hold one certificate: the bodies of
  // several would be joined into one block.
  std::string joined;
  std::size_t start = 0;
  // The <= lets a text that ends in a newline, or an empty one, pass through one last empty line;
  // the break at npos then ends the loop.
  while (start <= pem.size()) {
    std::size_t end = pem.find('\n', start);
    std::string_view line = pem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("-----")) joined.append(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto der = base64_decode(trim_view(joined));
  if (!der) return fail(fmt::format("certificat illisible : {}", der.error()));
  return sha256_hex(std::span<const std::byte>(*der));
}

// For display: "ab12cd34" becomes "AB12 CD34", and a full fingerprint gives 16 groups.
std::string human_fingerprint(std::string_view fingerprint) {
  std::string upper(fingerprint);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string out;
  for (std::size_t i = 0; i < upper.size(); i += 4) {
    if (i) out += ' ';
    // The cut is by bytes and could split a multi-byte character in a text that is not a
    // fingerprint, hence the conversion of each group.
    out += utf8_lossy(std::string_view(upper).substr(i, 4));
  }
  return out;
}

// Upper case is refused because the handshake compares fingerprints exactly, in lower case.
bool is_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string debug_text(const Attendu& attendu) {
  if (auto* e = std::get_if<Attendu::Empreinte>(&attendu.value)) return fmt::format("Empreinte({})", e->fingerprint);
  return "Code(…)";
}

// ---- headers, errors, answers -----------------------------------------------

std::vector<Header> office_headers(std::string_view token) {
  return {{"Authorization", fmt::format("Bearer {}", token)}, {"X-Client-Type", "desktop-cabinet"}};
}

std::string office_url(std::string_view address, std::string_view path) {
  return fmt::format("https://{}{}", address, path);
}

// Joins the error and its causes, each distinct text once. Repeats are expected: when libcurl
// gives no detail, send puts the same text in both the error and its first cause.
std::string describe(const TransportError& error) {
  std::vector<std::string> kept;
  auto keep = [&](const std::string& t) {
    if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
  };
  keep(error.text);
  for (const auto& c : error.causes) keep(c);
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += " — ";
    out += kept[i];
  }
  return out;
}

std::string to_text(const ReceiverError& error) {
  if (!error.status) return error.message;
  return fmt::format("{} (HTTP {})", error.message, *error.status);
}

// The view returned on success points into the response, which must outlive it. A broken-off body
// is reported first, whatever the status, since its content cannot be relied on.
std::expected<std::string_view, ReceiverError> answer_body(const HttpResponse& response) {
  if (response.body_error)
    return std::unexpected(ReceiverError{fmt::format("réponse illisible : {}", *response.body_error), response.status});
  // Redirects are not followed by the client, so a 3xx answer ends here as an error too.
  if (response.status < 200 || response.status > 299) {
    std::string message;
    bool from_json = false;
    // A string under "error" in a JSON object is preferred as the message; any other body is
    // quoted by its beginning.
    if (auto doc = parse_json(response.body); doc && doc->value.is_object()) {
      auto it = doc->value.find("error");
      if (it != doc->value.end() && it->is_string()) {
        message = it->get<std::string>();
        from_json = true;
      }
    }
    if (!from_json) {
      // The first 200 characters (not bytes) of the body.
      std::string text = utf8_lossy(response.body);
      std::size_t chars = 0, i = 0;
      while (i < text.size() && chars < 200) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the character: 0xC3, which begins "é", advances by 2,
        // so 200 such letters keep 400 bytes. The min below keeps a truncated last character from
        // running past the end.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
      }
      message = text.substr(0, std::min(i, text.size()));
    }
    return std::unexpected(ReceiverError{std::move(message), response.status});
  }
  return std::string_view(response.body);
}

// ---- the client -------------------------------------------------------------

struct HttpsClient::Options {
  // Pinned checks the certificate against attendu during the handshake; Any accepts whatever is
  // presented and does not consult attendu.
  enum class Trust { Pinned, Any } trust = Trust::Any;
  Attendu attendu;
  // Bounds the whole request, body included. When it is empty, verified clients use the stall
  // limits instead, so a long upload may go on as long as data moves.
  std::optional<std::chrono::milliseconds> total_limit;
  bool stall_limits = false;  // 15 s to connect, 60 s per wait for data
};

// The idle handles keep their connections open for later requests. A handle is taken off the list
// while in use, so two threads do not share one. The pool belongs to a single client, so a reused
// connection was checked under the same options, although it makes no new handshake.
struct HttpsClient::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

namespace {

// Header names ignore case. The casts matter: tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// What one request's handshakes report back to the request.
struct HandshakeCheck {
  // Borrowed from the client's options; the check itself lives on the stack of one send.
  const Attendu* attendu = nullptr;
  std::string rejection;
};

// Returns 1 to accept and 0 to refuse, as OpenSSL expects. The certificate is borrowed from the
// store context and must not be freed here.
int verify_certificate(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<HandshakeCheck*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  std::string presented = cert ? der_fingerprint(cert) : std::string();
  bool accepted = false;
  if (auto* e = std::get_if<Attendu::Empreinte>(&check->attendu->value)) {
    // An unreadable certificate gives an empty fingerprint, refused even before the comparison.
    accepted = !presented.empty() && presented == e->fingerprint;
    if (!accepted) {
      log::warn(kLog, "[Receiver] empreinte présentée {} ≠ empreinte épinglée {}", presented.substr(0, 16),
                e->fingerprint.substr(0, 16));
      check->rejection = std::string(kPinMismatch);
    }
  } else {
    const auto& code = std::get<Attendu::Code>(check->attendu->value);
    // An unset check refuses the certificate instead of being called.
    accepted = !presented.empty() && code.certificat_conforme && code.certificat_conforme(presented);
    if (!accepted) {
      log::warn(kLog, "[Envoi] certificat {} refusé : il ne correspond pas au code", presented.substr(0, 16));
      check->rejection = std::string(kCodeMismatch);
    }
  }
  if (!accepted) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Called by libcurl on each new connection's SSL context, before the
// handshake: no trust anchors, our check in place of chain verification.
// OpenSSL still verifies the server's CertificateVerify signature with the
// presented certificate's key.
CURLcode install_pin(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The context takes ownership of the new, empty store and releases the one it had.
  SSL_CTX_set_cert_store(ctx, X509_STORE_new());
  // With SSL_VERIFY_NONE, a client handshake would go on even after our check returned 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, arg);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return CURLE_SSL_CIPHER;
  return CURLE_OK;
}

struct Transfer {
  // sink_stopped lets send tell a reader that gave up from a connection that broke.
  HttpResponse response;
  const BodySink* sink = nullptr;
  bool sink_stopped = false;
};

// With a sink, the bytes go to it as they arrive and response.body stays empty, whatever the
// status. Returning a count other than n makes libcurl abort the transfer, which is how a sink
// that returns false stops the download.
size_t on_body(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t n = size * count;
  if (t->sink && *t->sink) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new header block, as after an interim 100 answer, so clearing leaves the
  // headers of the final answer. The blank line that ends a block has no colon and is skipped.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back(
        {std::string(trim_view(line.substr(0, colon))), std::string(trim_view(line.substr(colon + 1)))});
  }
  return n;
}

// Takes the handle given back last, whose connection is the likeliest to be still open. A new one
// is created outside the lock, and may be null.
CURL* take_handle(std::mutex& m, std::vector<CURL*>& idle) {
  {
    std::lock_guard lk(m);
    if (!idle.empty()) {
      CURL* h = idle.back();
      idle.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

}  // namespace

HttpsClient::HttpsClient(std::shared_ptr<const Options> options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}
// Defaulted here rather than in the header because destroying the pool needs its complete type.
HttpsClient::~HttpsClient() = default;
// A moved-from client has no pool left and must not send.
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;

std::expected<HttpResponse, TransportError> HttpsClient::send(const Request& request) const {
  ensure_curl_global();
  CURL* h = take_handle(pool_->mutex, pool_->idle);
  if (!h) return std::unexpected(TransportError{"client HTTP : initialisation impossible", {}});
  // Clears the options of the previous request but keeps the handle's open connections.
  curl_easy_reset(h);

  char errbuf[CURL_ERROR_SIZE] = {0};
  HandshakeCheck check{&options_->attendu, {}};
  Transfer transfer;
  transfer.sink = &request.sink;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which would be unsound with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Offers HTTP/2 during the TLS handshake and falls back to HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  if (options_->trust == Options::Trust::Pinned) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    // Peer verification must stay on for our check to decide the outcome; the host name is not
    // compared, because the fingerprint identifies the server whatever address it is reached by.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // Every handshake presents and checks the certificate: no resumption.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_pin);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &check);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (options_->total_limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_->total_limit->count()));
  if (options_->stall_limits) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // Aborts when less than 1 byte per second passes for 60 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  }

  // The request carries the caller's headers and those HTTP itself needs
  // (Host, Content-Length) and nothing of libcurl's own: no "Accept: */*",
  // no "Expect: 100-continue", and no form content type on a body (the
  // office server's media uploads send raw bytes without any).
  curl_slist* headers = nullptr;
  bool has_accept = false, has_content_type = false;
  for (const auto& hd : request.headers) {
    headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
    has_accept = has_accept || iequals(hd.name, "Accept");
    has_content_type = has_content_type || iequals(hd.name, "Content-Type");
  }
  // A name with nothing after the colon tells libcurl to leave out its own header.
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  if (request.body) {
    headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    // libcurl does not copy this data, so the request must stay alive until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // A custom method changes just the word sent: a PUT with a body still travels as libcurl's POST.
  // A POST without a body needs an explicit length of 0, or libcurl would try to read one.
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else if (request.method == "POST" && !request.body)
    curl_easy_setopt(h, CURLOPT_POST, 1L), curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  // These point to data that ends with this call, so the handle must let go of them before it
  // returns to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (headers) curl_slist_free_all(headers);
  {
    std::lock_guard lk(pool_->mutex);
    pool_->idle.push_back(h);
  }

  transfer.response.status = static_cast<std::uint16_t>(status);
  transfer.response.http_version = version == CURL_HTTP_VERSION_2_0 ? "2" : version == CURL_HTTP_VERSION_1_0 ? "1.0" : "1.1";
  if (rc == CURLE_OK) return std::move(transfer.response);

  std::string own = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // The caller still gets the status and headers, and answer_body reports the broken body. A
  // refused certificate is excluded and stays a transport error.
  if (status > 0 && rc != CURLE_PEER_FAILED_VERIFICATION) {
    // The answer began: its body could not be read to the end.
    transfer.response.body_error = transfer.sink_stopped ? std::string("lecture interrompue") : own;
    return std::move(transfer.response);
  }
  // Goes from general to precise: libcurl's standard text, its detail for this request, then our
  // own reason for a refusal.
  TransportError error{curl_easy_strerror(rc), {}};
  error.causes.push_back(own);
  if (!check.rejection.empty()) error.causes.push_back(check.rejection);
  return std::unexpected(std::move(error));
}

std::expected<HttpResponse, TransportError> HttpsClient::get(std::string url, std::vector<Header> headers) const {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(r);
}

std::expected<HttpResponse, TransportError> HttpsClient::post_json(std::string url, std::string body,
                                                                   std::vector<Header> headers) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Naming the type here also keeps send from suppressing the Content-Type header.
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return send(r);
}

// ---- builders ---------------------------------------------------------------

Result<HttpsClient> build_pinned(std::string_view fingerprint, std::optional<std::chrono::milliseconds> limit) {
  // Surrounding blanks and upper case are tolerated by normalizing before the test; anything other
  // than 64 hex digits is then refused before a connection is tried.
  std::string fp(trim_view(fingerprint));
  for (char& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!is_fingerprint(fp)) return fail("Empreinte du serveur invalide — appairage à refaire.");
  return build_verified(Attendu{Attendu::Empreinte{std::move(fp)}}, limit);
}

// No total limit is given, so the stall limits apply.
Result<HttpsClient> par_code(CodeCheck certificat_conforme) {
  return build_verified(Attendu{Attendu::Code{std::move(certificat_conforme)}}, std::nullopt);
}

Result<HttpsClient> build_verified(Attendu attendu, std::optional<std::chrono::milliseconds> limit) {
  ensure_curl_global();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // install_pin treats libcurl's context as an OpenSSL SSL_CTX, so a libcurl built on another TLS
  // library must be refused here.
  if (!info || !(info->features & CURL_VERSION_SSL) || !info->ssl_version ||
      std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    return fail("configuration TLS : la bibliothèque HTTP n'utilise pas OpenSSL");
  auto options = std::make_shared<HttpsClient::Options>();
  options->trust = HttpsClient::Options::Trust::Pinned;
  options->attendu = std::move(attendu);
  options->total_limit = limit;
  // The two kinds of limit exclude each other: a limit of 5 s bounds the whole request, none gives
  // 15 s to connect and 60 s of silence.
  options->stall_limits = !limit.has_value();
  return HttpsClient(std::move(options));
}

// Accepts any certificate, for discovery, where no fingerprint is known yet. Its 20 s limit covers
// the entire request.
Result<HttpsClient> unverified() {
  ensure_curl_global();
  auto options = std::make_shared<HttpsClient::Options>();
  options->trust = HttpsClient::Options::Trust::Any;
  options->total_limit = std::chrono::milliseconds(20000);
  return HttpsClient(std::move(options));
}

}  // namespace ostrel::receiver
