/*
 * Answers the requests of the custom schemes: embedded application files, files on disk within a
 * PathScope, and previews passed on to a registered handler. The first two return a SchemeResponse
 * directly, while a preview is answered through a Responder, which may be called later and lets
 * exactly one answer through. Large bodies can travel beside the answer instead: wants_page_body
 * reads the page's wish from the query, BodyFile holds the bytes in an anonymous memory file, and
 * mark_body_sent replaces the body with a token. The preview handler is the one piece of
 * changeable global state here and has its own mutex.
 */
#include "shell/schemes.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/log.h"
#include "shell/app_config.h"
#include "shell/csp.h"
#include "shell/embedded_files.h"
#include "shell/paths.h"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::shell";

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first match wins, and a missing header looks the same as an empty one.
std::string find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Guards g_preview_handler, which may be replaced while requests are being dispatched.
std::mutex g_preview_mutex;
PreviewHandler g_preview_handler;

std::string asset_mime(const fs::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},   {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".tif", "image/tiff"},  {".tiff", "image/tiff"},
      {".heic", "image/heic"}, {".heif", "image/heif"}, {".avif", "image/avif"}, {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"}, {".mp4", "video/mp4"}, {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},   {".pdf", "application/pdf"},
      {".json", "application/json"}, {".txt", "text/plain"}, {".log", "text/plain"}, {".html", "text/html"},
      {".css", "text/css"},   {".js", "text/javascript"},
  };
  for (const auto& [e, m] : kTypes)
    if (ext == e) return std::string(m);
  return "application/octet-stream";
}

}  // namespace

std::string SchemeRequest::path() const {
  std::string_view u = uri;
  auto colon = u.find(':');
  if (colon != std::string_view::npos) u.remove_prefix(colon + 1);
  if (u.starts_with("//")) {
    u.remove_prefix(2);
    auto slash = u.find_first_of("/?#");
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  }
  u = u.substr(0, u.find_first_of("?#"));
  return u.empty() ? std::string("/") : std::string(u);
}

std::string SchemeRequest::query() const {
  std::string_view u = uri;
  auto q = u.find('?');
  if (q == std::string_view::npos) return {};
  u.remove_prefix(q + 1);
  return std::string(u.substr(0, u.find('#')));
}

std::string SchemeRequest::header(std::string_view name) const { return find_header(headers, name); }

std::string SchemeResponse::header(std::string_view name) const { return find_header(headers, name); }

SchemeResponse SchemeResponse::text(int status, std::string message) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(message);
  return r;
}

// Shared by all copies of a Responder. When the last copy goes without an answer, the destructor
// sends a 500, so a request is not left waiting because a handler dropped it.
struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
  ~State() {
    if (!answered.exchange(true) && sink) sink(SchemeResponse::text(500, "requête abandonnée"));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::operator()(SchemeResponse response) const {
  // The exchange makes the first caller win even when two threads answer at once; later answers
  // are discarded silently.
  if (state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(response));
}

bool Responder::answered() const { return state_->answered.load(); }

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits behind it is kept as it stands. "%2F" gives 2 * 16 + 15 = 47, a
    // slash; decoding runs once, so "%252F" becomes "%2F".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void add_cors_headers(SchemeResponse& r) {
  // Leaves an origin that is already set alone, so calling it twice adds no second header.
  if (r.header("Access-Control-Allow-Origin").empty()) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
}

SchemeResponse serve_app_request(const SchemeRequest& request, std::string_view base_policy) {
  std::string path = percent_decode(request.path());
  auto served = serve_embedded(path);
  if (!served) {
    log::error(kTarget, "[Assets] {}", served.error());
    return SchemeResponse::text(404, served.error());
  }
  SchemeResponse r;
  r.status = 200;
  // Goes by the path serve_embedded answered, not by the one requested.
  if (served->path.ends_with(".html")) {
    std::vector<std::string> hashes;
    for (const char* h : injected_script_hashes()) hashes.emplace_back(h);
    // The policy has to be sent together with the HTML returned beside it, since both come from
    // the same call. The hashes passed in are those of the injected scripts.
    auto page = apply_policy(std::move(served->body), base_policy, hashes);
    r.headers.emplace_back("Content-Type", "text/html");
    r.headers.emplace_back("Content-Security-Policy", page.policy);
    r.body = std::move(page.html);
  } else {
    r.headers.emplace_back("Content-Type", served->mime);
    r.body = std::move(served->body);
  }
  return r;
}

// Checks run from scope to existence to readability, so a path outside the scope gets 403 whether
// or not it exists. Every return adds the CORS header, errors included.
SchemeResponse serve_asset_request(const SchemeRequest& request, const PathScope& scope) {
  SchemeResponse r;
  if (request.method == "OPTIONS") {
    r.status = 204;
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    add_cors_headers(r);
    return r;
  }
  std::string raw = request.path();
  // The file's absolute path follows the first slash in encoded form: "/%2Fhome%2Fu%2Fa.png" gives
  // "/home/u/a.png". With plain slashes, "/home/u/a.png" becomes the relative "home/u/a.png" and
  // is refused.
  fs::path path = percent_decode(std::string_view(raw).substr(1));
  if (!path.is_absolute() || !scope.allows(path)) {
    log::warn(kTarget, "[Asset] accès refusé hors du périmètre: {}", path.string());
    r = SchemeResponse::text(403, fmt::format("Chemin hors du périmètre autorisé: {}", path.string()));
    add_cors_headers(r);
    return r;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    r = SchemeResponse::text(404, fmt::format("Fichier introuvable: {}", path.string()));
    add_cors_headers(r);
    return r;
  }
  auto size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  // On failure file_size returns a huge value, so ec must be tested before size is used.
  if (ec || !in) {
    r = SchemeResponse::text(500, fmt::format("Lecture impossible: {}", path.string()));
    add_cors_headers(r);
    return r;
  }
  // Both ends are inclusive. An empty file needs its own case because size - 1 would wrap around.
  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  bool ranged = false;
  std::string range = request.header("Range");
  // Other units and lists of several ranges are ignored, and the whole file is sent with status
  // 200.
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    auto dash = spec.find('-');
    try {
      if (dash == 0) {  // the last N bytes
        std::uint64_t n = std::stoull(spec.substr(1));
        if (n == 0 || size == 0) throw std::out_of_range("range");
        // For 1000 bytes, "bytes=-200" starts at 800 and ends at 999; a count beyond the size
        // starts at 0.
        start = n >= size ? 0 : size - n;
      } else if (dash != std::string::npos) {
        start = std::stoull(spec.substr(0, dash));
        // An end past the file is cut back: "bytes=900-5000" of 1000 bytes gives 900 to 999, 100
        // bytes. "bytes=900-" keeps the last byte as its end.
        if (dash + 1 < spec.size()) end = std::min<std::uint64_t>(std::stoull(spec.substr(dash + 1)), size - 1);
        // Also catches an empty file, where size - 1 has wrapped but any start is >= 0.
        if (start >= size || start > end) throw std::out_of_range("range");
      }
      ranged = dash != std::string::npos;
    } catch (const std::exception&) {
      r = SchemeResponse::text(416, "Plage demandée invalide");
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      add_cors_headers(r);
      return r;
    }
  }
  std::uint64_t length = size == 0 ? 0 : end - start + 1;
  // The whole range is held in memory, so a request without a range costs the size of the file.
  r.body.resize(length);
  in.seekg(static_cast<std::streamoff>(start));
  in.read(r.body.data(), static_cast<std::streamsize>(length));
  r.status = ranged ? 206 : 200;
  r.headers.emplace_back("Content-Type", asset_mime(path));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (ranged) r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
  add_cors_headers(r);
  return r;
}

bool wants_page_body(const SchemeRequest& request) {
  std::string query = request.query();
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    // Compares the undecoded part as a whole: "w=8&body=page" matches, "body=page2" does not.
    if (q.substr(0, amp) == "body=page") return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

// Copies the data into a new memory file; null means failure. Unlike create, it accepts size 0 and
// makes no mapping.
std::shared_ptr<BodyFile> BodyFile::write(const void* data, std::size_t size) {
  int fd = memfd_create("ostrel-body", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // Owns the descriptor from here on, so each early return below closes it.
  std::shared_ptr<BodyFile> file(new BodyFile(fd, size));
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // Moves the file offset to the end, so readers must give their own position, as pread does.
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  return file;
}

// Makes a file of fixed size to be filled through its mapping, which avoids the copy that write
// makes. Null on a size of 0, one above kMaxCreated, or a failed system call.
std::shared_ptr<BodyFile> BodyFile::create(std::size_t size) {
  if (size == 0 || size > kMaxCreated) return nullptr;
  int fd = memfd_create("ostrel-body", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<BodyFile> file(new BodyFile(fd, size));
  // The pages are made at once (one call, not a fault each while filling).
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
  (void)fallocate(fd, 0, 0, static_cast<off_t>(size));
  // MAP_SHARED makes what is written to the mapping visible through the descriptor; a private
  // mapping would leave the file zeroed.
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  // Set only after success, so the destructor never unmaps MAP_FAILED.
  file->map_ = static_cast<std::uint8_t*>(map);
  return file;
}

BodyFile::~BodyFile() {
  // The mapping does not depend on the descriptor and is still removed here after release.
  if (map_) munmap(map_, size_);
  if (fd_ >= 0) close(fd_);
}

// Returns a copy, shortened to the bytes actually read if reading fails, and empty once the
// descriptor is released.
std::string BodyFile::read() const {
  std::string out(size_, '\0');
  std::size_t done = 0;
  while (fd_ >= 0 && done < size_) {
    ssize_t n = pread(fd_, out.data() + done, size_ - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The caller must close the descriptor it gets. A second call gives -1, and the destructor then
// leaves the descriptor alone.
int BodyFile::release() { return std::exchange(fd_, -1); }

void mark_body_sent(SchemeResponse& response, const std::string& token) {
  response.body.clear();
  response.headers.emplace_back("X-Body-Token", token);
  // Only extends an existing list; a cross-origin page can read the token only if the response
  // already exposes headers this way.
  for (auto& [k, v] : response.headers)
    if (iequals(k, "Access-Control-Expose-Headers")) v += ", X-Body-Token";
}

void set_preview_handler(PreviewHandler handler) {
  std::lock_guard lk(g_preview_mutex);
  g_preview_handler = std::move(handler);
}

void dispatch_preview_request(const SchemeRequest& request, Responder responder) {
  if (request.method == "OPTIONS") {
    SchemeResponse r;
    r.status = 204;
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    add_cors_headers(r);
    responder(std::move(r));
    return;
  }
  PreviewHandler handler;
  {
    // Copied under the lock but called outside it, so a slow handler does not block other requests
    // and may itself call set_preview_handler. A request already past this point keeps the old
    // handler.
    std::lock_guard lk(g_preview_mutex);
    handler = g_preview_handler;
  }
  if (!handler) {
    auto r = SchemeResponse::text(503, "Moteur de prévisualisation indisponible");
    add_cors_headers(r);
    // Keeps the failure out of the cache, so the same address can succeed once a handler is set.
    r.headers.emplace_back("Cache-Control", "no-store");
    responder(std::move(r));
    return;
  }
  // The handler may keep the responder and answer later; CORS headers on that answer are its own
  // task.
  handler(request, std::move(responder));
}

}  // namespace ostrel::shell
