#pragma once
// The custom URL schemes of the web view, independent of the toolkit:
//  - "ostrel": the embedded front-end files, with the content security
//    policy on HTML pages;
//  - "asset": local files by absolute path, within the asset scope;
//  - "preview": the preview engine's region frames, answered later (from
//    any thread) through a one-shot responder.
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::shell {

class PathScope;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // scheme://host/path?query
  HeaderList headers;
  std::string body;

  std::string path() const;   // the path, still percent-encoded ("/" when empty)
  std::string query() const;  // after "?", up to "#"; empty when absent
  std::string header(std::string_view name) const;  // case-insensitive; empty when absent
};

class BodyFile;

struct SchemeResponse {
  int status = 200;
  HeaderList headers;  // in order; "Content-Type" among them
  std::string body;
  // The body written for the page's own channel instead of `body` (see
  // wants_page_body); the desktop sends it, or puts it back into `body`.
  std::shared_ptr<BodyFile> page_body;

  std::string header(std::string_view name) const;
  static SchemeResponse text(int status, std::string message);
};

// Answers one request exactly once, from any thread. A responder dropped
// without answering answers 500 "requête abandonnée" so that the page never
// waits forever.
class Responder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  explicit Responder(Sink sink);
  void operator()(SchemeResponse response) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "ostrel": the embedded files (see serve_embedded) with, for HTML, fresh
// nonces and the Content-Security-Policy header.
SchemeResponse serve_app_request(const SchemeRequest& request, std::string_view base_policy);

// "asset": the file whose absolute path is the percent-decoded URL path
// (after its first "/"), when the scope allows it: 403 outside the scope,
// 404 when missing, 206 for a byte range, 416 for an unsatisfiable one.
SchemeResponse serve_asset_request(const SchemeRequest& request, const PathScope& scope);

// The handler of the "preview" scheme, installed by the preview engine. It
// must return at once and answer through the responder later.
using PreviewHandler = std::function<void(const SchemeRequest& request, Responder responder)>;
void set_preview_handler(PreviewHandler handler);
// Routes a request to the installed handler; without one, answers 503
// "Moteur de prévisualisation indisponible". Preflight requests (OPTIONS)
// are answered here.
void dispatch_preview_request(const SchemeRequest& request, Responder responder);

// Bodies handed to the page directly. A preview request whose query holds
// "body=page" (the page's process has the page extension that receives
// them) gets a 200 answer without its body: the body is written into an
// anonymous memory file that the desktop sends to the page with a token,
// and the answer names that token in "X-Body-Token" (`mark_body_sent`).
// Every other answer keeps its body.
bool wants_page_body(const SchemeRequest& request);

// An anonymous memory file holding one body; closed with the object.
class BodyFile {
 public:
  // The file with `size` bytes of `data`, or null (the caller keeps the body).
  static std::shared_ptr<BodyFile> write(const void* data, std::size_t size);
  // A file of `size` bytes, its pages already there and mapped for writing
  // (bytes()), so that a producer fills it in place; null when it cannot be
  // made or is larger than kMaxCreated (the size comes from a request, and
  // its pages are taken before anything is rendered into them). Nothing may
  // be written once the descriptor is released.
  static std::shared_ptr<BodyFile> create(std::size_t size);
  // As large as a body the page's process takes (a 4K screen's detail frame is 35 MB).
  static constexpr std::size_t kMaxCreated = std::size_t(256) << 20;
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  std::size_t size() const { return size_; }
  // The mapping of a created file (empty for a written one).
  std::span<std::uint8_t> bytes() const { return {map_, map_ ? size_ : 0}; }
  // The whole body read back (when it cannot be sent after all).
  std::string read() const;
  // Hands the descriptor over (closed by its new owner); -1 once taken.
  int release();

 private:
  BodyFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
  std::uint8_t* map_ = nullptr;
};

void mark_body_sent(SchemeResponse& response, const std::string& token);

// Adds the CORS headers every answer of "asset" and "preview" carries.
void add_cors_headers(SchemeResponse& response);

std::string percent_decode(std::string_view text);

}  // namespace ostrel::shell
