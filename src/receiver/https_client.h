#pragma once
// HTTPS clients of the office server, whose certificate is self-issued.
//
// - The pinned client accepts exactly one server certificate: the one whose
//   SHA-256 fingerprint (of the whole DER certificate) was stored at pairing,
//   or the one that fits a case code. The pin is checked inside the TLS
//   handshake (OpenSSL verification hook of the libcurl SSL context), and the
//   server's handshake signature is still checked against that certificate's
//   key, so only the holder of the pinned certificate's private key gets
//   through. TLS 1.3 only, no trust anchors, ALPN "h2" then "http/1.1".
// - The certificate-accepting client is for first contact only (discovery,
//   inspection, reading the certificate before pairing).
#include "core/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace ostrel::receiver {

// ---- fingerprints -----------------------------------------------------------

// SHA-256 of a certificate's DER bytes, 64 lower-case hexadecimal digits, from
// its PEM text (CRLF or LF line breaks; BEGIN/END lines optional).
// Error: "certificat illisible : {decoder's text}".
Result<std::string> fingerprint_of_pem(std::string_view pem);

// The display form: upper case, groups of four separated by one blank.
std::string human_fingerprint(std::string_view fingerprint);

// True when the text is exactly 64 characters of 0-9 and a-f.
bool is_fingerprint(std::string_view text);

// ---- what the server certificate must match ---------------------------------

// A case code's certificate check: answers whether a fingerprint fits the
// code's control symbols. The code itself never appears anywhere here.
using CodeCheck = std::function<bool(std::string_view fingerprint)>;

struct Attendu {
  struct Empreinte {
    std::string fingerprint;
  };
  struct Code {
    CodeCheck certificat_conforme;
  };
  std::variant<Empreinte, Code> value;
};

// "Empreinte(…)" with the fingerprint, or "Code(…)" without the code.
std::string debug_text(const Attendu& attendu);

// The handshake rejection texts.
inline constexpr std::string_view kPinMismatch = "l'empreinte du serveur ne correspond pas à celle vérifiée à l'appairage";
inline constexpr std::string_view kCodeMismatch = "le certificat du serveur ne correspond pas au code d'envoi";

// ---- requests and answers ---------------------------------------------------

struct Header {
  std::string name;
  std::string value;
};

// The identifying headers of a request to the paired office server.
std::vector<Header> office_headers(std::string_view token);

// A request that was not sent or whose answer did not arrive: the client's own
// text and the chain of its causes (a handshake rejection is one of them).
struct TransportError {
  std::string text;
  std::vector<std::string> causes;
};

// One line: the texts of the error and its causes, each once, joined by " — ".
std::string describe(const TransportError& error);

// An answer: its status, headers and body. `body_error` is set when the answer
// began (status received) but its body could not be read to the end.
struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;
  std::optional<std::string> body_error;
  std::string http_version;  // "1.1", "2"
};

// An office server's answer that cannot be used.
struct ReceiverError {
  std::string message;
  std::optional<std::uint16_t> status;
};
// The message, followed by " (HTTP {status})" when there is a status.
std::string to_text(const ReceiverError& error);

// The first steps of reading a JSON answer: the body read whole, and an error
// status turned into its message (the body's "error" text, else its first
// 200 characters). Answers the body of a 2xx answer; receiver/read_json.h
// then reads the record.
std::expected<std::string_view, ReceiverError> answer_body(const HttpResponse& response);

// Called with each piece of a body as it arrives; answering false stops the
// transfer. When given, HttpResponse::body stays empty.
using BodySink = std::function<bool(std::string_view piece)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is; set Content-Type in headers
  BodySink sink;
};

class HttpsClient {
 public:
  struct Options;
  explicit HttpsClient(std::shared_ptr<const Options> options);
  ~HttpsClient();
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;

  // Runs one request to completion on the calling thread. Several threads may
  // use one client at once; connections are kept for the following requests.
  std::expected<HttpResponse, TransportError> send(const Request& request) const;
  std::expected<HttpResponse, TransportError> get(std::string url, std::vector<Header> headers = {}) const;
  std::expected<HttpResponse, TransportError> post_json(std::string url, std::string body,
                                                        std::vector<Header> headers = {}) const;

 private:
  struct Pool;
  std::shared_ptr<const Options> options_;
  std::unique_ptr<Pool> pool_;
};

// The client pinned to a stored fingerprint (trimmed, any case). With a time
// limit it bounds each whole request; without one, connecting has 15 s and
// each wait for more of the answer 60 s.
// Error: "Empreinte du serveur invalide — appairage à refaire."
Result<HttpsClient> build_pinned(std::string_view fingerprint,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The client whose certificate check follows a case code.
Result<HttpsClient> par_code(CodeCheck certificat_conforme);
// The common builder of the two above.
Result<HttpsClient> build_verified(Attendu attendu, std::optional<std::chrono::milliseconds> limit);
// The client that accepts any certificate and any name; 20 s per request.
Result<HttpsClient> unverified();

// "https://{address}{path}"
std::string office_url(std::string_view address, std::string_view path);

}  // namespace ostrel::receiver
